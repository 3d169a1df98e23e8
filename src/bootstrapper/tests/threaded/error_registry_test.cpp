// The worker loads, relocalizes and clears the error-code registry while
// other threads turn errors into messages: each message is whole, from one
// locale, or empty while the registry is cleared.
#include "bootstrapper/error_codes.h"
#include "bootstrapper/string_table.h"
#include "text_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Bootstrapper;
using Bootstrapper::testing::Entry;
using Bootstrapper::testing::GetFixtureTables;
using Bootstrapper::testing::ScopedResources;

TEST(ErrorRegistryTest, ReadersSeeWholeMessagesWhileTheRegistryChanges)
{
    ScopedResources resources(
        {Entry("ERRORS", "AGT.BIN", GetFixtureTables().agt), Entry("ERRORS", "BTS.BIN", GetFixtureTables().bts)});
    StringTable::Instance().SetLocale("enUS");
    const std::set<std::string> allowed = {
        "",
        "Your hard drive is full! Please clear some space and try again.",
        "Deine Festplatte ist voll! Bitte schaffe etwas Platz und versuche es erneut.",
    };

    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            int reads = 0;
            while (!stop || reads < 100) {
                const std::string message = DescribeBootstrapperError(12, {});
                EXPECT_TRUE(allowed.count(message)) << message;
                // An unknown code falls back to code 1001, filled with the code.
                const std::string fallback = DescribeBootstrapperError(99999, {});
                EXPECT_TRUE(fallback.empty() || fallback == "Whoops! Looks like something broke. Error Code: 99999")
                    << fallback;
                ErrorCodes::GetLoadedLocale();
                ++reads;
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        ErrorCodes::Load();
        ErrorCodes::Relocalize(i % 2 ? "deDE" : "enUS");
        if (i % 3 == 0) {
            ErrorCodes::Clear();
        }
    }
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    ErrorCodes::Clear();
    EXPECT_EQ(DescribeBootstrapperError(12, {}), "");
}

}  // namespace
