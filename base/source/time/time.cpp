/*
 * Provides a clock in nanoseconds since 2000 and converts between it, file times and calendar
 * dates. Calibration runs once, pairing a reading of the system clock with one of the performance
 * counter; GetTime then adds the elapsed ticks to that base, so later changes to the system clock
 * do not move it. Calendar conversions go through day numbers counted from 1970. Values outside
 * the range of Time become kSmallestTime or kLargestTime.
 */
#include "base/time/time.h"

#include <atomic>
#include <mutex>

#include "base/module/using.h"
#include "platform/clock.h"

namespace Corvane::Time {

namespace {

struct Calibration {
  double nanosecondsPerTick = 0;
  double microsecondsPerTick = 0;
  double millisecondsPerTick = 0;
  double secondsPerTick = 0;
  std::int64_t frequency = 0;
  std::int64_t baseCounter = 0;
  Time baseTime = 0;
};

// The record lives in static storage and is never torn down: threads that
// still read the clock while the process exits must not touch freed memory.
Calibration g_calibration;
std::once_flag g_calibrated;

const Calibration& Calibrated() {
  std::call_once(g_calibrated, [] {
    Calibration c;
    c.frequency = platform::PerformanceFrequency();
    // A frequency of zero or less would make the factors below infinite or negative.
    if (c.frequency <= 0) c.frequency = 1;
    // The two clocks are read one after the other because GetTime treats them as the same instant.
    c.baseCounter = platform::PerformanceCounter();
    c.baseTime = FileTimeToTime(platform::SystemTimeAsFileTime());
    const double f = static_cast<double>(c.frequency);
    c.nanosecondsPerTick = 1e9 / f;
    c.microsecondsPerTick = 1e6 / f;
    c.millisecondsPerTick = 1e3 / f;
    c.secondsPerTick = 1.0 / f;
    g_calibration = c;
  });
  return g_calibration;
}

// File times count 100 ns steps from 1601, and 2000 begins at 125911584000000000. The upper bound
// lies 92233720368547758 steps later, which times 100 is 9223372036854775800, just 7 below the
// signed 64-bit limit. The range runs from about 1707 to 2292.
constexpr FileTime kLowestFileTime = 33677863631452241ULL;
constexpr FileTime kHighestFileTime = 218145304368547758ULL;
constexpr std::int64_t kNanosecondsPerSecond = 1000000000LL;
constexpr std::int64_t kSecondsPerDay = 86400;

// Rounds towards minus infinity, where plain division rounds towards zero. FloorDiv(-1, 86400) is
// -1, so a second before the epoch falls on the day before it.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end, so January and February
  // belong to the year before. For 2000-01-01, y is 1999, era 4, yoe 399, doy 306 and doe 146037,
  // giving 584388 + 146037 - 719468 = 10957.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that dividing by 365 gives 0 to 399. For the last day of an era,
  // 146096, this is (146096 - 100 + 4 - 1) / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month 0 is March. Day 10957 gives doy 306 and mp 10, hence January 1, and the year goes up by
  // one because January belongs to the March-based year before.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeapYear(std::int64_t y) { return (y % 400 == 0) || (y % 4 == 0 && y % 100 != 0); }

int DaysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table.
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

constexpr std::int64_t kDaysFrom1970To2000 = 10957;
// Day number (since 1970) of 1601-01-01, where file times begin.
constexpr std::int64_t kDaysFrom1970To1601 = -134774;

Using::ModuleUse g_module("Corvane::Time", &ReleaseCalibration);
// Calibrated at start-up, so the clock's base is the start of the process.
const bool g_calibratedAtLoad = (EnsureCalibrated(), true);

}  // namespace

void EnsureCalibrated() {
  (void)g_calibratedAtLoad;
  (void)Calibrated();
}

void ReleaseCalibration() {}

Time GetTime() {
  const Calibration& c = Calibrated();
  // The base is subtracted before the conversion to double, which keeps the number small and so
  // loses less precision than converting the raw counter.
  const std::int64_t ticks = platform::PerformanceCounter() - c.baseCounter;
  return c.baseTime + static_cast<std::int64_t>(static_cast<double>(ticks) * c.nanosecondsPerTick);
}

// This and the next three scale the raw counter without the calibrated base, so their results suit
// measuring intervals and are not comparable with GetTime.
std::int64_t GetNanosecondCounter() {
  return static_cast<std::int64_t>(static_cast<double>(platform::PerformanceCounter()) * Calibrated().nanosecondsPerTick);
}
std::int64_t GetMicrosecondCounter() {
  return static_cast<std::int64_t>(static_cast<double>(platform::PerformanceCounter()) * Calibrated().microsecondsPerTick);
}
std::int64_t GetMillisecondCounter() {
  return static_cast<std::int64_t>(static_cast<double>(platform::PerformanceCounter()) * Calibrated().millisecondsPerTick);
}
std::int64_t GetSecondCounter() {
  return static_cast<std::int64_t>(static_cast<double>(platform::PerformanceCounter()) * Calibrated().secondsPerTick);
}

std::uint64_t GetTickCount64() { return platform::MonotonicMilliseconds(); }

Time FileTimeToTime(FileTime fileTime) {
  if (fileTime <= kLowestFileTime) return kSmallestTime;
  if (fileTime > kHighestFileTime) return kLargestTime;
  // Offset first: multiplying the raw file time overflows 64 bits long before
  // the upper bound.
  const std::int64_t since2000 = static_cast<std::int64_t>(fileTime) - static_cast<std::int64_t>(kFileTimeOf2000);
  return since2000 * 100;
}

FileTime TimeToFileTime(Time time) {
  // Rounds down, so -1 ns becomes the file time step just before 2000 and not 2000 itself.
  return static_cast<FileTime>(FloorDiv(time, 100) + static_cast<std::int64_t>(kFileTimeOf2000));
}

void ToCalendarTime(Time time, CalendarTime* out) {
  if (!out) return;
  const std::int64_t seconds = FloorDiv(time, kNanosecondsPerSecond);
  std::int64_t nanosecond = time % kNanosecondsPerSecond;
  // Goes with the floored seconds: time -1 gives second -1 and nanosecond 999999999, which is
  // 1999-12-31 23:59:59.999999999.
  if (nanosecond < 0) nanosecond += kNanosecondsPerSecond;
  out->nanosecond = static_cast<std::int32_t>(nanosecond);
  const std::int64_t days2000 = FloorDiv(seconds, kSecondsPerDay);
  const std::int64_t secondOfDay = seconds - days2000 * kSecondsPerDay;
  const std::int64_t days = days2000 + kDaysFrom1970To2000;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  out->year = static_cast<std::int32_t>(y);
  out->month = static_cast<std::int32_t>(m);
  out->day = static_cast<std::int32_t>(d);
  out->hour = static_cast<std::int32_t>(secondOfDay / 3600);
  out->minute = static_cast<std::int32_t>(secondOfDay / 60 % 60);
  out->second = static_cast<std::int32_t>(secondOfDay % 60);
  // 1970-01-01 was a Thursday.
  std::int64_t dow = (days + 4) % 7;
  // Sunday is 0. Day 10957 gives 10961 % 7 = 6, a Saturday; days before 1970 can leave a negative
  // remainder.
  if (dow < 0) dow += 7;
  out->dayOfWeek = static_cast<std::int32_t>(dow);
  static constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // Counts from 0, so January 1 is 0 and March 1, 2000 is 59 + 1 - 1 + 1 = 60.
  out->dayOfYear = kDaysBeforeMonth[m - 1] + static_cast<int>(d) - 1 + (m > 2 && IsLeapYear(y) ? 1 : 0);
}

Time FromCalendarTime(const CalendarTime& c) {
  // The month is checked before DaysInMonth uses it as an index. The dayOfWeek and dayOfYear
  // fields are not read.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysInMonth(c.year, c.month) || c.hour < 0 ||
      c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59 || c.nanosecond < 0 ||
      c.nanosecond > 999999999) {
    return kSmallestTime;
  }
  // The range file times convert from: years 1601 to 30827.
  if (c.year < 1601) return kSmallestTime;
  if (c.year > 30827) return kLargestTime;
  const std::int64_t days = DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) -
                            kDaysFrom1970To1601;
  // The year check above keeps days from being negative, so the unsigned cast is exact. Even year
  // 30827 stays below 2^64 when scaled to file time.
  const std::uint64_t seconds =
      static_cast<std::uint64_t>(days) * kSecondsPerDay + static_cast<std::uint64_t>(c.hour * 3600 + c.minute * 60 + c.second);
  const Time whole = FileTimeToTime(seconds * 10000000ULL);
  // A clamped result is returned as it is, since adding nanoseconds to kSmallestTime would make it
  // look like a real time.
  if (whole == kSmallestTime || whole == kLargestTime) return whole;
  if (whole > kLargestTime - c.nanosecond) return kLargestTime;
  return whole + c.nanosecond;
}

}  // namespace Corvane::Time
