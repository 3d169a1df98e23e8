#include "async/log.h"

#include <cstdarg>
#include <cstdio>

#include "crv/assert.h"

namespace ovk {

void NetLog(int level, const char* category, const char* file, int line, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    LogMessage message(static_cast<uint32_t>(level), category, file, line, "%s");
    message.AppendString(text);
    message.Send();
}

void NetAnalytic(int level, const char* text) { DispatchAnalyticLogMessage(static_cast<uint32_t>(level), text); }

void NetAssertFailed(const char* expression, const char* file, int line)
{
    crv::report_assert("Assertion failed", expression, nullptr, file, line, nullptr);
}

} // namespace ovk
