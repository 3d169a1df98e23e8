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

// Under AddressSanitizer freed memory stays resident for a while, and under
// ThreadSanitizer the shadow of every byte written counts too: there the
// peak says little of the program's own memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerMemoryInPeak = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerMemoryInPeak = true;
#else
inline constexpr bool kSanitizerMemoryInPeak = false;
#endif
#else
inline constexpr bool kSanitizerMemoryInPeak = false;
#endif

// The peak resident memory of this process (VmHWM) in KiB, and its reset to
// the present size, so a test can read the peak of one step.
long PeakResidentKiB();
void ResetPeakResident();

}  // namespace crv_testing
