#pragma once
// The standard downloader behind its face: downloads in flight, their
// fetches on the hosts of their server set, the timer that races and cancels
// fetches, and the statistics. All download work runs on the network's
// dispatcher thread.
#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/actionfreelist.h"
#include "crv/atomic_ref_count_base.h"
#include "crv/intrusive_ptr.h"
#include "downloader/downloader.h"
#include "downloader/hostpenalty.h"
#include "fetcher/proxy.h"
#include "ovk/base/md5.h"
#include "standarddownloadserverset.h"
#include "standardeventanalyzer.h"

namespace ovk {

class StandardDownloaderImpl;

struct ActiveFetch {
    uint64_t fetchId = 0;
    detail::DlHostInfo* host = nullptr;
    NetworkAddress address;
    int64_t issueTime = 0;
    int64_t dataTime = 0;
    int64_t updateTime = 0;
    bool begun = false;
    bool canceled = false;
    bool startTimeout = false;
    bool dataTimeout = false;
    // Cancelled for a hard time-out or a stall: its end is a failed attempt.
    bool timedOut = false;
    // Fell behind within the hedge delay: another host was asked, or, one
    // fetch at a time, asked in its place.
    bool hedged = false;
    // Cancelled behind, as another fetch of its download delivered: a failed
    // attempt that penalises its host.
    bool lost = false;
    // Answered 416: no bytes from this fetch's start on that host.
    bool pastEnd = false;
    // Bytes this fetch delivered, and (time, count) samples over the low-speed window.
    uint64_t received = 0;
    std::deque<std::pair<int64_t, uint64_t>> samples;
    // Resource offsets of this fetch's first byte and of the next byte it brings.
    uint64_t start = 0;
    uint64_t position = 0;
};

class ActiveDownload : public FetchSink {
public:
    static constexpr uint32_t c_bufferSize = 65536;

    ActiveDownload(uint64_t id, const DownloadRequest& request, DownloadSink* sink, DownloadError* result,
                   Action&& done, std::weak_ptr<StandardDownloaderImpl> impl,
                   std::weak_ptr<StandardDownloadServerSet> set);
    ~ActiveDownload() override;

    void Init(uint64_t fetchId, const FetchRequest& request) override;
    void Issue(uint64_t fetchId, const FetchResource& resource) override;
    bool Begin(uint64_t fetchId, const FetchResource& resource) override;
    bool Content(uint64_t fetchId, const void* bytes, uint64_t offset, uint32_t count) override;
    void End(uint64_t fetchId, FetchError error) override;
    // False when no fetch was removed or the downloader is gone.
    bool EndFetch(uint64_t fetchId, FetchError error);
    void Release() override { delete this; }
    void PastEnd(uint64_t fetchId) override;

    void Retire(DownloadError result);
    FetchError CancelFetch(ActiveFetch& fetch);
    ActiveFetch* FindFetch(uint64_t fetchId);
    void CancelOpenFetches();
    // The download's lines of the statistics file.
    std::string StatusText(int64_t now) const;

