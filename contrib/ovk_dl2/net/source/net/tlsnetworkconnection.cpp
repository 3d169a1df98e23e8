/*
 * Runs a TLS session over a plain network connection, first asking a proxy for a tunnel when a
 * port is given. A connect passes through the plain connect, the optional CONNECT exchange and the
 * handshake; after that Pump moves data between the queued requests, the filter that encrypts and
 * the plain connection. Plain transfers complete in OnRecv and OnSend, which feed the filter and
 * pump again. One mutex per connection guards this state; finished actions are gathered under it
 * and posted after it is released. A shared, counted object holds the underlying network until
 * shut-down.
 */
#include <cstring>
#include <string>

#include "async/log.h"
#include "fetcher/http.h"
#include "net/tls.h"
#include "ovk/base/util.h"

namespace ovk {

namespace {
constexpr const char* kCategory = "Network";
// Reading stops once this much of a proxy's reply has come without the end of its header, so an
// endless reply cannot grow the buffer without limit.
constexpr size_t kMaxProxyReply = 16384;
} // namespace

// Shared by the network and its connections through a reference count, so it lives until the last
// of them lets go. After Shutdown its network pointer is null, which is how later attempts to make
// a connection find out.
class TLSNetworkImpl : public crv::atomic_ref_count_base<TLSNetworkImpl> {
public:
    // The underlying network has to be owned by a shared_ptr already, or shared_from_this would
    // throw.
    TLSNetworkImpl(Network* underlying, const TLSNetworkParams& params)
        : m_params(params), m_network(std::static_pointer_cast<Network>(underlying->shared_from_this()))
    {
    }
    ~TLSNetworkImpl() override
    {
        // The error counters are process-wide and are reset when sent, so this summary also covers
        // errors of other TLS networks since the last one.
        SendTlsErrorSummary();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_network.reset();
    }
    std::shared_ptr<Network> GetNetwork()
    {
        // The copy is a counted reference, so the network stays alive for the caller even if
        // Shutdown runs right afterwards.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_network;
    }
    void Shutdown()
    {
        // Declared before the lock and so destroyed after it: if this was the last reference, the
        // network's destructor runs with the mutex free.
        std::shared_ptr<Network> released;
        std::lock_guard<std::mutex> lock(m_mutex);
        released.swap(m_network);
    }

    TLSNetworkParams m_params;
    NetError m_initError = NET_OK;

private:
    std::mutex m_mutex;
    std::shared_ptr<Network> m_network;
};

namespace {

// Has to be owned by a shared_ptr, since its callbacks hold weak references to it: one that
// arrives after destruction finds nothing and returns. At most one plain receive and one plain
// send are in flight, marked by m_recv and m_send, because each has a single count and result to
// write to.
class TLSNetworkConnection : public NetworkConnection {
public:
    TLSNetworkConnection(const NetworkAddress& remote, const char* hostName, TLSNetworkImpl* impl,
                         std::shared_ptr<NetworkConnection> conn, std::shared_ptr<Network> network, uint32_t tunnelPort)
        : NetworkConnection(remote, hostName), m_impl(impl), m_conn(std::move(conn)), m_tunnelPort(tunnelPort)
    {
        m_dispatcher = network->GetDispatcher()->shared_from_this();
        m_timers = network->GetTimerService()->shared_from_this();
    }

    ~TLSNetworkConnection() override
    {
        std::vector<Action> out;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // No shared owner is left here, so nothing on this path may call Self() or Weak();
            // shared_from_this would throw.
            FailAll(NET_CANCELED, out);
            // A receive in flight writes into the filter: stop it first.
            m_conn->Close();
            m_filter.reset();
        }
        Flush(out);
    }

    void Connect(NetError* result, Action&& action) override;
    void Recv(void* buffer, uint32_t* count, NetError* result, Action&& action) override
    {
        Queue(m_recvRequests, buffer, count, result, std::move(action));
    }
    void Send(const void* bytes, uint32_t* count, NetError* result, Action&& action) override
    {
        Queue(m_sendRequests, const_cast<void*>(bytes), count, result, std::move(action));
    }
    // These three fail the queued requests of the chosen directions and leave the plain connection
    // open. A pending connect is cancelled whichever direction is named.
    NetError ShutdownRead() override { return Cancel(false, true); }
    NetError ShutdownWrite() override { return Cancel(true, false); }
    NetError Shutdown() override { return Cancel(true, true); }
    NetError Close() override
    {
        std::vector<Action> out;
        NetError err;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closed)
                return NET_ERR_NOT_CONNECTED;
            // The order matters: the waiting requests get NET_CANCELED, the flag makes later ones
            // fail at once, and the plain connection is closed before the filter goes, because a
            // send in flight may still read the filter's output.
            FailAll(NET_CANCELED, out);
            m_closed = true;
            err = m_conn->Close();
            m_filter.reset();
        }
        Flush(out);
        return err;
    }

