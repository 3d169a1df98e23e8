/*
 * Keeps the servers of a download set with their network addresses and picks the hosts a download
 * should fetch from next. AddServer lists a server at once, then fills in its hosts on the
 * dispatcher, from the proxy service if that names any and otherwise from the resolver.
 * FindBestHosts rates those hosts tier by tier, using the meters, penalties and range records they
 * carry. Separately, AddBytes feeds the meter of the whole set, which Full compares with the
 * throughput limit. m_serverMutex covers the server list and the count of pending initialisations,
 * m_meterMutex the set's meter and limit.
 */
#include "standarddownloadserverset.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "async/log.h"
#include "standarddownloaderimpl.h"

namespace ovk {

namespace {
constexpr const char* kCategory = "Downloader";
std::atomic<uint64_t> g_nextHostId{1};

std::string AddressText(const NetworkAddress& address)
{
    char text[64];
    return NetworkAddressToText(address, text, sizeof text);
}

// Six significant digits, with an exponent for large values: 1234567.0 becomes "1.23457e+06".
std::string DoubleText(double value)
{
    char text[64];
    snprintf(text, sizeof text, "%lg", value);
    return text;
}

// What one scan of a priority tier found. A priority still at INT_MIN means that no server was in
// range, which ends the walk down the tiers. Penalised hosts are counted apart, because they do
// not make a tier available in the first pass.
struct TierResult {
    int32_t priority = INT_MIN;
    uint32_t numRated = 0;
    std::vector<detail::DlHostInfo*> newHosts;
    uint32_t numBusy = 0;
    uint32_t numPenalized = 0;
    detail::DlHostInfo* bestHost = nullptr;
    double bestHostScore = 0.0;
};
} // namespace

namespace detail {

// Compares path, query and byte range but not the host, as the record already hangs on the host it
// concerns. A URL without a path matches nothing.
bool DlRangeRecord::Matches(const DownloadRequest& request) const
{
    const char* path = url.Path();
    const char* wanted = request.resource.Path();
    if (!path || !wanted || strcmp(path, wanted) != 0)
        return false;
    const char* q1 = url.Query();
    const char* q2 = request.resource.Query();
    // A missing query and an empty one are different here: both must be absent, or both present
    // and equal.
    if ((q1 == nullptr) != (q2 == nullptr) || (q1 && strcmp(q1, q2) != 0))
        return false;
    // A record from offset 0 with open size stands for the whole resource, so the request's range
    // no longer matters.
    if (offset == 0 && size == ~uint64_t(0))
        return true;
    // Ranges are half open, so touching is not overlapping: a record of 50 bytes at 100 does not
    // match a request starting at 150, but matches one starting at 149. An open size (all bits
    // set) has no end to compare, and adding it to an offset would wrap round.
    if (request.size != ~uint64_t(0) && request.offset + request.size <= offset)
        return false;
    if (size != ~uint64_t(0) && offset + size <= request.offset)
        return false;
    return true;
}

// The body runs before the members are destroyed, so each host can still read the server's url for
// its report.
DlServerInfo::~DlServerInfo()
{
    for (auto& host : hosts)
        host.ReportPerformance();
}

void DlHostInfo::ReportPerformance() const
{
    SendKeyValueRecord(LOG_LEVEL_INFO, "ovk_downloader", "|summary=performance%s%s%s%s", __FILE__, __LINE__,
                       {{"hostname", server && server->url.Host() ? server->url.Host() : ""},
                        {"hostip", AddressText(address)},
                        {"avgthroughput", DoubleText(meter.AverageRate())},
                        {"totalbytes", RecordUInt64(meter.totalBytes)}});
}

// Merges an address list into the hosts. Hosts are disabled rather than removed, so an address
// that comes back finds its old measurements and penalties.
void DlServerInfo::SetAddresses(const std::vector<NetworkAddress>& addresses, bool proxy)
{
    for (auto& host : hosts)
        host.enabled = false;
    for (const auto& address : addresses) {
        bool known = std::any_of(hosts.begin(), hosts.end(), [&](const DlHostInfo& h) { return h.address == address; });
        // Hosts added earlier in this loop are searched too, so an address repeated in the list
        // gives one host.
        if (known)
            continue;
        hosts.emplace_back();
        DlHostInfo& host = hosts.back();
        host.server = this;
        host.address = address;
        // The counter is shared by all servers, so an id is unique across sets as well.
        host.hostId = g_nextHostId.fetch_add(1);
        OVK_LOG(LOG_LEVEL_INFO, kCategory, "adding %snetwork address %s for server %s", proxy ? "proxy " : "",
                AddressText(address).c_str(), URLLogText(url).c_str());
    }
    // Enables from the back, where the newest hosts are. With maxHosts 2, hosts A and B and the
    // answer B, C, the list becomes A, B, C and only C and B are enabled. A maxHosts of 0 leaves
    // every host disabled.
    uint32_t left = maxHosts;
    for (auto it = hosts.rbegin(); it != hosts.rend() && left > 0; ++it, --left)
        it->enabled = true;
}

} // namespace detail

namespace {
// Packs the arguments so that the constructor below can delegate to the one taking parameters.
StandardDownloadServerSetParams WithDownloader(const std::string& name,
                                               const std::shared_ptr<StandardDownloaderImpl>& impl, bool noExplore)
{
    StandardDownloadServerSetParams params;
    params.name = name;
    params.impl = impl;
    params.noExplore = noExplore;
    return params;
}
} // namespace

StandardDownloadServerSet::StandardDownloadServerSet(const std::string& name,
                                                     const std::shared_ptr<StandardDownloaderImpl>& impl,
                                                     bool noExplore)
    : StandardDownloadServerSet(WithDownloader(name, impl, noExplore))
{
}

StandardDownloadServerSet::StandardDownloadServerSet(const StandardDownloadServerSetParams& params)
    : m_name(params.name), m_impl(params.impl), m_noExplore(params.noExplore)
{
    // One of the two must be given: without a downloader the penalty rules are read through
    // penaltyParams, which is dereferenced below.
    OVK_ASSERT(params.impl != nullptr || params.penaltyParams != nullptr);
    if (const auto& impl = params.impl) {
        m_dispatcher = impl->m_dispatcher;
        m_proxyService = impl->m_proxyService;
        m_resolver = impl->m_resolver;
        m_minUsableHosts = impl->m_params.serverSetThreshold;
        // The configured limit is capped: 10 becomes 4, while 3 stays 3.
        m_maxFetchesPerHost = std::min<uint32_t>(impl->m_params.serverSetLimit, 4);
        m_exploreInterval = static_cast<int64_t>(impl->m_params.serverSetPeriod);
        m_exploreMinRequestSize = impl->m_params.leadingFetchBytes;
        m_penalty = impl->m_penalty;
    } else {
        m_dispatcher = params.dispatcher;
        m_proxyService = params.proxyService;
        m_resolver = params.resolver;
        m_minUsableHosts = params.minUsableHosts;
        m_maxFetchesPerHost = params.maxFetchesPerHost;
        m_exploreInterval = params.exploreInterval;
        m_exploreMinRequestSize = params.exploreMinRequestSize;
        m_penalty = *params.penaltyParams;
    }
}

// Reports through numHosts and result, which must stay valid until done has run. An unsupported
// scheme or a server already in the set is answered before this returns; a new server is answered
// later, from the dispatcher's work.
void StandardDownloadServerSet::AddServer(const DownloadServerInfo& info, uint32_t* numHosts, DownloadError* result,
                                          Action&& done)
{
    std::shared_ptr<Fetcher> fetcher;
    auto impl = m_impl.lock();
    if (impl) {
        // A URL without a scheme is taken as http. A set built without a downloader skips this
        // check and gives its servers a null fetcher.
        fetcher = impl->GetFetcher(info.url.Scheme() ? info.url.Scheme() : "http");
        if (!fetcher) {
            *result = DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED;
            done();
            return;
        }
    }
    crv::intrusive_ptr<detail::DlServerInfo> server;
    {
        std::lock_guard<std::mutex> lock(m_serverMutex);
        *result = DOWNLOAD_OK;
        *numHosts = 0;
        for (auto& existing : m_servers) {
            // Adding a known URL again only updates its settings and starts no new lookup. A
            // changed maxHosts therefore takes effect at the next SetAddresses.
            if (existing->url == info.url) {
                existing->priority = info.priority;
                existing->fallback = info.fallback;
                existing->maxHosts = info.maxHosts;
                *numHosts = static_cast<uint32_t>(existing->hosts.size());
                done();
                return;
            }
        }
        server = new detail::DlServerInfo(info, fetcher);
        m_servers.push_back(server);
        // Raised under the same lock that adds the server, so FindBestHosts never sees a server
        // without hosts and takes the set for unavailable while its addresses are still being
        // looked up.
        ++m_pendingInits;
    }
    if (impl)
        impl->ClearReady();
    auto dispatcher = m_dispatcher.lock();
    if (!dispatcher)
        return;
    // The callbacks below hold this reference, which keeps the set alive until the initialisation
    // has ended.
    std::shared_ptr<StandardDownloadServerSet> self =
        std::static_pointer_cast<StandardDownloadServerSet>(shared_from_this());
    // Shared because the proxy path and the resolver path both need it, while the moved done makes
    // the closure itself impossible to copy. Only one of the paths runs it.
    auto finish = std::make_shared<Action>([self, server, numHosts, result, d = std::move(done)]() mutable {
        // Marked complete and counted before done runs, so the callback sees the final state. The
        // pending count drops only afterwards.
        server->complete = true;
        *numHosts = static_cast<uint32_t>(server->hosts.size());
        d();
        {
            std::lock_guard<std::mutex> lock(self->m_serverMutex);
            --self->m_pendingInits;
        }
        if (auto owner = self->m_impl.lock())
            owner->OnServerInitialized(server.get(), *result);
    });
    dispatcher->Post(Action([self, server, result, finish] {
        auto proxy = self->m_proxyService.lock();
        // Resolve writes a result only on failure, so the slot has to start as DOWNLOAD_OK.
        auto slot = std::make_shared<DownloadError>(DOWNLOAD_OK);
        auto resolveNext = [self, server, result, finish, slot] {
            self->Resolve(server, slot, Action([result, slot, finish] {
                *result = *slot;
                (*finish)();
            }));
        };
        if (!proxy)
            return resolveNext();
        struct ProxyAnswer {
            ProxyInfo info;
            FetchError error = FETCH_OK;
        };
        // The service writes into this block through plain pointers; the callback's copy of the
        // shared pointer keeps it alive until the answer is in.
        auto answer = std::make_shared<ProxyAnswer>();
        proxy->GetProxyInfo(server->url, &answer->info, &answer->error,
                            Action([self, server, answer, resolveNext, finish] {
                                // An error or an empty proxy list is no failure of the server: it
                                // falls through to ordinary name resolution.
                                if (answer->error == FETCH_OK && !answer->info.proxies.empty()) {
                                    // UpdateServers later chooses servers by this mark.
                                    server->proxied = true;
                                    server->SetAddresses(answer->info.proxies, true);
                                    (*finish)();
                                    return;
                                }
                                resolveNext();
                            }));
    }));
}

// Looks up the server's host name and hands the addresses to SetAddresses. The continuation runs
// on failure as well, and for a missing resolver or host name it runs before this returns. *result
// is written only on failure, and the hosts already known then stay as they were.
void StandardDownloadServerSet::Resolve(const crv::intrusive_ptr<detail::DlServerInfo>& server,
                                        std::shared_ptr<DownloadError> result, Action&& then)
{
    auto resolver = m_resolver.lock();
    if (!resolver) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "missing network address resolver");
        *result = DOWNLOAD_ERR_INVALID_ARGUMENT;
        return then();
    }
    if (!server->url.Host() || !*server->url.Host()) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "missing host name in server URL prefix");
        *result = DOWNLOAD_ERR_INVALID_ARGUMENT;
        return then();
    }
    // Port 0 means that the URL names none, so the scheme decides: 443 for https, otherwise 80.
    unsigned port = server->url.Port();
    if (!port)
        port = server->url.Scheme() && strcmp(server->url.Scheme(), "https") == 0 ? 443 : 80;
    struct Slots {
        NetworkResolveRequest question;
        std::vector<ResolvedNetworkAddress> answer;
        NetError error = NET_OK;
    };
    // Holds the question and both output slots until the resolver calls back, as it is given plain
    // pointers to them.
    auto slots = std::make_shared<Slots>();
    slots->question.host = server->url.Host();
    slots->question.service = std::to_string(port);
    std::weak_ptr<StandardDownloadServerSet> weak =
        std::static_pointer_cast<StandardDownloadServerSet>(shared_from_this());
    resolver->Resolve(slots->question, &slots->answer, &slots->error,
                      Action([weak, server, slots, result, t = std::move(then)]() mutable {
                          if (slots->error == NET_OK) {
                              std::vector<NetworkAddress> addresses;
                              for (const auto& a : slots->answer)
                                  addresses.push_back(a.address);
                              // If the set is gone the addresses are dropped, but the continuation
                              // below still runs.
                              if (!weak.expired())
                                  server->SetAddresses(addresses, false);
                          } else {
                              OVK_LOG(LOG_LEVEL_ERROR, kCategory,
                                      "name resolution failed for server URL prefix '%s': %s",
                                      URLLogText(server->url).c_str(), GetNetErrorName(slots->error));
                              *result = DOWNLOAD_ERR_NAME_RESOLUTION_FAILED;
                          }
                          t();
                      }));
}

