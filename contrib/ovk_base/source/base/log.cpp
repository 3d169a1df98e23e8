/*
 * Builds log records in fixed-size buffers and hands them to registered sinks; ordinary records
 * are also kept in memory as recent lines. Each value appended to a message uses up one conversion
 * of its format string, and sending finishes the text and passes it to a dispatch function.
 * Dispatch holds the sink-list mutex while it stores the line and runs the callbacks, so records
 * from different threads go out one at a time. A per-thread flag makes a nested dispatch return
 * before it would take that mutex again.
 */
#include <ovk/base/log.h>
#include <ovk/base/shutdown.h>

#include <crv/assert.h>

#include <platform/thread.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace ovk {

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Returns count when no terminator lies within it, so passing the space left as count measures and
// clips in one step.
std::uint32_t BoundedLength(const char* text, std::uint32_t count) {
    const void* end = std::memchr(text, '\0', count);
    return end ? static_cast<std::uint32_t>(static_cast<const char*>(end) - text) : count;
}

// Digits come out lowest first, so they are gathered in a scratch array and copied back reversed:
// 120 is gathered as 0, 2, 1. Twenty places hold the largest 64-bit value. No terminator is
// written; callers use the returned length.
std::uint32_t FormatDecimal(char* out, std::uint64_t value) {
    char digits[20];
    std::uint32_t n = 0;
    // The body runs once even for zero, which gives "0" instead of an empty text.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    for (std::uint32_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

// Works like FormatDecimal with four bits per digit, so sixteen places are enough; 255 gives "ff".
std::uint32_t FormatHex(char* out, std::uint64_t value) {
    char digits[16];
    std::uint32_t n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value);
    for (std::uint32_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

// One of the three recent-line buffers. Lines are kept one after the other,
// each ended by a newline, wrapping around at the end.
struct DiagLogBuffer {
    std::uint32_t minLevel = 0;
    char text[kDiagLogBufferSize];
    // Index of the oldest character. The next write goes to start + used, modulo the buffer size.
    std::uint32_t start = 0;
    std::uint32_t used = 0;

    // Frees space by moving start past the oldest newline. With a size of 16, start 12, used 9 and
    // the newline at index 2, the first piece is 4 long and has no newline, so skip is 4 + 2 + 1 =
    // 7, start becomes 3 and used 2.
    void DropOldestLine() {
        const std::uint32_t first = used < kDiagLogBufferSize - start ? used : kDiagLogBufferSize - start;
        const void* hit = std::memchr(text + start, '\n', first);
        std::uint32_t skip;
        if (hit) {
            skip = static_cast<std::uint32_t>(static_cast<const char*>(hit) - (text + start)) + 1;
        } else {
            // The oldest line wraps, so its newline must be in the piece at the front of the
            // array.
            hit = std::memchr(text, '\n', used - first);
            if (!hit) {
                // Without a newline there is no line boundary to keep, so everything is dropped.
                // This also lets the loop in Append end.
                start = 0;
                used = 0;
                return;
            }
            skip = first + static_cast<std::uint32_t>(static_cast<const char*>(hit) - text) + 1;
        }
        start = (start + skip) % kDiagLogBufferSize;
        used -= skip;
    }

    void Append(const char* line) {
        // Clipping to one less than the buffer size leaves room for the newline, so a line fits
        // once enough old ones are gone.
        std::uint32_t end = BoundedLength(line, kDiagLogBufferSize - 1);
        while (end > 0 && IsWhite(line[end - 1])) --end;
        std::uint32_t begin = 0;
        while (begin < end && IsWhite(line[begin])) ++begin;
        const std::uint32_t n = end - begin;
        // Blank text adds no line and pushes no older line out.
        if (n == 0) return;
        while (used + n + 1 > kDiagLogBufferSize) DropOldestLine();
        // At most two pieces: up to the end of the buffer, then from its start.
        const std::uint32_t at = (start + used) % kDiagLogBufferSize;
        // With a size of 16, at 14 and n 5, two characters go to the end and three to the front,
        // and the newline lands at (14 + 5) % 16 = 3.
        const std::uint32_t first = n < kDiagLogBufferSize - at ? n : kDiagLogBufferSize - at;
        CopyBlanked(text + at, line + begin, first);
        CopyBlanked(text, line + begin + first, n - first);
        text[(at + n) % kDiagLogBufferSize] = '\n';
        used += n + 1;
    }

    // Inner newlines must become spaces, because DropOldestLine takes each newline as the end of a
    // record.
    static void CopyBlanked(char* to, const char* from, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) to[i] = IsWhite(from[i]) ? ' ' : from[i];
    }

    void Clear() {
        std::memset(text, 0, sizeof text);
        start = 0;
        used = 0;
    }
};

struct LogSinkNode {
    void* cookie;
    std::uint32_t minLevel;
    // Set when the sink was registered with a null channel; the channel text is then not compared.
    bool allChannels;
    std::string channel;
    LogSinkCallback callback;
    LogSinkNode* next;
};

// Everything below is guarded by the sink-list mutex.
DiagLogBuffer g_diag[kDiagLogBufferCount];
LogSinkNode* g_sinks = nullptr;
bool g_cleanupRegistered = false;

constexpr std::uint32_t kProcessMinimumLevel = 0;
// Given to each sink at registration, so sinks get LOG_LEVEL_INFO and above, while the recent-line
// buffers apply their own minLevel.
constexpr std::uint32_t kSinkMinimumLevel = LOG_LEVEL_INFO;

// Set while this thread runs sink callbacks: the lock is not recursive, so a
// record logged from inside a callback is dropped instead of deadlocking.
thread_local bool t_dispatching = false;

void LogCleanup(void*) {
    StaticMutex& mutex = GetLogSinkListMutex();
    {
        std::lock_guard<StaticMutex> hold(mutex);
        while (g_sinks) {
            LogSinkNode* node = g_sinks;
            g_sinks = node->next;
            delete node;
        }
    }
    std::lock_guard<StaticMutex> hold(mutex);
    for (DiagLogBuffer& b : g_diag) b.Clear();
}

// Both tables are indexed by level, so their order has to match the LOG_LEVEL values. The tags
// bring their own leading space.
const char* const kLevelTags[] = {" noise", " debug", " INF", " WRN", " ERR", " FATAL"};
const char* const kLevelNames[] = {"noise", "debug", "info", "WARNING", "ERROR", "FATAL"};

}  // namespace