private:
    // The three pointers belong to the caller and have to stay valid until the action is posted.
    // The count holds the size offered on the way in and the bytes moved on the way out.
    struct Request {
        void* buffer;
        uint32_t* count;
        NetError* result;
        Action action;
    };
    using Outbox = std::vector<Action>;

    std::shared_ptr<TLSNetworkConnection> Self()
    {
        return std::static_pointer_cast<TLSNetworkConnection>(shared_from_this());
    }
    std::weak_ptr<TLSNetworkConnection> Weak() { return Self(); }

    // Completions are posted once no lock is held: a refused one is destroyed
    // with its captures, which may call back.
    void Flush(Outbox& out)
    {
        // If the dispatcher has gone, the actions are dropped without being run, although their
        // results have been written.
        auto dispatcher = m_dispatcher.lock();
        for (auto& action : out)
            if (dispatcher)
                dispatcher->Post(std::move(action));
        out.clear();
    }

    void Queue(std::deque<Request>& list, void* buffer, uint32_t* count, NetError* result, Action&& action)
    {
        Outbox out;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closed) {
                *result = NET_ERR_NOT_CONNECTED;
                // A refusal reaches the caller by the same road as a completion, so both are
                // handled in the action.
                out.push_back(std::move(action));
            } else {
                list.push_back({buffer, count, result, std::move(action)});
                SchedulePump();
            }
        }
        Flush(out);
    }

    NetError Cancel(bool sends, bool recvs)
    {
        Outbox out;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_closed)
                return NET_ERR_NOT_CONNECTED;
            FailConnect(NET_CANCELED, out);
            if (sends)
                FailList(m_sendRequests, NET_CANCELED, out);
            if (recvs)
                FailList(m_recvRequests, NET_CANCELED, out);
        }
        Flush(out);
        return NET_OK;
    }

    void SchedulePump()
    {
        if (m_recv || m_connect || m_pumpScheduled)
            return;
        auto dispatcher = m_dispatcher.lock();
        if (!dispatcher)
            return;
        // Stays set until the posted pump runs, so several requests queued in a row share one
        // pump.
        m_pumpScheduled = true;
        std::weak_ptr<TLSNetworkConnection> weak = Weak();
        Action pump([weak] {
            if (auto self = weak.lock()) {
                Outbox out;
                {
                    std::lock_guard<std::mutex> lock(self->m_mutex);
                    self->m_pumpScheduled = false;
                    self->Pump(out);
                }
                self->Flush(out);
            }
        });
        // After a refused post the flag has to drop, or no later request could schedule a pump.
        // The present request stays in its list.
        if (!dispatcher->Post(std::move(pump)))
            m_pumpScheduled = false;
    }

    void FailConnect(NetError error, Outbox& out)
    {
        // Does nothing without a pending connect, so failure paths may call it regardless. Moving
        // the action out and clearing the flag together keeps it from being posted twice.
        if (!m_connect)
            return;
        *m_connectResult = error;
        out.push_back(std::move(m_connectAction));
        m_connect = false;
    }
    static void FailList(std::deque<Request>& list, NetError error, Outbox& out)
    {
        for (auto& r : list) {
            *r.result = error;
            out.push_back(std::move(r.action));
        }
        list.clear();
    }
    void FailAll(NetError error, Outbox& out)
    {
        // A failure must not complete requests as if they had succeeded, so NET_OK is replaced
        // even where assertions are compiled out.
        OVK_ASSERT(error != NET_OK);
        if (error == NET_OK)
            error = NET_ERR_FAILURE;
        FailConnect(error, out);
        FailList(m_sendRequests, error, out);
        FailList(m_recvRequests, error, out);
    }

    void StartFilter(Outbox& out)
    {
        OVK_ASSERT(m_filter == nullptr);
        TLSNetworkFilterParams params;
        params.hostName = m_hostName;
        // The host name is what the peer's certificate is checked against. A new filter already
        // holds the first handshake bytes, which the Pump below sends.
        NetError err = CreateTLSNetworkFilter(params, &m_filter);
        if (err != NET_OK) {
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to initialize TLS filter");
            FailAll(err, out);
            return;
        }
        Pump(out);
    }

    void StartRecv(uint8_t* buffer, uint32_t space, bool tunnel);
    void StartSend(const uint8_t* data, uint32_t size, bool tunnel);
    void OnPlainConnect(NetError result);
    void OnRecv(bool tunnel);
    void OnSend(bool tunnel);
    void Pump(Outbox& out);

    // Held across calls into m_conn. A completion run from inside such a call would block on this
    // mutex, so completions have to arrive after the call has returned or on another thread.
    std::mutex m_mutex;
    crv::intrusive_ptr<TLSNetworkImpl> m_impl;
    std::shared_ptr<NetworkConnection> m_conn;
    std::weak_ptr<Dispatcher> m_dispatcher;
    std::weak_ptr<TimerService> m_timers;
    crv::intrusive_ptr<NetworkFilter> m_filter;
    bool m_recv = false;
    bool m_send = false;
    // True from Connect until its action is handed over. The later stages also read it to learn
    // whether the attempt was cancelled or timed out meanwhile.
    bool m_connect = false;
    bool m_closed = false;
    bool m_pumpScheduled = false;
    NetError* m_connectResult = nullptr;
    Action m_connectAction;
    NetError m_plainConnectResult = NET_OK;
    std::deque<Request> m_recvRequests;
    std::deque<Request> m_sendRequests;
    // Goes in as the room offered and comes back as the bytes received. This and the results are
    // members because the plain connection writes them after the starting call has returned.
    uint32_t m_recvCount = 0;
    NetError m_recvResult = NET_OK;
    uint32_t m_sendCount = 0;
    NetError m_sendResult = NET_OK;
    // CONNECT through a proxy: the request, then the reply header.
    uint32_t m_tunnelPort;
    std::string m_tunnelRequest;
    std::string m_tunnelReply;
    // Takes the proxy's reply while there is no filter; later receives go straight into the
    // filter's own buffer.
    uint8_t m_tunnelBuffer[1024];
};

