/*
 * Runs HTTP fetches over pooled, pipelined connections. Fetch posts Issue, which resolves the name
 * if there is no address and queues the request on its host; Notify then posts one RunScheduler,
 * which drops and opens connections and hands out requests. BuildAndSend writes the header, and
 * OnSent moves the request from the connection's send list to its receive list. Finish reports the
 * end to the sink and the caller. The queues and lists have no lock, so this work belongs on the
 * dispatcher thread, and callbacks hold the fetcher weakly so that late ones do nothing.
 */
#include "httpfetcherimpl.h"

#include <algorithm>
#include <cstring>

#include "async/log.h"
#include "net/netaddress.h"

namespace ovk {

namespace {

constexpr const char* kCategory = "Downloader";

// Shared by the fetchers of the process, so an ID names one fetch across them. Counting starts at
// 1, which leaves 0 for Fetch to return when its post fails.
std::atomic<uint64_t> g_nextFetchId{1};
std::atomic<uint64_t> g_nextConnectionId{1};

// The query holds name=value with exactly this decimal value.
bool HasQueryParameter(const URL& url, const char* name, uint64_t value)
{
    const char* text = nullptr;
    size_t length = 0;
    // Compared as text: for 16, "16" matches and "016" does not.
    return url.FindQueryParameter(name, &text, &length) && std::string(text, length) == std::to_string(value);
}

std::string AddressText(const NetworkAddress& address)
{
    char text[64];
    return NetworkAddressToText(address, text, sizeof text);
}

bool IsSafeHostText(const char* host)
{
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control bytes. A null host passes, and Resolve refuses it if a name is needed.
    for (const char* p = host; p && *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f)
            return false;
    return true;
}

// Bytes still expected on a request: all ones is unbounded.
uint64_t ExpectedBytes(const HTTPFetcherRequest& r)
{
    uint64_t n = r.m_contentRangeKnown ? r.m_contentEnd - r.m_contentOffset : r.m_request.resource.size;
    // A request counts as at least 1 byte, so one with no body left still weighs on the pipeline
    // limit.
    return n == 0 ? 1 : n;
}

} // namespace

FetchError FetchErrorFromNet(NetError error)
{
    switch (error) {
    case NET_OK:
        return FETCH_OK;
    case NET_CANCELED:
        return FETCH_CANCELED;
    case NET_ERR_NOT_CONNECTED:
    case NET_ERR_INSUFFICIENT_CAPACITY:
    // Access denied at the connection level is network trouble, kept apart from
    // FETCH_ERR_ACCESS_DENIED.
    case NET_ERR_ACCESS_DENIED:
    case NET_ERR_CONNECTION_REFUSED:
    case NET_ERR_CONNECTION_RESET:
    case NET_ERR_CONNECTION_ABORTED:
    case NET_ERR_CONNECTION_TIMED_OUT:
    case NET_ERR_UNREACHABLE:
        return FETCH_ERR_NETWORK;
    case NET_ERR_PROTOCOL:
        return FETCH_ERR_PROTOCOL;
    default:
        return FETCH_ERR_FAILURE;
    }
}

// The address is held beside the host because m_host becomes null when the connection is dropped,
// while the connect callback still logs the address.
HTTPFetcherConnection::HTTPFetcherConnection(HTTPFetcherHost* host, uint64_t id)
    : m_host(host), m_address(host->m_address), m_id(id)
{
}

HTTPFetcherHost::HTTPFetcherHost(const NetworkAddress& address, const URL& url, bool proxy, std::string connectName)
    : m_address(address), m_url(url, URL::HOST), m_proxy(proxy), m_connectName(std::move(connectName))
{
}

HTTPFetcherHost::~HTTPFetcherHost()
{
    SendKeyValueRecord(LOG_LEVEL_INFO, "ovk_downloader", "|summary=performance%s%s%s%s%s", __FILE__, __LINE__,
               {{"hostip", AddressText(m_address)},
                {"num3xx", std::to_string(m_num3xx)},
                {"num4xx", std::to_string(m_num4xx)},
                {"num404", std::to_string(m_num404)},
                {"num5xx", std::to_string(m_num5xx)}});
    // Pending callbacks hold references to connections, which can therefore outlive the host.
    // Clearing the back pointer keeps them from reaching a destroyed one.
    for (auto& conn : m_connections)
        conn->m_host = nullptr;
}

// The network must be non-null and already owned by a shared_ptr, as shared_from_this requires.
// The owner is held weakly because it owns this object; a strong pointer would be a cycle.
HTTPFetcherImpl::HTTPFetcherImpl(const HTTPFetcherParams& params, std::weak_ptr<Fetcher> owner)
    : m_params(params),
      m_requestActions(new ActionFreeList<4>),
      m_schedulerActions(new ActionFreeList<2>),
      m_connectActions(new ActionFreeList<4>),
      m_sendActions(new ActionFreeList<4>),
      m_recvActions(new ActionFreeList<4>),
      m_network(std::static_pointer_cast<Network>(params.network->shared_from_this())),
      m_owner(std::move(owner))
{
    // With 0, the test of pool size against the limit in MaintainConnections would turn down a
    // direct host even when its pool is empty.
    if (m_params.maxConnectionsPerHost == 0)
        m_params.maxConnectionsPerHost = 1;
}

HTTPFetcherImpl::~HTTPFetcherImpl()
{
    // Hosts send their reports; waiting requests go without End.
    for (auto& host : m_hosts)
        for (auto& conn : host->m_connections)
            if (conn->m_conn)
                conn->m_conn->Close();
    m_hosts.clear();
    m_nameResolution.clear();
}

void HTTPFetcherImpl::CheckThread() const
{
    // The thread is unknown until the first scheduler run records it, so the check passes up to
    // then.
    OVK_ASSERT(m_dispatcherThreadId == std::thread::id() || std::this_thread::get_id() == m_dispatcherThreadId);
}

uint64_t HTTPFetcherImpl::Fetch(const FetchRequest& request, FetchSink* sink, FetchError* result, Action&& done)
{
    const uint64_t id = g_nextFetchId.fetch_add(1);
    auto r = std::make_shared<HTTPFetcherRequest>(id, request, sink, result, std::move(done));
    // The sink learns the ID before the post, and so before Issue can report anything under it.
    sink->Init(id, r->m_request);
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    Action issue([weak, r] {
        if (auto self = weak.lock())
            self->Issue(r);
    }, ActionFreeListAllocator<4>(m_requestActions.get()));
    if (!m_network->GetDispatcher()->Post(std::move(issue)))
        return 0;
    return id;
}

FetchError HTTPFetcherImpl::Cancel(uint64_t fetchId)
{
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    // The lookup happens later on the dispatcher, so the caller gets FETCH_OK even for an ID that
    // no longer exists.
    m_network->GetDispatcher()->Post(Action([weak, fetchId] {
        if (auto self = weak.lock())
            self->DoCancel(fetchId);
    }));
    return FETCH_OK;
}

bool HTTPFetcherImpl::Shutdown(Action&& done, bool withDone)
{
    OVK_LOG(LOG_LEVEL_INFO, kCategory, "HTTP: shutdown requested");
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    return m_network->GetDispatcher()->Post(Action([weak, withDone, d = std::move(done)]() mutable {
        if (auto self = weak.lock())
            self->DoShutdown();
        // Outside the test above, so done runs even when the fetcher is gone by then.
        if (withDone && d)
            d();
    }));
}

void HTTPFetcherImpl::Init()
{
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: initializing periodic update");
    // weak_from_this works only once a shared_ptr owns the object, which is why this is not done
    // in the constructor.
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    m_network->GetDispatcher()->Post(Action([weak] {
        if (auto self = weak.lock())
            self->PeriodicUpdate();
    }));
}

void HTTPFetcherImpl::Issue(const RequestRef& request)
{
    CheckThread();
    if (request->m_canceled)
        return Finish(request, FETCH_CANCELED);
    const URL& url = request->m_request.resource.url;
    // Control bytes or blanks must never reach a request line.
    if (!IsSafeHostText(url.Host()))
        return Finish(request, FETCH_ERR_INVALID_ARGUMENT);
    // A request without an address passes here twice: the resolver's callback fills in the address
    // and calls Issue again, which then goes on to the host queue.
    if (request->m_request.resource.address.family == NET_ADDR_NONE) {
        // The list keeps the request alive while the name is looked up, since the callback holds
        // it only weakly. It is also where DoCancel and DoShutdown look for it.
        m_nameResolution.push_back(request);
        Resolve(request);
        return;
    }
    const NetworkAddress& address = request->m_request.resource.address;
    const bool proxy = (request->m_request.flags & FETCH_FLAG_PROXY) != 0;
    // A tunnel through a proxy leads to one authority: its connections are its own.
    std::string connectName = url.Host() ? url.Host() : "";
    // Three cases: a direct connection carries the host name, https through a proxy carries host
    // and port, and plain http through a proxy carries nothing. A host of ::1 without a port gives
    // "[::1]:443", the brackets keeping its colons apart from the port's.
    if (proxy && url.Scheme() && strcmp(url.Scheme(), "https") == 0) {
        const unsigned port = url.Port() ? url.Port() : 443;
        const bool v6 = connectName.find(':') != std::string::npos;
        connectName = (v6 ? "[" + connectName + "]" : connectName) + ":" + std::to_string(port);
    } else if (proxy) {
        // A plain proxy connection can serve many origins, so they share one host record.
        // BuildAndSend reads the empty name as the sign to put the whole URL on the request line.
        connectName.clear();
    }
    HTTPFetcherHost* host = nullptr;
    // The three values together identify a pool: two host names at one address do not share
    // connections.
    for (auto& h : m_hosts)
        if (h->m_address == address && h->m_connectName == connectName && h->m_proxy == proxy) {
            host = h.get();
            break;
        }
    if (!host) {
        m_hosts.emplace_back(new HTTPFetcherHost(address, url, proxy, connectName));
        host = m_hosts.back().get();
    }
    host->m_pending.push_back(request);
    Notify();
}

void HTTPFetcherImpl::Resolve(const RequestRef& request)
{
    const URL& url = request->m_request.resource.url;
    auto leave = [this, &request] {
        m_nameResolution.erase(std::remove(m_nameResolution.begin(), m_nameResolution.end(), request),
                               m_nameResolution.end());
    };
    if (!url.Host() || !*url.Host()) {
        leave();
        return Finish(request, FETCH_ERR_INVALID_ARGUMENT);
    }
    const bool https = url.Scheme() && strcmp(url.Scheme(), "https") == 0;
    std::string service;
    // Without a port the scheme's name is asked for; a port such as 8080 is passed as decimal
    // text.
    if (url.Port() == 0 || url.Port() == 80)
        service = https ? "https" : "http";
    else if (url.Port() == 443)
        service = "https";
    else
        service = std::to_string(url.Port());
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: fetch ID %llu: issuing name resolution request for host '%s', service '%s'",
            static_cast<unsigned long long>(request->m_id), url.Host(), service.c_str());
    // The resolver writes its answer after this function has returned, so question, answer and
    // result live on the heap, held by the callback.
    struct Slots {
        NetworkResolveRequest question;
        std::vector<ResolvedNetworkAddress> answer;
        NetError result = NET_OK;
    };
    auto slots = std::make_shared<Slots>();
    slots->question.host = url.Host();
    slots->question.service = service;
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    std::weak_ptr<HTTPFetcherRequest> weakRequest = request;
    m_network->GetResolver()->Resolve(slots->question, &slots->answer, &slots->result,
                                      Action([weak, weakRequest, slots] {
                                          auto self = weak.lock();
                                          auto r = weakRequest.lock();
                                          // A canceled request has left m_nameResolution, which
                                          // may have held its last reference; then there is nobody
                                          // to tell.
                                          if (!self || !r)
                                              return;
                                          self->m_nameResolution.erase(std::remove(self->m_nameResolution.begin(),
                                                                                   self->m_nameResolution.end(), r),
                                                                       self->m_nameResolution.end());
                                          const std::string text = URLLogText(r->m_request.resource.url);
                                          // DoCancel may have finished the request already while
                                          // something else kept it alive. Finish remembers that
                                          // and sends no second End.
                                          if (r->m_canceled)
                                              return self->Finish(r, FETCH_CANCELED);
                                          if (slots->result != NET_OK) {
                                              OVK_LOG(LOG_LEVEL_ERROR, kCategory,
                                                      "HTTP: name resolution failed for '%s': %s", text.c_str(),
                                                      GetNetErrorName(slots->result));
                                              return self->Finish(r, FETCH_ERR_NAME);
                                          }
                                          if (slots->answer.empty()) {
                                              OVK_LOG(LOG_LEVEL_ERROR, kCategory,
                                                      "HTTP: name resolution found no address for '%s'", text.c_str());
                                              return self->Finish(r, FETCH_ERR_NAME);
                                          }
                                          // Only the first address of the answer is used.
                                          r->m_request.resource.address = slots->answer.front().address;
                                          self->Issue(r);
                                      }));
}

