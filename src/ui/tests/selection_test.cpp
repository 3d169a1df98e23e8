/*
 * Drives radio buttons, checkboxes, list items and the radio button panel directly, and checks the
 * final selection and, through recorded callbacks, the order of events. Widgets join a Selector,
 * which keeps its options and the selected ones; activating a widget changes its own state and the
 * group's. The Panel fixture builds three language buttons from a JSON template, and its tests
 * move through them with arrow keys and check their layout.
 */
#include <gtest/gtest.h>

#include "screen_fixture.h"
#include "ui/selection.h"

namespace {

TEST(Selector, SingleSelectionDeselectsThePreviousFirst) {
    ui::Selector group;
    ui::RadioButton a, b, c;
    std::vector<std::string> calls;
    for (auto* r : {&a, &b, &c}) {
        r->SetSelector(&group);
        r->on_selected = [&calls](ui::Selectable* s) { calls.push_back("own " + s->value); };
    }
    a.value = "a", b.value = "b", c.value = "c";
    group.on_selection = [&](ui::Selectable* s) { calls.push_back(std::string(s->selected ? "+" : "-") + s->value); };
    a.Activate();
    calls.clear();
    b.Activate();
    // Activating b calls its own handler before a is let go; a is then deselected, which also
    // calls its own handler, and the group reports a before b.
    EXPECT_EQ(calls, (std::vector<std::string>{"own b", "own a", "-a", "+b"}));
    EXPECT_EQ(group.selected, std::vector<ui::Selectable*>{&b});
    EXPECT_EQ(group.focus.GetFocused(), &b);
    calls.clear();
    b.Activate();  // a selected radio button stays selected
    EXPECT_TRUE(b.selected);
    EXPECT_TRUE(calls.empty());
}

TEST(Selector, MultiSelectKeepsEveryOptionAndJoiningSelectedRegisters) {
    ui::Selector group;
    // Without this, activating b would deselect a, as in the single selection test.
    group.multiselect = true;
    ui::Checkbox a, b;
    a.SetSelected(true);  // already selected when it joins
    a.SetSelector(&group);
    b.SetSelector(&group);
    b.SetSelector(&group);  // joining twice changes nothing
    EXPECT_EQ(group.options.size(), 2u);
    EXPECT_EQ(group.selected, std::vector<ui::Selectable*>{&a});
    b.Activate();
    EXPECT_EQ(group.selected, (std::vector<ui::Selectable*>{&a, &b}));
    a.Activate();  // a checkbox toggles
    EXPECT_FALSE(a.selected);
    EXPECT_EQ(group.selected, std::vector<ui::Selectable*>{&b});
}

TEST(Checkbox, RaisesTheToggleEventOnlyOnChange) {
    int toggles = 0;
    // Plays an assistive client that is listening, so that property changes are reported to the
    // counter.
    accessibility::Clients().listening = [] { return true; };
    accessibility::Clients().propertyChanged = [&](accessibility::BaseProvider*, int, const accessibility::Variant&, const accessibility::Variant&) { ++toggles; };
    ui::Checkbox box;
    box.SetSelected(false);
    box.Activate();
    box.Activate();
    box.SetSelected(false);
    // Four calls but two changes: the first and last set false on a box already unselected, and
    // the two activations switch it on and off.
    EXPECT_EQ(toggles, 2);
    // The hooks are global and refer to the local counter, so they are reset before it goes out of
    // scope.
    accessibility::Clients() = accessibility::ClientHooks{};
}

TEST(Selectable, BackgroundStatePrefersHoverOverFocus) {
    ui::Checkbox box;
    box.SetFocused(true);
    EXPECT_EQ(box.background_state, ui::Selectable::BG_FOCUSED);
    box.OnMouseEnter(0, 0);
    EXPECT_EQ(box.background_state, ui::Selectable::BG_HOVER);
    box.OnMouseLeave(0, 0);
    EXPECT_EQ(box.background_state, ui::Selectable::BG_FOCUSED);
    box.SetFocused(false);
    EXPECT_EQ(box.background_state, ui::Selectable::BG_NORMAL);
}

TEST(ListItem, SwapsItsLabelColour) {
    ui::ListItem item;
    item.label = std::make_unique<ui::Label>();
    item.normal_colour = ui::Colour{1, 0, 0, 1};
    item.selected_colour = ui::Colour{0, 1, 0, 1};
    item.SetSelected(true);
    // One channel is enough, because the normal colour has green 0 and the selected one has red 0.
    EXPECT_EQ(item.label->colour.g, 1);
    item.SetSelected(false);
    EXPECT_EQ(item.label->colour.r, 1);
}

class Panel : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::UseLocale("enUS");
        screen = std::make_unique<ui::Screen>("screen.test");
        panel = new ui::RadioButtonPanel;
        panel->w = 378;
        panel->padding_x = 2, panel->padding_y = 13;
        // The template must be filled before the buttons are made: it gives them a width of 27 +
        // 95 = 122 and a height of 20. Three such cells with gaps of 2 take 370 of the panel's
        // 378.
        ASSERT_TRUE(json::ParseObject(R"({"image_bounds": [0, 0, 20, 20],
                                          "label": {"bounds": [27, 0, 95, 20]}})",
                                      panel->radio_template));
        // Ownership passes to the screen here; the raw pointer stays usable while the screen
        // lives.
        screen->Add(std::unique_ptr<ui::Layer>(panel));
        panel->CreateLanguageButtons(*screen, {"deDE", "enUS", "frFR"},
                                     {{"deDE", {"Deutsch", "German"}}, {"frFR", {"Français", "French"}}});
    }
    ui::Selectable* Button(const std::string& tag) { return dynamic_cast<ui::Selectable*>(screen->FindWidget(tag)); }
    std::string Selected() {
        for (const char* t : {"deDE", "enUS", "frFR"})
            if (Button(t)->selected) return t;
        return "";
    }
    std::unique_ptr<ui::Screen> screen;
    ui::RadioButtonPanel* panel = nullptr;
};