void TLSNetworkConnection::Connect(NetError* result, Action&& action)
{
    Outbox out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The filter stays in place after a successful handshake, so a connected object refuses a
        // second connect with this code too.
        if (m_connect || m_filter || m_closed) {
            *result = NET_ERR_IN_PROGRESS;
            out.push_back(std::move(action));
        } else if (NetError err = m_conn->Close(); err != NET_OK) {
            *result = err;
            out.push_back(std::move(action));
        } else {
            m_connect = true;
            m_connectResult = result;
            m_connectAction = std::move(action);
            std::weak_ptr<TLSNetworkConnection> weak = Weak();
            // Nothing waits for ever: a peer that never answers ends in a time-out.
            if (auto timers = m_timers.lock()) {
                // One deadline covers the plain connect, the tunnel and the handshake together. It
                // is not withdrawn on success: m_connect is false by then, and the late timer does
                // nothing.
                timers->PostAt(NetworkNow() + m_impl->m_params.handshakeTimeoutNs, Action([weak] {
                                   if (auto self = weak.lock()) {
                                       Outbox late;
                                       {
                                           std::lock_guard<std::mutex> selfLock(self->m_mutex);
                                           if (self->m_connect) {
                                               OVK_LOG(LOG_LEVEL_WARNING, kCategory, "TLS connect to '%s' timed out",
                                                       self->m_hostName.c_str());
                                               // The requests get the time-out before the close, so
                                               // transfers cancelled by the close find nothing left
                                               // to report.
                                               self->FailAll(NET_ERR_CONNECTION_TIMED_OUT, late);
                                               self->m_conn->Close();
                                           }
                                       }
                                       self->Flush(late);
                                   }
                               }));
            }
            m_conn->Connect(&m_plainConnectResult, Action([weak] {
                                if (auto self = weak.lock())
                                    self->OnPlainConnect(self->m_plainConnectResult);
                            }));
        }
    }
    Flush(out);
}