void HTTPFetcherImpl::Notify()
{
    // Many notifications collapse into one scheduler run. The flag has to be taken back if the
    // post fails, or no later call would post again.
    if (m_run) {
        OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: notification: scheduler already posted");
        return;
    }
    if (m_owner.expired()) {
        OVK_LOG(LOG_LEVEL_WARNING, kCategory, "HTTP fetcher notification dropped, shutting down");
        return;
    }
    m_run = true;
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    Action run([weak] {
        if (auto self = weak.lock())
            self->RunScheduler();
    }, ActionFreeListAllocator<2>(m_schedulerActions.get()));
    if (!m_network->GetDispatcher()->Post(std::move(run)))
        m_run = false;
}

void HTTPFetcherImpl::RunScheduler()
{
    OVK_ASSERT(m_run);
    // Cleared before the work, so that a Notify made during this run posts another one instead of
    // being swallowed.
    m_run = false;
    if (m_dispatcherThreadId == std::thread::id())
        m_dispatcherThreadId = std::this_thread::get_id();
    CheckThread();
    // Maintenance comes first, so that requests are not assigned to connections about to be
    // dropped for age or closing.
    MaintainConnections(NetworkNow());
    AssignRequests();
    ++m_iterations;
    WriteStatFile();
}

HTTPFetcherConnection* HTTPFetcherImpl::AvailableConnection(HTTPFetcherHost& host) const
{
    for (auto& conn : host.m_connections) {
        if (conn->m_closing || conn->m_connecting || !conn->m_conn)
            continue;
        if (conn->m_sendList.size() + conn->m_recvList.size() > m_params.maxPipelineRequests)
            continue;
        uint64_t expected = 0;
        bool fits = true;
        for (const auto* list : {&conn->m_sendList, &conn->m_recvList}) {
            for (const auto& r : *list) {
                const uint64_t n = ExpectedBytes(*r);
                // Unknown sizes are tested separately because the sum would wrap: 1 plus all ones
                // is 0 and would pass. With a limit of 4096, a connection expecting 3000 bytes and
                // then 1000 still fits at 4000; a further 200 makes 4200 and rules it out.
                if (n == HTTP_SIZE_UNKNOWN || expected + n > m_params.maxPipelineBytes) {
                    fits = false;
                    break;
                }
                expected += n;
            }
            if (!fits)
                break;
        }
        if (fits)
            return conn.get();
    }
    return nullptr;
}

