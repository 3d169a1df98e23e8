#pragma once
// The install flow's log lines, written to the "Main" source of the platform
// log.

#include <functional>
#include <string_view>

namespace Bootstrapper {

enum LogLevel : unsigned {
    LOG_DEBUG = 1,
    LOG_INFO = 2,
    LOG_WARNING = 3,
    LOG_ERROR = 4,
    LOG_FATAL = 5,
};

void LogMain(unsigned level, std::string_view text);

// Sees every line LogMain writes, in addition to the platform log; tests
// install one to read what the program logged. Returns the previous one.
using LogObserver = std::function<void(unsigned level, std::string_view text)>;
LogObserver SetLogObserver(LogObserver observer);

}  // namespace Bootstrapper
