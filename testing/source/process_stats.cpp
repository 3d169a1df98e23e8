/*
 * Measures CPU seconds and peak resident memory through getrusage and the text files of /proc,
 * keeping no state between calls; both /proc readers return -1 when the text they look for is
 * absent.
 */
#include "crv_testing/process_stats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace crv_testing {

double SelfCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    const auto close = text.rfind(')');
    // The file of a process that has gone doesn't open, which leaves the text empty and ends here
    // too.
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // What follows the ')' is field 3, so counting starts there; 14 and 15 are user and system
    // time in clock ticks. At 100 ticks a second, 150 and 50 give 2.0.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long PeakResidentKiB()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // Searching from position 0 makes rfind a prefix test; strtol then skips the blanks and
        // stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

void ResetPeakResident()
{
    // "5" resets the peak to the present resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace crv_testing
