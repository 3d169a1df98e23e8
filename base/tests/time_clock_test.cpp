/*
 * Checks a clock whose times are signed 64-bit counts of nanoseconds from the start of 2000, and
 * its conversions to file times and calendar fields. Known values fix the origin, the rounding and
 * the limits, and random values go through the calendar and back. Out-of-range input is pinned to
 * the smallest or largest time. The last test reads the running clocks and checks that they never
 * step back.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/time/time.h"

using namespace Corvane::Time;

TEST(TimeFileTime, KnownValuesAndBounds) {
  EXPECT_EQ(FileTimeToTime(125911584000000000ULL), 0);
  EXPECT_EQ(TimeToFileTime(0), 125911584000000000ULL);
  // File times count 100 ns steps and round downwards, also below zero: -1 and -100 both land one
  // step before 2000, -101 two steps.
  EXPECT_EQ(TimeToFileTime(-1), 125911583999999999ULL);
  EXPECT_EQ(TimeToFileTime(-100), 125911583999999999ULL);
  EXPECT_EQ(TimeToFileTime(-101), 125911583999999998ULL);
  // The Unix epoch.
  EXPECT_EQ(FileTimeToTime(116444736000000000ULL), -946684800LL * 1000000000LL);
  EXPECT_EQ(FileTimeToTime(0), kSmallestTime);
  // The lowest time is about 92233720368547758 steps before 2000, which puts the first file time
  // in range at 33677863631452242. One step lower is pinned.
  EXPECT_EQ(FileTimeToTime(33677863631452241ULL), kSmallestTime);
  EXPECT_NE(FileTimeToTime(33677863631452242ULL), kSmallestTime);
  EXPECT_EQ(FileTimeToTime(218145304368547759ULL), kLargestTime);
  // Near the top of the range, where multiplying first would overflow.
  const FileTime top = 218145304368547758ULL;
  // Subtracting the origin first keeps the product within 64 bits; the file time itself times 100
  // would not fit.
  EXPECT_EQ(FileTimeToTime(top), static_cast<Time>(top - kFileTimeOf2000) * 100);
  EXPECT_GT(FileTimeToTime(200000000000000000ULL), 0);
}

TEST(TimeCalendar, KnownDates) {
  struct Row {
    Time time;
    // Weekdays count from Sunday as 0 and days of the year from 0, so 2000-01-01, a Saturday, has
    // 6 and 0.
    int y, mo, d, h, mi, s, ns, dow, doy;
  };
  // Used to place dates by whole days: 60 days after 2000-01-01 is March 1, because that January
  // and February have 31 + 29 days.
  constexpr Time kDay = 86400LL * 1000000000LL;
  const Row rows[] = {
      {0, 2000, 1, 1, 0, 0, 0, 0, 6, 0},
      {-1, 1999, 12, 31, 23, 59, 59, 999999999, 5, 364},
      {60 * kDay, 2000, 3, 1, 0, 0, 0, 0, 3, 60},
      // 2001-07-31 and 2001-08-01.
      {(366 + 211) * kDay, 2001, 7, 31, 0, 0, 0, 0, 2, 211},
      {(366 + 212) * kDay + 42000, 2001, 8, 1, 0, 0, 0, 42000, 3, 212},
      // 2026-12-17 12:34:56.000042 UTC.
      {(9847 * 86400LL + 45296) * 1000000000LL + 42000, 2026, 12, 17, 12, 34, 56, 42000, 4, 350},
  };
  for (const Row& r : rows) {
    CalendarTime c;
    ToCalendarTime(r.time, &c);
    EXPECT_EQ(c.year, r.y) << r.time;
    EXPECT_EQ(c.month, r.mo) << r.time;
    EXPECT_EQ(c.day, r.d) << r.time;
    EXPECT_EQ(c.hour, r.h) << r.time;
    EXPECT_EQ(c.minute, r.mi) << r.time;
    EXPECT_EQ(c.second, r.s) << r.time;
    EXPECT_EQ(c.nanosecond, r.ns) << r.time;
    EXPECT_EQ(c.dayOfWeek, r.dow) << r.time;
    EXPECT_EQ(c.dayOfYear, r.doy) << r.time;
    EXPECT_EQ(FromCalendarTime(c), r.time);
  }
  CalendarTime lowest;
  ToCalendarTime(kSmallestTime, &lowest);
  // A signed 64-bit count of nanoseconds spans about 292.3 years on either side of 2000, from
  // within 1707 to within 2292.
  EXPECT_EQ(lowest.year, 1707);
  CalendarTime highest;
  ToCalendarTime(kLargestTime, &highest);
  EXPECT_EQ(highest.year, 2292);
}

TEST(TimeCalendar, RoundTripOverTheWholeRange) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Any 64-bit pattern is a valid time, so random bits cover dates before and after 2000. The
    // fixed seed makes a failure repeatable.
    const Time t = static_cast<Time>(rng());
    CalendarTime c;
    ToCalendarTime(t, &c);
    ASSERT_EQ(FromCalendarTime(c), t) << t;
  }
}

TEST(TimeCalendar, InvalidDatesAreDefined) {
  const CalendarTime bad[] = {
      {2023, 2, 29, 0, 0, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0, 0, 0}, {2024, 0, 1, 0, 0, 0, 0, 0, 0},
      {2024, 4, 31, 0, 0, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0, 0, 0}, {2024, 1, 1, 0, 60, 0, 0, 0, 0},
      {2024, 1, 1, 0, 0, 0, -1, 0, 0}, {2024, 1, 0, 0, 0, 0, 0, 0, 0},
  };
  // The smallest time doubles as the answer for invalid fields, so a caller cannot tell it from a
  // date that lies too early.
  for (const CalendarTime& c : bad) EXPECT_EQ(FromCalendarTime(c), kSmallestTime) << c.year << "-" << c.month;
  EXPECT_NE(FromCalendarTime({2024, 2, 29, 0, 0, 0, 0, 0, 0}), kSmallestTime);
  EXPECT_EQ(FromCalendarTime({1650, 1, 1, 0, 0, 0, 0, 0, 0}), kSmallestTime);
  EXPECT_EQ(FromCalendarTime({2500, 1, 1, 0, 0, 0, 0, 0, 0}), kLargestTime);
  // Valid fields whose nanosecond count is far beyond 64 bits must be pinned, not wrapped around.
  EXPECT_EQ(FromCalendarTime({30000, 1, 1, 0, 0, 0, 999999999, 0, 0}), kLargestTime);
}

TEST(TimeClock, FollowsTheWallClockAndNeverGoesBack) {
  const Time a = GetTime();
  // Today is well past 2020 and before 2100.
  EXPECT_GT(a, 20LL * 365 * 86400 * 1000000000LL);
  EXPECT_LT(a, 100LL * 365 * 86400 * 1000000000LL);
  Time previous = a;
  std::int64_t previousCounter = GetNanosecondCounter();
  for (int i = 0; i < 100000; ++i) {
    const Time now = GetTime();
    // Equal readings are allowed, since two calls can fall within one step of the clock.
    ASSERT_GE(now, previous);
    previous = now;
    const std::int64_t counter = GetNanosecondCounter();
    ASSERT_GE(counter, previousCounter);
    previousCounter = counter;
  }
  const std::uint64_t t1 = GetTickCount64();
  EXPECT_LE(t1, GetTickCount64());
  // The counters share one origin: a microsecond reading lies between the
  // millisecond readings taken around it.
  const std::int64_t before = GetMillisecondCounter();
  const std::int64_t micro = GetMicrosecondCounter();
  const std::int64_t after = GetMillisecondCounter();
  // Division rounds down to whole milliseconds, matching the readings on both sides.
  EXPECT_LE(before, micro / 1000);
  EXPECT_LE(micro / 1000, after);
  // The second counter is read last and may have just passed into the next second, hence the 1
  // added.
  EXPECT_LE(GetSecondCounter(), after / 1000 + 1);
}
