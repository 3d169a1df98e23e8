#pragma once
// Clocks of the operating system, in the shapes the base library's time
// module calibrates from.
#include <cstdint>

namespace platform {

// A monotonic counter and its frequency in ticks per second.
std::int64_t PerformanceCounter();
std::int64_t PerformanceFrequency();

// Wall-clock time as 100-nanosecond intervals since 1601-01-01 UTC.
std::uint64_t SystemTimeAsFileTime();

// Milliseconds since an arbitrary origin; never wraps.
std::uint64_t MonotonicMilliseconds();

}  // namespace platform
