/*
 * Runs each download as fetches on one or more hosts and moves it between three lists: active,
 * pending (no host free) and retired (over, but with fetches still to end). Download posts the
 * request to the dispatcher, CheckFetchTimeouts judges its fetches, and StartFetches asks
 * SelectHosts for hosts and issues new ones. A repeating timer runs the same check, samples
 * throughput and writes the statistics file, while SchedulePending gives waiting downloads another
 * try. The three lists have no lock and are left to the posted work; m_mutex guards the sets,
 * fetchers and listeners, and m_statsMutex the byte counts.
 */
#include "standarddownloaderimpl.h"

#include <algorithm>
#include <cstring>

#include "async/log.h"

namespace ovk {

namespace {
constexpr const char* kCategory = "Downloader";
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
// Of the hosts a race would ask, one fetch goes to the one with the fewest
// fetches open (the first of those on a tie: the best rated comes first).
// Unmeasured hosts come in random order, and a random first pick piled the
// first large objects on one server while another stood idle.
void TakeLeastBusy(detail::DlHostInfo** hosts, uint32_t count)
{
    auto least = std::min_element(hosts, hosts + count, [](const detail::DlHostInfo* a, const detail::DlHostInfo* b) {
        return a->numFetch < b->numFetch;
    });
    // The count must be at least 1, or min_element would return the end and the swap would reach
    // past the hosts. With 2, 0 and 0 fetches open, the second host moves to the front.
    std::swap(hosts[0], *least);
}
} // namespace

StandardDownloaderImpl::StandardDownloaderImpl(std::weak_ptr<Downloader> owner,
                                               const std::shared_ptr<Dispatcher>& dispatcher,
                                               const std::shared_ptr<NetworkResolver>& resolver,
                                               const std::shared_ptr<ProxyInfoService>& proxyService,
                                               const std::shared_ptr<TimerService>& timerService,
                                               const StandardDownloaderParams& params,
                                               IStandardCountermeasure* countermeasure)
    : m_dispatcher(dispatcher),
      m_resolver(resolver),
      m_proxyService(proxyService),
      m_timerService(timerService),
      m_params(params),
      m_owner(std::move(owner)),
      m_countermeasure(countermeasure),
      m_meter(NetworkNow()),
      m_analyzer(params.eventAnalyzerFlags, countermeasure)
{
    // The interval is in nanoseconds, so the floor is 10 ms; a zero would make the timer fire
    // again without a pause.
    if (m_params.timerInterval < 10000000ull)
        m_params.timerInterval = 10000000ull;
    if (m_params.serverSetLimit > 4)
        m_params.serverSetLimit = 4;
    m_penalty.penaltyBase = static_cast<int64_t>(m_params.penaltyBase);
    m_penalty.penaltyMax = static_cast<int64_t>(m_params.penaltyMax);
    m_penalty.penaltyResetTime = static_cast<int64_t>(m_params.penaltyResetTime);
    if (params.listener)
        m_listeners.emplace_back(params.listener);
    // From here on m_listeners is the one place that holds the listener.
    m_params.listener = nullptr;
}

StandardDownloaderImpl::~StandardDownloaderImpl() { ReportFallback(); }

// Adds up the bytes that came from fallback servers and logs them with the analyzer's counters.
// Nothing is logged when no fallback fetch was made and no tier one failure was counted.
void StandardDownloaderImpl::ReportFallback()
{
    std::vector<std::shared_ptr<StandardDownloadServerSet>> sets;
    {
        // The list is copied so that the sets are used without m_mutex. The mutex is not
        // recursive, so set code that came back into ClearReady or FindSet under the lock would
        // block itself. The copied pointers also keep the sets alive meanwhile.
        std::lock_guard<std::mutex> lock(m_mutex);
        sets = m_serverSets;
    }
    uint64_t totalBytes = 0;
    for (auto& set : sets)
        for (auto& server : set->Servers())
            if (server->fallback)
                for (auto& host : server->hosts)
                    totalBytes += host.byteCount;
    const EventAnalyzerCounters c = m_analyzer.Counters();
    if (m_fallbackFetches == 0 && c.tier1Failed == 0)
        return;
    SendKeyValueRecord(LOG_LEVEL_INFO, kCategory, "|summary=fallback%s%s%s%s%s%s%s%s%s", __FILE__, __LINE__,
                       {{"success", RecordUInt64(c.success)},
                        {"totalbytes", RecordUInt64(totalBytes)},
                        {"totalcalls", RecordUInt64(m_fallbackFetches)},
                        {"tier2Failed", RecordUInt64(c.tier2Failed)},
                        {"diffMD5other", RecordUInt64(c.diffMD5other)},
                        {"diffMD5same", RecordUInt64(c.diffMD5same)},
                        {"sameMD5other", RecordUInt64(c.sameMD5other)},
                        {"sameMD5same", RecordUInt64(c.sameMD5same)},
                        {"tier1Failed", RecordUInt64(c.tier1Failed)}});
    OVK_LOG(LOG_LEVEL_INFO, kCategory, "Fllback: total calls %llu, total bytes %llu, success %llu",
            U(m_fallbackFetches), U(totalBytes), U(c.success));
}

void StandardDownloaderImpl::ReportEvent(DownloadEvent&& event, StandardDownloadServerSet* set)
{
    // The countermeasure is the face: it must outlive the call.
    auto owner = m_owner.lock();
    // Once the face is being destroyed the lock yields null and the event is dropped.
    if (!owner)
        return;
    // The set may be null, which counts as having no fallback servers.
    m_analyzer.AddEvent(std::move(event), set && set->CountFallbackServers() > 0);
}

// Checks the running count of open fetches on each host against a fresh count over the three
// download lists. A mismatch means that a fetch was opened or ended without its host being told,
// and host selection relies on that count.
void StandardDownloaderImpl::CheckFetchCounts()
{
    std::vector<std::shared_ptr<StandardDownloadServerSet>> sets;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sets = m_serverSets;
    }
    // The references keep the servers alive, and make sure that the hosts set to zero are the same
    // ones compared at the end.
    std::vector<crv::intrusive_ptr<detail::DlServerInfo>> servers;
    for (auto& set : sets) {
        auto more = set->Servers();
        servers.insert(servers.end(), more.begin(), more.end());
    }
    // Every count is cleared before the first is raised, since fetches on one host can belong to
    // downloads in different lists.
    for (auto& server : servers)
        for (auto& host : server->hosts)
            host.numFetchCount = 0;
    for (const auto* list : {&m_activeDownloads, &m_pendingDownloads, &m_retiredDownloads})
        for (const auto& download : *list)
            for (const auto& fetch : download->m_fetch) {
                OVK_ASSERT(fetch.host != nullptr);
                if (fetch.host)
                    ++fetch.host->numFetchCount;
            }
    for (auto& server : servers)
        for (auto& host : server->hosts)
            OVK_ASSERT(host.numFetchCount == host.numFetch);
}