void HTTPFetcherImpl::DropConnection(HTTPFetcherHost& host, HTTPFetcherConnection* conn)
{
    // The list may hold the last reference, and the connection is still needed for closing after
    // it is erased.
    crv::intrusive_ptr<HTTPFetcherConnection> keep(conn);
    // A null host tells callbacks still under way, ConnectFailed among them, that the connection
    // is in no pool any more.
    conn->m_host = nullptr;
    host.m_connections.erase(std::remove_if(host.m_connections.begin(), host.m_connections.end(),
                                            [conn](const auto& c) { return c.get() == conn; }),
                             host.m_connections.end());
    if (conn->m_conn) {
        NetError err = conn->m_conn->Close();
        // Not being connected is an ordinary outcome here, as the stream may have ended before the
        // drop.
        if (err != NET_OK && err != NET_ERR_NOT_CONNECTED)
            OVK_LOG(LOG_LEVEL_WARNING, "Network", "HTTP: failed to close connection ID %llu: %s",
                    static_cast<unsigned long long>(conn->m_id), GetNetErrorName(err));
    }
}

// Works in passes whose order matters: idle connections that are old or closing go first, then
// hosts that lack a connection are counted, then that many idle ones are taken from hosts with
// nothing queued. Only after this are hosts chosen and new connections opened, so the choice sees
// the pools as they really are.
void HTTPFetcherImpl::MaintainConnections(int64_t now)
{
    uint32_t timeoutDrops = 0, closingDrops = 0, schedulingDrops = 0, available = 0;
    for (auto& host : m_hosts) {
        // Collected first, because DropConnection erases from the list being walked.
        std::vector<HTTPFetcherConnection*> drop;
        for (auto& conn : host->m_connections) {
            // A connection still being set up holds no requests either, but its time limit is
            // PeriodicUpdate's affair.
            if (!conn->Empty() || conn->m_connecting)
                continue;
            if (conn->m_closing) {
                OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: dropping connection ID %llu (closing)",
                        static_cast<unsigned long long>(conn->m_id));
                ++closingDrops;
                drop.push_back(conn.get());
            } else if (now - conn->m_lastActivity > m_params.reuseTimeout) {
                ++timeoutDrops;
                drop.push_back(conn.get());
            }
        }
        for (auto* conn : drop)
            DropConnection(*host, conn);
    }
    uint32_t need = 0;
    for (auto& host : m_hosts) {
        if (host->m_pending.empty())
            continue;
        bool connecting = std::any_of(host->m_connections.begin(), host->m_connections.end(),
                                      [](const auto& c) { return c->m_connecting; });
        // A host already connecting is not counted: its queue is served once that attempt
        // succeeds.
        if (!connecting && !AvailableConnection(*host))
            ++need;
    }
    for (auto& host : m_hosts) {
        if (!host->m_pending.empty())
            continue;
        std::vector<HTTPFetcherConnection*> idle;
        // Both counts together stop at need. If need is 2 and the first host has 3 idle
        // connections, two are dropped, and the hosts after it keep theirs.
        for (auto& conn : host->m_connections)
            if (conn->Empty() && !conn->m_connecting && schedulingDrops + idle.size() < need)
                idle.push_back(conn.get());
        for (auto* conn : idle) {
            OVK_LOG(LOG_LEVEL_NOISE, kCategory,
                    "HTTP: dropping idle connection ID %llu (free connections needed for scheduling)",
                    static_cast<unsigned long long>(conn->m_id));
            DropConnection(*host, conn);
            ++schedulingDrops;
        }
        available += static_cast<uint32_t>(host->m_connections.size());
    }
    OVK_LOG(LOG_LEVEL_NOISE, kCategory,
            "HTTP: scheduler: %u connections dropped (%u timeout, %u closing, %u scheduling), %u connections available",
            timeoutDrops + closingDrops + schedulingDrops, timeoutDrops, closingDrops, schedulingDrops, available);

    std::vector<HTTPFetcherHost*> chosen;
    auto connecting = [](const HTTPFetcherHost& h) {
        return std::any_of(h.m_connections.begin(), h.m_connections.end(),
                           [](const auto& c) { return c->m_connecting; });
    };
    // Hosts with an urgent request anywhere in their queue are chosen before the limits below
    // apply, but still only one new connection per host, and none while another is being set up.
    for (auto& host : m_hosts) {
        if (AvailableConnection(*host))
            continue;
        for (const auto& r : host->m_pending) {
            if (r->m_request.priority > 0) {
                if (!connecting(*host))
                    chosen.push_back(host.get());
                break;
            }
        }
    }
    // Urgent hosts already chosen count toward the limit. With a limit of 10 and 7 available, the
    // loop goes on until 3 hosts are chosen.
    while (chosen.size() + available < m_params.maxConnections) {
        HTTPFetcherHost* best = nullptr;
        for (auto& host : m_hosts) {
            if (std::find(chosen.begin(), chosen.end(), host.get()) != chosen.end())
                continue;
            const uint32_t limit = host->m_proxy ? m_params.maxConnections : m_params.maxConnectionsPerHost;
            // The longest queue wins, and on a tie the earlier host. While there is no best yet
            // the bar is 0, so a host with an empty queue is not picked.
            if (host->m_pending.size() <= (best ? best->m_pending.size() : 0))
                continue;
            if (host->m_connections.size() >= limit || AvailableConnection(*host) || connecting(*host))
                continue;
            best = host.get();
        }
        if (!best)
            break;
        chosen.push_back(best);
    }
    for (auto* host : chosen) {
        // Counts attempts made from an empty pool, and falls back to 0 when a connection is added
        // beside another. It is updated before OpenConnection because that can fail on the spot
        // and ConnectFailed reads the count.
        host->m_connectAttempts = host->m_connections.empty() ? host->m_connectAttempts + 1 : 0;
        OpenConnection(*host);
    }
}