// Resolves chosen servers again. Without proxyBypass these are the servers not reached through a
// proxy, whatever proxiedOnly says; with it, all servers, or just the proxied ones if proxiedOnly
// is set too.
void StandardDownloadServerSet::UpdateServers(bool proxyBypass, bool proxiedOnly)
{
    auto dispatcher = m_dispatcher.lock();
    if (!dispatcher)
        return;
    // Collected under the lock and posted after it, so that no dispatcher call is made with the
    // mutex held.
    std::vector<crv::intrusive_ptr<detail::DlServerInfo>> selected;
    {
        std::lock_guard<std::mutex> lock(m_serverMutex);
        for (auto& server : m_servers)
            if ((!proxyBypass && !server->proxied) || (proxyBypass && (server->proxied || !proxiedOnly)))
                selected.push_back(server);
    }
    std::shared_ptr<StandardDownloadServerSet> self =
        std::static_pointer_cast<StandardDownloadServerSet>(shared_from_this());
    for (auto& server : selected) {
        dispatcher->Post(Action([self, server] {
            auto result = std::make_shared<DownloadError>(DOWNLOAD_OK);
            self->Resolve(server, result, Action([self, server, result] {
                if (auto owner = self->m_impl.lock())
                    owner->OnServerInitialized(server.get(), *result);
            }));
        }));
    }
}

