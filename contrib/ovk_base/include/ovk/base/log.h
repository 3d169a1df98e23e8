#pragma once
// The log of the network and content libraries: a record built on the stack
// with a printf-like format, dispatched to three in-memory ring buffers and to
// the registered sinks of its channel. Reports for telemetry use the channel
// "analytic".

#include <cstdint>
#include <string>

namespace ovk {

enum LogLevel : std::uint32_t {
    LOG_LEVEL_NOISE = 0,
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_WARNING = 3,
    LOG_LEVEL_ERROR = 4,
    LOG_LEVEL_FATAL = 5,
};

inline constexpr std::uint32_t kLogMessageInlineSize = 512;

// A log line under construction. Each typed Append* moves the format on to its
// next conversion ("%s", "%d", "%x" or "%f"; flags and widths between "%" and
// the letter are skipped) and writes the argument there; arguments beyond the
// format's conversions follow it, each led by "; ". Text that does not fit is
// dropped and the text always stays terminated.
class LogMessage {
public:
    // A line with the text header (time, thread, level, and from warnings on
    // the source file and line).
    LogMessage(std::uint32_t level, const char* subsystem, const char* sourceFile, int line, const char* format);
    // A record in a caller's buffer with no header written (report writers add
    // the key=value header themselves).
    LogMessage(std::uint32_t level, const char* subsystem, const char* format, char* buffer, std::uint32_t capacity);
    // A field of a record: moves the parent on to its next conversion, then
    // writes into the free tail of the parent's buffer; Finish adds the
    // field's length to the parent.
    explicit LogMessage(LogMessage& parent, const char* format = "|%s=%s");
    static LogMessage BeginField(LogMessage& parent) { return LogMessage(parent); }

    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;

    void Append(const char* text, std::uint32_t count);
    void NextArgument();
    // Copies the rest of the format as it stands and terminates. Returns the text.
    const char* Finish();

    void AppendString(const char* text);
    void AppendBool(bool value);
    void AppendInt(std::int32_t value);
    void AppendUInt(std::uint32_t value);
    void AppendULong(unsigned long value);
    void AppendUInt64(std::uint64_t value);
    void AppendSigned(std::int64_t value, const char* limitName = nullptr);
    void AppendUnsigned(std::uint64_t value, const char* limitName = nullptr);
    void AppendDouble(double value);
    // FormatDuration of a nanosecond count.
    void AppendDuration(const std::uint64_t& ns);

    // Finish, then hand the text to DispatchLogMessage / DispatchAnalyticLogMessage.
    void Send();
    void SendAnalytic();

    const char* Text() const { return m_buffer; }
    std::uint32_t Length() const { return m_length; }
    std::uint32_t Capacity() const { return m_capacity; }
    std::uint32_t Level() const { return m_level; }
    const char* Subsystem() const { return m_subsystem; }

private:
    char Conversion() const;
    void AppendNumber(bool negative, std::uint64_t magnitude, const char* limitName);

    LogMessage* m_parent = nullptr;
    const char* m_format = nullptr;
    char* m_buffer = nullptr;
    std::uint32_t m_capacity = 0;
    std::uint32_t m_length = 0;
    std::uint32_t m_level = 0;
    const char* m_subsystem = nullptr;
    char m_inline[kLogMessageInlineSize];
};

inline constexpr std::uint32_t kDurationTextSize = 128;
// A nanosecond count as text by its largest unit: "1d2h3m", "3h2m5s",
// "1m1.500s", "1.500s", "250.000ms", "1.500us", "999ns", or "0". Smaller units
// are dropped, not rounded. Writes at most kDurationTextSize bytes; returns
// the buffer.
const char* FormatDuration(const std::uint64_t& ns, char* buffer);

// "[%Y%m%dT%H:%M:%S] {tid} TAG" and from warnings on " (file, line N)", then ": ".
void WriteLogTextHeader(LogMessage& message, const char* sourceFile, int line);
// "level=NAME", "|subsystem=NAME" when given, and from warnings on "|source=F|line=N".
void WriteLogKeyValueHeader(LogMessage& message, const char* subsystem, const char* sourceFile, int line);

using LogSinkCallback = void (*)(void* cookie, std::uint32_t level, const char* channel, const char* text);

// A null channel means "global".
void DispatchLogMessage(std::uint32_t level, const char* channel, const char* text);
void DispatchAnalyticLogMessage(std::uint32_t level, const char* text);

// Sinks receive info and above. A null channel receives every channel. The
// callback runs under the sink-list lock: anything it logs through this library
// is dropped, and it must not register or unregister sinks.
void RegisterLogSink(void* cookie, const char* channel, LogSinkCallback callback);
// Removes every sink of the cookie (of that callback only, when one is given).
void UnregisterLogSink(void* cookie, LogSinkCallback callback);

inline constexpr int kDiagLogBufferCount = 3;
inline constexpr std::uint32_t kDiagLogBufferSize = 4096;

// The lines a ring buffer holds, oldest first, each ended by a newline.
std::string ReadDiagLogBuffer(int index);

}  // namespace ovk