    uint64_t m_downloadId;
    DownloadRequest m_request;
    std::string m_serverSetName;
    crv::intrusive_ptr<DownloadSink> m_sink;
    DownloadError* m_result;
    // The result last stored: the caller's slot may be gone once it completed.
    DownloadError m_stored = DOWNLOAD_OK;
    // The request named its set (the dump names it then).
    bool m_namedSet = false;
    Action m_done;
    bool m_started = false;
    bool m_complete = false;
    bool m_rejected = false;
    bool m_retry;
    bool m_fallback = false;
    bool m_retired = false;
    detail::DlHostInfo* m_retryHost = nullptr;
    uint64_t m_offset;
    uint64_t m_size = ~uint64_t(0);
    uint64_t m_totalSize = ~uint64_t(0);
    // The host whose answer gave m_totalSize.
    detail::DlHostInfo* m_sizeHost = nullptr;
    std::unique_ptr<uint8_t[]> m_buffer;
    uint32_t m_bufferOffset = 0;
    uint64_t m_bufferFetchId = ~uint64_t(0);
    std::list<ActiveFetch> m_fetch;
    uint32_t m_fetchAttempts = 0;
    bool m_attemptLimitReached = false;
    // Hosts on which a fetch of this download used up an attempt.
    std::vector<detail::DlHostInfo*> m_triedHosts;
    bool Tried(const detail::DlHostInfo* host) const
    {
        return std::find(m_triedHosts.begin(), m_triedHosts.end(), host) != m_triedHosts.end();
    }
    std::weak_ptr<StandardDownloaderImpl> m_impl;
    std::weak_ptr<StandardDownloadServerSet> m_serverSet;
    Md5Context m_md5;

private:
    void StoreResult(DownloadError result);
    bool Flush(const ActiveFetch& fetch);
    bool WriteToSink(const void* data, uint32_t size, uint64_t offset, const ActiveFetch& fetch);
    void Complete(const ActiveFetch& fetch);
    // A whole object whose stated size an answer contradicts may end at end:
    // past its start, not before the bytes held, short of that size.
    bool MayEndAt(uint64_t end) const;
    void EndAt(uint64_t end);
    // The staged bytes go to the sink, whichever fetch brought them.
    bool FlushHeld(const ActiveFetch& fetch);
    void Fail(DownloadError result);
    void ReportEvent(const ActiveFetch* fetch, DownloadError result);
    void Penalize(ActiveFetch& fetch, double multiplier);
    // The leader rule: a fetch that trails the delivered bytes by more than
    // lead, or that raced the leader from no later an offset once the leader
    // has brought lead bytes, is cancelled.
    void CancelTrailing(const ActiveFetch& leader, uint32_t lead);
    // Every open fetch but keep is cancelled; why, when given, is logged.
    void CancelOthers(const ActiveFetch& keep, const char* why);
};

using DownloadRef = crv::intrusive_ptr<ActiveDownload>;

class StandardDownloaderImpl : public std::enable_shared_from_this<StandardDownloaderImpl> {
public:
    StandardDownloaderImpl(std::weak_ptr<Downloader> owner, const std::shared_ptr<Dispatcher>& dispatcher,
                           const std::shared_ptr<NetworkResolver>& resolver,
                           const std::shared_ptr<ProxyInfoService>& proxyService,
                           const std::shared_ptr<TimerService>& timerService, const StandardDownloaderParams& params,
                           IStandardCountermeasure* countermeasure);
    ~StandardDownloaderImpl();

    void SetFetcher(const char* scheme, const std::shared_ptr<Fetcher>& fetcher);
    void AddListener(const std::shared_ptr<DownloadListener>& listener);
    std::shared_ptr<DownloadServerSet> GetServerSet(const char* name);
    uint64_t Download(const DownloadRequest& request, DownloadSink* sink, DownloadError* result, Action&& done);
    void Cancel(uint64_t downloadId);
    void CancelServerSet(const char* name);
    void GetStatistics(DownloadStatistics* out);
    void ResetStatistics();
    bool Shutdown(Action&& done);
    void EnableTierTwoNoCache(const std::string& resourcePath);
    void StartTimer();

    std::shared_ptr<Fetcher> GetFetcher(const char* scheme);
    void OnServerInitialized(detail::DlServerInfo* server, DownloadError result);
    void ClearReady();

