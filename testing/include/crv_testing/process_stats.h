#pragma once
// CPU time of processes, for the benchmarks' CPU-per-work ratios.

#include <sys/types.h>

namespace crv_testing {

// User plus system time of this process so far.
double SelfCpuSeconds();

// User plus system time of another running process, at clock-tick
// resolution; -1 once it is gone.
double ProcessCpuSeconds(pid_t pid);

}  // namespace crv_testing