// One fetcher is kept for each scheme; a second call for the same scheme replaces the first.
void StandardDownloaderImpl::SetFetcher(const char* scheme, const std::shared_ptr<Fetcher>& fetcher)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_fetchers)
        if (entry.first == scheme) {
            entry.second = fetcher;
            return;
        }
    m_fetchers.emplace_back(scheme, fetcher);
}

// Returns null for a scheme without a fetcher, and for every scheme after DoShutdown has moved the
// fetchers out, unless one is set again.
std::shared_ptr<Fetcher> StandardDownloaderImpl::GetFetcher(const char* scheme)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_fetchers)
        if (entry.first == scheme)
            return entry.second;
    return nullptr;
}

void StandardDownloaderImpl::AddListener(const std::shared_ptr<DownloadListener>& listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A listener already in the list is not added again, or it would be told of each event twice.
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

std::shared_ptr<StandardDownloadServerSet> StandardDownloaderImpl::FindSet(const char* name)
{
    // A null name stands for the set called "default", here as in the other methods that take a
    // set name.
    const std::string wanted = name ? name : "default";
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& set : m_serverSets)
        if (set->GetName() == wanted)
            return set;
    return nullptr;
}

// Returns the set of that name and creates it on first use.
std::shared_ptr<DownloadServerSet> StandardDownloaderImpl::GetServerSet(const char* name)
{
    if (auto set = FindSet(name))
        return set;
    // The set is built without m_mutex, so two threads may each build one of the same name. The
    // second look, under the lock, lets the one stored first win, and the other is released.
    auto set = std::make_shared<StandardDownloadServerSet>(name ? name : "default", shared_from_this());
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& existing : m_serverSets)
        if (existing->GetName() == std::string(set->GetName()))
            return existing;
    m_serverSets.push_back(set);
    // The new set has servers still to be initialized, so the listeners get the ready call again
    // once all sets are complete.
    m_ready = false;
    return set;
}

// With the flag down, the next OnServerInitialized looks at all sets afresh and may announce them
// as ready again.
void StandardDownloaderImpl::ClearReady()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ready = false;
}

// Checks the request and returns its ID at once; the work itself is posted to the dispatcher. The
// result is written later, also for a refused request, so the caller must keep it valid until done
// has run.
uint64_t StandardDownloaderImpl::Download(const DownloadRequest& request, DownloadSink* sink, DownloadError* result,
                                          Action&& done)
{
    char flags[64];
    OVK_LOG(LOG_LEVEL_DEBUG, kCategory,
            "download request for set '%s', path '%s', offset %llu, size %llu, priority %u, flags %s",
            request.serverSet ? request.serverSet : "default", request.resource.Path() ? request.resource.Path() : "",
            U(request.offset), U(request.size), request.priority, FormatDownloadFlags(request.flags, flags, sizeof flags));
    std::shared_ptr<StandardDownloadServerSet> set;
    const char* refusal = nullptr;
    if (request.type == DOWNLOAD_REQ_GET && request.size == 0)
        refusal = "zero size download request";
    else if (request.type == DOWNLOAD_REQ_GET && request.size != ~uint64_t(0) && request.offset > ~request.size)
        refusal = "download range past the largest offset";
    else if (!(set = FindSet(request.serverSet)))
        refusal = "invalid server set";
    if (refusal) {
        // The set is null as well when a range check refused the request, so the first letter
        // tells the texts apart: only "invalid server set" begins with an i.
        if (!set && refusal[0] == 'i')
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "invalid server set '%s' in download request",
                    request.serverSet ? request.serverSet : "default");
        else
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "%s", refusal);
        // Refused: ID 0, and still exactly one Begin and one Complete.
        crv::intrusive_ptr<DownloadSink> keep(sink);
        // The three actions are posted in the order the caller is to see them: Begin, Complete,
        // then done. Each of the first two holds its own reference to the sink, which must live
        // until it has run.
        m_dispatcher->Post(Action([keep] {
            DownloadInfo info;
            info.Clear();
            keep->Begin(0, info);
        }));
        m_dispatcher->Post(Action([keep, result] {
            *result = DOWNLOAD_ERR_INVALID_ARGUMENT;
            keep->Complete(0, DOWNLOAD_ERR_INVALID_ARGUMENT);
        }));
        m_dispatcher->Post(std::move(done));
        return 0;
    }
    const uint64_t id = m_nextDownloadId.fetch_add(1);
    // Init comes before the download is posted, so the sink knows its ID before any fetch can
    // deliver to it.
    sink->Init(id, request);
    DownloadRef download(new ActiveDownload(id, request, sink, result, std::move(done), weak_from_this(), set));
    // A queued action must neither keep this object alive nor use it after its end, so it holds a
    // weak pointer and does nothing when the lock fails. The other posted actions follow the same
    // pattern.
    std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
    m_dispatcher->Post(Action([weak, download] {
        if (auto self = weak.lock())
            self->AddActiveDownload(download);
    }));
    return id;
}

void StandardDownloaderImpl::AddActiveDownload(const DownloadRef& download)
{
    m_activeDownloads.push_back(download);
    bool stalled = false;
    // A new download has no fetches, so the check finds none active and goes straight on to
    // StartFetches. The stalled answer is of no use here.
    CheckFetchTimeouts(*download, NetworkNow(), &stalled);
}

// Files a finished download by what its fetches still need. While some have yet to end it sits in
// the retired list, which keeps it alive for their callbacks; called again when none is left, this
// takes it off that list.
void StandardDownloaderImpl::Track(ActiveDownload* download)
{
    // The lists may hold the last references, so this one keeps the download alive through the
    // removals.
    DownloadRef keep(download);
    m_activeDownloads.remove(keep);
    m_pendingDownloads.remove(keep);
    if (!download->m_fetch.empty()) {
        if (std::find(m_retiredDownloads.begin(), m_retiredDownloads.end(), keep) == m_retiredDownloads.end()) {
            OVK_LOG(LOG_LEVEL_NOISE, kCategory, "tracking retired download ID %llu, %u fetch operations remaining",
                    U(download->m_downloadId), unsigned(download->m_fetch.size()));
            m_retiredDownloads.push_back(keep);
        }
        // The entry stays in the retired list until the canceled fetches have really ended;
        // canceling only asks them to stop.
        download->CancelOpenFetches();
    } else if (std::find(m_retiredDownloads.begin(), m_retiredDownloads.end(), keep) != m_retiredDownloads.end()) {
        OVK_LOG(LOG_LEVEL_NOISE, kCategory, "retired download ID %llu complete", U(download->m_downloadId));
        m_retiredDownloads.remove(keep);
    }
}

void StandardDownloaderImpl::Cancel(uint64_t downloadId)
{
    std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
    m_dispatcher->Post(Action([weak, downloadId] {
        if (auto self = weak.lock())
            self->DoCancel(downloadId);
    }));
}

