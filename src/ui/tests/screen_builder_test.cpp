/*
 * Feeds JSON screen descriptions to the builder and checks the widgets, groups and focus that come
 * out. The first tests use short inline texts and cover defaults, broken input, groups and image
 * failures; the later ones load the shipped screens by name after fixture::UseLocale has set the
 * global resolvers and locale catalogue. Widgets are found by id and cast to their concrete type,
 * and the pointers stay valid while the screen that owns them lives.
 */
#include <set>

#include <gtest/gtest.h>

#include "crv_json/readers.h"
#include "screen_fixture.h"

namespace {

// json::Exception passes through to the caller, so descriptions meant to throw are built directly
// instead.
std::unique_ptr<ui::Screen> Build(const std::string& text) {
    auto s = std::make_unique<ui::Screen>("screen.test");
    ui::BuildScreenWidgets(*s, text);
    return s;
}

// Label two shows the defaults and label five the conversions: fractions are cut to whole numbers
// for integer fields, surplus array items are dropped and values of the wrong type are ignored.
TEST(ScreenBuilder, PropertiesAndTheirDefaults) {
    auto s = Build(R"({"screen": [
        {"label": {"bounds": [5, 6], "id": "two"}},
        {"label": {"bounds": [1, 2, 3, 4, 5], "id": "five", "visible": "no", "tab_order": 3.9,
                   "text": "{T}", "color": [0.5, 1, 0, 1, 9], "size": -14, "weight": 700.7,
                   "layout": [true, false, "x", true]}},
        {"button": {"id": "b", "text": "{Btn}", "text_color_up": [1, 1, 1, 1]}},
        {"link": {"id": "l", "url": "{Url}", "state": 4}},
        {"progress": {"id": "p", "percent": 0.25, "bar_range": [6, 6, 350, 10], "lead_box": [-51, -9, 60, 28]}},
        {"frame": {"id": "f", "box": [0, 0, 408, 81]}},
        {"status": {"id": "s", "alt_color": [1, 0.5, 0, 1], "image_box": [0, 3, 14, 14]}}]})");
    ASSERT_EQ(s->widgets.size(), 7u);
    auto* two = dynamic_cast<ui::Label*>(s->FindWidget("two"));
    EXPECT_EQ(two->x, 5);
    EXPECT_EQ(two->y, 6);
    EXPECT_EQ(two->w, 0);
    EXPECT_TRUE(two->visible);
    EXPECT_EQ(two->tab_order, -1);
    auto* five = dynamic_cast<ui::Label*>(s->FindWidget("five"));
    // The fourth bound is the height; the fifth is dropped.
    EXPECT_EQ(five->h, 4);
    EXPECT_TRUE(five->visible);  // a string is not a boolean
    EXPECT_EQ(five->tab_order, 3);
    EXPECT_EQ(five->text_key, "{T}");
    EXPECT_EQ(five->colour.r, 0.5f);
    EXPECT_EQ(five->colour.a, 1);
    EXPECT_EQ(five->size, -14);
    EXPECT_EQ(five->weight, 700);
    // The string is left out rather than read as false, so later entries move up: four items
    // become three.
    EXPECT_EQ(five->layout, (std::vector<bool>{true, false, true}));
    auto* b = dynamic_cast<ui::Button*>(s->FindWidget("b"));
    // The description gives no state, and a button without one starts disabled.
    EXPECT_EQ(b->state, ui::Button::STATE_DISABLED);
    EXPECT_EQ(b->text_key, "{Btn}");
    EXPECT_EQ(b->colour_up.g, 1);
    auto* l = dynamic_cast<ui::Link*>(s->FindWidget("l"));
    EXPECT_EQ(l->url_key, "{Url}");
    EXPECT_EQ(l->state, 4);
    auto* p = dynamic_cast<ui::Progress*>(s->FindWidget("p"));
    EXPECT_EQ(p->percent, 0.25);
    EXPECT_EQ(p->bar_range.w, 350);
    EXPECT_EQ(p->lead_box.x, -51);
    EXPECT_EQ(dynamic_cast<ui::Frame*>(s->FindWidget("f"))->drag_box.h, 81);
    EXPECT_EQ(dynamic_cast<ui::Status*>(s->FindWidget("s"))->image_box.y, 3);
    // Tab order 3 joins the focus list and takes the focus.
    EXPECT_EQ(s->focus.GetFocused(), five);
    EXPECT_TRUE(five->focused);
}