LogMessage::LogMessage(std::uint32_t level, const char* subsystem, const char* sourceFile, int line,
                       const char* format)
    : m_format(format), m_buffer(m_inline), m_capacity(kLogMessageInlineSize), m_level(level),
      m_subsystem(subsystem) {
    m_inline[0] = '\0';
    WriteLogTextHeader(*this, sourceFile, line);
}

// Writes into storage owned by the caller, which must outlive the message, and adds no header.
LogMessage::LogMessage(std::uint32_t level, const char* subsystem, const char* format, char* buffer,
                       std::uint32_t capacity)
    : m_format(format), m_buffer(buffer), m_capacity(capacity), m_level(level), m_subsystem(subsystem) {
    if (m_capacity) m_buffer[0] = '\0';
}

// Builds a nested message in place, as one argument of the parent. The child writes into the
// unused tail of the parent's buffer, and the parent's length moves only in the child's Finish, so
// the parent must not be appended to before then.
LogMessage::LogMessage(LogMessage& parent, const char* format) : m_parent(&parent), m_format(format) {
    parent.NextArgument();
    m_buffer = parent.m_buffer + parent.m_length;
    m_capacity = parent.m_capacity - parent.m_length;
    m_level = parent.m_level;
    m_subsystem = parent.m_subsystem;
    if (m_capacity) m_buffer[0] = '\0';
}

// One byte is always kept for the terminator.
void LogMessage::Append(const char* text, std::uint32_t count) {
    if (!text || m_capacity == 0) return;
    const std::uint32_t room = m_capacity - 1 - m_length;
    // Text that does not fit is cut off silently. A count of UINT32_MAX means up to the
    // terminator.
    std::uint32_t n = BoundedLength(text, count < room ? count : room);
    std::memcpy(m_buffer + m_length, text, n);
    m_length += n;
}