void HTTPFetcherImpl::OpenConnection(HTTPFetcherHost& host)
{
    crv::intrusive_ptr<HTTPFetcherConnection> conn(new HTTPFetcherConnection(&host, g_nextConnectionId.fetch_add(1)));
    // Listed before the network is asked, so an immediate failure goes through ConnectFailed like
    // a later one and is removed the same way.
    host.m_connections.push_back(conn);
    const NetError err = m_network->NewConnection(&conn->m_conn, host.m_address, host.m_connectName.c_str());
    if (err != NET_OK)
        return ConnectFailed(conn, err);
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: connecting to %s", AddressText(host.m_address).c_str());
    // Set before Connect, as its callback clears both fields; set afterwards, they could overwrite
    // a completion.
    conn->m_connecting = true;
    conn->m_connectStart = NetworkNow();
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    // The callback holds the connection strongly because the network writes the result into it.
    conn->m_conn->Connect(&conn->m_connectResult, Action([weak, conn] {
        conn->m_connecting = false;
        conn->m_connectStart = 0;
        NetError result = conn->m_connectResult;
        // PeriodicUpdate closes a connection that takes too long, so the attempt ends with
        // whatever error closing gives. The mark turns that into a timeout; an attempt that
        // succeeded all the same stays a success.
        if (result != NET_OK && conn->m_timedOut)
            result = NET_ERR_CONNECTION_TIMED_OUT;
        auto self = weak.lock();
        if (!self) {
            OVK_LOG(LOG_LEVEL_WARNING, kCategory, "HTTP: connect callback after fetcher shutting (%s)",
                    GetNetErrorName(result));
            return;
        }
        if (result == NET_OK)
            return self->OnConnected(conn);
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "HTTP: connection failed for host %s: %s",
                AddressText(conn->m_address).c_str(), GetNetErrorName(result));
        self->ConnectFailed(conn, result);
    }, ActionFreeListAllocator<4>(m_connectActions.get())));
}

