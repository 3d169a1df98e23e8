// After a failed load every access retries it; threads that ask at the same
// time must not fill the one record at the same time.
#include "bootstrapper/settings.h"
#include "text_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Bootstrapper;
using Bootstrapper::testing::Entry;
using Bootstrapper::testing::ScopedResources;

std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

TEST(SettingsRetryTest, ConcurrentRetriesOfAFailedLoadDoNotOverlap)
{
    {
        // ProductCode is missing: every access fails and tries again.
        const auto broken = Bytes(R"({"BaseSetupName":"B","ProductUid":"U","ClientProductCode":"C",)"
                                  R"("resource_map":{"a":"1","b":"2"}})");
        ScopedResources resources({Entry("JSON", "SETTINGS.JSON", broken)});
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([] {
                for (int i = 0; i < 50; ++i) {
                    const SettingsData& record = GetSettings();
                    EXPECT_FALSE(record.loaded);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(GetSettings().BaseSetupName, "B");
        EXPECT_EQ(GetSettings().resource_map.size(), 2u);
    }
    const auto good = Bytes(R"({"BaseSetupName":"B","ProductUid":"U","ClientProductCode":"C","ProductCode":"P"})");
    ScopedResources resources({Entry("JSON", "SETTINGS.JSON", good)});
    EXPECT_TRUE(GetSettings().loaded);
    EXPECT_EQ(GetSettings().ProductCode, "P");
}

}  // namespace
