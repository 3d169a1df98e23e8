/*
 * Forwards calls on a Fetcher to a shared implementation that keeps requests in queues and the
 * connections to carry them grouped by host. A request can wait in a host's pending queue, and a
 * connection has separate queues for sending and receiving. Ownership runs from the implementation
 * to hosts to connections by counted pointers, while the way back to the host is a bare pointer.
 * Connect, send and receive each have a completion method, which finds its result in slots on the
 * connection.
 */
#pragma once
// The HTTP fetcher's objects: requests, pooled connections per host, and the
// implementation that schedules them. Everything but Fetch's first steps,
// Cancel and Shutdown runs on the network's dispatcher thread, without locks.
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/actionfreelist.h"
#include "crv/atomic_ref_count_base.h"
#include "crv/intrusive_ptr.h"
#include "fetcher/fetcher.h"
#include "fetcher/http.h"

namespace ovk {

class HTTPFetcherImpl;
// Requests and connections refer to each other, and a connection refers to its host, so these
// names must be known before the first class is defined.
class HTTPFetcherConnection;
class HTTPFetcherHost;

class HTTPFetcherRequest {
public:
    // The FetchRequest is copied, so the caller's may go away after construction. The result stays
    // a bare pointer into the caller's storage and must remain valid for as long as it may be
    // written.
    HTTPFetcherRequest(uint64_t id, const FetchRequest& request, FetchSink* sink, FetchError* result, Action&& done)
        : m_id(id), m_request(request), m_sink(sink), m_result(result), m_done(std::move(done))
    {
    }

    uint64_t m_id;
    FetchRequest m_request;
    crv::intrusive_ptr<FetchSink> m_sink;
    FetchError* m_result;
    Action m_done;
    FetchError m_error = FETCH_OK;
    bool m_sinkBeginCalled = false;
    bool m_sinkEndCalled = false;
    bool m_canceled = false;
    bool m_closeConnection = false;
    bool m_skipBody = false;
    // Together with the connection's queues, which hold requests by shared pointer, this can form
    // an ownership cycle. Neither object is freed until the request leaves the queues or this
    // pointer is cleared.
    crv::intrusive_ptr<HTTPFetcherConnection> m_conn;
    std::unique_ptr<Coder> m_decoder;
    bool m_hasRedirect = false;
    URL m_redirectUrl;
    uint32_t m_redirectCount = 0;
    HTTPResponseHeader m_response;
    uint64_t m_contentOffset = 0;
    uint64_t m_contentEnd = 0;
    // Both bounds above start at 0, which an empty range could also have, so the numbers alone
    // cannot show whether a range is known.
    bool m_contentRangeKnown = false;
};

using RequestRef = std::shared_ptr<HTTPFetcherRequest>;

class HTTPFetcherConnection : public crv::atomic_ref_count_base<HTTPFetcherConnection> {
public:
    HTTPFetcherConnection(HTTPFetcherHost* host, uint64_t id);

    // Only the head of the queue counts as sending: with A then B queued, this is true for A and
    // false for B. The empty test must come first, because front() on an empty deque is undefined.
    bool IsSending(const HTTPFetcherRequest* r) const { return !m_sendList.empty() && m_sendList.front().get() == r; }
    bool IsReceiving(const HTTPFetcherRequest* r) const
    {
        return !m_recvList.empty() && m_recvList.front().get() == r;
    }
    bool Empty() const { return m_sendList.empty() && m_recvList.empty(); }

    // Not counted, since the host already holds its connections by reference and a counted pointer
    // back would keep both alive forever. A connection held elsewhere does not keep its host
    // alive.
    HTTPFetcherHost* m_host;
    NetworkAddress m_address;
    // The network-level connection, unlike the request's member of the same name, which points to
    // an HTTPFetcherConnection; from a request it is reached as m_conn->m_conn.
    std::shared_ptr<NetworkConnection> m_conn;
    std::deque<RequestRef> m_sendList;
    std::deque<RequestRef> m_recvList;
    std::string m_sendBuffer;
    std::vector<char> m_recvBuffer;
    uint32_t m_recvBufferOffset = 0;
    int64_t m_lastActivity = 0;
    bool m_connecting = false;
    int64_t m_connectStart = 0;
    bool m_closing = false;
    // Closed by a time-out: the cancelled operation counts as timed out.
    bool m_timedOut = false;
    uint64_t m_id;
    // Slots of the one send and the one receive in flight.
    NetError m_connectResult = NET_OK;
    NetError m_sendResult = NET_OK;
    uint32_t m_sendCount = 0;
    NetError m_recvResult = NET_OK;
    uint32_t m_recvCount = 0;
};

class HTTPFetcherHost : public crv::atomic_ref_count_base<HTTPFetcherHost> {
public:
    HTTPFetcherHost(const NetworkAddress& address, const URL& url, bool proxy, std::string connectName);
    ~HTTPFetcherHost() override;

