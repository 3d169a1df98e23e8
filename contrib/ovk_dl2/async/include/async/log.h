#pragma once
// Log lines and contract checks of the network library. Lines carry a level
// (0 noise .. 5 fatal), a category and their source position.
#include <cstdint>

namespace ovk {

enum LogLevel : int {
    LOG_NOISE = 0,
    LOG_DEBUG = 1,
    LOG_INFO = 2,
    LOG_WARNING = 3,
    LOG_ERROR = 4,
    LOG_FATAL = 5,
};

void NetLog(int level, const char* category, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Receives every finished line; tests install one to read what was logged.
using NetLogHook = void (*)(int level, const char* category, const char* text);
NetLogHook SetNetLogHook(NetLogHook hook);

// A key=value report on the "analytic" channel.
void NetAnalytic(int level, const char* text);

// A broken promise of a caller; execution continues after the hook returns.
void NetAssertFailed(const char* expression, const char* file, int line);
using NetAssertHook = void (*)(const char* expression, const char* file, int line);
NetAssertHook SetNetAssertHook(NetAssertHook hook);

// Text of a duration in nanoseconds, such as "1.250s" or "12.000ms".
const char* FormatDurationText(uint64_t nanoseconds, char* buffer, unsigned size);

} // namespace ovk

#define OVK_LOG(level, category, ...) ::ovk::NetLog((level), (category), __FILE__, __LINE__, __VA_ARGS__)
#define OVK_ASSERT(expr) ((expr) ? (void)0 : ::ovk::NetAssertFailed(#expr, __FILE__, __LINE__))