void TLSNetworkConnection::OnPlainConnect(NetError result)
{
    Outbox out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_connect) {
            // Timed out or cancelled meanwhile.
        } else if (result != NET_OK) {
            // Requests queued while connecting fail together with the connect, since no later
            // event would serve them.
            FailAll(result, out);
        } else if (m_closed) {
            FailAll(NET_CANCELED, out);
        } else if (m_tunnelPort) {
            // An IPv6 literal is bracketed, or its colons would read as the port's.
            const std::string host = m_hostName.find(':') != std::string::npos ? "[" + m_hostName + "]" : m_hostName;
            const std::string authority = host + ":" + std::to_string(m_tunnelPort);
            // For "name" and port 443 this gives "CONNECT name:443 HTTP/1.1", a matching Host line
            // and a blank line. The text is a member because the send reads from it until OnSend.
            m_tunnelRequest = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
            StartSend(reinterpret_cast<const uint8_t*>(m_tunnelRequest.data()),
                      static_cast<uint32_t>(m_tunnelRequest.size()), true);
        } else {
            StartFilter(out);
        }
    }
    Flush(out);
}

// Call with the mutex held and no receive in flight, as the shared count would be overwritten. The
// buffer has to stay in place until OnRecv.
void TLSNetworkConnection::StartRecv(uint8_t* buffer, uint32_t space, bool tunnel)
{
    m_recv = true;
    m_recvCount = space;
    std::weak_ptr<TLSNetworkConnection> weak = Weak();
    m_conn->Recv(buffer, &m_recvCount, &m_recvResult, Action([weak, tunnel] {
                     if (auto self = weak.lock())
                         self->OnRecv(tunnel);
                 }));
}

// The same rules hold as for StartRecv: the mutex is held, no send is in flight, and the data
// stays put until OnSend.
void TLSNetworkConnection::StartSend(const uint8_t* data, uint32_t size, bool tunnel)
{
    m_send = true;
    m_sendCount = size;
    std::weak_ptr<TLSNetworkConnection> weak = Weak();
    m_conn->Send(data, &m_sendCount, &m_sendResult, Action([weak, tunnel] {
                     if (auto self = weak.lock())
                         self->OnSend(tunnel);
                 }));
}

void TLSNetworkConnection::OnRecv(bool tunnel)
{
    Outbox out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        OVK_ASSERT(m_recv);
        m_recv = false;
        // After Close the transfer counts as cancelled, whatever it answered itself.
        NetError err = m_closed ? NET_CANCELED : m_recvResult;
        uint32_t received = err == NET_OK ? m_recvCount : 0;
        if (tunnel) {
            // An empty receive means that the proxy hung up before its reply was complete.
            if (err == NET_OK && received == 0)
                err = NET_ERR_NOT_CONNECTED;
            if (err != NET_OK) {
                FailAll(err, out);
            } else if (m_connect) {
                m_tunnelReply.append(reinterpret_cast<char*>(m_tunnelBuffer), received);
                int64_t end = FindHTTPHeaderEnd(m_tunnelReply.data(), m_tunnelReply.size());
                // Zero is taken as a header not yet complete. With fewer than 16384 bytes held, up
                // to 1024 more are read, so the reply can reach 17407 bytes at most.
                if (end == 0 && m_tunnelReply.size() < kMaxProxyReply) {
                    StartRecv(m_tunnelBuffer, sizeof m_tunnelBuffer, true);
                } else {
                    // Without a positive end the status stays 0, which the range test below turns
                    // into a failure.
                    HTTPResponseHeader reply(m_tunnelReply.data(), end > 0 ? size_t(end) : 0);
                    uint32_t status = end > 0 ? reply.StatusCode() : 0;
                    uint32_t v[2], parsed = 0;
                    // When the header object gives no status, the first line is parsed directly as
                    // a second attempt.
                    if (end > 0 && !status)
                        ParseHTTPStatusLine(m_tunnelReply.data(), size_t(end), v, &parsed);
                    if (!status)
                        status = parsed;
                    if (status < 200 || status > 299) {
                        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "proxy refused tunnel to '%s': %u", m_hostName.c_str(), status);
                        // 407 and 403 are the proxy's own refusals of access. Other codes outside
                        // 200 to 299, and a reply without a status, count as a protocol error.
                        FailAll(status == 407 || status == 403 ? NET_ERR_ACCESS_DENIED : NET_ERR_PROTOCOL, out);
                    } else {
                        // Bytes after the header already belong to the TLS stream: with a header
                        // of 120 bytes in 150 received, the last 30 go to the filter. They are
                        // copied before the reply is cleared.
                        std::string rest = m_tunnelReply.substr(size_t(end));
                        m_tunnelReply.clear();
                        StartFilter(out);
                        // The filter is still null here if StartFilter failed; the requests have
                        // been failed by then.
                        if (m_filter && !rest.empty()) {
                            std::memcpy(m_filter->GetRecvBuffer(), rest.data(),
                                        std::min<size_t>(rest.size(), m_filter->GetRecvSpace()));
                            // The result is not looked at, because a failure stays in the filter
                            // and the Pump below meets it as its state.
                            m_filter->CommitRecv(static_cast<uint32_t>(std::min<size_t>(rest.size(), 18432)));
                            Pump(out);
                        }
                    }
                }
            }
        } else if (err == NET_OK && m_filter) {
            // The plain connection wrote directly into the filter's buffer, so only the number of
            // bytes is passed on.
            err = m_filter->CommitRecv(received);
            if (err == NET_OK)
                Pump(out);
            else
                FailAll(err, out);
        } else if (err != NET_OK) {
            FailAll(err, out);
        }
    }
    Flush(out);
}