// Copies literal text up to the next conversion and steps over it, leaving m_format just behind
// its letter. Only s, d, x and f end a conversion; flags, widths and length letters before them
// are skipped. For "a%%b %08x!" it appends "a%b " and leaves "!" for later.
void LogMessage::NextArgument() {
    const char* p = m_format;
    while (p) {
        const char* percent = std::strchr(p, '%');
        if (!percent) {
            Append(p, UINT32_MAX);
            p = nullptr;
            break;
        }
        Append(p, static_cast<std::uint32_t>(percent - p));
        if (percent[1] == '%') {
            Append("%", 1);
            p = percent + 2;
            continue;
        }
        const char* q = percent + 1;
        while (*q && *q != 's' && *q != 'd' && *q != 'x' && *q != 'f') ++q;
        p = *q ? q + 1 : nullptr;
        m_format = p;
        if (p) return;
    }
    m_format = nullptr;
    // The format has no conversion left, so surplus arguments are still printed, each after a ";
    // ".
    Append("; ", 2);
}

// Relies on NextArgument having left m_format right behind the conversion letter; a null m_format
// means a surplus argument.
char LogMessage::Conversion() const { return m_format ? m_format[-1] : '\0'; }

// Appends the rest of the format as it stands, without looking for conversions, and terminates the
// text. On a nested message it must run once, since each call adds the child's length to the
// parent.
const char* LogMessage::Finish() {
    if (m_format) Append(m_format, UINT32_MAX);
    m_format = nullptr;
    if (m_capacity) m_buffer[m_length] = '\0';
    if (m_parent) m_parent->m_length += m_length;
    return m_buffer;
}

void LogMessage::AppendString(const char* text) {
    NextArgument();
    Append(text ? text : "(null)", UINT32_MAX);
}

void LogMessage::AppendBool(bool value) { AppendString(value ? "true" : "false"); }

void LogMessage::AppendInt(std::int32_t value) {
    AppendSigned(value, value == INT_MIN ? "INT_MIN" : value == INT_MAX ? "INT_MAX" : nullptr);
}

void LogMessage::AppendUInt(std::uint32_t value) {
    AppendUnsigned(value, value == 0 ? "0" : value == UINT32_MAX ? "UINT_MAX" : nullptr);
}

void LogMessage::AppendULong(unsigned long value) {
    // The name stands for the 32-bit limit; a larger value is printed as digits.
    AppendUnsigned(value, value == 0 ? "0" : value == 0xFFFFFFFFul ? "ULONG_MAX" : nullptr);
}

void LogMessage::AppendUInt64(std::uint64_t value) {
    AppendUnsigned(value, value == 0 ? "0" : value == UINT64_MAX ? "ULONGLONG_MAX" : nullptr);
}

void LogMessage::AppendSigned(std::int64_t value, const char* limitName) {
    // Negating in unsigned arithmetic avoids signed overflow for the lowest 64-bit value, whose
    // magnitude is 2^63.
    const std::uint64_t magnitude =
        value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    AppendNumber(value < 0, magnitude, limitName);
}

void LogMessage::AppendUnsigned(std::uint64_t value, const char* limitName) { AppendNumber(false, value, limitName); }

// The conversion letter picks the form. UINT32_MAX passed to AppendUInt prints as UINT_MAX under
// %s, ffffffff under %x and 4294967295 under %d. Negative hex is a sign and a magnitude, so -255
// gives -ff.
void LogMessage::AppendNumber(bool negative, std::uint64_t magnitude, const char* limitName) {
    NextArgument();
    const char conversion = Conversion();
    if (conversion == 's' && limitName) {
        Append(limitName, UINT32_MAX);
        return;
    }
    char text[24];
    std::uint32_t n = 0;
    if (negative) text[n++] = '-';
    n += conversion == 'x' ? FormatHex(text + n, magnitude) : FormatDecimal(text + n, magnitude);
    Append(text, n);
}

void LogMessage::AppendDouble(double value) {
    NextArgument();
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%lg", value);
    if (n > 0) Append(text, static_cast<std::uint32_t>(n));
}

void LogMessage::AppendDuration(const std::uint64_t& ns) {
    char text[kDurationTextSize];
    AppendString(FormatDuration(ns, text));
}