// An ID that is unknown, or whose download is already over, is ignored; retired downloads are not
// searched because they have nothing left to cancel but their ending fetches.
void StandardDownloaderImpl::DoCancel(uint64_t downloadId)
{
    for (auto* list : {&m_activeDownloads, &m_pendingDownloads}) {
        for (auto& d : *list) {
            if (d->m_downloadId != downloadId)
                continue;
            // A copy is needed because d refers into the list, and Track removes that very entry.
            DownloadRef download = d;
            download->Retire(DOWNLOAD_CANCELED);
            download->CancelOpenFetches();
            Track(download.get());
            // Track has changed the list being walked, so the loops must not go on.
            return;
        }
    }
}

void StandardDownloaderImpl::CancelServerSet(const char* name)
{
    std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
    std::string text = name ? name : "default";
    m_dispatcher->Post(Action([weak, text] {
        if (auto self = weak.lock())
            self->DoCancelServerSet(text);
    }));
}

void StandardDownloaderImpl::DoCancelServerSet(const std::string& name)
{
    auto set = FindSet(name.c_str());
    if (!set)
        return;
    // The matches are collected first, because Track removes entries from the same lists and would
    // spoil the iteration.
    std::vector<DownloadRef> hit;
    for (auto* list : {&m_activeDownloads, &m_pendingDownloads})
        for (auto& d : *list)
            if (d->m_serverSet.lock() == set)
                hit.push_back(d);
    for (auto& download : hit) {
        download->Retire(DOWNLOAD_CANCELED);
        download->CancelOpenFetches();
        Track(download.get());
    }
}

// The return value is the dispatcher's answer to the post. That the shutdown is finished is told
// by done, which runs after the last fetcher has been dealt with.
bool StandardDownloaderImpl::Shutdown(Action&& done)
{
    OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "shutdown request");
    std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
    return m_dispatcher->Post(Action([weak, d = std::move(done)]() mutable {
        if (auto self = weak.lock())
            self->DoShutdown(std::move(d));
    }));
}

// Ends the active downloads, then the pending ones, and last shuts the fetchers down one by one
// before calling done.
void StandardDownloaderImpl::DoShutdown(Action&& done)
{
    std::list<DownloadRef> active;
    // Swapping the list into a local one lets Track remove entries from the member list without
    // disturbing this loop.
    active.swap(m_activeDownloads);
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "shutdown: canceling %u active downloads", unsigned(active.size()));
    for (auto& download : active) {
        download->Retire(DOWNLOAD_CANCELED);
        download->CancelOpenFetches();
        Track(download.get());
    }
    std::list<DownloadRef> pending;
    pending.swap(m_pendingDownloads);
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "shutdown: canceling %u pending downloads", unsigned(pending.size()));
    // No fetches to cancel here: a download goes to the pending list only while it has none.
    for (auto& download : pending)
        download->Retire(DOWNLOAD_CANCELED);
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "shutdown: fetcher shutdown");
    // State of a chain of steps. Each step takes one fetcher, and the action given to its Shutdown
    // starts the next step and holds a reference to this state, so the chain keeps itself alive
    // until done has run.
    struct ShutdownFetchers {
        std::vector<std::shared_ptr<Fetcher>> fetchers;
        Action done;
        static void Next(const std::shared_ptr<ShutdownFetchers>& self)
        {
            if (self->fetchers.empty()) {
                // Moved out before the call, so that this state holds no action any more while
                // done runs.
                Action d = std::move(self->done);
                if (d)
                    d();
                return;
            }
            std::shared_ptr<Fetcher> fetcher = std::move(self->fetchers.front());
            self->fetchers.erase(self->fetchers.begin());
            // A null fetcher, or one whose Shutdown returns false, is skipped at once. This counts
            // on a fetcher that returns false not running the action too, which would take two
            // steps instead of one.
            if (!fetcher || !fetcher->Shutdown(Action([self] { Next(self); })))
                Next(self);
        }
    };
    auto step = std::make_shared<ShutdownFetchers>();
    step->done = std::move(done);
    {
        // Moving the pointers out leaves the schemes registered with null fetchers, so GetFetcher
        // finds nothing to hand out during the shutdown.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_fetchers)
            step->fetchers.push_back(std::move(entry.second));
    }
    ShutdownFetchers::Next(step);
}

// Marks one resource path; StartFetches looks the path up for every download of it and adds the
// stored bits to its methods. Downloads already running feel it from their next fetch on.
void StandardDownloaderImpl::EnableTierTwoNoCache(const std::string& resourcePath)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_tierTwo.find(resourcePath);
    if (it == m_tierTwo.end()) {
        // The value 6 sets two bits, and StartFetches turns on m_fallback only when both are
        // present and the set has a fallback server.
        m_tierTwo.emplace(resourcePath, 6u);
        OVK_LOG(LOG_LEVEL_INFO, kCategory, "Enabled Tier two no cache method: %s",
                URLLogText(URL::FromPath(resourcePath.c_str())).c_str());
    } else {
        it->second |= 6u;
    }
}

void StandardDownloaderImpl::OnServerInitialized(detail::DlServerInfo* server, DownloadError result)
{
    // Copies are taken so that no lock is held while listeners run; one of them may call
    // AddListener or GetServerSet, which lock m_mutex themselves.
    std::vector<std::shared_ptr<DownloadListener>> listeners;
    std::vector<std::shared_ptr<StandardDownloadServerSet>> sets;
    bool ready;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        listeners = m_listeners;
        sets = m_serverSets;
        ready = m_ready;
    }
    if (result != DOWNLOAD_OK)
        for (auto& l : listeners)
            l->OnServerResolved(*server, static_cast<uint32_t>(server->hosts.size()));
    if (!ready) {
        // One incomplete set is enough to hold the announcement back. The counts run over all
        // sets, as each one adds to the same two numbers.
        bool all = true;
        ServerSetsReadyInfo info;
        for (auto& set : sets) {
            all = all && set->AreAllServersComplete();
            set->CountServersAndHosts(&info.serverCount, &info.hostCount);
        }
        if (all) {
            {
                // Raised before the listeners are called, so the announcement is made once and not
                // again for each later server, until GetServerSet or ClearReady takes the flag
                // down.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_ready = true;
            }
            for (auto& l : listeners)
                l->OnServerSetsReady(info);
            if (m_params.proxyBypass)
                for (auto& set : sets)
                    set->UpdateServers(true, true);
        }
    }
    // Restarts the interval of the periodic host update. Until the first server has been
    // initialized this time is zero, and OnTimer leaves the update alone.
    m_lastHostUpdate = NetworkNow();
    // The hosts of this server may be what waiting downloads need.
    SchedulePending();
}