void HTTPFetcherImpl::OnConnected(const crv::intrusive_ptr<HTTPFetcherConnection>& conn)
{
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: connection to %s established", AddressText(conn->m_address).c_str());
    // Starts the idle clock, so the scheduler run posted next does not take the new connection for
    // an old one.
    conn->m_lastActivity = NetworkNow();
    Notify();
}

void HTTPFetcherImpl::ConnectFailed(const crv::intrusive_ptr<HTTPFetcherConnection>& conn, NetError error)
{
    const FetchError fetchError = FetchErrorFromNet(error);
    // The host is null if the connection was dropped or shut down while connecting; then there is
    // no queue to fail.
    if (HTTPFetcherHost* host = conn->m_host) {
        crv::intrusive_ptr<HTTPFetcherHost> keepHost(host);
        DropConnection(*host, conn.get());
        // Looked up after the drop, so the failed connection does not count. While another one is
        // open, the queue can still be served and is kept.
        const bool otherOpen = std::any_of(host->m_connections.begin(), host->m_connections.end(),
                                           [](const auto& c) { return !c->m_closing; });
        // With a threshold of 2, the first failure from an empty pool leaves the queue waiting and
        // Notify leads to another attempt; if that fails too, the count is 2 and the queued
        // requests end with the error.
        if (!otherOpen && host->m_connectAttempts >= m_params.hostFailureThreshold) {
            std::deque<RequestRef> failed;
            // Emptied before finishing, so nothing that the sinks or callbacks do can change the
            // list being walked.
            failed.swap(host->m_pending);
            for (auto& r : failed)
                Finish(r, fetchError == FETCH_OK ? FETCH_ERR_NETWORK : fetchError);
        }
    }
    Notify();
}

void HTTPFetcherImpl::AssignRequests()
{
    for (auto& host : m_hosts) {
        if (host->m_pending.empty())
            continue;
        OVK_LOG(LOG_LEVEL_NOISE, kCategory, "scheduler: %u pending requests for host %s (%u connections)",
                unsigned(host->m_pending.size()), AddressText(host->m_address).c_str(),
                unsigned(host->m_connections.size()));
        while (!host->m_pending.empty()) {
            // Asked anew for each request, because the one just assigned adds to the bytes
            // expected on its connection.
            HTTPFetcherConnection* conn = AvailableConnection(*host);
            if (!conn)
                break;
            RequestRef r = host->m_pending.front();
            // Taken off the queue before Assign, which may put other requests back on it through
            // MoveBehind.
            host->m_pending.pop_front();
            Assign(r, conn);
        }
    }
}

void HTTPFetcherImpl::Assign(const RequestRef& request, HTTPFetcherConnection* conn)
{
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: fetch ID %llu: setting connection ID %llu",
            static_cast<unsigned long long>(request->m_id), static_cast<unsigned long long>(conn->m_id));
    request->m_conn = conn;
    conn->m_sendList.push_back(request);
    // A connection has one send buffer, so only the front request is written. Those behind it wait
    // until OnSent starts them.
    if (conn->m_sendList.size() == 1)
        BuildAndSend(request);
}

