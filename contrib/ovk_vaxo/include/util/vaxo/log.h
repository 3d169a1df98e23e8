#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ovk {
class LogMessage;
}

namespace vaxo {

class Key;
struct KeyRef;
struct Span;
enum Error : int32_t;

// Fill a log message's next conversion: keys as lower-case hex, codes by
// name, spans as "{offset=%d,size=%d}".
void AppendKeyHex(ovk::LogMessage& message, const Key& key);
void AppendKeyHex(ovk::LogMessage& message, const KeyRef& key);
void AppendError(ovk::LogMessage& message, Error error);
void AppendSpan(ovk::LogMessage& message, Span span);

// Levels of the library log.
enum LogLevel { LOG_NOISE = 0, LOG_DEBUG = 1, LOG_INFO = 2, LOG_WARNING = 3, LOG_ERROR = 4, LOG_FATAL = 5 };

// Receives every finished line of the content library (level, category, text).
// Used by tools and tests that watch what the library reports.
using LogObserver = std::function<void(int level, const char* category, const std::string& text)>;
void SetLogObserver(LogObserver observer);

}  // namespace vaxo