void StandardDownloaderImpl::GetStatistics(DownloadStatistics* out)
{
    *out = DownloadStatistics();
    std::lock_guard<std::mutex> lock(m_statsMutex);
    out->averageThroughput = m_meter.AverageRate();
    out->currentThroughput = m_meter.CurrentRate();
    // Bytes received since the last sample are added, so the total is up to date between samples
    // while the two rates move only with a sample.
    out->totalBytes = m_bytesNotSampled + m_meter.totalBytes;
}

void StandardDownloaderImpl::ResetStatistics()
{
    std::lock_guard<std::mutex> lock(m_statsMutex);
    m_meter = ThroughputMeter(NetworkNow());
    // The next sample must not reach back before the reset, or its time would cover bytes that
    // were just thrown away.
    m_lastSample = NetworkNow();
    m_bytesNotSampled = 0;
}

// Arms a single tick. OnTimer calls this again at its end, which keeps the timer going for as long
// as the object lives.
void StandardDownloaderImpl::StartTimer()
{
    // A tick is already waiting; a second one would start a second chain of ticks.
    if (m_timerArmed.load() != 0)
        return;
    if (!m_timerActions)
        m_timerActions = new ActionFreeList<2>;
    std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
    Action tick([weak] {
        if (auto self = weak.lock()) {
            // Lowered before OnTimer runs, because OnTimer ends in StartTimer, which returns early
            // while the count is not zero, and the timer would stop for good.
            self->m_timerArmed.fetch_sub(1);
            self->OnTimer();
        }
    }, ActionFreeListAllocator<2>(m_timerActions.get()));
    m_timerArmed.fetch_add(1);
    // The interval counts from now, the end of the work, so a slow tick delays the next one
    // instead of piling ticks up.
    m_timerService->PostAt(NetworkNow() + static_cast<int64_t>(m_params.timerInterval), std::move(tick));
}

// The regular tick: checks fetches for time-outs, reports stalls, refreshes hosts, samples
// throughput, wakes waiting downloads and writes the statistics file.
void StandardDownloaderImpl::OnTimer()
{
    const int64_t now = NetworkNow();
    if (m_dispatcherThread.load() == std::thread::id())
        m_dispatcherThread.store(std::this_thread::get_id());
    CheckFetchCounts();
    bool anyStalled = false;
    // The check may move a download to the pending or retired list, so the loop walks a copy. The
    // flag test skips those retired since the copy was made.
    std::vector<DownloadRef> active(m_activeDownloads.begin(), m_activeDownloads.end());
    for (auto& download : active) {
        if (download->m_retired)
            continue;
        bool stalled = false;
        CheckFetchTimeouts(*download, now, &stalled);
        anyStalled = anyStalled || stalled;
    }
    std::vector<std::shared_ptr<DownloadListener>> listeners;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        listeners = m_listeners;
    }
    if (anyStalled) {
        // Marks the first tick that saw a stall. With a delay of 5 s, a stall seen from 100 s on
        // is reported at the first tick from 105 s on and at each later tick, with its growing
        // length.
        if (m_stallStart == 0)
            m_stallStart = now;
        if (now - m_stallStart >= static_cast<int64_t>(m_params.stallReportDelay)) {
            m_stallReported = true;
            const uint64_t stalledFor = static_cast<uint64_t>(now - m_stallStart);
            for (auto& l : listeners)
                l->OnStalled(stalledFor);
        }
    } else {
        m_stallStart = 0;
        // The all-clear is sent only if the stall had been reported; one that ended within the
        // delay goes unmentioned.
        if (m_stallReported) {
            m_stallReported = false;
            for (auto& l : listeners)
                l->OnStallCleared();
        }
    }
    // An interval of zero turns the periodic update off.
    if (m_params.hostUpdateInterval != 0 && m_lastHostUpdate != 0 &&
        now - m_lastHostUpdate >= static_cast<int64_t>(m_params.hostUpdateInterval)) {
        std::vector<std::shared_ptr<StandardDownloadServerSet>> sets;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            sets = m_serverSets;
        }
        for (auto& set : sets) {
            // A set with servers still being initialized is left out of this round and waits for
            // the next one, since the update time below moves on for all sets.
            if (!set->AreAllServersComplete())
                continue;
            OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "running periodic host update (proxyBypass = %s)",
                    m_params.proxyBypass ? "true" : "false");
            set->UpdateServers(m_params.proxyBypass, false);
        }
        m_lastHostUpdate = now;
    }
    UpdateThroughput(now);
    // With nothing active there is no running fetch whose end could bring the queue another try,
    // for instance when a throughput limit held all downloads back, so the tick does it.
    if (m_activeDownloads.empty() && !m_pendingDownloads.empty())
        SchedulePending();
    UpdateStatFile();
    StartTimer();
}

void StandardDownloaderImpl::UpdateThroughput(int64_t now)
{
    bool sampled = false;
    {
        std::lock_guard<std::mutex> lock(m_statsMutex);
        // The first call only marks the starting point, as there is no span to measure yet.
        if (m_lastSample == 0) {
            m_lastSample = now;
        } else if (now - m_lastSample >= static_cast<int64_t>(m_params.timerInterval / 2)) {
            // Half an interval is the least a sample may span, so a tick shortly after a reset
            // does not yield a rate from a few milliseconds. The bytes wait for the next tick
            // instead.
            m_meter.Add(m_bytesNotSampled, now - m_lastSample, now);
            m_lastSample = now;
            m_bytesNotSampled = 0;
            sampled = true;
        }
    }
    // The sets are visited after m_statsMutex has been released, so none of their code runs under
    // it. Each is told the time with zero bytes, also when it received nothing.
    if (sampled) {
        std::vector<std::shared_ptr<StandardDownloadServerSet>> sets;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            sets = m_serverSets;
        }
        for (auto& set : sets)
            set->AddBytes(0, now);
    }
}

// Tells whether a fetch stayed below the floor over the last full window. It also records the
// samples that SlowerThanFloor reads, so it has to run first and on each check.
bool StandardDownloaderImpl::LowSpeed(ActiveFetch& fetch, int64_t now) const
{
    const int64_t window = static_cast<int64_t>(m_params.lowSpeedTime);
    // A window of zero turns the test off, and a fetch without a first sample is not judged.
    if (window <= 0 || fetch.samples.empty())
        return false;
    // Samples a sixteenth of the window apart keep the list short.
    if (now - fetch.samples.back().first >= window / 16)
        fetch.samples.emplace_back(now, fetch.received);
    // Keeps in front the newest sample that is at least a window old. With a 16 s window at time
    // 20 s, samples at 2, 3, 4 and 5 s shrink to 4 and 5.
    while (fetch.samples.size() >= 2 && fetch.samples[1].first <= now - window)
        fetch.samples.pop_front();
    const auto& [since, count] = fetch.samples.front();
    // Less than a full window has been seen, so it is too early to call the fetch slow.
    if (now - since < window)
        return false;
    return BelowFloor(fetch.received - count, now - since);
}

