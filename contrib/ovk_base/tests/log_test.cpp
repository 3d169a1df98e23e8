/*
 * Checks log records from formatting to delivery. A record takes its arguments one by one, each
 * filling the next conversion of the format, and Finish adds what is left of the format and gives
 * the text. Send or a dispatch call passes a record to the sinks of its channel, and dispatched
 * text also lands in the diagnostic buffers. The sink list and those buffers are process-wide, so
 * tests unregister their sinks by cookie.
 */
#include <ovk/base/log.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Build = std::function<void(ovk::LogMessage&)>;

// Builds one record in a buffer with a guard byte behind the capacity, and returns a copy of the
// text, since the buffer dies with the call. Checks that the guard is untouched and that Length
// agrees with the text.
std::string Format(const char* format, const Build& build, std::uint32_t capacity = 256) {
    std::vector<char> buffer(capacity + 1, '#');
    ovk::LogMessage m(ovk::LOG_LEVEL_INFO, "Test", format, buffer.data(), capacity);
    build(m);
    std::string text = m.Finish();
    EXPECT_EQ(buffer[capacity], '#') << "wrote past the capacity";
    EXPECT_EQ(text.size(), m.Length());
    return text;
}

TEST(LogMessage, FormatsEachArgumentKindAtItsConversion) {
    // Under %s a limit such as INT_MAX shows its name, while %d shows the digits. Width and zero
    // padding are ignored, so %08x of 255 gives ff, and negative hex is a minus sign before the
    // magnitude. Once the conversions are used up, further arguments follow after "; ": 5 and 7
    // into "count=%d" give "count=5; 7". A lone % at the end takes no argument and is dropped.
    struct Case {
        const char* format;
        Build build;
        const char* expected;
    } cases[] = {
        {"count=%d", [](auto& m) { m.AppendInt(5), m.AppendInt(7); }, "count=5; 7"},
        {"%s", [](auto& m) { m.AppendUInt64(UINT64_MAX); }, "ULONGLONG_MAX"},
        {"%d", [](auto& m) { m.AppendUInt64(UINT64_MAX); }, "18446744073709551615"},
        {"%s|%s", [](auto& m) { m.AppendUInt64(0), m.AppendUInt64(12); }, "0|12"},
        {"%s %d", [](auto& m) { m.AppendInt(INT_MIN), m.AppendInt(INT_MIN); }, "INT_MIN -2147483648"},
        {"%s", [](auto& m) { m.AppendInt(INT_MAX); }, "INT_MAX"},
        {"%s %s", [](auto& m) { m.AppendUInt(UINT_MAX), m.AppendULong(0xFFFFFFFFul); }, "UINT_MAX ULONG_MAX"},
        {"[%08x]", [](auto& m) { m.AppendUInt(255); }, "[ff]"},
        {"%x", [](auto& m) { m.AppendSigned(-255); }, "-ff"},
        {"%lld", [](auto& m) { m.AppendSigned(INT64_MIN); }, "-9223372036854775808"},
        {"%s", [](auto& m) { m.AppendSigned(7, "LIMIT"); }, "LIMIT"},
        {"100%% of %s", [](auto& m) { m.AppendString("it"); }, "100% of it"},
        {"%s and %s", [](auto& m) { m.AppendString(nullptr), m.AppendBool(true); }, "(null) and true"},
        {"v=%f", [](auto& m) { m.AppendDouble(1.5); }, "v=1.5"},
        {"plain", [](auto& m) { m.AppendString("extra"); }, "plain; extra"},
        {"", [](auto& m) { m.AppendInt(1), m.AppendInt(2); }, "; 1; 2"},
        {"a %d b %s %%", [](auto& m) { m.AppendInt(3); }, "a 3 b %s %%"},  // the rest is copied as it stands
        {"dangling %", [](auto& m) { m.AppendInt(4); }, "dangling ; 4"},
        {"%s", [](auto&) {}, "%s"},
    };
    for (const Case& c : cases) EXPECT_EQ(Format(c.format, c.build), c.expected) << c.format;
}

