// Sequences of finished retry downloads and what the analyzer makes of them:
// the outcome counters, the transparent-proxy records and the countermeasure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netlog_capture.h"
#include "standardeventanalyzer.h"

using namespace ovk;

namespace {

constexpr int64_t kSecond = 1000000000ll;

// Records each path it is handed, so a test can check both how often the analyzer called it and
// for which file.
struct Countermeasure : IStandardCountermeasure {
    void EnableTierTwoNoCache(const std::string& path) override { paths.push_back(path); }
    std::vector<std::string> paths;
};

// One download in a sequence. The defaults describe a primary download of the same path and offset
// at the base time, so a case names only what differs.
struct Step {
    const char* host; // null: a failed download (result only)
    const char* md5;
    bool fallback = false;
    int64_t at = 0; // seconds
    uint64_t offset = 0;
    const char* path = "/data/ab/cd";
};

// Size is the same for each step, so two events cover the same range when path and offset agree.
// The time is not part of the event: it goes to AddEventAt separately.
DownloadEvent Event(const Step& s)
{
    DownloadEvent e;
    e.path = s.path;
    e.offset = s.offset;
    e.size = 4096;
    e.fallback = s.fallback;
    // A failed download leaves host and digest unset, which gives the analyzer nothing to compare.
    if (s.host) {
        e.fields[DownloadEvent::HOST] = s.host;
        e.fields[DownloadEvent::MD5] = s.md5;
    }
    e.fields[DownloadEvent::RESULT] = s.host ? "DOWNLOAD_OK" : "DOWNLOAD_ERR_NOT_AVAILABLE";
    return e;
}

// Collects the status of each transparent-proxy record in log order, so a case checks the sequence
// of statuses and not just their number.
std::vector<std::string> Statuses(const NetLogCapture& log)
{
    std::vector<std::string> out;
    for (const auto& line : log.Get())
        if (line.find("|pattern=transparentProxy") != std::string::npos) {
            // Skips the 8 characters of "|status=" and takes the text up to the next bar. If the
            // status comes last, find returns npos and substr runs to the end of the line.
            const size_t at = line.find("|status=") + 8;
            out.push_back(line.substr(at, line.find('|', at) - at));
        }
    return out;
}

// Three hosts and two digests are enough to pair the same or another host with the same or other
// bytes.
const char* A = "10.0.0.1:80";
const char* B = "10.0.0.2:80";
const char* C = "10.0.0.3:80";
const char* X = "0123456789abcdef0123456789abcdef";
const char* Y = "fedcba9876543210fedcba9876543210";

TEST(EventAnalyzer, OutcomesOfRepeatedRanges)
{
    struct Case {
        const char* name;
        bool fallbackServers;
        std::vector<Step> steps;
        EventAnalyzerCounters expected;
        std::vector<std::string> statuses;
        size_t countermeasureCalls;
    };
    // The values go in by position, so this order has to follow the fields of
    // EventAnalyzerCounters.
    auto counters = [](uint64_t success, uint64_t tier2, uint64_t diffOther, uint64_t diffSame, uint64_t sameOther,
                       uint64_t sameSame, uint64_t tier1) {
        return EventAnalyzerCounters{success, tier2, diffOther, diffSame, sameOther, sameSame, tier1};
    };
    // Each row is a sequence, the final counters, the statuses and the number of countermeasure
    // calls. A pair counts up to and including 300 s apart: 300 gives one tier1Failed, 301 gives
    // nothing. In the row with A, B and a fallback from C, B against A gives tier1Failed, a
    // FLAGGED record and the one call; C then meets the same bytes and gives tier2Failed without a
    // second record.
    const std::vector<Case> cases = {
        {"same host twice", false, {{A, X}, {A, X}}, counters(0, 0, 0, 0, 0, 0, 0), {}, 0},
        {"other host, other bytes", false, {{A, X}, {B, Y}}, counters(0, 0, 0, 0, 0, 0, 0), {}, 0},
        // The third is compared with the second: the first is used up.
        {"three hosts, same bytes", false, {{A, X}, {B, X}, {C, X}}, counters(0, 0, 0, 0, 0, 0, 2),
         {"FLAGGED", "FAILED"}, 0},
        {"other offset or path", false, {{A, X}, {B, X, false, 0, 4096}, {B, X, false, 0, 0, "/data/ef"}},
         counters(0, 0, 0, 0, 0, 0, 0), {}, 0},
        {"earlier one too old", false, {{A, X, false, 0}, {B, X, false, 301}}, counters(0, 0, 0, 0, 0, 0, 0), {}, 0},
        {"earlier one just in time", false, {{A, X, false, 0}, {B, X, false, 300}}, counters(0, 0, 0, 0, 0, 0, 1),
         {"FLAGGED"}, 0},
        {"failed downloads never compare", false, {{nullptr, nullptr}, {A, X}, {nullptr, nullptr}},
         counters(0, 0, 0, 0, 0, 0, 0), {}, 0},
        // A primary retry turns the countermeasure on and leaves the earlier
        // event for the fallback download that follows.
        {"primary retry, then fallback with the same bytes", true, {{A, X}, {B, X}, {C, X, true}},
         counters(0, 1, 0, 0, 0, 0, 1), {"FLAGGED"}, 1},
        {"fallback with other bytes", true, {{A, X}, {C, Y, true}}, counters(1, 0, 0, 0, 0, 0, 0), {}, 0},
        {"fallback twice, other host, other bytes", true, {{A, X, true}, {B, Y, true}},
         counters(0, 0, 1, 0, 0, 0, 0), {}, 0},
        {"fallback twice, same host, other bytes", true, {{A, X, true}, {A, Y, true}},
         counters(0, 0, 0, 1, 0, 0, 0), {}, 0},
        {"fallback twice, other host, same bytes", true, {{A, X, true}, {B, X, true}},
         counters(0, 0, 0, 0, 1, 0, 0), {"FLAGGED"}, 0},
        {"fallback twice, same host, same bytes", true, {{A, X, true}, {A, X, true}},
         counters(0, 0, 0, 0, 0, 1, 0), {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new analyzer and stub per case keep events and calls of one row out of the next.
        Countermeasure cm;
        StandardEventAnalyzer analyzer(StandardEventAnalyzer::FLAG_ANALYZE, &cm);
        NetLogCapture log;
        for (const auto& step : c.steps)
            analyzer.AddEventAt(Event(step), c.fallbackServers, 1000 * kSecond + step.at * kSecond);
        const EventAnalyzerCounters got = analyzer.Counters();
        EXPECT_EQ(got.success, c.expected.success);
        EXPECT_EQ(got.tier2Failed, c.expected.tier2Failed);
        EXPECT_EQ(got.diffMD5other, c.expected.diffMD5other);
        EXPECT_EQ(got.diffMD5same, c.expected.diffMD5same);
        EXPECT_EQ(got.sameMD5other, c.expected.sameMD5other);
        EXPECT_EQ(got.sameMD5same, c.expected.sameMD5same);
        EXPECT_EQ(got.tier1Failed, c.expected.tier1Failed);
        EXPECT_EQ(Statuses(log), c.statuses);
        EXPECT_EQ(cm.paths.size(), c.countermeasureCalls);
        for (const auto& path : cm.paths)
            EXPECT_EQ(path, "/data/ab/cd");
    }
}

TEST(EventAnalyzer, RecordAndLogLineOfADetection)
{
    StandardEventAnalyzer analyzer(StandardEventAnalyzer::FLAG_ANALYZE, nullptr);
    NetLogCapture log;
    // Both events need the same size to count as one range. The largest value also checks that the
    // record spells it as ULONGLONG_MAX instead of digits.
    DownloadEvent first = Event({A, X});
    first.size = ~uint64_t(0);
    DownloadEvent second = Event({B, X});
    second.size = ~uint64_t(0);
    analyzer.AddEventAt(first, false, kSecond);
    analyzer.AddEventAt(second, false, 2 * kSecond);
    std::string record, line;
    // A detection writes a record with fields and a readable line. The record is tested first, so
    // it cannot be taken for the readable line as well.
    for (const auto& l : log.Get()) {
        if (l.find("|pattern=") != std::string::npos)
            record = l;
        else if (l.find("transparent proxy") != std::string::npos)
            line = l;
    }
    // Beginning and tail are compared apart because the value after source= is not fixed by this
    // test. In the tail host_one is the later download and host_two the earlier one.
    EXPECT_EQ(record.find("analytic: level=WARNING|subsystem=ovk_downloader|source="), 0u) << record;
    const std::string tail = "|pattern=transparentProxy|path=/data/ab/cd|offset=0|size=ULONGLONG_MAX|status=FLAGGED"
                             "|host_one=10.0.0.2:80|host_two=10.0.0.1:80|fallback=false";
    // Must stop the test here: with a shorter record the subtraction below would wrap and substr
    // would throw.
    ASSERT_GE(record.size(), tail.size());
    EXPECT_EQ(record.substr(record.size() - tail.size()), tail) << record;
    EXPECT_NE(line.find("transparent proxy /data/ab/cd: FLAGGED 10.0.0.2:80 10.0.0.1:80 false"), std::string::npos)
        << line;
}

TEST(EventAnalyzer, KeepsTheLatest128EventsAndAnalyzesOnlyWhenAsked)
{
    // 126 failed downloads between two equal ones keep the first in the
    // window of 128; one more pushes it out.
    for (int between : {126, 127}) {
        StandardEventAnalyzer analyzer(StandardEventAnalyzer::FLAG_ANALYZE, nullptr);
        analyzer.AddEventAt(Event({A, X}), false, kSecond);
        for (int i = 0; i < between; ++i)
            analyzer.AddEventAt(Event({nullptr, nullptr}), false, kSecond);
        analyzer.AddEventAt(Event({B, X}), false, kSecond);
        EXPECT_EQ(analyzer.Counters().tier1Failed, between == 126 ? 1u : 0u) << between;
    }
    Countermeasure cm;
    // Without the flag the same pair of hosts and bytes is neither counted nor passed to the
    // countermeasure, even though fallback servers are reported as present.
    StandardEventAnalyzer off(0, &cm);
    off.AddEventAt(Event({A, X}), true, kSecond);
    off.AddEventAt(Event({B, X}), true, kSecond);
    EXPECT_EQ(off.Counters().tier1Failed, 0u);
    EXPECT_TRUE(cm.paths.empty());
}

} // namespace