// Like LowSpeed but for any span, and without changing the samples. It relies on them being in
// time order: the last match is the newest one at least a span old. A fetch with no such sample is
// not called slow.
bool StandardDownloaderImpl::SlowerThanFloor(const ActiveFetch& fetch, int64_t now, int64_t span) const
{
    const std::pair<int64_t, uint64_t>* from = nullptr;
    for (const auto& sample : fetch.samples)
        if (sample.first <= now - span)
            from = &sample;
    if (!from || span <= 0)
        return false;
    return BelowFloor(fetch.received - from->second, now - from->first);
}

// Judges the average since the request went out, waiting time included, where the other two look
// at recent samples. A fetch not yet sent has an issue time of zero and does not count.
bool StandardDownloaderImpl::BelowFloorThroughout(const ActiveFetch& fetch, int64_t now, int64_t longerThan) const
{
    const int64_t span = now - fetch.issueTime;
    if (fetch.issueTime == 0 || span <= longerThan)
        return false;
    return BelowFloor(fetch.received, span);
}

bool StandardDownloaderImpl::BelowFloor(uint64_t bytes, int64_t span) const
{
    // Bytes per second against nanoseconds, multiplied out so that a zero span needs no care, and
    // in doubles so that the products cannot wrap. With a floor of 1000 over 2 s, 1999 bytes are
    // below it and 2000 are not; a floor of zero is never undercut.
    return static_cast<double>(bytes) * 1e9 < static_cast<double>(m_params.lowSpeedLimit) * static_cast<double>(span);
}

// Four times the quickest answer among the enabled hosts, but at least a twentieth of the soft
// time-out and at most all of it. With a soft time-out of 10 s, an answer in 50 ms gives 500 ms,
// one in 300 ms gives 1.2 s and one in 5 s gives 10 s. With no answer measured yet it is 500 ms.
int64_t StandardDownloaderImpl::HedgeDelay(StandardDownloadServerSet& set) const
{
    const int64_t soft = static_cast<int64_t>(m_params.fetchStartSoftTimeout);
    int64_t quickest = 0;
    for (const auto& server : set.Servers())
        for (const auto& host : server->hosts)
            if (host.enabled && host.answerTime > 0 && (quickest == 0 || host.answerTime < quickest))
                quickest = host.answerTime;
    return std::min(std::max(4 * quickest, soft / 20), soft);
}

// Asks for an extra check between ticks. Only the earliest one matters, since it looks at all
// active downloads and schedules the next where one is needed.
void StandardDownloaderImpl::ScheduleHedgeCheck(int64_t when)
{
    if (!m_timerService || (m_hedgeDue != 0 && m_hedgeDue <= when))
        return;
    m_hedgeDue = when;
    std::weak_ptr<StandardDownloaderImpl> weak = weak_from_this();
    m_timerService->PostAt(when, Action([weak, when] {
        auto self = weak.lock();
        // An earlier check was scheduled after this one and has taken its place, so this one is
        // stale.
        if (!self || self->m_hedgeDue != when)
            return;
        // Cleared before the loop, or the checks below could not schedule a follow-up.
        self->m_hedgeDue = 0;
        const int64_t now = NetworkNow();
        std::vector<DownloadRef> active(self->m_activeDownloads.begin(), self->m_activeDownloads.end());
        for (auto& download : active) {
            bool stalled = false;
            if (!download->m_retired)
                self->CheckFetchTimeouts(*download, now, &stalled);
        }
    }));
}

