#pragma once
// Finished retry downloads, kept for a while so that a second download of the
// same range can be compared with the first: equal bytes from different
// servers point at an intermediary that answers in their place.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "downloader/downloader.h"

namespace ovk {

struct DownloadEvent {
    enum Field : uint32_t { HOST = 0, MD5 = 1, RESULT = 2 };

    uint64_t size = 0;
    uint64_t offset = 0;
    std::string path;
    bool fallback = false;
    bool analyzed = false;
    std::map<uint32_t, std::string> fields;
    int64_t time = 0;
};

struct EventAnalyzerCounters {
    uint64_t success = 0;
    uint64_t tier2Failed = 0;
    uint64_t diffMD5other = 0;
    uint64_t diffMD5same = 0;
    uint64_t sameMD5other = 0;
    uint64_t sameMD5same = 0;
    uint64_t tier1Failed = 0;
};

class StandardEventAnalyzer {
public:
    static constexpr uint32_t FLAG_ANALYZE = 1;
    static constexpr size_t c_maxEvents = 128;
    static constexpr int64_t c_window = 300000000000ll;

    StandardEventAnalyzer(uint32_t flags, IStandardCountermeasure* countermeasure)
        : m_flags(flags), m_countermeasure(countermeasure)
    {
    }

    void AddEvent(DownloadEvent event, bool hasFallbackServers);
    // The same with the clock given.
    void AddEventAt(DownloadEvent event, bool hasFallbackServers, int64_t now);
    EventAnalyzerCounters Counters() const;

private:
    void Analyze(bool hasFallbackServers, int64_t now);
    void ReportDetection(const DownloadEvent& newer, const DownloadEvent& earlier);

    uint32_t m_flags;
    std::deque<DownloadEvent> m_events;
    mutable std::mutex m_mutex;
    IStandardCountermeasure* m_countermeasure;
    std::map<std::string, int> m_flaggedPaths;
    EventAnalyzerCounters m_counters;
};

} // namespace ovk
