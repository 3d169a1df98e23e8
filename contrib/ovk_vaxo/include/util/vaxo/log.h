#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vaxo {

// Levels of the library log.
enum LogLevel { LOG_NOISE = 0, LOG_DEBUG = 1, LOG_INFO = 2, LOG_WARNING = 3, LOG_ERROR = 4, LOG_FATAL = 5 };

// Receives every finished line of the content library (level, category, text).
// Used by tools and tests that watch what the library reports.
using LogObserver = std::function<void(int level, const char* category, const std::string& text)>;
void SetLogObserver(LogObserver observer);

}  // namespace vaxo