// Judges the fetches of one download, cancels those past a limit and decides whether another host
// is to be asked. The stalled answer is true when at least one fetch that was sent has been looked
// at and none proved to be on time.
void StandardDownloaderImpl::CheckFetchTimeouts(ActiveDownload& download, int64_t now, bool* stalled)
{
    // StartFetches may retire the download and take it off the lists, so a reference is held until
    // the end.
    DownloadRef keep(&download);
    *stalled = true;
    bool examined = false;
    bool anotherHost = false;
    bool healthySeen = false;
    uint32_t activeCount = 0;
    const bool dynamic = (download.m_request.flags & DOWNLOAD_FLAG_DYNAMIC) != 0;
    // One fetch at a time cannot race: past a soft time-out it moves to
    // another host instead, when the set has one.
    const bool single = (download.m_request.flags & DOWNLOAD_FLAG_DISABLE_HOST_RACING) != 0;
    auto anotherHostExists = [&download] {
        auto set = download.m_serverSet.lock();
        uint32_t hosts = 0;
        if (set)
            for (const auto& server : set->Servers())
                for (const auto& host : server->hosts)
                    hosts += host.enabled ? 1 : 0;
        return hosts > 1;
    };
    const int64_t startSoft = static_cast<int64_t>(m_params.fetchStartSoftTimeout);
    const int64_t startHard = static_cast<int64_t>(m_params.fetchStartHardTimeout);
    const int64_t dataSoft = static_cast<int64_t>(m_params.fetchDataSoftTimeout);
    const int64_t dataHard = static_cast<int64_t>(m_params.fetchDataHardTimeout);
    auto set = download.m_serverSet.lock();
    // Without its set the download has no measured hosts, and the soft time-out stands in for the
    // delay.
    const int64_t hedge = set ? HedgeDelay(*set) : startSoft;
    bool hedgeWanted = false;
    bool aheadSeen = false;
    for (auto& fetch : download.m_fetch) {
        if (fetch.canceled)
            continue;
        ++activeCount;
        // Cancels the fetch and takes it out of the active count, though its entry stays until it
        // has ended. When that count reaches zero, StartFetches runs below. The time-out mark is
        // set before CancelFetch so that it is in place should the fetch end within that call; a
        // fetch that was never sent is not marked.
        auto cancel = [&](const char* what, bool failed = true) {
            OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "fetch ID %llu of download %llu %s, cancel operation", U(fetch.fetchId),
                    U(download.m_downloadId), what);
            fetch.timedOut = failed;
            FetchError err = download.CancelFetch(fetch);
            if (err != FETCH_OK)
                OVK_LOG(LOG_LEVEL_ERROR, kCategory, "error in cancellation of fetch ID %llu: %s", U(fetch.fetchId),
                        GetFetchErrorName(err));
            fetch.canceled = true;
            --activeCount;
        };
        // No time-out runs for a request that has not gone out. It still counts as active, so it
        // keeps the download from being taken for one without fetches.
        if (!fetch.begun && fetch.issueTime == 0) {
            // Still queued behind the host's connections when the host failed
            // twice in a row: it would only be sent to time out in turn.
            if (fetch.host->Failing(m_penalty, now))
                cancel("waits on a failing host", false);
            continue;
        }
        examined = true;
        // Run for each fetch that was sent, whatever the outcome, since it also records the
        // samples used further down.
        if (LowSpeed(fetch, now)) {
            cancel("stalled (low speed)");
            continue;
        }
        // No header within the hedge delay, a pause as long, or less than the
        // low-speed floor on average since the request: one more host is
        // asked now rather than at the soft time-out, also by a download that
        // asks one at a time. The first to deliver wins; the other is
        // cancelled.
        if (!fetch.hedged && !dynamic) {
            const int64_t since = now - fetch.issueTime;
            if (since > hedge && (!fetch.begun || BelowFloorThroughout(fetch, now, hedge) || now - fetch.dataTime > hedge)) {
                // Each fetch calls for a hedge at most once.
                fetch.hedged = true;
                OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "fetch ID %llu of download %llu fell behind within %lld ms",
                        U(fetch.fetchId), U(download.m_downloadId), static_cast<long long>(hedge / 1000000));
                // A retry download held to its host once begun has no other to ask.
                const bool pinned = download.m_retry && download.m_started && download.m_retryHost;
                hedgeWanted = !download.m_complete && !pinned && anotherHostExists();
            } else if (since <= hedge) {
                // Not late yet: look again one nanosecond after the delay is up, as the test above
                // asks for more than the delay.
                ScheduleHedgeCheck(fetch.issueTime + hedge + 1);
            } else {
                // Past the delay but delivering, so the next pause counts from the last data. With
                // a delay of 500 ms and data at 700 ms, the next look is just after 1200 ms.
                ScheduleHedgeCheck(fetch.dataTime + hedge + 1);
            }
        }
        // A fetch that has begun and is not behind makes a hedge pointless.
        if (fetch.begun && !fetch.hedged)
            aheadSeen = true;
        if (!fetch.begun) {
            // The soft limit acts once per fetch, the hard one ends it. Dynamic downloads skip the
            // soft step and know only the hard limit, because they cannot be raced.
            const bool soft = !fetch.startTimeout && now - fetch.issueTime > startSoft;
            const bool hard = now - fetch.issueTime > startHard;
            if (soft && !dynamic) {
                OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "fetch ID %llu of download %llu failed to start (soft timeout)",
                        U(fetch.fetchId), U(download.m_downloadId));
                fetch.startTimeout = true;
                if (single && anotherHostExists()) {
                    cancel("failed to start (soft timeout, one fetch at a time)");
                    continue;
                }
                // Another host helps only while nothing has arrived and no other fetch is doing
                // well.
                if (!download.m_started && !healthySeen)
                    anotherHost = true;
            } else if (hard) {
                cancel("failed to start (hard timeout)");
                continue;
            }
            if (!fetch.startTimeout)
                *stalled = false;
        } else {
            // Bytes that trickle in below the low-speed floor race another host as silence does.
            const bool soft = !fetch.dataTimeout && (now - fetch.dataTime > dataSoft ||
                                                     (m_params.lowSpeedTime > 0 && SlowerThanFloor(fetch, now, dataSoft)));
            const bool hard = now - fetch.dataTime > dataHard;
            if (soft && !dynamic) {
                OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "fetch ID %llu of download %llu failed deliver data (soft timeout)",
                        U(fetch.fetchId), U(download.m_downloadId));
                fetch.dataTimeout = true;
                if (single && anotherHostExists()) {
                    cancel("failed deliver data (soft timeout, one fetch at a time)");
                    continue;
                }
                if (!healthySeen && !download.m_complete)
                    anotherHost = true;
            } else if (hard) {
                cancel("failed deliver data (hard timeout)");
                continue;
            } else if (!fetch.dataTimeout) {
                // One healthy fetch overrules the slow ones, whether they come before it in the
                // list, by clearing the wish, or after it, by the flag.
                healthySeen = true;
                anotherHost = false;
            }
            if (fetch.dataTimeout) {
                // Charges the silent time to the host as zero bytes, so its rate falls: after the
                // warm-up, 5 s of silence halves it. The update time moves along so that no span
                // is charged twice.
                fetch.host->meter.Add(0, now - fetch.updateTime, now);
                fetch.updateTime = now;
            } else {
                *stalled = false;
            }
        }
    }
    // With only queued or canceled fetches there is nothing that could be stalled.
    if (!examined)
        *stalled = false;
    if (download.m_retired || download.m_complete)
        return;
    // No active fetch covers both a new download and one whose fetches were all canceled above. A
    // hedge is the weaker case and is sent only when no fetch is ahead.
    if (activeCount == 0 || anotherHost)
        StartFetches(download, now);
    else if (hedgeWanted && !aheadSeen)
        StartFetches(download, now, true);
}

// Fills in up to four hosts. Zero chosen with some available means that suitable hosts exist but
// are busy, and the caller then waits; an error ends the download.
DownloadError StandardDownloaderImpl::SelectHosts(StandardDownloadServerSet& set, ActiveDownload& download,
                                                  int64_t now, detail::DlHostInfo** hosts, uint32_t* chosen,
                                                  uint32_t* available)
{
    uint32_t limit = 4;
    if (download.m_retry) {
        // A retry download that has begun stays with its host, and the set is not asked at all. A
        // full host gives one available and none chosen.
        if (download.m_started && download.m_retryHost) {
            detail::DlHostInfo* host = download.m_retryHost;
            // Asked again at a soft time-out, with its fetch still open: on a
            // host that keeps failing that fetch would only stall out.
            if (host->Failing(m_penalty, now))
                return DOWNLOAD_ERR_NOT_AVAILABLE;
            const uint32_t maxConnections =
                host->server->fetcher ? host->server->fetcher->GetParams().maxConnectionsPerHost : 1;
            *available = 1;
            *chosen = host->numFetch < maxConnections ? 1 : 0;
            hosts[0] = host;
            return DOWNLOAD_OK;
        }
        limit = 1;
    }
    // A host that already has a fetch of this download is not asked twice at once. Canceled
    // fetches count too until they have ended.
    std::vector<detail::DlHostInfo*> avoid;
    for (auto& fetch : download.m_fetch)
        avoid.push_back(fetch.host);
    // With fetches open, the limit of one for a retry download is lifted.
    if (!download.m_fetch.empty())
        limit = 4;
    // Hosts this download has not failed on come first; a busy one is waited
    // for. Only when none is left are the failed ones tried again.
    if (!download.m_triedHosts.empty()) {
        std::vector<detail::DlHostInfo*> fresh = avoid;
        fresh.insert(fresh.end(), download.m_triedHosts.begin(), download.m_triedHosts.end());
        const DownloadError error = set.FindBestHosts(download.m_request, now, hosts, chosen, available, limit,
                                                      download.m_fallback, fresh.data(),
                                                      static_cast<uint32_t>(fresh.size()));
        // Falls through only when no untried host exists, not even a busy one.
        if (error != DOWNLOAD_OK || *chosen > 0 || *available > 0)
            return error;
    }
    return set.FindBestHosts(download.m_request, now, hosts, chosen, available, limit, download.m_fallback,
                             avoid.empty() ? nullptr : avoid.data(), static_cast<uint32_t>(avoid.size()));
}

