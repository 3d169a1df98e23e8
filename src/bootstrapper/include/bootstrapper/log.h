#pragma once
// The install flow's log lines, written to the "Main" source of the platform
// log.

#include "base/log/log.h"

#include <string_view>

namespace Bootstrapper {

enum LogLevel : unsigned {
    LOG_DEBUG = 1,
    LOG_INFO = 2,
    LOG_WARNING = 3,
    LOG_ERROR = 4,
    LOG_FATAL = 5,
};

const ostr::log::Source& GetMainLogSource();

void LogMain(unsigned level, std::string_view text);

// The option parse logs before the log file can exist (its folder comes from
// the options). KeepEarlyLogLines starts keeping every line; once the file is
// set up, ReplayEarlyLogLines hands the kept lines, with their own times, to
// the sinks and stops keeping.
void KeepEarlyLogLines();
void ReplayEarlyLogLines();

}  // namespace Bootstrapper
