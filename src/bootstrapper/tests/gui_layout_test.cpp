// Every shipped text of every locale, laid out in the widget that shows it,
// fits its box: no line wider than the box, no more lines than the box holds
// (the drawing clips to the box, so either would cut the text).
#include "gui_fixture.h"

#include "bootstrapper/error_codes.h"

#include "platform/font.h"
#include "ui/drawing.h"

#include <gtest/gtest.h>

namespace Bootstrapper::testing {
namespace {

// One text with the box it must fit and the font that measures it. The flags in layout are the
// widget's own and decide later, through GetTextLayoutFlags, how the text is broken into lines.
struct Placed {
    std::string where;
    std::string text;
    std::string face;
    int weight;
    float size;
    ui::Rect box;
    std::vector<bool> layout;
};

// Texts the controller writes into a widget while the screen is shown.
std::vector<std::string> RuntimeTexts(const std::string& id)
{
    // The table is shared, so these texts come in whatever locale the caller's fixture has set. An
    // id without a branch gives an empty list, and Collect then falls back on the text the widget
    // already holds.
    const StringTable& table = StringTable::Instance();
    std::vector<std::string> out;
    if (id == "bootstrap_text" || id == "install_zone_text") {
        for (const char* key : {"Initializing", "Close_Waiting", "Updating_Wait"}) out.push_back(table.Lookup(key));
        // Zones run from 1 to 12, and a zone without a status text has an empty key, which is
        // skipped.
        for (int zone = 1; zone <= 12; ++zone)
            if (*ZoneStatusKey(zone)) out.push_back(table.Lookup(ZoneStatusKey(zone)));
        if (id == "bootstrap_text")
            for (auto& text : out) text += "...";  // the animated dots at their longest
    } else if (id == "install_progress_text") {
        // 100 is the widest percentage, with three digits.
        out.push_back(table.Format("Installing_App", {100LL}));
        out.push_back(table.Lookup("Launching_Client"));
    } else if (id == "ostr_install_space") {
        // Both sizes are just below a million million bytes, so both numbers in the sentence have
        // many digits at once.
        const std::string big = table.FormatByteSize(999'990'000'000);
        out.push_back(table.Format("Install_Space_Requirements", {std::string_view(big), std::string_view(big)}));
    } else if (id == "install_form_error") {
        for (const char* key : {"Notice_InsufficientSpace", "Notice_InvalidFolderName", "Notice_InvalidInstallFolder"})
            out.push_back(table.Lookup(key));
    } else if (id == "error_text") {
        // The messages that name a file or folder, with a path far longer than
        // the box (a folder option near the system's path limit).
        std::string path = "/home/player/Games";
        while (path.size() < 4000) path += "/" + std::string(100, 'a');
        // The error messages have a locale of their own to follow, so they are switched to the
        // table's current one before any is described.
        ErrorCodes::Load();
        ErrorCodes::Relocalize(StringTable::Instance().GetCurrentLocale());
        // Each code goes with the name of the detail its message takes. The path is 4058
        // characters long here: 18 to start with and 40 rounds of 101.
        const std::pair<int, const char*> named[] = {{13, "filename"}, {14, "filename"}, {15, "directory"},
                                                     {50, "directory"}, {52, "file"}};
        for (const auto& [code, detail] : named)
            out.push_back(DescribeErrorForScreen(BootstrapperException(code, {{detail, path}})));
    } else if (id == "error_link") {
        out.push_back(table.Lookup("Error_Link_Label") + ": CRVOSRAGT00000BB8");
    }
    return out;
}

// Adds one entry for each text a widget can show. Wrappers are followed down to their label, a
// widget is handled by the first branch that matches, and kinds without text add nothing.
void Collect(const std::string& screen, ui::Layer* w, std::vector<Placed>& out)
{
    // A widget without an id is named by its address modulo 10007, which tells such widgets apart
    // in a failure message but can differ from run to run.
    const std::string where = screen + "/" + (w->id.empty() ? std::to_string(reinterpret_cast<std::uintptr_t>(w) % 10007) : w->id);
    if (auto* button = dynamic_cast<ui::Button*>(w)) {
        // The box starts one unit lower than the button but keeps its full height. The fit test
        // compares just width and height, so the shift has no effect on the result.
        if (!button->text.empty())
            out.push_back({where, button->text, button->drawing_face, button->weight, button->size,
                           {button->x, button->y + 1, button->w, button->h}, {true, true, true}});
        return;
    }
    if (auto* selectable = dynamic_cast<ui::Selectable*>(w)) {
        // The label is a widget of its own and may be absent. Going through Collect again gives it
        // the runtime texts for its own id.
        if (selectable->label) Collect(screen, selectable->label.get(), out);
        return;
    }
    if (auto* panel = dynamic_cast<ui::RadioButtonPanel*>(w)) {
        if (panel->label) Collect(screen, panel->label.get(), out);
        return;
    }
    auto* label = dynamic_cast<ui::Label*>(w);
    if (!label) return;
    ui::Rect box{label->x, label->y, label->w, label->h};
    // With an image 20 wide in a box of 300, the text starts 27 further right and has 273 left.
    if (auto* status = dynamic_cast<ui::Status*>(w)) {
        // With the alert icon the text moves right of it.
        if (status->image) box = {box.x + status->image_box.w + 7, box.y, box.w - (status->image_box.w + 7), box.h};
    }
    std::vector<std::string> texts = RuntimeTexts(label->id);
    // The widget's own text counts only when there are no runtime texts, as those replace it on
    // the screen.
    if (texts.empty() && !label->text.empty()) texts.push_back(label->text);
    for (const std::string& text : texts)
        out.push_back({where, text, label->drawing_face, label->weight, label->size, box, label->layout});
}

// Shows each screen in each locale, gathers its texts with Collect and breaks them into lines with
// the flags and font of the widget. Then each line is measured against the width and the number of
// lines against the height.
TEST(GuiLayout, EveryTextOfEveryLocaleFitsItsWidget)
{
    int checked = 0;
    for (const std::string& tag : StringTable::Instance().GetLocaleList()) {
        // A new fixture per locale, made before Collect runs, since RuntimeTexts reads the shared
        // table without being told the tag.
        GuiFixture f(true, tag);
        for (const char* name : {"bootstrap", "language", "splash", "install", "error"}) {
            f.app->ShowScreen(name);
            std::vector<Placed> placed;
            // Hidden widgets are left out except on the splash screen, where their texts must fit
            // as well.
            for (ui::Layer* w : f.app->activeScreen->widgets)
                if (w->visible || std::string(name) == "splash") Collect(name, w, placed);
            for (const Placed& p : placed) {
                using namespace platform::text_flags;
                // The flags decide whether a text wraps or stays on one line, so they must be
                // worked out before the lines are.
                const unsigned flags = ui::GetTextLayoutFlags(p.layout, ui::kDrawBaseFlags);
                // Paths are shortened to fit by design; the rest must fit whole.
                if (flags & kPathEllipsis) continue;
                platform::Font& font = *ui::GetCachedFont(p.face, p.weight, p.size);
                const int width = ui::ToInt(p.box.w), height = ui::ToInt(p.box.h);
                const auto lines = platform::LayoutLines(p.text, font, width, flags);
                for (const std::string& line : lines) {
                    // The rectangle is far wider than any box, so the measured width is the line's
                    // real one and not cut to the box. It starts at 0, which makes its right edge
                    // the width. With kCalcRect nothing is drawn, so no drawing target is needed.
                    platform::TextRect r{0, 0, 100000, 1000};
                    platform::DrawText(nullptr, line, font, r, kCalcRect | kSingleLine);
                    EXPECT_LE(r.right, width) << tag << " " << p.where << ": \"" << line << "\" of \"" << p.text << "\"";
                }
                // Two units of slack are allowed. With a line height of 20 and a box of 40, two
                // lines pass and three, 60 against 42, fail. A single line passes even in a lower
                // box, because the limit is at least one line height.
                EXPECT_LE(static_cast<int>(lines.size()) * font.LineHeight(), std::max(height, font.LineHeight()) + 2)
                    << tag << " " << p.where << ": " << lines.size() << " lines of \"" << p.text << "\"";
                ++checked;
            }
        }
    }
    // Without this floor of 300 texts the test would also pass if the screens came up empty and
    // nothing was measured.
    EXPECT_GT(checked, 15 * 20);
}

// Compares the boxes as placed, whether or not the error line is showing at the moment.
TEST(GuiLayout, SplashErrorLineAndUninstallTextNeverOverlap)
{
    GuiFixture f(true, "koKR");
    f.app->ShowScreen("splash");
    ui::Layer* error = f.Widget("install_form_error");
    ASSERT_NE(error, nullptr);
    for (const char* id : {"uninstall_instructions_header", "uninstall_instructions_description", "install_button"}) {
        ui::Layer* other = f.Widget(id);
        ASSERT_NE(other, nullptr) << id;
        // Two boxes are apart when one ends at or before the other's start on either axis, so
        // boxes that just touch pass.
        const bool apart = error->x + error->w <= other->x || other->x + other->w <= error->x ||
                           error->y + error->h <= other->y || other->y + other->h <= error->y;
        EXPECT_TRUE(apart) << id;
    }
    EXPECT_TRUE(f.Widget("uninstall_instructions_description")->visible);
    // The placeholder must have been replaced by a real text, or the fit of these labels would say
    // nothing.
    EXPECT_NE(f.As<ui::Label>("uninstall_instructions_description")->text, "(placeholder)");
    EXPECT_NE(f.As<ui::Label>("uninstall_instructions_header")->text, "(placeholder)");
}

}  // namespace
}  // namespace Bootstrapper::testing