// Picks hosts and sends them fetches for the part still missing. If that is not possible now, the
// download goes to pending, is retired, or is left to the fetches it still has. A hedge adds one
// more host beside a fetch that fell behind.
void StandardDownloaderImpl::StartFetches(ActiveDownload& download, int64_t now, bool hedge)
{
    DownloadRef keep(&download);
    uint32_t methods = download.m_retry ? uint32_t(FETCH_FLAG_QUERY_RANGE) : 0u;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_tierTwo.find(download.m_request.resource.Path() ? download.m_request.resource.Path() : "");
        if (it != m_tierTwo.end())
            methods |= it->second;
    }
    auto set = download.m_serverSet.lock();
    if (!set)
        return;
    download.m_fallback = (methods & 6) == 6 && set->CountFallbackServers() > 0;
    detail::DlHostInfo* hosts[4] = {};
    uint32_t chosen = 0, available = 0;
    DownloadError error = SelectHosts(*set, download, now, hosts, &chosen, &available);
    OVK_ASSERT(chosen <= available || error != DOWNLOAD_OK);
    if (error != DOWNLOAD_OK) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to select host for download %llu: %s", U(download.m_downloadId),
                GetDownloadErrorName(error));
        download.Retire(error);
        Track(&download);
        return;
    }
    uint64_t cap = ~uint64_t(0);
    double limit = 0.0, current = 0.0;
    if (chosen > 0 && set->ThroughputLimit(&limit, &current)) {
        // Over the limit nothing is asked for; the download is treated below as if every host were
        // busy.
        if (current > limit) {
            chosen = 0;
        } else {
            // The room left is split among the chosen hosts and turned into the bytes of one timer
            // interval. With a limit of 3,000,000, a current rate of 1,000,000, two hosts and 500
            // ms, each fetch may ask for 500,000 bytes.
            const double share = (limit - current) / chosen;
            cap = static_cast<uint64_t>(static_cast<double>(m_params.timerInterval / 1000000) / 1000.0 * share);
            OVK_LOG(LOG_LEVEL_NOISE, kCategory, "download ID %llu: limiting throughput to %f kb/s per selected host",
                    U(download.m_downloadId), static_cast<double>(cap) / 1000.0);
            // Without this floor, a rate exactly at the limit would give a size of zero, and the
            // test for an empty request below would retire the download.
            if (cap <= 1000)
                cap = 1000;
        }
    }
    if (chosen == 0) {
        // Only a download without fetches may wait in the pending list; one that has some goes on
        // with those.
        if (download.m_fetch.empty()) {
            auto it = std::find(m_activeDownloads.begin(), m_activeDownloads.end(), keep);
            if (it != m_activeDownloads.end()) {
                m_activeDownloads.erase(it);
                m_pendingDownloads.push_back(keep);
                OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "no host available for download %llu, moved to pending",
                        U(download.m_downloadId));
            }
        } else {
            OVK_LOG(LOG_LEVEL_NOISE, kCategory, "no additional hosts available for download %llu",
                    U(download.m_downloadId));
        }
        return;
    }
    // Grows with the hosts on offer up to a fixed ceiling: 2 attempts per host and 3 hosts give 6,
    // or 5 if that is the ceiling. A retry download counts one host.
    uint32_t attemptLimit = m_params.maxFetchAttemptsPerHost * (download.m_retry ? 1 : available);
    attemptLimit = std::min(attemptLimit, m_params.maxFetchAttempts);
    // Past the limit a download still tries each host it has not failed on,
    // once: it never gives up while such a host is left.
    const bool fresh = std::any_of(hosts, hosts + chosen, [&download](const detail::DlHostInfo* h) {
        return !download.Tried(h);
    });
    if ((download.m_fetchAttempts >= attemptLimit || download.m_attemptLimitReached) && !fresh) {
        OVK_LOG(LOG_LEVEL_INFO, kCategory, "fetch limit exceeded for download ID %llu (%u/%u attempts)",
                U(download.m_downloadId), download.m_fetchAttempts, attemptLimit);
        download.m_attemptLimitReached = true;
        // Reaching the limit does not end the download while fetches remain, since one of them may
        // still deliver. It is failed only when the last has gone.
        bool open = std::any_of(download.m_fetch.begin(), download.m_fetch.end(),
                                [](const ActiveFetch& f) { return !f.canceled; });
        if (!download.m_fetch.empty()) {
            OVK_LOG(LOG_LEVEL_NOISE, kCategory, "failed download ID %llu: pending fetch operations:",
                    U(download.m_downloadId));
            for (const auto& f : download.m_fetch)
                OVK_LOG(LOG_LEVEL_NOISE, kCategory, "failed download ID %llu: pending fetch ID %llu",
                        U(download.m_downloadId), U(f.fetchId));
        }
        if (!open && download.m_fetch.empty()) {
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failing download ID %llu: fetch limit exceeded",
                    U(download.m_downloadId));
            download.Retire(DOWNLOAD_ERR_NOT_AVAILABLE);
            Track(&download);
        }
        return;
    }
    FetchRequest request;
    if (download.m_request.type == DOWNLOAD_REQ_GET) {
        request.type = FETCH_REQ_GET;
        // Dynamic content may differ from one answer to the next, so bytes of two answers cannot
        // be joined and the download starts over.
        if ((download.m_request.flags & DOWNLOAD_FLAG_DYNAMIC) && download.m_offset != download.m_request.offset) {
            download.m_offset = download.m_request.offset;
            OVK_LOG(LOG_LEVEL_NOISE, kCategory, "dynamic content, restarting at offset %llu", U(download.m_offset));
        }
        uint64_t size = download.m_size != ~uint64_t(0) ? download.m_size : download.m_request.size;
        uint64_t offset = download.m_request.offset;
        // Asks only for what is missing. For offset 100 and size 1000 with data up to 400, 300 are
        // done and 700 remain from offset 400. The subtraction is bounded so that it cannot wrap.
        if (download.m_offset > download.m_request.offset) {
            const uint64_t done = download.m_offset - download.m_request.offset;
            if (size != ~uint64_t(0))
                size -= std::min(done, size);
            offset = download.m_offset;
        }
        request.resource.offset = offset;
        // The cap may make this fetch cover only part of the rest.
        request.resource.size = std::min(size, cap);
        // Nothing is left to ask for although the download is not complete, so it fails rather
        // than send an empty request.
        if (request.resource.size == 0) {
            download.Retire(DOWNLOAD_ERR_FAILURE);
            Track(&download);
            return;
        }
    } else if (download.m_request.type == DOWNLOAD_REQ_SIZE) {
        request.type = FETCH_REQ_SIZE;
    } else {
        download.Retire(DOWNLOAD_ERR_INVALID_ARGUMENT);
        Track(&download);
        return;
    }
    request.priority = static_cast<int32_t>(download.m_request.priority);
    const bool oneAtATime = download.m_request.flags & (DOWNLOAD_FLAG_DISABLE_HOST_RACING | DOWNLOAD_FLAG_DYNAMIC);
    if (oneAtATime && chosen > 1)
        OVK_LOG(LOG_LEVEL_INFO, kCategory, "download %llu restricted to one fetch operation", U(download.m_downloadId));
    const auto open = std::count_if(download.m_fetch.begin(), download.m_fetch.end(),
                                    [](const ActiveFetch& f) { return !f.canceled; });
    // One fetch at a time for those: racing stays off while one is open,
    // but for a hedge beside one that just fell behind (those behind it had
    // fallen behind before).
    if ((download.m_request.flags & DOWNLOAD_FLAG_DYNAMIC) && open > 0)
        return;
    if ((download.m_request.flags & DOWNLOAD_FLAG_DISABLE_HOST_RACING) && open > 0 && !hedge)
        return;
    // Those, and a hedge, ask one host (more).
    if ((oneAtATime || hedge) && chosen > 1) {
        TakeLeastBusy(hosts, chosen);
        chosen = 1;
    }
    for (uint32_t i = 0; i < chosen; ++i) {
        detail::DlHostInfo* host = hosts[i];
        // The count rises within this loop, so the limit is tested again for each host. Past it, a
        // host this download has not failed on is still asked.
        if (download.m_fetchAttempts >= attemptLimit && download.Tried(host)) {
            download.m_attemptLimitReached = true;
            OVK_LOG(LOG_LEVEL_WARNING, kCategory,
                    "fetch attempt limit reached for download request ID %llu, (%s, offset %llu, size %llu, %u/%u "
                    "attempts)",
                    U(download.m_downloadId), URLLogText(download.m_request.resource).c_str(),
                    U(download.m_request.offset), U(download.m_request.size), download.m_fetchAttempts, attemptLimit);
            break;
        }
        ++download.m_fetchAttempts;
        FetchRequest one = request;
        one.flags = methods & (FETCH_FLAG_QUERY_RANGE | FETCH_FLAG_TIER_TWO);
        one.resource.address = host->address;
        // Scheme and host come from the server, path and query from the request.
        one.resource.url = URL(host->server->url).Merge(URL(download.m_request.resource, URL::PATH | URL::QUERY));
        one.context = host;
        if (host->server->proxied) {
            // A proxy needs the whole URL to know where to go, so one without a scheme is taken as
            // http.
            if (!one.resource.url.Scheme())
                one.resource.url = URL("http:").Merge(one.resource.url);
            one.flags |= FETCH_FLAG_PROXY;
        }
        if (host->server->fallback) {
            ++m_fallbackFetches;
            char address[64];
            OVK_LOG(LOG_LEVEL_INFO, kCategory, "Download by using fallback server: %s(%s), offset=%llu, size=%llu",
                    NetworkAddressToText(host->address, address, sizeof address),
                    URLLogText(host->server->url).c_str(), U(one.resource.offset), U(one.resource.size));
        }
        {
            char address[64];
            OVK_LOG(LOG_LEVEL_NOISE, kCategory,
                    "requesting resource '%s' from host address %s, %s, offset=%llu, size=%s",
                    URLLogText(download.m_request.resource).c_str(),
                    NetworkAddressToText(host->address, address, sizeof address),
                    URLLogText(one.resource.url).c_str(), U(one.resource.offset),
                    RecordUInt64(one.resource.size).c_str());
        }
        std::shared_ptr<Fetcher> fetcher = host->server->fetcher;
        // The fetch can end after this method has returned, so its result lives on the heap and is
        // freed by the action that runs at the end.
        FetchError* slot = new FetchError(FETCH_OK);
        const uint64_t fetchId =
            fetcher ? fetcher->Fetch(one, &download, slot, Action([slot] { delete slot; })) : 0;
        // An ID of zero means that the fetch did not start, also when the server has no fetcher.
        // The download fails as a whole, and the fetches begun earlier in this loop are canceled
        // with it.
        if (fetchId == 0) {
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to start fetch operation for download %llu",
                    U(download.m_downloadId));
            download.Retire(DOWNLOAD_ERR_FAILURE);
            download.CancelOpenFetches();
            Track(&download);
            return;
        }
    }
}

