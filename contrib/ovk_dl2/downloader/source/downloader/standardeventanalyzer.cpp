/*
 * Compares download events carrying a host and an MD5 to tell whether different hosts delivered
 * the same content for one range, which is reported as a transparent proxy. AddEvent stamps the
 * current time and AddEventAt stores the event in a bounded history, then runs the analysis if its
 * flag is set. The history, counters and flagged paths share one mutex, held through analysis,
 * reporting and the countermeasure call.
 */
#include "standardeventanalyzer.h"

#include "async/log.h"

namespace ovk {

namespace {
constexpr const char* kCategory = "Downloader";

bool Usable(const DownloadEvent& e)
{
    return e.fields.count(DownloadEvent::HOST) != 0 && e.fields.count(DownloadEvent::MD5) != 0;
}
} // namespace

void StandardEventAnalyzer::AddEvent(DownloadEvent event, bool hasFallbackServers)
{
    AddEventAt(std::move(event), hasFallbackServers, NetworkNow());
}

void StandardEventAnalyzer::AddEventAt(DownloadEvent event, bool hasFallbackServers, int64_t now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Overwrites the caller's time so that the window test compares values from one source.
    event.time = now;
    while (m_events.size() >= c_maxEvents)
        m_events.pop_front();
    m_events.push_back(std::move(event));
    if (m_flags & FLAG_ANALYZE)
        Analyze(hasFallbackServers, now);
}

EventAnalyzerCounters StandardEventAnalyzer::Counters() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counters;
}

void StandardEventAnalyzer::Analyze(bool hasFallbackServers, int64_t now)
{
    const DownloadEvent& n = m_events.back();
    if (!Usable(n))
        return;
    const std::string& nHost = n.fields.at(DownloadEvent::HOST);
    const std::string& nMd5 = n.fields.at(DownloadEvent::MD5);
    // Runs oldest first and stops before the newest event, which would otherwise match itself. The
    // first pair that gets past the skips settles the outcome.
    for (size_t i = 0; i + 1 < m_events.size(); ++i) {
        DownloadEvent& e = m_events[i];
        if (e.time < now - c_window || e.analyzed || !Usable(e) || e.path != n.path || e.offset != n.offset ||
            e.size != n.size)
            continue;
        const bool sameHost = e.fields.at(DownloadEvent::HOST) == nHost;
        const bool sameMd5 = e.fields.at(DownloadEvent::MD5) == nMd5;
        bool detected = false;
        if (!hasFallbackServers) {
            // Without fallback servers, only equal MD5s from two different hosts count; other
            // pairs leave the search running.
            if (sameHost || !sameMd5)
                continue;
            ++m_counters.tier1Failed;
            detected = true;
        } else if (!n.fallback) {
            ++m_counters.tier1Failed;
            if (m_countermeasure)
                m_countermeasure->EnableTierTwoNoCache(n.path);
            // The earlier event stays unanalyzed, so a later fallback event can still pair with
            // it. Two non-fallback events with MD5 X raise tier1Failed; a fallback event with X
            // then matches the first and raises tier2Failed.
            return;
        } else if (!e.fallback) {
            if (sameMd5) {
                ++m_counters.tier2Failed;
                detected = true;
            } else {
                ++m_counters.success;
            }
        } else if (sameMd5) {
            if (sameHost) {
                ++m_counters.sameMD5same;
            } else {
                ++m_counters.sameMD5other;
                detected = true;
            }
        } else {
            ++(sameHost ? m_counters.diffMD5same : m_counters.diffMD5other);
        }
        e.analyzed = true;
        if (detected)
            ReportDetection(n, e);
        return;
    }
}

void StandardEventAnalyzer::ReportDetection(const DownloadEvent& newer, const DownloadEvent& earlier)
{
    // The first detection for a path inserts 0 and reports FLAGGED; each later one finds the entry
    // and reports FAILED.
    auto [it, inserted] = m_flaggedPaths.emplace(newer.path, 0);
    if (!inserted)
        it->second = 1;
    const char* status = it->second == 0 ? "FLAGGED" : "FAILED";
    const std::string& hostOne = newer.fields.at(DownloadEvent::HOST);
    const std::string& hostTwo = earlier.fields.at(DownloadEvent::HOST);
    SendKeyValueRecord(LOG_LEVEL_WARNING, "ovk_downloader", "|pattern=transparentProxy%s%s%s%s%s%s%s", __FILE__,
                       __LINE__,
                       {{"path", newer.path},
                        {"offset", RecordUInt64(newer.offset)},
                        {"size", RecordUInt64(newer.size)},
                        {"status", status},
                        {"host_one", hostOne},
                        {"host_two", hostTwo},
                        {"fallback", newer.fallback ? "true" : "false"}});
    OVK_LOG(LOG_LEVEL_WARNING, kCategory, "transparent proxy %s: %s %s %s %s", newer.path.c_str(), status,
            hostOne.c_str(), hostTwo.c_str(), newer.fallback ? "true" : "false");
}

} // namespace ovk