void HTTPFetcherImpl::BuildAndSend(const RequestRef& request)
{
    HTTPFetcherConnection* conn = request->m_conn.get();
    FetchResource& resource = request->m_request.resource;
    // A copy, so that the range parameters added below do not end up in the stored resource, which
    // the sink is shown and a repeated send starts from.
    URL url = resource.url;
    const uint32_t flags = request->m_request.flags;
    // An empty range, or one past the end of the offsets, has no Range line.
    if (request->m_request.type != FETCH_REQ_SIZE && resource.size != HTTP_SIZE_UNKNOWN &&
        (resource.size == 0 || resource.offset > HTTP_SIZE_UNKNOWN - resource.size)) {
        // Tested by subtraction because offset plus size could wrap to a small number. With size
        // 10, an offset above all ones minus 10 is refused.
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "HTTP: fetch ID %llu: invalid range (offset %llu, size %llu)",
                static_cast<unsigned long long>(request->m_id), static_cast<unsigned long long>(resource.offset),
                static_cast<unsigned long long>(resource.size));
        crv::intrusive_ptr<HTTPFetcherConnection> keep(conn);
        // Nothing of this request was written, so the connection stays open for the others.
        LeaveConnection(request, false);
        Finish(request, FETCH_ERR_INVALID_ARGUMENT);
        // Without a send there is no OnSent to start the next request, so it is started here.
        if (!conn->m_sendList.empty())
            BuildAndSend(conn->m_sendList.front());
        return;
    }
    // A redirect's Location may carry the range parameters already (a server
    // that copies the request's query): they go in once.
    if ((flags & FETCH_FLAG_QUERY_RANGE) &&
        !(HasQueryParameter(url, "offset", resource.offset) && HasQueryParameter(url, "size", resource.size))) {
        // Offset 100 and size 50 give "offset=100&size=50". The GET carries its Range field
        // besides.
        std::string query = "offset=" + std::to_string(resource.offset) + "&size=" + std::to_string(resource.size);
        url.Merge(URL(nullptr, nullptr, nullptr, 0, nullptr, query.c_str(), nullptr));
    }
    // Through a tunnel the request is the origin's; to a plain proxy it names the whole URL.
    const bool absolute = (flags & FETCH_FLAG_PROXY) && conn->m_host && conn->m_host->m_connectName.empty();
    HTTPRequestHeader header;
    if (request->m_request.type == FETCH_REQ_SIZE) {
        header.Start("HEAD", url, absolute);
    } else {
        header.Start("GET", url, absolute);
        if (resource.size == HTTP_SIZE_UNKNOWN) {
            // A whole resource from the start needs no Range. From offset 500 with no known size
            // the value is "bytes=500-".
            if (resource.offset != 0) {
                std::string value = "bytes=" + std::to_string(resource.offset) + "-";
                header.AddField("Range", value.c_str());
            }
        } else {
            header.AddRange(resource.offset, resource.size);
        }
    }
    if (m_params.keepAlive && !m_owner.expired()) {
        header.AddField("Connection", "keep-alive");
    } else {
        header.AddField("Connection", "close");
        // The connection ends after this response, so it must take no more work, and requests
        // waiting behind go back to the host's queue. Those sent earlier stay and get their
        // answers.
        conn->m_closing = true;
        MoveBehind(conn, request.get(), true);
    }
    if (flags & FETCH_FLAG_QUERY_RANGE)
        header.AddField("Cache-Control", "max-age=0, no-cache");
    header.Close();
    // The header object dies with this function while the send goes on, so its bytes move to the
    // connection.
    conn->m_sendBuffer.assign(header.Data(), header.Size());
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: fetch ID %llu: sending HTTP request (%u bytes)",
            static_cast<unsigned long long>(request->m_id), header.Size());
    request->m_sink->Issue(request->m_id, resource);
    Send(request);
}

void HTTPFetcherImpl::Send(const RequestRef& request)
{
    crv::intrusive_ptr<HTTPFetcherConnection> conn = request->m_conn;
    if (request->m_canceled)
        return Finish(request, FETCH_CANCELED);
    if (!conn || !conn->IsSending(request.get())) {
        OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "HTTP: fetch ID %llu: request moved on send",
                static_cast<unsigned long long>(request->m_id));
        return;
    }
    // Bytes to send on entry, bytes sent on completion. It lives in the connection, like the
    // buffer, because the network uses both until OnSent; the buffer must not change before then.
    conn->m_sendCount = static_cast<uint32_t>(conn->m_sendBuffer.size());
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    conn->m_conn->Send(conn->m_sendBuffer.data(), &conn->m_sendCount, &conn->m_sendResult,
                       Action([weak, request, conn] {
                           if (auto self = weak.lock())
                               self->OnSent(request, conn);
                       }, ActionFreeListAllocator<4>(m_sendActions.get())));
}

void HTTPFetcherImpl::OnSent(const RequestRef& request, const crv::intrusive_ptr<HTTPFetcherConnection>& conn)
{
    NetError result = conn->m_sendResult;
    // After an error the count is not used.
    const uint32_t count = result == NET_OK ? conn->m_sendCount : 0;
    if (request->m_canceled) {
        OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "HTTP: fetch ID %llu: canceled while sending request header",
                static_cast<unsigned long long>(request->m_id));
        return Finish(request, FETCH_CANCELED);
    }
    // A late completion for a request that has since been put back on a queue or given another
    // connection must not touch this one's lists.
    if (request->m_conn != conn || !conn->IsSending(request.get())) {
        OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "HTTP: fetch ID %llu: request moved while sending request header",
                static_cast<unsigned long long>(request->m_id));
        return;
    }
    // A send may be partial: if 300 of 500 bytes went out, the remaining 200 are sent by another
    // round.
    conn->m_sendBuffer.erase(0, std::min<size_t>(count, conn->m_sendBuffer.size()));
    if (result == NET_OK) {
        conn->m_lastActivity = NetworkNow();
        if (!conn->m_sendBuffer.empty())
            return Send(request);
        // The request changes lists before the next one starts, because BuildAndSend works on the
        // front of the send list.
        conn->m_sendList.pop_front();
        conn->m_recvList.push_back(request);
        if (!conn->m_sendList.empty()) {
            RequestRef next = conn->m_sendList.front();
            BuildAndSend(next);
        }
        // Responses come in the order of the requests, so reading starts here only when no earlier
        // one is still awaited.
        if (conn->m_recvList.size() == 1)
            ReceiveHeader(request, false);
        return;
    }
    if (conn->m_timedOut)
        result = NET_ERR_CONNECTION_TIMED_OUT;
    // Only this request fails. The ones behind it were not begun and go back to the queue, and the
    // Notify at the end finds them another connection.
    conn->m_closing = true;
    MoveBehind(conn.get(), request.get(), true);
    conn->m_sendList.erase(std::remove(conn->m_sendList.begin(), conn->m_sendList.end(), request),
                           conn->m_sendList.end());
    request->m_conn.reset();
    Finish(request, FetchErrorFromNet(result));
    Notify();
}