TEST(LogMessage, CutsWhatDoesNotFitAndStaysTerminated) {
    // Seven characters and the terminator fit in a capacity of 8; arguments and the format's own
    // text are cut alike.
    EXPECT_EQ(Format("%s", [](auto& m) { m.AppendString("abcdefghijklmnopqrstuvwxyz"); }, 8), "abcdefg");
    EXPECT_EQ(Format("0123456789%s", [](auto& m) { m.AppendInt(5); }, 8), "0123456");
    EXPECT_EQ(Format("%s", [](auto& m) { m.Append("abcdef", 3); }, 8), "abc%s") << "Append writes raw text";
    EXPECT_EQ(Format("", [](auto& m) { m.Append("ab\0cd", 5); }, 8), "ab");

    // A line of the log site's own buffer longer than 512 bytes.
    ovk::LogMessage line(ovk::LOG_LEVEL_INFO, "Test", "f.cpp", 1, "%s");
    line.AppendString(std::string(1000, 'x').c_str());
    EXPECT_EQ(std::strlen(line.Finish()), ovk::kLogMessageInlineSize - 1);
}

// A field puts "|" before its first string and "=" before its second. Fields a and b take the two
// conversions; c finds none left and comes after "; " like any extra argument.
TEST(LogMessage, FieldsWriteIntoTheParentAndExtraFieldsFollowTheFormat) {
    char buffer[128];
    ovk::LogMessage report(ovk::LOG_LEVEL_INFO, nullptr, "|summary=fallback%s%s", buffer, sizeof buffer);
    for (auto [key, value] : {std::pair{"a", "1"}, {"b", "2"}, {"c", "3"}}) {
        ovk::LogMessage field = ovk::LogMessage::BeginField(report);
        field.AppendString(key);
        field.AppendString(value);
        field.Finish();
    }
    EXPECT_STREQ(report.Finish(), "|summary=fallback|a=1|b=2; |c=3");
    EXPECT_EQ(report.Length(), std::strlen(buffer));

    // "|key=a long" is 11 characters, which with the terminator fills the 12 bytes, so the value
    // is cut inside the field.
    char small[12];
    ovk::LogMessage tight(ovk::LOG_LEVEL_INFO, nullptr, "%s", small, sizeof small);
    ovk::LogMessage field(tight);
    field.AppendString("key");
    field.AppendString("a long value");
    field.Finish();
    EXPECT_STREQ(tight.Finish(), "|key=a long");
}

// The time in brackets and the hex number in braces vary between runs, hence the regular
// expression. The tails are part of it, so their brackets and dots are escaped.
TEST(LogHeaders, TextHeaderShowsFileAndLineFromWarningsOn) {
    struct Case {
        std::uint32_t level;
        const char* tail;
    } cases[] = {
        {ovk::LOG_LEVEL_NOISE, " noise: "},
        {ovk::LOG_LEVEL_DEBUG, " debug: "},
        {ovk::LOG_LEVEL_INFO, " INF: "},
        {ovk::LOG_LEVEL_WARNING, " WRN \\(dir/file\\.cpp, line 42\\): "},
        {ovk::LOG_LEVEL_ERROR, " ERR \\(dir/file\\.cpp, line 42\\): "},
        {ovk::LOG_LEVEL_FATAL, " FATAL \\(dir/file\\.cpp, line 42\\): "},
    };
    for (const Case& c : cases) {
        ovk::LogMessage m(c.level, "Net", "dir/file.cpp", 42, "msg %d");
        m.AppendInt(1);
        const std::string text = m.Finish();
        const std::regex shape(std::string("\\[\\d{8}T\\d\\d:\\d\\d:\\d\\d\\] \\{[0-9a-f]+\\}") + c.tail + "msg 1");
        EXPECT_TRUE(std::regex_match(text, shape)) << text;
    }
}

