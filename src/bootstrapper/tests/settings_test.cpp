/*
 * Loads settings records from a JSON resource and checks the fields, the loaded mark and the log
 * lines. ScopedResources puts a test's own resource in place and LogCapture gathers the lines,
 * both for as long as they live, so they must exist before Settings::Initialize is called. That
 * call fills the record it is handed, which lets a test start from a fresh one and look at what a
 * failed load left in it.
 */
#include "bootstrapper/settings.h"
#include "log_capture.h"
#include "text_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace Bootstrapper;
using Bootstrapper::testing::Entry;
using Bootstrapper::testing::LogCapture;
using Bootstrapper::testing::ScopedResources;
using Strings = std::vector<std::string>;

// The bytes carry no closing zero, so the empty text becomes a resource of length 0.
std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

TEST(SettingsTest, BuiltInResourceLoads)
{
    LogCapture log;
    SettingsData record;
    Settings::Initialize(record);
    EXPECT_EQ(log.Texts(), (Strings{"Initializing settings", "Successfully initialized settings"}));
    EXPECT_TRUE(record.loaded);
    EXPECT_EQ(record.BaseSetupName, "Varkesh-Sundrel-Setup");
    EXPECT_EQ(record.ProductUid, "gvrx");
    EXPECT_EQ(record.ClientProductCode, "Osa");
    EXPECT_EQ(record.ProductCode, "gvrx");
    EXPECT_FALSE(record.IsLauncher || record.IsTarselTool || record.HasLocaleSpecificUid);
    EXPECT_FALSE(record.hasInterstitialScreen);
    EXPECT_TRUE(record.DefaultLocale.empty() && record.DefaultRegion.empty());
    ASSERT_EQ(record.resource_map.size(), 5u);
    // The value is stored as read: loading does not replace the name in braces.
    EXPECT_EQ(record.resource_map.at("WindowTitle_Setup"), "{WindowTitle_GVRXSetup}");

    // The shared record is a different one from the local record above and must load from the same
    // resource.
    EXPECT_TRUE(GetSettings().loaded);
    EXPECT_EQ(Settings::Instance().GetProductCode(), "gvrx");
}

TEST(SettingsTest, DamagedResourcesFailWithTheirLogLines)
{
    // Three of the four required names. ProductCode is left out, so a case fails by closing the
    // brace here or goes on with a comma and its own members.
    const std::string required = R"("BaseSetupName":"B","ProductUid":"U","ClientProductCode":"C")";
    struct Case {
        const char* name;
        std::string json;
        Strings lines;  // after "Initializing settings"
        bool loaded;
    };
    // Missing names are all logged, in a fixed order, before the load gives up. A required value
    // of the wrong type counts as missing, a flag of the wrong type is passed over, and a bad
    // resource_map fails the load without naming a setting.
    const Case cases[] = {
        {"missing ProductCode", "{" + required + "}", {"Missing Setting: ProductCode", "Failed to parse settings"}, false},
        {"all missing", "{}",
         {"Missing Setting: BaseSetupName", "Missing Setting: ProductUid", "Missing Setting: ClientProductCode",
          "Missing Setting: ProductCode", "Failed to parse settings"},
         false},
        {"wrong type counts as missing", "{" + required + R"(,"ProductCode":7})",
         {"Missing Setting: ProductCode", "Failed to parse settings"}, false},
        {"string flag ignored", "{" + required + R"(,"ProductCode":"P","IsLauncher":"true"})",
         {"Successfully initialized settings"}, true},
        {"number in resource_map", "{" + required + R"(,"ProductCode":"P","IsLauncher":true,"resource_map":{"a":"x","b":1}})",
         {"Failed to parse settings"}, false},
        {"resource_map not an object", "{" + required + R"(,"ProductCode":"P","resource_map":"x"})",
         {"Failed to parse settings"}, false},
        {"malformed", "{" + required, {"Failed to parse settings"}, false},
        {"empty", "", {"Failed to parse settings"}, false},
        {"not an object", "[1]", {"Failed to parse settings"}, false},
    };
    for (const auto& c : cases) {
        auto bytes = Bytes(c.json);
        // The name is in capitals here and in small letters in the next test, and both are found,
        // so the lookup must go on ignoring case.
        ScopedResources resources({Entry("JSON", "SETTINGS.JSON", bytes)});
        LogCapture log;
        // A new record for each case, so neither values nor the loaded mark carry over from the
        // one before.
        SettingsData record;
        Settings::Initialize(record);
        Strings expected = {"Initializing settings"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(log.Texts(), expected) << c.name;
        EXPECT_EQ(record.loaded, c.loaded) << c.name;
    }
}

TEST(SettingsTest, FailedLoadKeepsWhatWasReadAndRetries)
{
    // ProductCode is absent, which makes the load fail although the rest can be read. The key k
    // appears twice, and the later value wins.
    auto bytes = Bytes(R"({"IsLauncher":true,"DefaultLocale":"deDE","BaseSetupName":"B","ProductUid":"U",)"
                       R"("ClientProductCode":"C","resource_map":{"k":"v","k":"later","n":null}})");
    ScopedResources resources({Entry("JSON", "settings.json", bytes)});
    SettingsData record;
    Settings::Initialize(record);
    EXPECT_FALSE(record.loaded);
    // Fields read before the failure stay in the record, so callers must go by loaded and not by
    // whether a field is filled.
    EXPECT_TRUE(record.IsLauncher);
    EXPECT_EQ(record.DefaultLocale, "deDE");
    EXPECT_EQ(record.BaseSetupName, "B");
    EXPECT_EQ(record.resource_map.at("k"), "later");

    LogCapture log;
    Settings::Initialize(record);
    // The second call reads again instead of returning early: it logs the start, the missing
    // ProductCode and the failure.
    EXPECT_EQ(log.Texts().size(), 3u);
}

TEST(SettingsTest, InterstitialScreenResourceIsNoticed)
{
    // An empty object is enough, as the test looks only for the screen being noticed. No settings
    // resource is supplied, yet the load succeeds, so the built-in one is still found beside the
    // test's entry.
    const std::vector<std::uint8_t> screen = {'{', '}'};
    ScopedResources resources({Entry("JSON", "screen.interstitial.json", screen)});
    SettingsData record;
    Settings::Initialize(record);
    EXPECT_TRUE(record.loaded);
    EXPECT_TRUE(record.hasInterstitialScreen);
}

}  // namespace