// True for a set without servers, as all_of is true for an empty range.
bool StandardDownloadServerSet::AreAllServersComplete()
{
    std::lock_guard<std::mutex> lock(m_serverMutex);
    return std::all_of(m_servers.begin(), m_servers.end(), [](const auto& s) { return s->complete; });
}

uint32_t StandardDownloadServerSet::CountFallbackServers()
{
    std::lock_guard<std::mutex> lock(m_serverMutex);
    return static_cast<uint32_t>(std::count_if(m_servers.begin(), m_servers.end(), [](const auto& s) {
        return s->fallback;
    }));
}

// Adds to both counters, so a caller can sum over several sets; it must zero them first.
void StandardDownloadServerSet::CountServersAndHosts(uint32_t* servers, uint32_t* hosts)
{
    std::lock_guard<std::mutex> lock(m_serverMutex);
    *servers += static_cast<uint32_t>(m_servers.size());
    for (auto& s : m_servers)
        *hosts += static_cast<uint32_t>(s->hosts.size());
}

// Returns a copy of the references, so a caller can walk the servers without the lock while they
// stay alive.
std::vector<crv::intrusive_ptr<detail::DlServerInfo>> StandardDownloadServerSet::Servers()
{
    std::lock_guard<std::mutex> lock(m_serverMutex);
    return m_servers;
}

