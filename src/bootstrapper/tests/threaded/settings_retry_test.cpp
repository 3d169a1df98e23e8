// After a failed load every access retries it; threads that ask at the same
// time must not fill the one record at the same time, and a record already
// handed out is read without a lock, so no retry may rewrite it.
#include "bootstrapper/settings.h"
#include "text_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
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

// A loaded record is kept for the life of the process, so each case runs in
// a fresh copy of this program: one case's settings cannot meet the next's.
template <typename Body>
void InFreshProcess(Body body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SettingsRetryTest, ConcurrentRetriesOfAFailedLoadDoNotOverlap)
{
    InFreshProcess([] {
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
    });
}

TEST(SettingsHandoutTest, RetriesDoNotRewriteARecordAlreadyHandedOut)
{
    InFreshProcess([] {
        // ProductCode is missing, so every access retries the load.
        const auto first = Bytes(R"({"BaseSetupName":"First","ProductUid":"U","ClientProductCode":"C"})");
        const auto second = Bytes(R"({"BaseSetupName":"Second","ProductUid":"U","ClientProductCode":"C"})");
        auto resources = std::make_unique<ScopedResources>(std::vector{Entry("JSON", "SETTINGS.JSON", first)});
        const SettingsData& held = GetSettings();
        ASSERT_EQ(held.BaseSetupName, "First");

        std::atomic<bool> stop{false};
        std::thread reader([&] {
            int reads = 0;
            while (!stop || reads < 100) {
                EXPECT_EQ(held.BaseSetupName, "First");
                EXPECT_EQ(held.ProductUid, "U");
                ++reads;
            }
        });
        std::vector<std::thread> retries;
        for (int t = 0; t < 2; ++t) {
            retries.emplace_back([] {
                for (int i = 0; i < 100; ++i) {
                    const SettingsData& record = GetSettings();
                    EXPECT_FALSE(record.loaded);
                    EXPECT_EQ(record.ProductUid, "U");
                }
            });
        }
        for (auto& thread : retries) {
            thread.join();
        }
        // A retry with another outcome hands out another record; the held one
        // keeps its texts.
        resources.reset();
        resources = std::make_unique<ScopedResources>(std::vector{Entry("JSON", "SETTINGS.JSON", second)});
        EXPECT_EQ(GetSettings().BaseSetupName, "Second");
        stop = true;
        reader.join();
        EXPECT_EQ(held.BaseSetupName, "First");
    });
}

}  // namespace