// Gives each waiting download one try, highest priority first. Those that find no host end up at
// the back of the queue again.
void StandardDownloaderImpl::SchedulePending()
{
    CheckFetchCounts();
    auto higher = [](const DownloadRef& a, const DownloadRef& b) {
        // Priorities compare as signed numbers, so 4294967295 counts as -1 and comes after 0.
        return static_cast<int32_t>(a->m_request.priority) > static_cast<int32_t>(b->m_request.priority);
    };
    if (!std::is_sorted(m_pendingDownloads.begin(), m_pendingDownloads.end(), higher)) {
        std::vector<DownloadRef> pending(m_pendingDownloads.begin(), m_pendingDownloads.end());
        // A stable sort keeps downloads of equal priority in the order they have in the queue.
        std::stable_sort(pending.begin(), pending.end(), higher);
        m_pendingDownloads.assign(pending.begin(), pending.end());
    }
    // Each pending download is tried in turn, as the queue stands. One of a
    // set that no download can take a host from now (every host busy, or the
    // set over its throughput limit) goes back to the end untried: asking
    // the set for each of thousands on every fetch's end would cost the
    // square of the queue.
    // Sets found full in this pass, looked at again once a download started
    // fetches (its fetches may have ended at once).
    std::vector<StandardDownloadServerSet*> full;
    // The count is taken once, because downloads that find no host are put back into this same
    // list and the loop would otherwise not end.
    const size_t count = m_pendingDownloads.size();
    for (size_t i = 0; i < count && !m_pendingDownloads.empty(); ++i) {
        DownloadRef download = m_pendingDownloads.front();
        m_pendingDownloads.pop_front();
        auto set = download->m_serverSet.lock();
        // A download with a retry host may be held to it, and SelectHosts then looks at that host
        // alone, so whether the set is full does not decide for it.
        const bool pinned = download->m_retry && download->m_retryHost;
        if (set && !pinned) {
            bool isFull = std::find(full.begin(), full.end(), set.get()) != full.end();
            if (!isFull && set->Full()) {
                full.push_back(set.get());
                isFull = true;
            }
            if (isFull) {
                OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "no host available for download %llu, moved to pending",
                        U(download->m_downloadId));
                m_pendingDownloads.push_back(download);
                continue;
            }
        }
        // It must be in the active list before the check, since StartFetches looks for it there to
        // move it back to pending.
        m_activeDownloads.push_back(download);
        bool stalled = false;
        CheckFetchTimeouts(*download, NetworkNow(), &stalled);
        if (!download->m_fetch.empty())
            full.clear();
    }
    UpdateStatFile();
}

} // namespace ovk