TEST(LogHeaders, KeyValueHeader) {
    // A null subsystem leaves out its key; file and line are added from warnings on, where the
    // level names also turn to capitals. The header goes in as raw text, so no "; " appears
    // although the format is empty.
    struct Case {
        std::uint32_t level;
        const char* subsystem;
        const char* expected;
    } cases[] = {
        {ovk::LOG_LEVEL_NOISE, nullptr, "level=noise"},
        {ovk::LOG_LEVEL_DEBUG, "dl", "level=debug|subsystem=dl"},
        {ovk::LOG_LEVEL_INFO, "dl", "level=info|subsystem=dl"},
        {ovk::LOG_LEVEL_WARNING, "dl", "level=WARNING|subsystem=dl|source=a.cpp|line=7"},
        {ovk::LOG_LEVEL_ERROR, nullptr, "level=ERROR|source=a.cpp|line=7"},
        {ovk::LOG_LEVEL_FATAL, "x", "level=FATAL|subsystem=x|source=a.cpp|line=7"},
    };
    for (const Case& c : cases) {
        char buffer[128];
        ovk::LogMessage m(c.level, nullptr, "", buffer, sizeof buffer);
        ovk::WriteLogKeyValueHeader(m, c.subsystem, "a.cpp", 7);
        EXPECT_STREQ(m.Finish(), c.expected);
    }
}

struct Received {
    std::uint32_t level;
    std::string channel, text;
    int sink;
};
std::vector<Received> g_received;

void SinkA(void*, std::uint32_t level, const char* channel, const char* text) {
    g_received.push_back({level, channel, text, 1});
}
void SinkB(void*, std::uint32_t level, const char* channel, const char* text) {
    g_received.push_back({level, channel, text, 2});
}

int g_cookieA, g_cookieB;

TEST(LogDispatch, SinksGetTheirChannelFromInfoUpNewestFirst) {
    g_received.clear();
    ovk::RegisterLogSink(&g_cookieA, "Downloader", &SinkA);
    ovk::RegisterLogSink(&g_cookieA, "analytic", &SinkA);
    ovk::RegisterLogSink(&g_cookieB, nullptr, &SinkB);

    ovk::DispatchLogMessage(ovk::LOG_LEVEL_DEBUG, "Downloader", "too low for sinks");
    EXPECT_TRUE(g_received.empty());
    ovk::DispatchLogMessage(ovk::LOG_LEVEL_WARNING, "Downloader", "w");
    ovk::DispatchLogMessage(ovk::LOG_LEVEL_INFO, "downloader", "case differs");
    ovk::DispatchLogMessage(ovk::LOG_LEVEL_ERROR, nullptr, "no channel");
    ovk::DispatchAnalyticLogMessage(ovk::LOG_LEVEL_INFO, "level=info|x=1");

    // Six deliveries: B and A for the warning, B alone for "downloader", whose case differs, B
    // alone for the null channel, then B and A for the analytic record. B registered with a null
    // channel and so gets all four.
    ASSERT_EQ(g_received.size(), 6u);
    EXPECT_EQ(g_received[0].sink, 2);  // registered last, called first
    EXPECT_EQ(g_received[1].sink, 1);
    EXPECT_EQ(g_received[1].channel, "Downloader");
    EXPECT_EQ(g_received[1].level, ovk::LOG_LEVEL_WARNING);
    EXPECT_EQ(g_received[2].sink, 2);
    EXPECT_EQ(g_received[2].text, "case differs");
    EXPECT_EQ(g_received[3].channel, "global");
    EXPECT_EQ(g_received[3].sink, 2);
    EXPECT_EQ(g_received[4].sink, 2);
    EXPECT_EQ(g_received[4].channel, "analytic");
    EXPECT_EQ(g_received[5].sink, 1);
    EXPECT_EQ(g_received[5].text, "level=info|x=1");

    // With a null callback everything under the cookie goes, so both of A's registrations end in
    // one call.
    ovk::UnregisterLogSink(&g_cookieA, nullptr);  // both of A's nodes
    g_received.clear();
    ovk::DispatchAnalyticLogMessage(ovk::LOG_LEVEL_INFO, "a");
    ovk::DispatchLogMessage(ovk::LOG_LEVEL_INFO, "Downloader", "b");
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_EQ(g_received[0].sink, 2);
    EXPECT_EQ(g_received[1].sink, 2);

    ovk::UnregisterLogSink(&g_cookieB, &SinkA);  // wrong callback: kept
    g_received.clear();
    ovk::DispatchLogMessage(ovk::LOG_LEVEL_INFO, "x", "c");
    EXPECT_EQ(g_received.size(), 1u);
    ovk::UnregisterLogSink(&g_cookieB, &SinkB);
}