// Nothing here throws: wrong outer shapes give no widgets, and unusable entries are skipped
// without stopping the ones after them.
TEST(ScreenBuilder, BrokenDescriptionsGiveAnEmptyOrPartialScreen) {
    for (const char* text : {"", "not json", "[]", R"({"screen": {}})", R"({"widgets": []})", R"({"screen": [1, "x", [], {}]})"})
        EXPECT_TRUE(Build(text)->widgets.empty()) << text;
    auto s = Build(R"({"screen": [{"spinner": {"id": "x"}}, {"label": {"id": "a"}, "extra": 1}, null]})");
    ASSERT_EQ(s->widgets.size(), 1u);
    EXPECT_EQ(s->widgets[0]->id, "a");
}

// A type name the builder knows must hold an object, at the top level and for parts nested in a
// checkbox or radio button panel. Unlike an unknown type, which is skipped, this throws even when
// an earlier widget was fine.
TEST(ScreenBuilder, AKnownTypeThatIsNotAnObjectIsABadCast) {
    for (const char* text : {R"({"screen": [{"label": {"id": "a"}}, {"button": 5}]})",
                             R"({"screen": [{"checkbox": {"label": "text"}}]})",
                             R"({"screen": [{"radiobuttonpanel": {"radiobutton": []}}]})",
                             R"({"screen": [{"radiobuttonpanel": {"label": true}}]})"}) {
        ui::Screen s("screen.test");
        try {
            ui::BuildScreenWidgets(s, text);
            ADD_FAILURE() << "no exception: " << text;
        } catch (const json::Exception& e) {
            EXPECT_STREQ(e.what(), "Bad cast");
        }
    }
}

TEST(ScreenBuilder, IdsGroupsAndFocus) {
    std::vector<std::string> logged;
    // LogLine is global and this lambda captures the local vector by reference, so it is cleared
    // again once the build is done.
    ui::LogLine = [&](int level, const std::string& line) { logged.push_back(std::to_string(level) + line); };
    auto s = Build(R"({"screen": [
        {"label": {"id": "same", "text": "first"}},
        {"label": {"id": "same", "text": "second"}},
        {"radiobutton": {"id": "r1", "selector": "later", "selected": true, "tab_order": 4}},
        {"radiobutton": {"id": "r2", "selector": "later", "selected": true, "tab_order": 2}},
        {"radiobutton": {"id": "r3", "selector": "nowhere"}},
        {"selector": {"id": "later"}}]})");
    ui::LogLine = nullptr;
    EXPECT_EQ(s->widgets.size(), 6u);
    // Both labels stay in the widget list, but the id leads to the later one.
    EXPECT_EQ(dynamic_cast<ui::Label*>(s->FindWidget("same"))->text_key, "second");
    auto* group = dynamic_cast<ui::Selector*>(s->FindWidget("later"));
    auto* r1 = dynamic_cast<ui::Selectable*>(s->FindWidget("r1"));
    auto* r2 = dynamic_cast<ui::Selectable*>(s->FindWidget("r2"));
    EXPECT_EQ(r1->group, group);  // joined a selector defined after it
    EXPECT_FALSE(r1->selected);   // r2 joined selected and took the selection
    EXPECT_TRUE(r2->selected);
    EXPECT_EQ(dynamic_cast<ui::Selectable*>(s->FindWidget("r3"))->group, nullptr);
    // Level 4 and the message are joined into one string. A single entry shows that the forward
    // reference to "later" was not logged.
    EXPECT_EQ(logged, std::vector<std::string>{"4Reference to undefined selector id: nowhere"});
    // r2 has tab order 2 and beats r1 with 4, though r1 comes first in the description.
    EXPECT_EQ(s->focus.GetFocused(), r2);
}