// Takes away what was to follow the given request on its connection, leaving the request itself in
// place. It must still be in its list when this is called, because its position decides what
// moves.
void HTTPFetcherImpl::MoveBehind(HTTPFetcherConnection* conn, const HTTPFetcherRequest* request, bool fromSend)
{
    HTTPFetcherHost* host = conn->m_host;
    std::vector<RequestRef> moved;
    auto takeBehind = [&](std::deque<RequestRef>& list) {
        auto it = std::find_if(list.begin(), list.end(), [request](const auto& r) { return r.get() == request; });
        if (it == list.end())
            return;
        moved.insert(moved.end(), std::next(it), list.end());
        list.erase(std::next(it), list.end());
    };
    if (fromSend) {
        takeBehind(conn->m_sendList);
    } else {
        takeBehind(conn->m_recvList);
        // What is still to be sent comes after what was already sent. With A and B awaiting
        // responses and C and D unsent, moving behind A takes B, C and D in that order.
        moved.insert(moved.end(), conn->m_sendList.begin(), conn->m_sendList.end());
        conn->m_sendList.clear();
    }
    for (auto& r : moved) {
        OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: fetch ID %llu: connection cleared (connection ID %llu)",
                static_cast<unsigned long long>(r->m_id), static_cast<unsigned long long>(conn->m_id));
        r->m_conn.reset();
        // Back on the queue, a request keeps its sink open and will be sent afresh. Without a host
        // there is no queue to return to, so it ends here.
        if (host)
            host->m_pending.push_back(r);
        else
            Finish(r, FETCH_ERR_NETWORK);
    }
}

void HTTPFetcherImpl::LeaveConnection(const RequestRef& request, bool close)
{
    // Moving the reference out leaves the request without a connection, so a second call returns
    // at once, and keeps the connection alive to the end of this function.
    crv::intrusive_ptr<HTTPFetcherConnection> conn = std::move(request->m_conn);
    if (!conn)
        return;
    conn->m_sendList.erase(std::remove(conn->m_sendList.begin(), conn->m_sendList.end(), request),
                           conn->m_sendList.end());
    conn->m_recvList.erase(std::remove(conn->m_recvList.begin(), conn->m_recvList.end(), request),
                           conn->m_recvList.end());
    // Closing does not mark the connection as closing; DoCancel sets that itself.
    if (close && conn->m_conn) {
        OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: closing connection ID %llu",
                static_cast<unsigned long long>(conn->m_id));
        NetError err = conn->m_conn->Close();
        if (err != NET_OK && err != NET_ERR_NOT_CONNECTED)
            OVK_LOG(LOG_LEVEL_WARNING, "Network", "HTTP: failed to close connection ID %llu: %s",
                    static_cast<unsigned long long>(conn->m_id), GetNetErrorName(err));
    }
    OVK_LOG(LOG_LEVEL_NOISE, kCategory, "HTTP: fetch ID %llu: connection cleared (connection ID %llu)",
            static_cast<unsigned long long>(request->m_id), static_cast<unsigned long long>(conn->m_id));
}

// Can be called again for the same request: End and done each run once. It takes the request off
// no list, so that is left to the callers.
void HTTPFetcherImpl::Finish(const RequestRef& request, FetchError error)
{
    OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "HTTP: fetch ID %llu: failed (%s)",
            static_cast<unsigned long long>(request->m_id), GetFetchErrorName(error));
    request->m_error = error;
    if (!request->m_sinkEndCalled) {
        request->m_sinkEndCalled = true;
        request->m_sink->End(request->m_id, error);
    }
    if (request->m_done) {
        *request->m_result = error;
        // Moved out before it runs, so a nested Finish finds nothing left to call. The result is
        // written first, for done to read.
        Action done = std::move(request->m_done);
        done();
    }
    // A cancellation may have freed a connection or returned requests to a queue, so the scheduler
    // looks again.
    if (error == FETCH_CANCELED)
        Notify();
}

// Searches the places where a request can wait: name resolution, host queues, then connections.
// Each hit returns at once, as the erase would spoil the running iterators. An ID found nowhere is
// ignored.
void HTTPFetcherImpl::DoCancel(uint64_t fetchId)
{
    auto cancel = [this](const RequestRef& r) {
        OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "HTTP: fetch ID %llu: canceled", static_cast<unsigned long long>(r->m_id));
        r->m_canceled = true;
        Finish(r, FETCH_CANCELED);
    };
    for (auto it = m_nameResolution.begin(); it != m_nameResolution.end(); ++it) {
        if ((*it)->m_id == fetchId) {
            RequestRef r = *it;
            m_nameResolution.erase(it);
            return cancel(r);
        }
    }
    for (auto& host : m_hosts) {
        for (auto it = host->m_pending.begin(); it != host->m_pending.end(); ++it) {
            if ((*it)->m_id == fetchId) {
                RequestRef r = *it;
                host->m_pending.erase(it);
                return cancel(r);
            }
        }
    }
    for (auto& host : m_hosts) {
        for (auto& conn : host->m_connections) {
            // Held because removing the request and running its callbacks could otherwise release
            // the connection in use here.
            crv::intrusive_ptr<HTTPFetcherConnection> keep = conn;
            auto inSend = std::find_if(conn->m_sendList.begin(), conn->m_sendList.end(),
                                       [fetchId](const auto& r) { return r->m_id == fetchId; });
            if (inSend != conn->m_sendList.end()) {
                RequestRef r = *inSend;
                // Only the front request can have bytes on the wire, so only then are those behind
                // it moved and the connection closed.
                const bool front = inSend == conn->m_sendList.begin();
                if (front)
                    MoveBehind(conn.get(), r.get(), true);
                // A header half sent leaves the stream unusable; one not begun leaves it as it was.
                LeaveConnection(r, front);
                if (front)
                    keep->m_closing = true;
                cancel(r);
                return;
            }
            auto inRecv = std::find_if(conn->m_recvList.begin(), conn->m_recvList.end(),
                                       [fetchId](const auto& r) { return r->m_id == fetchId; });
            if (inRecv != conn->m_recvList.end()) {
                RequestRef r = *inRecv;
                const bool front = inRecv == conn->m_recvList.begin();
                // The header is already sent, so an unwanted response will come and the connection
                // cannot be reused. If the request is in front, closing cuts that response off. If
                // not, the ones ahead may still finish, and MaintainConnections drops the
                // connection once it is empty.
                MoveBehind(conn.get(), r.get(), false);
                LeaveConnection(r, front);
                keep->m_closing = true;
                cancel(r);
                return;
            }
        }
    }
}