void LoggingSink(void*, std::uint32_t, const char*, const char* text) {
    g_received.push_back({0, "", text, 3});
    ovk::LogMessage nested(ovk::LOG_LEVEL_ERROR, "Net", "f.cpp", 1, "from a sink");
    nested.Send();  // dropped: the sink-list lock is held
}

TEST(LogDispatch, ASinkThatLogsDoesNotDeadlock) {
    g_received.clear();
    int cookie;
    ovk::RegisterLogSink(&cookie, nullptr, &LoggingSink);
    ovk::LogMessage m(ovk::LOG_LEVEL_INFO, "Net", "f.cpp", 1, "outer");
    m.Send();
    ovk::UnregisterLogSink(&cookie, nullptr);
    // One entry means the nested record was not delivered; otherwise the sink would call itself
    // again.
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_NE(g_received[0].text.find("outer"), std::string::npos);
}

TEST(DiagLogBuffer, KeepsTrimmedLinesAndDropsTheOldest) {
    // Fill with one line that takes the whole buffer: 4095 characters and its newline.
    const std::string big = "  " + std::string(5000, 'a');
    // Filling each buffer first pushes out lines of earlier tests. The 5002 characters are cut to
    // 4095 before trimming, so two spaces and 4093 letters remain, and trimming leaves the
    // letters.
    ovk::DispatchLogMessage(ovk::LOG_LEVEL_NOISE, "t", big.c_str());
    for (int i = 0; i < ovk::kDiagLogBufferCount; ++i)
        EXPECT_EQ(ovk::ReadDiagLogBuffer(i), std::string(4093, 'a') + "\n") << i;

    ovk::DispatchLogMessage(ovk::LOG_LEVEL_NOISE, "t", " \t\r\n ");  // nothing left after trimming
    EXPECT_EQ(ovk::ReadDiagLogBuffer(0).size(), 4094u);

    // Tab, carriage return and newline each become one space, hence two between "two" and "three".
    // The old 4094 bytes and the new 15 do not fit together, so the old line goes whole.
    ovk::DispatchLogMessage(ovk::LOG_LEVEL_NOISE, "t", "\tone\ttwo\r\nthree  ");
    EXPECT_EQ(ovk::ReadDiagLogBuffer(0), "one two  three\n") << "the big line made room";

    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        const std::string line = "line " + std::to_string(i);
        ovk::DispatchLogMessage(ovk::LOG_LEVEL_NOISE, "t", line.c_str());
        expected += line + "\n";
    }
    const std::string held = ovk::ReadDiagLogBuffer(2);
    EXPECT_LE(held.size(), ovk::kDiagLogBufferSize);
    EXPECT_GT(held.size(), ovk::kDiagLogBufferSize - 16);
    EXPECT_EQ(held, expected.substr(expected.size() - held.size())) << "whole lines, oldest dropped first";
    EXPECT_EQ(held.substr(0, 5), "line ");
}

std::atomic<long> g_threadedCount{0};
void CountingSink(void*, std::uint32_t, const char*, const char*) { g_threadedCount.fetch_add(1); }

TEST(LogDispatch, ConcurrentLoggingAndRegistration) {
    g_threadedCount = 0;
    int stable;
    ovk::RegisterLogSink(&stable, "Threaded", &CountingSink);
    std::atomic<bool> stop{false};
    // Registers and removes another sink the whole time, so the list changes while the loggers use
    // it. Its channel is not one they write to, so it adds nothing to the count.
    std::thread churn([&stop] {
        int cookie;
        while (!stop.load()) {
            ovk::RegisterLogSink(&cookie, "Other", &CountingSink);
            ovk::UnregisterLogSink(&cookie, nullptr);
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t)
        loggers.emplace_back([] {
            for (int i = 0; i < 500; ++i) {
                ovk::LogMessage m(ovk::LOG_LEVEL_INFO, "Threaded", "f.cpp", 1, "n=%d");
                m.AppendInt(i);
                m.Send();
            }
        });
    // The loggers are joined before the churn thread is stopped, so the list keeps changing as
    // long as they log. 4 threads with 500 records give 2000, and a record dropped because another
    // thread held the lock would show.
    for (auto& t : loggers) t.join();
    stop = true;
    churn.join();
    ovk::UnregisterLogSink(&stable, nullptr);
    EXPECT_EQ(g_threadedCount.load(), 2000);
}

}  // namespace
