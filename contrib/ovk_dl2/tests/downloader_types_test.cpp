/*
 * Checks the downloader's small value types by exact results: error and flag names, options in a
 * server URL, host penalties and the measured transfer rate. Times and intervals are plain
 * nanosecond arguments, so the tests move the clock by arithmetic and never wait. Penalty and
 * meter objects carry state from call to call, so the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "downloader/downloader.h"
#include "downloader/hostpenalty.h"

namespace {

using namespace ovk;

TEST(DownloaderNames, ErrorsAndFlags)
{
    EXPECT_STREQ(GetDownloadErrorName(0), "DOWNLOAD_OK");
    EXPECT_STREQ(GetDownloadErrorName(8), "DOWNLOAD_ERR_NOT_AVAILABLE");
    EXPECT_STREQ(GetDownloadErrorName(9), "NET_ERR_<unknown>");
    // Flags are bits: 5 is 1 + 4 and gives two names, 7 adds the name for 2. The value 0 reads
    // "none", while 8 has no name and gives an empty text.
    const struct {
        uint32_t flags;
        const char* text;
    } cases[] = {{0, "none"}, {5, "retry|dynamic"}, {7, "retry|disable-host-racing|dynamic"}, {8, ""}};
    for (const auto& c : cases) {
        char text[64];
        EXPECT_STREQ(FormatDownloadFlags(c.flags, text, sizeof text), c.text);
    }
    // Six bytes hold the five letters of "retry" and the terminator, so the longer text for 5 is
    // cut there.
    char small[6];
    EXPECT_STREQ(FormatDownloadFlags(5, small, sizeof small), "retry");
}

TEST(DownloadServerInfo, URLOptionsLeaveAPrefixWithoutQuery)
{
    DownloadServerInfo a(URL("http://cdn.example/base/?fallback=1&maxhosts=2"));
    a.ParseURLOptions();
    EXPECT_TRUE(a.fallback);
    EXPECT_EQ(a.maxHosts, 2u);
    EXPECT_EQ(a.url.ToString(), "http://cdn.example/base/");
    DownloadServerInfo b(URL("http://cdn.example/?fallback=2"));
    b.ParseURLOptions();
    EXPECT_FALSE(b.fallback);
    EXPECT_EQ(b.maxHosts, ~0u);
    EXPECT_EQ(b.url.Query(), nullptr);
}

constexpr int64_t kSecond = 1000000000ll;

TEST(HostPenalty, DoublesUpToTheCapThenTheMultiplierApplies)
{
    PenaltyParams params;
    HostPenalty penalty;
    int64_t now = 1000 * kSecond;
    // Hand arithmetic: 5 s doubled per penalty, capped at 120 s.
    const int64_t expected[] = {5, 10, 20, 40, 80, 120, 120, 120};
    // The clock moves 10 s per round, yet each penalty runs from now, not from the end of the one
    // before.
    for (int64_t seconds : expected) {
        penalty.Apply(params, now, 1.0);
        EXPECT_EQ(penalty.until - now, seconds * kSecond);
        now += 10 * kSecond;
    }
    for (int i = 0; i < 40; ++i)
        penalty.Apply(params, now, 1.0);
    // The multiplier comes after the cap: 120 s times 10 gives 1200 s.
    penalty.Apply(params, now, 10.0);
    EXPECT_EQ(penalty.until - now, 1200 * kSecond);
}

TEST(HostPenalty, ExpiryResetAndZeroMultiplier)
{
    PenaltyParams params;
    HostPenalty penalty;
    const int64_t t0 = 50 * kSecond;
    penalty.Apply(params, t0, 1.0);
    EXPECT_TRUE(penalty.IsPenalized(params, t0 + 4 * kSecond));
    // The end is exclusive: at until itself the host is no longer penalized.
    EXPECT_FALSE(penalty.IsPenalized(params, penalty.until));
    penalty.Apply(params, t0 + 10 * kSecond, 1.0);
    EXPECT_EQ(penalty.count, 2u);
    // 900 s after the last penalty it is forgotten and starts at the base again.
    const int64_t later = t0 + 910 * kSecond;
    // This check also changes state: it sets the count back to 0.
    EXPECT_FALSE(penalty.IsPenalized(params, later));
    EXPECT_EQ(penalty.count, 0u);
    penalty.Apply(params, later, 1.0);
    EXPECT_EQ(penalty.until - later, 5 * kSecond);
    // Apply after the reset time without a check also starts over.
    penalty.Apply(params, later + 900 * kSecond, 2.0);
    EXPECT_EQ(penalty.until - (later + 900 * kSecond), 10 * kSecond);
    HostPenalty none;
    none.Apply(params, t0, 0.0);
    EXPECT_EQ(none.count, 1u);
    EXPECT_FALSE(none.IsPenalized(params, t0));
}

TEST(ThroughputMeter, WarmUpThenHalfLifeWeighting)
{
    ThroughputMeter meter(0);
    meter.Add(1000000, 1000 * 1000000ll, 1);
    EXPECT_DOUBLE_EQ(meter.rate, 1000000.0);
    meter.Add(0, 1000 * 1000000ll, 2);
    EXPECT_EQ(meter.totalTime, 2 * kSecond);
    const double before = meter.rate;
    // Past warm-up an interval of 5 s weighs its own rate and the old one by half.
    meter.Add(5000000 * 4, 5 * kSecond, 3);
    // 20000000 bytes in 5 s are 4000000 per second.
    EXPECT_DOUBLE_EQ(meter.rate, 4000000.0 * 0.5 + before * 0.5);
    const double kept = meter.rate;
    // 49 microseconds are too short to move the rate, but the update time still advances.
    meter.Add(100, 49 * 1000, 4);
    EXPECT_DOUBLE_EQ(meter.rate, kept);
    EXPECT_EQ(meter.lastUpdate, 4);
    ThroughputMeter fresh(0);
    EXPECT_EQ(fresh.AverageRate(), 0.0);
}

} // namespace