// Gathers bytes and passes them to the meter in spans of more than half a second, so that small
// deliveries do not each become a sample. Calls at 1.0 s, 1.3 s and 1.6 s with 100, 200 and 300
// bytes give one sample of 600 bytes over 0.6 s.
void StandardDownloadServerSet::AddBytes(uint64_t bytes, int64_t now)
{
    std::lock_guard<std::mutex> lock(m_meterMutex);
    // Zero means that no clock has started; the first call starts it, and its own bytes count
    // towards the first span.
    if (m_lastTotalUpdate == 0)
        m_lastTotalUpdate = now;
    m_pendingBytes += bytes;
    if (now - m_lastTotalUpdate > 500000000ll) {
        m_totalMeter.Add(m_pendingBytes, now - m_lastTotalUpdate, now);
        m_lastTotalUpdate = now;
        m_pendingBytes = 0;
    }
}

bool StandardDownloadServerSet::SetThroughputLimit(double limit)
{
    std::lock_guard<std::mutex> lock(m_meterMutex);
    // A zero or negative limit does not lift the limit: it is kept as 0, and Full is then true as
    // soon as the measured rate is above zero. Only ClearThroughputLimit lifts it.
    m_throughputLimit = limit > 0.0 ? limit : 0.0;
    m_hasThroughputLimit = true;
    return true;
}