// Shows the largest nonzero unit with one or two smaller ones and cuts off the rest without
// rounding. 1500 ns gives 1.500us, 61.5 seconds give 1m1.500s, and 90061 seconds give 1d1h1m. The
// buffer must hold kDurationTextSize characters.
const char* FormatDuration(const std::uint64_t& ns, char* buffer) {
    const std::uint64_t totalSeconds = ns / 1000000000ull;
    const unsigned nanos = static_cast<unsigned>(ns % 1000ull);
    const unsigned micros = static_cast<unsigned>(ns / 1000ull % 1000ull);
    const unsigned millis = static_cast<unsigned>(ns / 1000000ull % 1000ull);
    const unsigned seconds = static_cast<unsigned>(totalSeconds % 60);
    const unsigned minutes = static_cast<unsigned>(totalSeconds / 60 % 60);
    const unsigned hours = static_cast<unsigned>(totalSeconds / 3600 % 24);
    const std::uint64_t days = totalSeconds / 86400;
    if (days)
        std::snprintf(buffer, kDurationTextSize, "%llud%uh%um", static_cast<unsigned long long>(days), hours, minutes);
    else if (hours)
        std::snprintf(buffer, kDurationTextSize, "%uh%um%us", hours, minutes, seconds);
    else if (minutes)
        std::snprintf(buffer, kDurationTextSize, "%um%u.%03us", minutes, seconds, millis);
    else if (seconds)
        std::snprintf(buffer, kDurationTextSize, "%u.%03us", seconds, millis);
    else if (millis)
        std::snprintf(buffer, kDurationTextSize, "%u.%03ums", millis, micros);
    else if (micros)
        std::snprintf(buffer, kDurationTextSize, "%u.%03uus", micros, nanos);
    else if (nanos)
        std::snprintf(buffer, kDurationTextSize, "%uns", nanos);
    else
        std::snprintf(buffer, kDurationTextSize, "0");
    return buffer;
}

void LogMessage::Send() {
    Finish();
    DispatchLogMessage(m_level, m_subsystem, m_buffer);
}

void LogMessage::SendAnalytic() {
    Finish();
    DispatchAnalyticLogMessage(m_level, m_buffer);
}

void WriteLogTextHeader(LogMessage& message, const char* sourceFile, int line) {
    // The local-time text changes once a second; each thread keeps its last one.
    thread_local std::time_t stampSecond = -1;
    thread_local char stamp[32];
    thread_local std::uint32_t stampLength = 0;
    const std::time_t now = std::time(nullptr);
    // Formatting local time is the costly part, so it is redone only when the second differs from
    // this thread's last one.
    if (now != stampSecond) {
        std::tm local{};
        localtime_r(&now, &local);
        stampLength = static_cast<std::uint32_t>(std::strftime(stamp, sizeof stamp, "[%Y%m%dT%H:%M:%S]", &local));
        stampSecond = now;
    }
    message.Append(stamp, stampLength);
    char text[24];
    std::size_t n;
    message.Append(" {", 2);
    n = FormatHex(text, platform::CurrentThreadId());
    message.Append(text, static_cast<std::uint32_t>(n));
    message.Append("}", 1);
    const std::uint32_t level = message.Level();
    // The check keeps an unknown level from reading past the table; such a record simply has no
    // tag.
    if (level <= LOG_LEVEL_FATAL) message.Append(kLevelTags[level], UINT32_MAX);
    if (level >= LOG_LEVEL_WARNING) {
        message.Append(" (", 2);
        message.Append(sourceFile ? sourceFile : "", UINT32_MAX);
        message.Append(", line ", 7);
        // Subtracting from zero in unsigned arithmetic gives the magnitude of a negative line,
        // even for INT_MIN.
        n = line < 0 ? (text[0] = '-', 1 + FormatDecimal(text + 1, 0ull - static_cast<std::uint64_t>(line)))
                     : FormatDecimal(text, static_cast<std::uint64_t>(line));
        message.Append(text, static_cast<std::uint32_t>(n));
        message.Append(")", 1);
    }
    message.Append(": ", 2);
}

// Fields are separated by "|". The subsystem is left out when null, and source and line appear
// only from LOG_LEVEL_WARNING up.
void WriteLogKeyValueHeader(LogMessage& message, const char* subsystem, const char* sourceFile, int line) {
    const std::uint32_t level = message.Level();
    message.Append("level=", 6);
    if (level <= LOG_LEVEL_FATAL) message.Append(kLevelNames[level], UINT32_MAX);
    if (subsystem) {
        message.Append("|subsystem=", 11);
        message.Append(subsystem, UINT32_MAX);
    }
    if (level >= LOG_LEVEL_WARNING) {
        message.Append("|source=", 8);
        message.Append(sourceFile ? sourceFile : "", UINT32_MAX);
        message.Append("|line=", 6);
        char text[24];
        std::uint32_t n = 0;
        if (line < 0) text[n++] = '-';
        n += FormatDecimal(text + n, line < 0 ? 0ull - static_cast<std::uint64_t>(line) : line);
        message.Append(text, n);
    }
}