void TLSNetworkConnection::OnSend(bool tunnel)
{
    Outbox out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        OVK_ASSERT(m_send);
        m_send = false;
        NetError err = m_closed ? NET_CANCELED : m_sendResult;
        if (tunnel) {
            if (err != NET_OK) {
                FailAll(err, out);
            } else if (m_connect) {
                // A send may be partial: if 40 of 60 bytes went out, the first 40 are cut off and
                // the other 20 sent. Only an empty rest moves on to reading the reply.
                m_tunnelRequest.erase(0, m_sendCount);
                if (!m_tunnelRequest.empty())
                    StartSend(reinterpret_cast<const uint8_t*>(m_tunnelRequest.data()),
                              static_cast<uint32_t>(m_tunnelRequest.size()), true);
                else
                    StartRecv(m_tunnelBuffer, sizeof m_tunnelBuffer, true);
            }
        } else if (err == NET_OK && m_filter) {
            // The filter drops just the bytes that went out; a remainder stays in front, and Pump
            // sends it next.
            m_filter->ConsumeSend(m_sendCount);
            Pump(out);
        } else if (err != NET_OK) {
            FailAll(err, out);
        }
    }
    Flush(out);
}

// Call with the mutex held. A round starts the transfer the filter asks for and then serves the
// queued requests, which may change what the filter needs. Another round follows only if a
// transfer can now start or the filter has failed; the limit of 64 bounds the time spent under the
// lock.
void TLSNetworkConnection::Pump(Outbox& out)
{
    for (int round = 0; round < 64; ++round) {
        if (!m_filter)
            return;
        switch (m_filter->GetState()) {
        case NetworkFilter::IDLE:
            // An idle filter has nothing to send and waits for no input, so the handshake is
            // finished and its last bytes have gone out.
            if (m_connect) {
                *m_connectResult = NET_OK;
                out.push_back(std::move(m_connectAction));
                m_connect = false;
            }
            break;
        case NetworkFilter::WANT_RECV:
            if (!m_recv)
                StartRecv(m_filter->GetRecvBuffer(), m_filter->GetRecvSpace(), false);
            break;
        case NetworkFilter::WANT_SEND:
            if (!m_send)
                StartSend(m_filter->GetSendData(), m_filter->GetSendSize(), false);
            break;
        default:
            FailAll(m_filter->GetError(), out);
            return;
        }
        // Queued requests wait until the connect is over, as no application data can pass before
        // that.
        if (m_connect)
            return;
        while (!m_recvRequests.empty()) {
            Request& r = m_recvRequests.front();
            // The count is the room offered until the request completes. With 100 bytes ready and
            // room for 4096, the request completes with 100; with none ready it stays at the
            // front.
            uint32_t capacity = *r.count, n = capacity;
            NetError err = m_filter->Read(r.buffer, &n);
            if (err != NET_OK) {
                FailAll(err, out);
                return;
            }
            // A peer that ended the stream gets an empty receive, as on a plain connection.
            if (n == 0 && !m_filter->IsEndOfStream())
                break;
            *r.count = n;
            *r.result = NET_OK;
            out.push_back(std::move(r.action));
            m_recvRequests.pop_front();
            if (n < capacity)
                break;
        }
        while (!m_sendRequests.empty()) {
            Request& r = m_sendRequests.front();
            uint32_t offered = *r.count, n = offered;
            NetError err = m_filter->Write(r.buffer, &n);
            if (err != NET_OK) {
                FailAll(err, out);
                return;
            }
            // Nothing taken from a non-empty send means that the filter accepts no data for now,
            // so the request waits. An empty send completes at once with zero.
            if (n == 0 && offered != 0)
                break;
            *r.count = n;
            *r.result = NET_OK;
            out.push_back(std::move(r.action));
            m_sendRequests.pop_front();
            if (n < offered)
                break;
        }
        // Asked again because the calls above change it: a Write leaves encrypted bytes behind,
        // which turns IDLE into WANT_SEND.
        uint32_t state = m_filter->GetState();
        bool needTransfer = (state == NetworkFilter::WANT_RECV && !m_recv) ||
                            (state == NetworkFilter::WANT_SEND && !m_send) || state == NetworkFilter::FAILED;
        if (!needTransfer)
            return;
    }
}

} // namespace