double StandardDownloadServerSet::GetThroughputLimit() const
{
    std::lock_guard<std::mutex> lock(m_meterMutex);
    return m_throughputLimit;
}

void StandardDownloadServerSet::ClearThroughputLimit()
{
    std::lock_guard<std::mutex> lock(m_meterMutex);
    m_hasThroughputLimit = false;
    m_throughputLimit = 0.0;
}

// True when the set should take no further fetch: its rate is over the limit, or no enabled host
// has room.
bool StandardDownloadServerSet::Full()
{
    double limit = 0.0, current = 0.0;
    if (ThroughputLimit(&limit, &current) && current > limit)
        return true;
    bool any = false;
    for (const auto& server : Servers())
        for (const auto& host : server->hosts) {
            if (!host.enabled)
                continue;
            // The same bound as in FindBestHosts, so one host with room here is one that the
            // selection would not count as busy.
            if (host.numFetch <= m_maxFetchesPerHost)
                return false;
            any = true;
        }
    // With no enabled host at all the answer is false: a set still waiting for addresses is not
    // full.
    return any;
}

// Fills both values under one lock whether or not a limit is set; the return value tells if the
// limit applies.
bool StandardDownloadServerSet::ThroughputLimit(double* limit, double* current)
{
    std::lock_guard<std::mutex> lock(m_meterMutex);
    *limit = m_throughputLimit;
    *current = m_totalMeter.CurrentRate();
    return m_hasThroughputLimit;
}

// Bad bytes that fallback servers delivered for a range asked for again.
void StandardDownloadServerSet::ReportBrokenData(const DownloadRequest& request)
{
    if (!(request.flags & DOWNLOAD_FLAG_RETRY))
        return;
    const char* path = request.resource.Path() ? request.resource.Path() : "";
    // Reads the server list without locking, so the caller must hold m_serverMutex, as
    // FindBestHosts does.
    for (auto& server : m_servers) {
        if (!server->fallback)
            continue;
        const char* name = server->url.Host() ? server->url.Host() : "";
        for (auto& host : server->hosts)
            for (auto& record : host.brokenRanges) {
                if (!record.Matches(request))
                    continue;
                const std::string address = AddressText(host.address);
                SendKeyValueRecord(LOG_LEVEL_ERROR, kCategory, "|error=broken%s%s%s%s%s", __FILE__, __LINE__,
                                   {{"host", name},
                                    {"addr", address},
                                    {"path", path},
                                    {"offset", RecordUInt64(request.offset)},
                                    {"size", RecordUInt64(request.size)}});
                OVK_LOG(LOG_LEVEL_ERROR, kCategory, "broken data %s(%s): %s %llu %llu", name, address.c_str(), path,
                        static_cast<unsigned long long>(request.offset), static_cast<unsigned long long>(request.size));
            }
    }
}