namespace {

// Called with the sink-list lock held.
void CallSinks(std::uint32_t level, const std::string_view channel, const char* text) {
    for (LogSinkNode* node = g_sinks; node; node = node->next) {
        if ((node->allChannels || node->channel == channel) && node->minLevel <= level)
            node->callback(node->cookie, level, channel.data(), text);
    }
}

}  // namespace

void DispatchLogMessage(std::uint32_t level, const char* channel, const char* text) {
    if (t_dispatching) return;
    if (level < kProcessMinimumLevel) return;
    std::lock_guard<StaticMutex> hold(GetLogSinkListMutex());
    // Set only after the lock is taken and cleared before it is released, so it covers exactly the
    // callbacks run by this thread.
    t_dispatching = true;
    for (DiagLogBuffer& b : g_diag) {
        if (b.minLevel <= level) b.Append(text ? text : "");
    }
    CallSinks(level, channel ? channel : "global", text ? text : "");
    t_dispatching = false;
}

// Goes to the sinks only and leaves the recent-line buffers alone. Sinks still apply their level,
// and need the channel "analytic" or a null one.
void DispatchAnalyticLogMessage(std::uint32_t level, const char* text) {
    if (t_dispatching) return;
    std::lock_guard<StaticMutex> hold(GetLogSinkListMutex());
    t_dispatching = true;
    CallSinks(level, "analytic", text ? text : "");
    t_dispatching = false;
}

void RegisterLogSink(void* cookie, const char* channel, LogSinkCallback callback) {
    if (!callback) return;
    CRV_ASSERT_MSG(!t_dispatching, "a log sink may not register sinks");
    if (t_dispatching) return;
    auto* node = new LogSinkNode{cookie, kSinkMinimumLevel, channel == nullptr, channel ? channel : "",
                                 callback, nullptr};
    bool registerCleanup = false;
    {
        std::lock_guard<StaticMutex> hold(GetLogSinkListMutex());
        // New sinks go in front, so the latest one registered is called first.
        node->next = g_sinks;
        g_sinks = node;
        if (!g_cleanupRegistered) registerCleanup = g_cleanupRegistered = true;
    }
    // Runs after the sink-list lock is released, so that lock is not held while the shutdown
    // registry takes its own.
    if (registerCleanup) RegisterShutdownCallback(&LogCleanup, nullptr);
}

// A null callback removes every sink with this cookie. Callbacks run under the same lock, so once
// this returns no removed sink is still running or will be called again.
void UnregisterLogSink(void* cookie, LogSinkCallback callback) {
    CRV_ASSERT_MSG(!t_dispatching, "a log sink may not unregister sinks");
    if (t_dispatching) return;
    LogSinkNode* doomed = nullptr;
    {
        std::lock_guard<StaticMutex> hold(GetLogSinkListMutex());
        for (LogSinkNode** link = &g_sinks; *link;) {
            LogSinkNode* node = *link;
            if (node->cookie == cookie && (!callback || node->callback == callback)) {
                *link = node->next;
                // Removed nodes are chained on a private list and freed after the lock is
                // released, which keeps the locked part short.
                node->next = doomed;
                doomed = node;
            } else {
                link = &node->next;
            }
        }
    }
    while (doomed) {
        LogSinkNode* next = doomed->next;
        delete doomed;
        doomed = next;
    }
}

// Returns the lines oldest first, or an empty string for an index out of range. It must not be
// called from a sink callback, where this thread already holds the non-recursive lock.
std::string ReadDiagLogBuffer(int index) {
    if (index < 0 || index >= kDiagLogBufferCount) return {};
    std::lock_guard<StaticMutex> hold(GetLogSinkListMutex());
    const DiagLogBuffer& b = g_diag[index];
    std::string out;
    out.reserve(b.used);
    for (std::uint32_t i = 0; i < b.used; ++i) out.push_back(b.text[(b.start + i) % kDiagLogBufferSize]);
    return out;
}

}  // namespace ovk
