/*
 * Turns the system's clocks into plain integers: nanoseconds or milliseconds from the monotonic
 * clock, and 100-nanosecond ticks since 1601 from the wall clock.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

namespace {
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;
}

std::int64_t PerformanceCounter() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::int64_t PerformanceFrequency() { return 1000000000LL; }

std::uint64_t SystemTimeAsFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // One second is 10,000,000 ticks, and dividing by 100 drops what is left below a tick: 250 ns
  // counts as 2.
  return kUnixEpochAsFileTime + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ULL +
         static_cast<std::uint64_t>(ts.tv_nsec) / 100U;
}

std::uint64_t MonotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000ULL + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000ULL;
}

}  // namespace platform
