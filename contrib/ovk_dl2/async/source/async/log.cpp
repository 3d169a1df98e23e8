#include "async/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace ovk {
namespace {
std::atomic<NetLogHook> g_logHook{nullptr};
std::atomic<NetAssertHook> g_assertHook{nullptr};
} // namespace

NetLogHook SetNetLogHook(NetLogHook hook) { return g_logHook.exchange(hook); }
NetAssertHook SetNetAssertHook(NetAssertHook hook) { return g_assertHook.exchange(hook); }

void NetLog(int level, const char* category, const char* file, int line, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (NetLogHook hook = g_logHook.load())
        hook(level, category, text);
    (void)file;
    (void)line;
}

void NetAnalytic(int level, const char* text)
{
    if (NetLogHook hook = g_logHook.load())
        hook(level, "analytic", text);
}

void NetAssertFailed(const char* expression, const char* file, int line)
{
    if (NetAssertHook hook = g_assertHook.load()) {
        hook(expression, file, line);
        return;
    }
    fprintf(stderr, "assertion failed: %s (%s:%d)\n", expression, file, line);
}

const char* FormatDurationText(uint64_t ns, char* buffer, unsigned size)
{
    if (ns >= 1000000000ull)
        snprintf(buffer, size, "%.3fs", ns / 1e9);
    else if (ns >= 1000000ull)
        snprintf(buffer, size, "%.3fms", ns / 1e6);
    else
        snprintf(buffer, size, "%.3fus", ns / 1e3);
    return buffer;
}

} // namespace ovk
