/*
 * Formats log lines, key=value records and assertion reports and passes them to the library log or
 * the assertion hook. Text is built in fixed stack buffers, so a printf-style line is cut at 1023
 * characters.
 */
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
    // The finished text goes in as an argument of "%s", so a percent sign in it is not read as a
    // format again.
    LogMessage message(static_cast<uint32_t>(level), category, file, line, "%s");
    message.AppendString(text);
    message.Send();
}

void NetAnalytic(int level, const char* text) { DispatchAnalyticLogMessage(static_cast<uint32_t>(level), text); }

void SendKeyValueRecord(uint32_t level, const char* subsystem, const char* kind, const char* file, int line,
                        std::initializer_list<RecordField> fields)
{
    char buffer[4096];
    LogMessage record(level, subsystem, kind, buffer, sizeof buffer);
    WriteLogKeyValueHeader(record, subsystem, file, line);
    for (const auto& field : fields) {
        // One child per field, finished before the next begins, fills one "%s" of kind; the number
        // of fields must match.
        LogMessage child(record);
        child.AppendString(field.first);
        child.AppendString(field.second.c_str());
        child.Finish();
    }
    record.SendAnalytic();
}

std::string RecordUInt64(uint64_t value) { return value == ~uint64_t(0) ? "ULONGLONG_MAX" : std::to_string(value); }

void NetAssertFailed(const char* expression, const char* file, int line)
{
    crv::report_assert("Assertion failed", expression, nullptr, file, line, nullptr);
}

} // namespace ovk
