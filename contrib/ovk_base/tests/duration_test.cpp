/*
 * Checks how nanosecond counts turn into short duration text, called directly and through a log
 * message's conversion.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ovk/base/log.h"

namespace {

TEST(FormatDuration, LargestUnitPicksTheForm)
{
    constexpr uint64_t s = 1000000000ull;
    // The last case is the largest 64-bit count, 18446744073 whole seconds: 213503 days leave
    // 84873 s, which is 23 h 34 m 33 s, and the 33 s go because a text with days ends at minutes.
    const struct {
        uint64_t ns;
        const char* text;
    } cases[] = {
        {0, "0"},
        {999, "999ns"},
        {1500, "1.500us"},
        {250000000ull, "250.000ms"},
        {1500000000ull, "1.500s"},
        {61500000000ull, "1m1.500s"},
        {(3 * 3600 + 2 * 60 + 5) * s, "3h2m5s"},
        {(26 * 3600 + 3 * 60) * s, "1d2h3m"},
        // Smaller units are dropped, not rounded: 1.9999999 s.
        {1999999999ull, "1.999s"},
        {~0ull, "213503d23h34m"},
    };
    for (const auto& c : cases) {
        char text[ovk::kDurationTextSize];
        EXPECT_STREQ(ovk::FormatDuration(c.ns, text), c.text) << c.ns;
    }
}

TEST(FormatDuration, FillsALogConversion)
{
    char buffer[128];
    ovk::LogMessage message(ovk::LOG_LEVEL_INFO, "Async", "took %s to complete", buffer, sizeof buffer);
    message.AppendDuration(61500000000ull);
    EXPECT_STREQ(message.Finish(), "took 1m1.500s to complete");
}

} // namespace
