#pragma once
// A named set of content servers: each server's hosts (from proxy discovery
// or name resolution) with their meters, penalties and bad ranges, and the
// choice of hosts for a fetch.
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crv/atomic_ref_count_base.h"
#include "crv/intrusive_ptr.h"
#include "downloader/downloader.h"
#include "downloader/hostpenalty.h"
#include "fetcher/proxy.h"

namespace ovk {

class StandardDownloaderImpl;

namespace detail {

struct DlRangeRecord {
    URL url;
    uint64_t offset = 0;
    uint64_t size = ~uint64_t(0);
    int64_t expires = 0;
    bool Matches(const DownloadRequest& request) const;
};

struct DlServerInfo;

struct DlHostInfo {
    DlServerInfo* server = nullptr;
    NetworkAddress address;
    ThroughputMeter meter;
    HostPenalty penalty;
    bool enabled = false;
    std::vector<DlRangeRecord> rejectRanges;
    std::vector<DlRangeRecord> brokenRanges;
    uint32_t numFetch = 0;
    // Fetches in a row that ended by a time-out or a stall, with no data taken between.
    uint32_t timeouts = 0;
    // Smoothed time from a request to its response header; 0 until one came.
    int64_t answerTime = 0;
    uint32_t numFetchCount = 0;
    uint64_t hostId = 0;
    uint64_t byteCount = 0;
    int32_t sortKey = 0;
    // Timed out twice in a row and still in its penalty: not chosen.
    bool Failing(const PenaltyParams& params, int64_t now)
    {
        return timeouts >= 2 && penalty.IsPenalized(params, now);
    }
    // The host's analytic record, written when its server record goes.
    void ReportPerformance() const;
};

struct DlServerInfo : DownloadServerInfo, crv::atomic_ref_count_base<DlServerInfo> {
    DlServerInfo(const DownloadServerInfo& info, std::shared_ptr<Fetcher> f) : DownloadServerInfo(info), fetcher(f) {}
    ~DlServerInfo() override;
    std::shared_ptr<Fetcher> fetcher;
    bool proxied = false;
    bool complete = false;
    bool bad = false;
    // Stable addresses: fetches keep pointers to hosts.
    std::list<DlHostInfo> hosts;
    uint32_t sortRank = 0, sortRound = 0;
    void SetAddresses(const std::vector<NetworkAddress>& addresses, bool proxy);
};

} // namespace detail

// What a set is made with. With a downloader the set takes the dispatcher,
// resolver, proxy service and tuning from it; without one, from here.
struct StandardDownloadServerSetParams {
    std::string name;
    std::shared_ptr<StandardDownloaderImpl> impl;
    std::weak_ptr<Dispatcher> dispatcher;
    std::weak_ptr<ProxyInfoService> proxyService;
    std::weak_ptr<NetworkResolver> resolver;
    uint32_t minUsableHosts = 2;
    uint32_t exploreMinRequestSize = 16384;
    uint32_t maxFetchesPerHost = 3;
    int64_t exploreInterval = 86400000000000ll;
    const PenaltyParams* penaltyParams = nullptr;
    // No pass re-measures a host that is not the best.
    bool noExplore = false;
};

class StandardDownloadServerSet : public DownloadServerSet {
public:
    explicit StandardDownloadServerSet(const StandardDownloadServerSetParams& params);
    StandardDownloadServerSet(const std::string& name, const std::shared_ptr<StandardDownloaderImpl>& impl,
                              bool noExplore = false);
    void AddServer(const DownloadServerInfo& info, uint32_t* numHosts, DownloadError* result, Action&& done) override;
    const char* GetName() const override { return m_name.c_str(); }
    bool SetThroughputLimit(double limit) override;
    double GetThroughputLimit() const override;
    void ClearThroughputLimit() override;

    DownloadError FindBestHosts(const DownloadRequest& request, int64_t now, detail::DlHostInfo** hosts,
                                uint32_t* numHosts, uint32_t* numHostsAvailable, uint32_t maxHosts, bool fallback,
                                detail::DlHostInfo* const* excluded, uint32_t numExcluded);
    void UpdateServers(bool proxyBypass, bool proxiedOnly);
    bool AreAllServersComplete();
    uint32_t CountFallbackServers();
    void AddBytes(uint64_t bytes, int64_t now);
    // No download can take a host of the set now: it has enabled hosts and
    // each is busy, or the set is over its throughput limit.
    bool Full();
    // Throughput limit state under the meter lock: whether limited, limit, current rate.
    bool ThroughputLimit(double* limit, double* current);
    void CountServersAndHosts(uint32_t* servers, uint32_t* hosts);
    std::vector<crv::intrusive_ptr<detail::DlServerInfo>> Servers();
    const ThroughputMeter& Meter() const { return m_totalMeter; }
    std::mutex& MeterMutex() const { return m_meterMutex; }

private:
    // Under the server lock.
    void ReportBrokenData(const DownloadRequest& request);
    void Resolve(const crv::intrusive_ptr<detail::DlServerInfo>& server, std::shared_ptr<DownloadError> result,
                 Action&& then);

    std::string m_name;
    mutable std::mutex m_serverMutex;
    std::vector<crv::intrusive_ptr<detail::DlServerInfo>> m_servers;
    uint32_t m_pendingInits = 0;
    std::weak_ptr<StandardDownloaderImpl> m_impl;
    std::weak_ptr<Dispatcher> m_dispatcher;
    std::weak_ptr<ProxyInfoService> m_proxyService;
    std::weak_ptr<NetworkResolver> m_resolver;
    uint32_t m_minUsableHosts;
    uint32_t m_maxFetchesPerHost;
    int64_t m_exploreInterval;
    bool m_noExplore;
    uint32_t m_exploreMinRequestSize;
    // A copy: the caller's block need not outlive the set.
    PenaltyParams m_penalty;
    const PenaltyParams* m_penaltyParams = &m_penalty;
    mutable std::mutex m_meterMutex;
    bool m_hasThroughputLimit = false;
    double m_throughputLimit = 0.0;
    ThroughputMeter m_totalMeter;
    int64_t m_lastTotalUpdate = 0;
    uint64_t m_pendingBytes = 0;
};

} // namespace ovk