// Picks up to maxHosts hosts, and never more than three, among the fallback servers or the others,
// as asked. The first pass leaves penalised hosts out; a second takes them in if too few remain.
// DOWNLOAD_OK with *numHosts at 0 means that nothing can be used now but a later call may succeed.
DownloadError StandardDownloadServerSet::FindBestHosts(const DownloadRequest& request, int64_t now,
                                                       detail::DlHostInfo** hosts, uint32_t* numHosts,
                                                       uint32_t* numHostsAvailable, uint32_t maxHosts, bool fallback,
                                                       detail::DlHostInfo* const* excluded, uint32_t numExcluded)
{
    // The copied references keep these servers alive once the lock is released.
    std::vector<crv::intrusive_ptr<detail::DlServerInfo>> candidates;
    uint32_t pendingInits;
    bool anyFallback;
    {
        std::lock_guard<std::mutex> lock(m_serverMutex);
        ReportBrokenData(request);
        for (auto& s : m_servers)
            if (s->fallback == fallback)
                candidates.push_back(s);
        pendingInits = m_pendingInits;
        anyFallback = std::any_of(m_servers.begin(), m_servers.end(), [](const auto& s) { return s->fallback; });
    }
    const PenaltyParams& penalty = *m_penaltyParams;
    auto isExcluded = [&](const detail::DlHostInfo* h) {
        return std::find(excluded, excluded + numExcluded, h) != excluded + numExcluded;
    };
    // A host without a penalty scores its plain rate. Under a penalty it scores -1, which marks it
    // as left out, or in the second pass at least a quarter of its rate.
    auto score = [&](detail::DlHostInfo& h, bool includePenalized) {
        if (!h.penalty.IsPenalized(penalty, now))
            return h.meter.rate;
        if (!includePenalized)
            return -1.0;
        const double r = h.meter.rate * 0.25;
        const double d = static_cast<double>((now - h.penalty.until) / 1000000);
        // At least 1, so that a penalty base under 1000000 cannot cause a division by zero.
        const double u = static_cast<double>(std::max<int64_t>(penalty.penaltyBase / 1000000, 1));
        // With a rate of 1000, two penalties counted and the penalty ending right now, this is 250
        // + 250 * 0.81 = 452.5.
        return r + r * std::pow(0.9, d / u + h.penalty.count);
    };
    auto penaltyEnd = [&](detail::DlHostInfo& h) {
        return h.penalty.IsPenalized(penalty, now) ? h.penalty.until : INT64_MIN;
    };
    // Scans the candidates once for the highest priority not above maxPriority and rates the hosts
    // of that tier as it goes.
    auto scoreTier = [&](int32_t maxPriority, bool includePenalized) {
        TierResult result;
        // About one scan in ten may measure a slow host again, and only for a request large enough
        // to tell something. An open-ended request has the largest possible size and so qualifies.
        bool explore = !m_noExplore && request.size > m_exploreMinRequestSize && std::rand() % 10 == 0;
        detail::DlHostInfo* badBest = nullptr;
        double badBestScore = 0.0;
        for (auto& server : candidates) {
            if (server->priority > result.priority && server->priority <= maxPriority) {
                // A higher tier turned up: everything gathered from the lower one is thrown away.
                result = TierResult();
                result.priority = server->priority;
                badBest = nullptr;
                badBestScore = 0.0;
            }
            if (server->priority != result.priority)
                continue;
            for (auto& host : server->hosts) {
                auto expire = [now](std::vector<detail::DlRangeRecord>& list) {
                    size_t before = list.size();
                    list.erase(std::remove_if(list.begin(), list.end(),
                                              [now](const detail::DlRangeRecord& r) { return r.expires <= now; }),
                               list.end());
                    return before != list.size();
                };
                expire(host.rejectRanges);
                // The server is cleared only when a broken range has just expired and none of its
                // hosts holds another, so one remaining record keeps it marked.
                if (expire(host.brokenRanges) &&
                    std::all_of(server->hosts.begin(), server->hosts.end(),
                                [](const detail::DlHostInfo& h) { return h.brokenRanges.empty(); }))
                    server->bad = false;
                if (!host.enabled || isExcluded(&host) || host.Failing(penalty, now))
                    continue;
                auto matches = [&request](const std::vector<detail::DlRangeRecord>& list) {
                    return std::any_of(list.begin(), list.end(),
                                       [&request](const detail::DlRangeRecord& r) { return r.Matches(request); });
                };
                // A rejected range always rules the host out for that range. A broken one does so
                // only for a retry, and only if the set has no fallback server.
                if (matches(host.rejectRanges) ||
                    ((request.flags & DOWNLOAD_FLAG_RETRY) && !anyFallback && matches(host.brokenRanges))) {
                    if (!server->bad) {
                        server->bad = true;
                        OVK_LOG(LOG_LEVEL_WARNING, kCategory, "Selected as a bad server '%s' by '%s' (%llu, %llu)",
                                URLLogText(server->url).c_str(), AddressText(host.address).c_str(),
                                static_cast<unsigned long long>(request.offset),
                                static_cast<unsigned long long>(request.size));
                    }
                    continue;
                }
                // Busy hosts still count as available, so a tier at its limit makes the download
                // wait rather than move to a lower priority.
                if (host.numFetch > m_maxFetchesPerHost) {
                    ++result.numBusy;
                    continue;
                }
                // Too little measured time to trust the rate: the host goes to the new hosts
                // instead of being compared by score.
                if (host.meter.totalTime < ThroughputMeter::WARM_UP_TIME) {
                    if (!includePenalized && host.penalty.IsPenalized(penalty, now))
                        continue;
                    // A new host may also become the best one, with score 0.0, so a rated host
                    // that follows on a server not marked bad replaces it.
                    result.newHosts.push_back(&host);
                    // Among unmeasured hosts the penalized pass takes the one
                    // whose penalty ends first, not the first in server order.
                    if (!result.bestHost ||
                        (includePenalized && result.bestHostScore == 0.0 &&
                         result.bestHost->meter.totalTime < ThroughputMeter::WARM_UP_TIME &&
                         penaltyEnd(host) < penaltyEnd(*result.bestHost)))
                        result.bestHost = &host;
                    continue;
                }
                const double s = score(host, includePenalized);
                if (s < 0) {
                    ++result.numPenalized;
                    continue;
                }
                ++result.numRated;
                // A tie goes to the later host, and a rate of 0 still qualifies. Hosts of bad
                // servers are kept aside and used only if the tier has no other best host.
                if (s >= result.bestHostScore) {
                    if (!server->bad) {
                        result.bestHost = &host;
                        result.bestHostScore = s;
                    } else if (s >= badBestScore) {
                        badBest = &host;
                        badBestScore = s;
                    }
                } else if (explore && now - host.meter.lastUpdate > m_exploreInterval) {
                    // Clearing the old meter makes the host new again, so it is measured afresh.
                    // One host per scan is enough, hence the flag is dropped.
                    host.meter = ThroughputMeter(now);
                    result.newHosts.push_back(&host);
                    explore = false;
                }
            }
        }
        if (!result.bestHost && badBest) {
            result.bestHost = badBest;
            result.bestHostScore = badBestScore;
        }
        return result;
    };
    // Goes down the tiers until one has a new, busy or rated host. With priorities 10 and 5, the
    // scans are bounded by INT_MAX, then 9, then 4; the last finds no server and ends the walk.
    auto walk = [&](bool includePenalized, uint32_t* available) {
        TierResult r = scoreTier(INT_MAX, includePenalized);
        for (;;) {
            *available = static_cast<uint32_t>(r.newHosts.size()) + r.numBusy + r.numRated;
            if (*available != 0 || r.priority == INT_MIN)
                return r;
            r = scoreTier(r.priority - 1, includePenalized);
        }
    };
    uint32_t available = 0;
    TierResult r = walk(false, &available);
    bool penalizedPass = false;
    // Penalised hosts are let in if nothing else is left, or if they help to reach
    // m_minUsableHosts or outnumber the rest. With a minimum of 3, two available and two penalised
    // hosts cause a second pass; three and two do not, nor do one and one.
    if (available == 0 ||
        (r.numPenalized + available >= m_minUsableHosts && (r.numPenalized > available || available < m_minUsableHosts))) {
        penalizedPass = true;
        r = walk(true, &available);
    }
    *numHostsAvailable = available;
    // Interleave new hosts over servers in a random order.
    auto order = [&](std::vector<detail::DlHostInfo*>& list, detail::DlHostInfo* best) {
        std::mt19937 generator(static_cast<uint32_t>(
            std::chrono::system_clock::now().time_since_epoch().count() / 100));
        auto servers = Servers();
        std::vector<uint32_t> ranks(servers.size());
        for (uint32_t i = 0; i < ranks.size(); ++i)
            ranks[i] = i;
        std::shuffle(ranks.begin(), ranks.end(), generator);
        for (size_t i = 0; i < servers.size(); ++i) {
            servers[i]->sortRank = ranks[i];
            servers[i]->sortRound = 0;
        }
        // A rank past the others puts the best host's server last in each round, so the second
        // host tends to come from another server.
        if (best)
            best->server->sortRank = static_cast<uint32_t>(list.size());
        std::shuffle(list.begin(), list.end(), generator);
        for (auto* h : list) {
            // The round weighs more than the server's rank. For four hosts on two servers ranked 1
            // and 0, the keys are 1 and 5 for the first and 0 and 4 for the second, so the servers
            // alternate.
            h->sortKey = static_cast<int32_t>(h->server->sortRound * list.size() + h->server->sortRank);
            ++h->server->sortRound;
        }
        std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->sortKey < b->sortKey; });
        if (best)
            list.erase(std::remove(list.begin(), list.end(), best), list.end());
    };
    std::vector<detail::DlHostInfo*>& L = r.newHosts;
    *numHosts = 0;
    // More new hosts than rated ones: little is known about this tier, so up to three new hosts
    // are tried at once.
    if (!penalizedPass && L.size() > r.numRated) {
        order(L, nullptr);
        *numHosts = std::min<uint32_t>({static_cast<uint32_t>(L.size()), 3u, maxHosts});
        std::copy(L.begin(), L.begin() + *numHosts, hosts);
    } else if (!penalizedPass && !L.empty()) {
        order(L, r.bestHost);
        // The best host goes first, with one new host beside it to be measured. The added 1 stands
        // for the best host, which order has removed from the list if it was there.
        if (r.bestHost) {
            *numHosts = std::min<uint32_t>({static_cast<uint32_t>(L.size()) + 1, 2u, maxHosts});
            hosts[0] = r.bestHost;
            for (uint32_t i = 1; i < *numHosts; ++i)
                hosts[i] = L[i - 1];
        } else {
            *numHosts = std::min<uint32_t>({static_cast<uint32_t>(L.size()), 2u, maxHosts});
            std::copy(L.begin(), L.begin() + *numHosts, hosts);
        }
    } else if (r.bestHost) {
        *numHosts = std::min<uint32_t>(1, maxHosts);
        // Either nothing new is left to measure or this is the penalised pass, which settles for a
        // single host.
        hosts[0] = r.bestHost;
    } else if (r.numBusy == 0 && pendingInits == 0 && numExcluded == 0) {
        // Final only if nothing can change soon: a busy host may become free, a pending
        // initialisation may bring hosts, and an excluded host may be allowed in another call.
        return DOWNLOAD_ERR_NOT_AVAILABLE;
    }
    if (*numHosts > available)
        *numHosts = available;
    return DOWNLOAD_OK;
}

} // namespace ovk