TEST(ScreenBuilder, CheckboxFitsItsPartsAndReadsChecked) {
    auto s = Build(R"({"screen": [
        {"checkbox": {"id": "a", "bounds": [274, 284, 0, 0], "image_bounds": [0, 0, 20, 20],
                      "label": {"bounds": [33, 0, 440, 20]}, "selected": true}},
        {"checkbox": {"id": "b", "checked": true}}]})");
    auto* a = dynamic_cast<ui::Checkbox*>(s->FindWidget("a"));
    // Part bounds are relative to the checkbox, and its size grows to enclose them: the label ends
    // at 33 + 440 = 473. Added to the origin 274, the label's x becomes 307.
    EXPECT_EQ(a->w, 473);
    EXPECT_EQ(a->h, 20);
    EXPECT_EQ(a->x, 274);
    EXPECT_EQ(a->label->x, 307);
    EXPECT_EQ(a->image_box.y, 284);
    EXPECT_FALSE(a->selected);  // "selected" is replaced by "checked"
    EXPECT_TRUE(dynamic_cast<ui::Checkbox*>(s->FindWidget("b"))->selected);
}

TEST(ScreenBuilder, MissingAndBrokenImagesLeaveNullImages) {
    auto s = Build(R"({"screen": [{"image": {"id": "i", "asset": "nowhere.png", "bounds": [0, 0, 5, 5]}},
                                  {"image": {"id": "j", "asset": 42}}]})");
    // One asset names an image that does not exist and the other is not a string; both widgets are
    // still built.
    EXPECT_EQ(dynamic_cast<ui::Image*>(s->FindWidget("i"))->image, nullptr);
    EXPECT_EQ(dynamic_cast<ui::Image*>(s->FindWidget("j"))->image, nullptr);
    platform::Surface canvas(10, 10);
    s->Paint(canvas);  // nothing to draw, nothing fails
}

// The shipped screens: structure the controller and the window rely on.
struct Shipped {
    const char* name;
    int w, h;
    std::vector<std::string> ids;
    // Non-empty actions in widget order, repeats included: install lists exit twice.
    std::vector<std::string> actions;
    const char* focused;  // id, "" for an unnamed button, null for none
};

class ShippedScreen : public ::testing::TestWithParam<Shipped> {};

