#pragma once
// The base library's clock: signed 64-bit nanoseconds since 2000-01-01 UTC,
// calibrated once from the wall clock and then following the monotonic counter.
#include <cstdint>
#include <limits>

namespace Corvane::Time {

using Time = std::int64_t;
using FileTime = std::uint64_t;  // 100 ns intervals since 1601-01-01 UTC

constexpr Time kSmallestTime = std::numeric_limits<Time>::min();
constexpr Time kLargestTime = std::numeric_limits<Time>::max();
// 100 ns intervals from 1601-01-01 to 2000-01-01.
constexpr FileTime kFileTimeOf2000 = 125911584000000000ULL;

struct CalendarTime {
  std::int32_t year = 0;
  std::int32_t month = 0;        // 1-12
  std::int32_t day = 0;          // 1-31
  std::int32_t hour = 0;         // 0-23
  std::int32_t minute = 0;       // 0-59
  std::int32_t second = 0;       // 0-59
  std::int32_t nanosecond = 0;   // 0-999,999,999
  std::int32_t dayOfWeek = 0;    // 0 is Sunday
  std::int32_t dayOfYear = 0;    // 0 is January 1
};

Time GetTime();
std::int64_t GetNanosecondCounter();
std::int64_t GetMicrosecondCounter();
std::int64_t GetMillisecondCounter();
std::int64_t GetSecondCounter();
std::uint64_t GetTickCount64();

Time FileTimeToTime(FileTime fileTime);
FileTime TimeToFileTime(Time time);

void ToCalendarTime(Time time, CalendarTime* out);
// A date that does not exist (month 13, February 30, hour 24 ...) gives the
// smallest time; years outside what file times hold clamp to either end.
Time FromCalendarTime(const CalendarTime& calendar);

void EnsureCalibrated();
void ReleaseCalibration();

}  // namespace Corvane::Time