TEST_F(Panel, ArrowsWalkTheGroupInJoiningOrder) {
    panel->OnKeyDown(ui::KEY_DOWN, 0);
    EXPECT_EQ(Selected(), "");  // nothing before the first selection
    Button("enUS")->SetSelected(true);
    struct Step {
        int key;
        const char* selected;
    } steps[] = {{ui::KEY_DOWN, "frFR"}, {ui::KEY_RIGHT, "deDE"}, {ui::KEY_UP, "frFR"},
                 {ui::KEY_LEFT, "enUS"}, {ui::KEY_LEFT, "deDE"}};
    // Each step goes on from the last. Right from frFR, the end, wraps to deDE, and up from deDE
    // wraps back to frFR.
    for (const auto& s : steps) {
        panel->OnKeyDown(s.key, 0);
        EXPECT_EQ(Selected(), s.selected) << s.key;
    }
}

TEST_F(Panel, ButtonsTakeNamesAndAGrid) {
    ASSERT_EQ(screen->widgets.size(), 4u);
    ui::Selectable* de = Button("deDE");
    ui::Selectable* en = Button("enUS");
    EXPECT_EQ(de->label->text_key, "Deutsch");
    EXPECT_EQ(de->accessible_name, "German");
    EXPECT_EQ(en->label->text_key, "enUS");  // no names: the tag itself
    EXPECT_EQ(en->accessible_name, "enUS");
    EXPECT_EQ(de->w, 122);
    EXPECT_EQ(de->h, 20);
    EXPECT_EQ(en->x - de->x, 124);
    EXPECT_EQ(en->label->x - en->x, 27);
    EXPECT_EQ(static_cast<ui::RadioButton*>(en)->owner, panel);
    EXPECT_EQ(en->group, &panel->selector);
    EXPECT_TRUE(screen->focus.Entries().empty());  // the panel takes the focus, not the buttons
}

TEST(PanelGrid, NarrowPanelsPutEachButtonOnItsOwnRow) {
    ui::Screen screen("screen.test");
    auto* panel = new ui::RadioButtonPanel;
    screen.Add(std::unique_ptr<ui::Layer>(panel));
    panel->w = 10;
    // With no label the cell is as wide as its image, 20, so the column pitch is 20 - 20 = 0 and
    // cannot be used to divide the panel width.
    panel->padding_x = -20;  // gap + cell width of zero
    ASSERT_TRUE(json::ParseObject(R"({"image_bounds": [0, 0, 20, 20]})", panel->radio_template));
    panel->CreateLanguageButtons(screen, {"a", "b"}, {});
    ASSERT_EQ(screen.widgets.size(), 3u);
    EXPECT_EQ(screen.widgets[1]->x, screen.widgets[2]->x);
    EXPECT_LT(screen.widgets[1]->y, screen.widgets[2]->y);
}

}  // namespace