TEST_P(ShippedScreen, HasItsWidgetsActionsAndImages) {
    const Shipped& c = GetParam();
    // The locale comes first: loading the language screen needs the catalogue to know which
    // buttons to make.
    fixture::UseLocale("enUS");
    auto s = ui::LoadScreen(c.name);
    ASSERT_FALSE(s->widgets.empty());
    EXPECT_EQ(s->name, std::string("screen.") + c.name);
    // The first widget is the frame, whose size golden::Render takes for the whole picture.
    auto* frame = dynamic_cast<ui::Frame*>(s->widgets[0]);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->w, c.w);
    EXPECT_EQ(frame->h, c.h);
    EXPECT_EQ(frame->action, "drag");
    EXPECT_EQ(frame->drag_box.h, 81);
    EXPECT_NE(frame->image, nullptr);
    for (const auto& id : c.ids) EXPECT_NE(s->FindWidget(id), nullptr) << c.name << " " << id;
    std::vector<std::string> actions;
    for (auto* w : s->widgets)
        if (!w->action.empty()) actions.push_back(w->action);
    EXPECT_EQ(actions, c.actions) << c.name;
    // Every image a description names exists and decodes.
    json::Object doc;
    // The raw JSON is walked as well, because a widget whose image failed merely holds null and
    // would go unnoticed.
    ASSERT_TRUE(ui::ParseJsonText(ui::LoadJsonResource(std::string("screen.") + c.name), doc));
    std::function<void(const json::UnknownElement&)> walk = [&](const json::UnknownElement& e) {
        if (e.IsString()) {
            std::string v = e.AsString();
            // More than four characters, so there is a name before the extension. Text in braces
            // ends in a brace and is not looked up here.
            if (v.size() > 4 && v.substr(v.size() - 4) == ".png") {
                EXPECT_NE(ui::GetImage(v), nullptr) << c.name << " " << v;
            }
        } else if (e.IsArray()) {
            json::Array a = e.AsArray();
            for (std::size_t i = 0; i < a.Size(); ++i) walk(a[i]);
        } else if (e.IsObject()) {
            json::Object o = e.AsObject();
            for (std::size_t i = 0; i < o.Size(); ++i) walk(o.ValueAt(i));
        }
    };
    walk(doc.Find("screen").value());
    ui::Layer* focused = s->focus.GetFocused();
    // Null and the empty string differ: null expects no focus, the empty string expects a focused
    // button that has no id.
    if (!c.focused) {
        EXPECT_EQ(focused, nullptr);
    } else {
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(focused->GetType(), ui::TYPE_BUTTON);
        EXPECT_EQ(focused->id, c.focused);
        EXPECT_EQ(focused->tab_order, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, ShippedScreen,
    ::testing::Values(
        Shipped{"bootstrap", 408, 108, {"bootstrap_progress", "bootstrap_text"}, {"drag", "exit", "minimize"}, nullptr},
        Shipped{"language", 428, 343, {"panel", "select_language_button", "enUS", "zhTW"},
                {"drag", "exit", "minimize", "selected_language"}, "select_language_button"},
        Shipped{"splash", 738, 468,
                {"install_form_error", "install_header", "ostr_install_location", "ostr_install_space",
                 "game_required_space_description", "ostr_runonstartup_checkbox", "uninstall_instructions_header",
                 "uninstall_instructions_description", "install_button"},
                {"drag", "exit", "minimize", "change_ostr", "install"}, "install_button"},
        Shipped{"install", 738, 468, {"install_header", "install_progress_text", "install_zone_text", "install_progress"},
                {"drag", "exit", "minimize", "exit"}, ""},
        Shipped{"error", 738, 468, {"install_header", "error_text", "error_link"},
                {"drag", "exit", "minimize", "click_error_link", "exit"}, ""}),
    [](const ::testing::TestParamInfo<Shipped>& param) { return std::string(param.param.name); });

TEST(ShippedScreens, LanguageButtonsInThreeColumnsAndFiveRows) {
    fixture::UseLocale("enUS");
    auto s = ui::LoadScreen("language");
    const auto& tags = ui::Locales().locales;
    std::set<float> xs, ys;
    for (const auto& tag : tags) {
        auto* b = dynamic_cast<ui::RadioButton*>(s->FindWidget(tag));
        ASSERT_NE(b, nullptr) << tag;
        EXPECT_EQ(b->w, 122);
        EXPECT_EQ(b->h, 20);
        EXPECT_EQ(b->value, tag);
        EXPECT_EQ(b->label->face, "Noto Sans");
        xs.insert(b->x);
        ys.insert(b->y);
    }
    // Fifteen tags fill 3 columns of 5 rows. The sets are sorted, so the first two entries are
    // neighbours: 124 is the 122 width plus a gap of 2, and 33 is the 20 height plus 13.
    ASSERT_EQ(xs.size(), 3u);
    ASSERT_EQ(ys.size(), 5u);
    EXPECT_EQ(*std::next(xs.begin()) - *xs.begin(), 124);
    EXPECT_EQ(*std::next(ys.begin()) - *ys.begin(), 33);
    auto* de = dynamic_cast<ui::RadioButton*>(s->FindWidget("deDE"));
    // The accessible name is in English while the visible text is in the language itself; the
    // fixture catalogue supplies both.
    EXPECT_EQ(de->accessible_name, "German");
    s->Localize();
    EXPECT_EQ(de->GetText(), "Deutsch");
    auto* panel = s->FindWidget("panel");
    EXPECT_EQ(panel->GetAccessibleName(), "Select a Language");
    EXPECT_EQ(panel->tab_order, 2);
    // The buttons sit in the screen's own list beside the panel, so the total is 5 + 15 = 20.
    EXPECT_EQ(s->widgets.size(), 5u + tags.size());
}

TEST(ShippedScreens, SplashCheckboxStartsChecked) {
    fixture::UseLocale("enUS");
    auto s = ui::LoadScreen("splash");
    auto* box = dynamic_cast<ui::Checkbox*>(s->FindWidget("ostr_runonstartup_checkbox"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->selected);
    EXPECT_EQ(box->tab_order, 3);
    EXPECT_FALSE(s->FindWidget("install_form_error")->visible);
    EXPECT_FALSE(s->FindWidget("uninstall_instructions_header")->visible);
}

}  // namespace