    NetworkAddress m_address;
    URL m_url;
    bool m_proxy;
    // The name handed to the network: the host name, or the tunnel's authority.
    std::string m_connectName;
    std::vector<crv::intrusive_ptr<HTTPFetcherConnection>> m_connections;
    std::deque<RequestRef> m_pending;
    uint32_t m_connectAttempts = 0;
    uint32_t m_num3xx = 0, m_num4xx = 0, m_num404 = 0, m_num5xx = 0;
};

// Must be owned by a std::shared_ptr before shared_from_this() is used. That call cannot work
// inside the constructor, so set-up that needs it belongs in Init or later.
class HTTPFetcherImpl : public std::enable_shared_from_this<HTTPFetcherImpl> {
public:
    HTTPFetcherImpl(const HTTPFetcherParams& params, std::weak_ptr<Fetcher> owner);
    ~HTTPFetcherImpl();

    uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchError* result, Action&& done);
    FetchError Cancel(uint64_t fetchId);
    bool Shutdown(Action&& done, bool withDone);
    void Init();
    const HTTPFetcherParams& GetParams() const { return m_params; }

private:
    void Issue(const RequestRef& request);
    void Resolve(const RequestRef& request);
    void Notify();
    void RunScheduler();
    void MaintainConnections(int64_t now);
    void AssignRequests();
    // The result is a bare pointer that adds no reference; a caller keeping it while the host's
    // list may change needs its own intrusive_ptr.
    HTTPFetcherConnection* AvailableConnection(HTTPFetcherHost& host) const;
    void OpenConnection(HTTPFetcherHost& host);
    void OnConnected(const crv::intrusive_ptr<HTTPFetcherConnection>& conn);
    void ConnectFailed(const crv::intrusive_ptr<HTTPFetcherConnection>& conn, NetError error);
    // The bare pointer does not keep the connection alive. If the host's list holds the last
    // reference, removing that entry destroys the connection, so callers that still need it must
    // hold one.
    void DropConnection(HTTPFetcherHost& host, HTTPFetcherConnection* conn);
    void Assign(const RequestRef& request, HTTPFetcherConnection* conn);
    void BuildAndSend(const RequestRef& request);
    void Send(const RequestRef& request);
    void OnSent(const RequestRef& request, const crv::intrusive_ptr<HTTPFetcherConnection>& conn);
    // The request arrives by reference. A caller passing an element of a queue must copy it first
    // if that element can be removed during the call, or the reference dangles.
    void Finish(const RequestRef& request, FetchError error);
    void MoveBehind(HTTPFetcherConnection* conn, const HTTPFetcherRequest* request, bool fromSend);
    void LeaveConnection(const RequestRef& request, bool close);
    void DoCancel(uint64_t fetchId);
    void DoShutdown();
    void PeriodicUpdate();
    void WriteStatFile();
    void CheckThread() const;

    // Response side.
    void ReceiveHeader(const RequestRef& request, bool read);
    void OnHeaderRead(const RequestRef& request, const crv::intrusive_ptr<HTTPFetcherConnection>& conn);
    void HeaderReceived(const RequestRef& request, size_t headerSize);
    void StartBody(const RequestRef& request);
    void ReceiveData(const RequestRef& request);
    void OnDataRead(const RequestRef& request, const crv::intrusive_ptr<HTTPFetcherConnection>& conn);
    bool ReadCompleted(const RequestRef& request, HTTPFetcherConnection* conn, const char* what, NetError* result,
                       uint32_t* count);
    bool Deliver(const RequestRef& request);
    void DataComplete(const RequestRef& request, NetError error);
    void FailReceiving(const RequestRef& request, FetchError error);
    void ReceiveNext(HTTPFetcherConnection* conn);

    HTTPFetcherParams m_params;
    crv::intrusive_ptr<ActionFreeList<4>> m_requestActions;
    crv::intrusive_ptr<ActionFreeList<2>> m_schedulerActions;
    crv::intrusive_ptr<ActionFreeList<4>> m_connectActions;
    crv::intrusive_ptr<ActionFreeList<4>> m_sendActions;
    crv::intrusive_ptr<ActionFreeList<4>> m_recvActions;
    std::shared_ptr<Network> m_network;
    // Weak, because the fetcher owns this object through m_impl and a shared pointer back would
    // keep both alive.
    std::weak_ptr<Fetcher> m_owner;
    std::vector<RequestRef> m_nameResolution;
    std::vector<crv::intrusive_ptr<HTTPFetcherHost>> m_hosts;
    bool m_run = false;
    uint64_t m_iterations = 0;
    // A default-constructed id equals no running thread's id, so comparisons with the current
    // thread fail until this is assigned.
    std::thread::id m_dispatcherThreadId;
};

class HTTPFetcher : public Fetcher {
public:
    HTTPFetcher() = default;
    ~HTTPFetcher() override = default;
    uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchError* result, Action&& done) override
    {
        return m_impl->Fetch(request, sink, result, std::move(done));
    }
    FetchError Cancel(uint64_t fetchId) override { return m_impl->Cancel(fetchId); }
    bool Shutdown(Action&& done) override { return m_impl->Shutdown(std::move(done), true); }
    // Passes an empty action with withDone false, so the implementation can tell this form from
    // one given a completion, and drops the returned bool.
    void Shutdown() override { m_impl->Shutdown(Action(), false); }
    const HTTPFetcherParams& GetParams() const override { return m_impl->GetParams(); }

    // Starts null and is dereferenced unchecked by every forwarding method above, so it must be
    // set before the first call.
    std::shared_ptr<HTTPFetcherImpl> m_impl;
};

// NET code of a connect, send or receive as a fetch error.
FetchError FetchErrorFromNet(NetError error);

} // namespace ovk