void HTTPFetcherImpl::DoShutdown()
{
    OVK_LOG(LOG_LEVEL_INFO, kCategory, "HTTP: shutting down");
    std::vector<RequestRef> names;
    names.swap(m_nameResolution);
    for (auto& r : names) {
        OVK_LOG(LOG_LEVEL_INFO, kCategory, "HTTP: canceling name resolution for URL '%s'",
                URLLogText(r->m_request.resource.url).c_str());
        r->m_canceled = true;
        Finish(r, FETCH_CANCELED);
    }
    std::vector<crv::intrusive_ptr<HTTPFetcherHost>> hosts;
    // Emptied first, because each canceled Finish calls Notify, and a scheduler run that follows
    // must find no hosts to serve.
    hosts.swap(m_hosts);
    for (auto& host : hosts) {
        std::deque<RequestRef> pending;
        pending.swap(host->m_pending);
        if (!pending.empty())
            OVK_LOG(LOG_LEVEL_INFO, kCategory, "HTTP: canceling %u requests for host '%s' (%s%u connections)",
                    unsigned(pending.size()), AddressText(host->m_address).c_str(), host->m_proxy ? "proxy, " : "",
                    unsigned(host->m_connections.size()));
        for (auto& r : pending) {
            // Callbacks still under way may hold the request; the mark makes them stop when they
            // come back.
            r->m_canceled = true;
            Finish(r, FETCH_CANCELED);
        }
        for (auto& conn : host->m_connections) {
            OVK_LOG(LOG_LEVEL_INFO, kCategory, "HTTP: shutting down connection %llu for host '%s'",
                    static_cast<unsigned long long>(conn->m_id), AddressText(host->m_address).c_str());
            // Both lists are copied and cleared before finishing, so the callbacks meet a
            // connection that holds no requests.
            std::vector<RequestRef> held(conn->m_sendList.begin(), conn->m_sendList.end());
            held.insert(held.end(), conn->m_recvList.begin(), conn->m_recvList.end());
            conn->m_sendList.clear();
            conn->m_recvList.clear();
            for (auto& r : held) {
                r->m_canceled = true;
                r->m_conn.reset();
                Finish(r, FETCH_CANCELED);
            }
            if (conn->m_conn) {
                // A connection still being set up has no stream to end in order, so it is closed
                // outright.
                if (conn->m_connecting)
                    conn->m_conn->Close();
                else
                    conn->m_conn->Shutdown();
            }
            conn->m_host = nullptr;
        }
        host->m_connections.clear();
    }
    hosts.clear();
    OVK_LOG(LOG_LEVEL_INFO, kCategory, "HTTP: shutdown complete");
}

void HTTPFetcherImpl::PeriodicUpdate()
{
    const int64_t now = NetworkNow();
    // Gathered with references and closed after the walk, so nothing that closing sets off can
    // disturb the lists under the loops.
    std::vector<crv::intrusive_ptr<HTTPFetcherConnection>> late;
    for (auto& host : m_hosts) {
        for (auto& conn : host->m_connections) {
            if (conn->m_connecting && now - conn->m_connectStart > m_params.connectTimeout) {
                OVK_LOG(LOG_LEVEL_WARNING, kCategory, "HTTP: connection timeout for '%s'",
                        AddressText(conn->m_address).c_str());
                late.push_back(conn);
            } else if (!conn->m_connecting && !conn->Empty() && now - conn->m_lastActivity > m_params.responseTimeout) {
                // A peer that takes the request and then goes quiet.
                OVK_LOG(LOG_LEVEL_WARNING, kCategory, "HTTP: response timeout for '%s'",
                        AddressText(conn->m_address).c_str());
                late.push_back(conn);
            }
        }
    }
    for (auto& conn : late) {
        // Marked before closing, so that the completion which closing brings about is reported as
        // a timeout.
        conn->m_timedOut = true;
        if (conn->m_conn)
            conn->m_conn->Close();
    }
    WriteStatFile();
    std::weak_ptr<HTTPFetcherImpl> weak = weak_from_this();
    // Each run arms the next one, counted from the time this run began. The chain ends by itself
    // when the fetcher is gone.
    m_network->GetTimerService()->PostAt(now + m_params.updateInterval, Action([weak] {
        if (auto self = weak.lock())
            self->PeriodicUpdate();
    }));
}

uint32_t CreateHTTPFetcher(std::shared_ptr<Fetcher>* out, const HTTPFetcherParams& params)
{
    // Callers hold this outer object, which owns the working one. When they let go, the owner
    // expires: Notify schedules nothing more, and a request still being built asks for its
    // connection to be closed.
    auto face = std::make_shared<HTTPFetcher>();
    face->m_impl = std::make_shared<HTTPFetcherImpl>(params, std::weak_ptr<Fetcher>(face));
    face->m_impl->Init();
    *out = std::move(face);
    return 0;
}

} // namespace ovk
