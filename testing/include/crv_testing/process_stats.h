#pragma once
// CPU time of processes, for the benchmarks' CPU-per-work ratios, and the
// peak memory of this one.

#include <sys/types.h>

namespace crv_testing {

// User plus system time of this process so far.
double SelfCpuSeconds();

// User plus system time of another running process, at clock-tick
// resolution; -1 once it is gone.
double ProcessCpuSeconds(pid_t pid);

// Under AddressSanitizer freed memory stays resident for a while.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The peak resident memory of this process (VmHWM) in KiB, and its reset to
// the present size, so a test can read the peak of one step.
long PeakResidentKiB();
void ResetPeakResident();

}  // namespace crv_testing