TLSNetwork::TLSNetwork(crv::intrusive_ptr<TLSNetworkImpl> impl) : m_impl(std::move(impl))
{
    // If the underlying network is gone already, the three members are not set.
    if (auto network = m_impl->GetNetwork()) {
        m_dispatcher = network->GetDispatcher()->shared_from_this();
        m_resolver = network->GetResolver()->shared_from_this();
        m_timers = network->GetTimerService()->shared_from_this();
    }
}

TLSNetwork::~TLSNetwork() = default;

namespace {
// A name that would carry control bytes or blanks into a request line.
bool IsSafeHostName(const char* name)
{
    // The cast matters where char is signed: bytes from 0x80 up would compare as negative and be
    // refused.
    for (const char* p = name; p && *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f)
            return false;
    return true;
}
} // namespace

NetError TLSNetwork::NewConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress& remote,
                                   const char* hostName)
{
    // "name:port" or "[v6]:port": remote is a proxy and the stream is tunnelled
    // to that authority; a plain name (or a bare IPv6 literal) connects directly.
    const std::string text = hostName ? hostName : "";
    std::string name = text;
    uint32_t port = 0;
    size_t colon = text.rfind(':');
    const bool bracketed = !text.empty() && text[0] == '[';
    // Without brackets a port is read only if the text has a single colon; a bare IPv6 literal has
    // several, so it stays whole. With brackets, the last colon has to follow the closing one.
    if (colon != std::string::npos && (bracketed ? colon > 0 && text[colon - 1] == ']' : text.find(':') == colon)) {
        uint64_t value = 0;
        const std::string digits = text.substr(colon + 1);
        // The port has to be digits to the very end and lie in 1 to 65535, so "name:" and "name:0"
        // are refused. Zero is kept free to mean a direct connection.
        if (digits.empty() || ParseDecimal(&value, digits.c_str()) != digits.size() || value == 0 || value > 65535)
            return NET_ERR_INVALID_ARGUMENT;
        port = static_cast<uint32_t>(value);
        // In "[v6]:443" the last colon is at index 4, so two characters from index 1 give "v6"; in
        // "name:443" the first four are taken.
        name = bracketed ? text.substr(1, colon - 2) : text.substr(0, colon);
    }
    return NewProxiedConnection(out, remote, name.c_str(), port);
}

NetError TLSNetwork::NewProxiedConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress& address,
                                          const char* hostName, uint32_t port)
{
    // Holding this reference keeps the network alive to the end of the call, even if Shutdown runs
    // meanwhile.
    std::shared_ptr<Network> network = m_impl->GetNetwork();
    // After shut-down the underlying network is gone: refuse as a shut network does.
    if (!network)
        return NET_CANCELED;
    if (!IsSafeHostName(hostName))
        return NET_ERR_INVALID_ARGUMENT;
    std::shared_ptr<NetworkConnection> plain;
    // The address is the proxy's when a port is given, while the name is still that of the final
    // host, which the certificate has to match.
    NetError err = network->NewConnection(&plain, address, hostName);
    if (err != NET_OK)
        return err;
    *out = std::make_shared<TLSNetworkConnection>(address, hostName, m_impl.get(), std::move(plain), network, port);
    return NET_OK;
}

NetError TLSNetwork::NewAcceptor(std::shared_ptr<NetworkAcceptor>*, const NetworkAddress&)
{
    return NET_ERR_NOT_IMPLEMENTED;
}

// Connections made earlier hold their own plain connection and go on; only new ones are refused.
void TLSNetwork::Shutdown() { m_impl->Shutdown(); }
void TLSNetwork::ShutdownAndWait() { m_impl->Shutdown(); }

NetError CreateTLSNetwork(std::shared_ptr<Network>* out, Network* underlying, const TLSNetworkParams& params)
{
    EnsureTlsLibraryInitialized();
    crv::intrusive_ptr<TLSNetworkImpl> impl(new TLSNetworkImpl(underlying, params));
    *out = std::make_shared<TLSNetwork>(std::move(impl));
    return NET_OK;
}

} // namespace ovk
