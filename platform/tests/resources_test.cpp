/*
 * Registers two resource tables and looks entries up to pin the matching rules: type and name
 * match in any case, both must match in full, and a table registered later wins over an earlier
 * one.
 */
#include "platform/resources.h"

#include <gtest/gtest.h>

namespace {

const std::uint8_t kFirst[] = {1, 2, 3};
const std::uint8_t kSecond[] = {9};

TEST(Resources, LookupIgnoresCaseAndLaterTablesWin)
{
    static const platform::ResourceEntry base[] = {
        {"JSON", "Settings.Json", kFirst, sizeof kFirst},
        {"PNG", "a.png", kSecond, sizeof kSecond},
    };
    static const platform::ResourceEntry override[] = {
        {"json", "SETTINGS.JSON", kSecond, sizeof kSecond},
    };
    platform::RegisterResources(base, std::size(base));

    auto found = platform::FindResource("json", "settings.json");
    ASSERT_TRUE(found);
    // The size tells which table answered: 3 bytes is kFirst from base, 1 byte is kSecond from
    // override.
    EXPECT_EQ(found->size(), 3u);
    EXPECT_FALSE(platform::FindResource("PNG", "settings.json"));
    EXPECT_FALSE(platform::FindResource("JSON", "settings.jso"));

    platform::RegisterResources(override, std::size(override));
    found = platform::FindResource("JSON", "SETTINGS.JSON");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size(), 1u);

    platform::UnregisterResources(override);
    platform::UnregisterResources(base);
    EXPECT_FALSE(platform::FindResource("JSON", "SETTINGS.JSON"));
}

}  // namespace