    // Used by the active downloads and the server sets.
    std::shared_ptr<Dispatcher> m_dispatcher;
    std::shared_ptr<NetworkResolver> m_resolver;
    std::shared_ptr<ProxyInfoService> m_proxyService;
    std::shared_ptr<TimerService> m_timerService;
    StandardDownloaderParams m_params;
    PenaltyParams m_penalty;
    std::list<DownloadRef> m_activeDownloads, m_pendingDownloads, m_retiredDownloads;
    std::mutex m_statsMutex;
    uint64_t m_bytesNotSampled = 0;
    void CheckFetchTimeouts(ActiveDownload& download, int64_t now, bool* stalled);
    // The low-speed rule; takes a sample of the fetch's count.
    bool LowSpeed(ActiveFetch& fetch, int64_t now) const;
    // Fewer bytes than the low-speed floor over the last span.
    bool SlowerThanFloor(const ActiveFetch& fetch, int64_t now, int64_t span) const;
    // Below the low-speed floor on average since its request, for longer than the given span.
    bool BelowFloorThroughout(const ActiveFetch& fetch, int64_t now, int64_t longerThan) const;
    // Fewer bytes over the span (ns) than the low-speed floor asks.
    bool BelowFloor(uint64_t bytes, int64_t span) const;
    // How long a fetch may go without its header, or below the low-speed
    // floor, before another host is asked: four times the quickest answer
    // the set has measured, at least a twentieth of the start soft time-out
    // and at most the soft time-out itself.
    int64_t HedgeDelay(StandardDownloadServerSet& set) const;
    // Checks the fetches again once the earliest open one reaches its hedge delay.
    void ScheduleHedgeCheck(int64_t when);
    void OnTimer();
    // True before the first tick, which tells which thread the dispatcher's is.
    bool OnDispatcherThread() const
    {
        const std::thread::id id = m_dispatcherThread.load();
        return id == std::thread::id() || id == std::this_thread::get_id();
    }
    void SchedulePending();
    void Track(ActiveDownload* download);
    void ReportEvent(DownloadEvent&& event, StandardDownloadServerSet* set);
    // Every host's fetch count must equal the fetches that name it.
    void CheckFetchCounts();

private:
    std::atomic<std::thread::id> m_dispatcherThread{};
    void AddActiveDownload(const DownloadRef& download);
    // hedge: one host more beside the open fetches, one-at-a-time downloads included.
    void StartFetches(ActiveDownload& download, int64_t now, bool hedge = false);
    DownloadError SelectHosts(StandardDownloadServerSet& set, ActiveDownload& download, int64_t now,
                              detail::DlHostInfo** hosts, uint32_t* chosen, uint32_t* available);
    void DoCancel(uint64_t downloadId);
    void DoCancelServerSet(const std::string& name);
    void DoShutdown(Action&& done);
    void UpdateThroughput(int64_t now);
    void UpdateStatFile();
    void ReportFallback();
    std::shared_ptr<StandardDownloadServerSet> FindSet(const char* name);

    std::mutex m_mutex;
    std::weak_ptr<Downloader> m_owner;
    IStandardCountermeasure* m_countermeasure;
    std::vector<std::shared_ptr<DownloadListener>> m_listeners;
    std::vector<std::pair<std::string, std::shared_ptr<Fetcher>>> m_fetchers;
    std::vector<std::shared_ptr<StandardDownloadServerSet>> m_serverSets;
    bool m_ready = false;
    std::atomic<uint64_t> m_nextDownloadId{1};
    ThroughputMeter m_meter;
    int64_t m_lastSample = 0;
    int64_t m_stallStart = 0;
    bool m_stallReported = false;
    std::atomic<uint32_t> m_timerArmed{0};
    // Due time of the posted hedge check; 0: none posted.
    int64_t m_hedgeDue = 0;
    int64_t m_lastHostUpdate = 0;
    crv::intrusive_ptr<ActionFreeList<2>> m_timerActions;
    std::map<std::string, uint32_t> m_tierTwo;
    uint64_t m_fallbackFetches = 0;
    StandardEventAnalyzer m_analyzer;
};

class StandardDownloader : public Downloader, public IStandardCountermeasure {
public:
    void SetFetcher(const char* scheme, const std::shared_ptr<Fetcher>& fetcher) override
    {
        m_impl->SetFetcher(scheme, fetcher);
    }
    void AddListener(const std::shared_ptr<DownloadListener>& listener) override { m_impl->AddListener(listener); }
    std::shared_ptr<DownloadServerSet> GetServerSet(const char* name) override { return m_impl->GetServerSet(name); }
    uint64_t Download(const DownloadRequest& request, DownloadSink* sink, DownloadError* result,
                      Action&& done) override
    {
        return m_impl->Download(request, sink, result, std::move(done));
    }
    void Cancel(uint64_t downloadId) override { m_impl->Cancel(downloadId); }
    void CancelServerSet(const char* name) override { m_impl->CancelServerSet(name); }
    void GetStatistics(DownloadStatistics* out) override { m_impl->GetStatistics(out); }
    void ResetStatistics() override { m_impl->ResetStatistics(); }
    bool Shutdown(Action&& done) override { return m_impl->Shutdown(std::move(done)); }
    void Shutdown() override { m_impl->Shutdown(Action()); }
    void EnableTierTwoNoCache(const std::string& resourcePath) override
    {
        m_impl->EnableTierTwoNoCache(resourcePath);
    }

    std::shared_ptr<StandardDownloaderImpl> m_impl;
};

} // namespace ovk
