// Every text of every shipped locale goes through the formatting the screens
// use, with the arguments the screens pass and with wrong ones: nothing
// throws, and texts whose conversions match show no conversion left over.
#include "gui_fixture.h"

#include "crv_json/json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace Bootstrapper::testing {
namespace {

// Reads the names straight from the enUS file rather than from the string table, so a key that the
// table fails to load is still asked for. The order is that of the file.
std::vector<std::string> ShippedKeys()
{
    std::ifstream in(CRV_REPO_ROOT "/resources/text/strings/enUS.json");
    std::stringstream text;
    text << in.rdbuf();
    json::Object doc;
    EXPECT_TRUE(json::ParseObject(text.str(), doc));
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < doc.Size(); ++i) keys.emplace_back(doc.NameAt(i));
    return keys;
}

TEST(GuiTexts, EveryKeyOfEveryLocaleFormatsWithRightAndWrongArguments)
{
    StringTable& table = StringTable::Instance();
    const std::vector<std::string> keys = ShippedKeys();
    // These counts keep the loops below from passing with nothing to do. The number of locales is
    // exact, so adding or removing one means changing it here.
    ASSERT_GE(keys.size(), 37u);
    ASSERT_EQ(table.GetLocaleList().size(), 15u);
    for (const std::string& tag : table.GetLocaleList()) {
        table.SetLocale(tag);
        for (const std::string& key : keys) {
            const std::string raw = table.Lookup(key);
            // A lookup that gives back the key in braces counts as a missing text, so each locale
            // must have all the keys of enUS.
            EXPECT_NE(raw, "{" + key + "}") << tag << " " << key;
            // The arguments the screens give, then none, then too many of the wrong kind.
            const std::string a = table.Format(key, {std::string_view("1.25 GB"), std::string_view("64.0 GB")});
            const std::string b = table.Format(key, {42LL});
            const std::string c = table.Format(key, {});
            const std::string d = table.Format(key, {7LL, std::string_view("x"), 9LL, std::string_view("y")});
            (void)c;
            (void)d;
            if (key == "Install_Space_Requirements") {
                EXPECT_NE(a.find("1.25 GB"), std::string::npos) << tag;
                EXPECT_NE(a.find("64.0 GB"), std::string::npos) << tag;
                EXPECT_EQ(a.find("%s"), std::string::npos) << tag;
            }
            // The percent sign is written doubled in the format: "%d%%" with 42 becomes "42%". One
            // sign must therefore stay, but neither the conversion nor the doubled sign.
            if (key == "Installing_App") {
                EXPECT_NE(b.find("42"), std::string::npos) << tag;
                EXPECT_NE(b.find('%'), std::string::npos) << tag;
                EXPECT_EQ(b.find("%d"), std::string::npos) << tag;
                EXPECT_EQ(b.find("%%"), std::string::npos) << tag;
            }
        }
    }
    // The table is shared by the whole process, so the loop's last locale must not leak into later
    // tests.
    table.SetLocale("enUS");
}

// Takes one window per locale from the install form through the progress screen to the error
// screen, so each step starts from the state the one before it left.
TEST(GuiTexts, EveryLocaleRunsTheScreensThroughTheControllerWithoutFailing)
{
    for (const std::string& tag : StringTable::Instance().GetLocaleList()) {
        GuiFixture f(true, tag);
        f.Tick();
        InstallFormData form;
        form.requiredSpace = 1'250'000'000;
        form.spaceInfoComplete = true;
        form.location = "/opt/Ostrana";
        form.folderName = "Ostrana";
        form.formError = 801;
        // The task runs in a later tick and holds form by reference, so form has to live until the
        // ticks below are done.
        f.app->PostUiTask([&] { f.app->OnInstallFormRequested(form); });
        f.Tick(2);
        EXPECT_EQ(f.app->activeScreenName, "splash") << tag;
        f.app->PostUiTask([&] { f.app->requestedState = UISTATE_RUNNING_INSTALL_PROGRESS; });
        f.Tick(2);
        // The share given is that of the zone, while the text shows overall progress: 0.4667 here
        // must appear as 42, not 46.
        f.app->SetZoneProgress(ZONE_INSTALLCLIENT_WEB, 0.4667f);
        f.Tick();
        const std::string percent = f.As<ui::Label>("install_progress_text")->text;
        EXPECT_NE(percent.find("42"), std::string::npos) << tag << " " << percent;
        EXPECT_EQ(percent.find("%d"), std::string::npos) << tag;
        f.app->SetError("CRVOSRBTS0000005D", "x", false);
        f.Tick();
        EXPECT_EQ(f.app->activeScreenName, "error") << tag;
    }
}

}  // namespace
}  // namespace Bootstrapper::testing
