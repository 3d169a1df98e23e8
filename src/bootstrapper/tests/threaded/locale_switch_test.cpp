// Readers on other threads keep reading texts while the window switches the
// language: each read shows one whole locale's text.
#include "bootstrapper/error_string_table.h"
#include "bootstrapper/string_table.h"
#include "text_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

using namespace Bootstrapper;

TEST(LocaleSwitchTest, ReadersSeeOneLocaleWhileTheLanguageChanges)
{
    const auto& fixture = Bootstrapper::testing::GetFixtureTables();
    StringTable table;
    ASSERT_TRUE(table.Load(fixture.strings));
    ErrorStringTable errors(fixture.bts);
    // Both blocks are looked up before the second thread starts, so the switcher only swaps two
    // known values. The results are dereferenced unchecked, which needs enUS and deDE in the
    // fixture's error table.
    const std::uint32_t english = *errors.FindLocaleBlock("enUS");
    const std::uint32_t german = *errors.FindLocaleBlock("deDE");

    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        for (int i = 0; i < 2000; ++i) {
            table.SetLocale(i % 2 ? "deDE" : "jaJP");
            errors.SetCurrentBlock(i % 2 ? german : english);
        }
        stop = true;
    });
    const std::set<std::string> cancel = {"Cancel", "Abbrechen", "キャンセル"};
    // The switcher sets only deDE and jaJP; enUS is allowed as well because this loop may read
    // before the first SetLocale.
    const std::set<std::string> tags = {"enUS", "deDE", "jaJP"};
    int reads = 0;
    // The floor of 100 reads holds even when the switcher finishes before this loop begins.
    while (!stop || reads < 100) {
        EXPECT_TRUE(cancel.count(table.Lookup("Btn_Cancel")));
        EXPECT_TRUE(tags.count(table.GetCurrentLocale()));
        EXPECT_NE(errors.GetMessage(12), nullptr);
        ++reads;
    }
    switcher.join();
}

}  // namespace
