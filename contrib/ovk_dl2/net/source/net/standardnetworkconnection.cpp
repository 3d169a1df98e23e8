/*
 * Turns calls on one connection or listening socket into operations of the shared core, which
 * finish later by queuing the caller's action. A connection pairs its socket with two flags for
 * whether reading and writing are open, and a transfer whose flag is cleared fails with
 * NET_ERR_NOT_CONNECTED. A completed Connect sets the flags; shutdown, end of stream and close
 * clear them. Buffer, count and result pointers belong to the caller and must stay valid until the
 * action runs or is dropped.
 */
#include "async/log.h"
#include "net/standardnetwork.h"

namespace ovk {

namespace {
constexpr const char* kCategory = "Network";
}

// An accepted socket comes with connected true: both directions are open and m_fresh is false, so
// a later Connect replaces the socket. A socket for an outgoing connection comes with false and
// serves the first Connect.
StandardNetworkConnection::StandardNetworkConnection(StandardNetworkImpl* core, const NetworkAddress& remote,
                                                     const char* hostName, Socket s, bool connected)
    : NetworkConnection(remote, hostName),
      m_core(core),
      m_socket(s),
      m_readable(connected),
      m_writable(connected),
      m_fresh(!connected)
{
}

StandardNetworkConnection::~StandardNetworkConnection() { CloseSocket(); }

void StandardNetworkConnection::CloseSocket()
{
    if (m_socket == NET_INVALID_SOCKET)
        return;
    OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "closing connection socket %d", m_socket);
    NetError err = m_core->Close(m_socket);
    if (err != NET_OK)
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to close connection socket: %s", GetNetErrorName(err));
    // The handle is forgotten even when closing failed, so the same number is not closed twice.
    m_socket = NET_INVALID_SOCKET;
    m_readable = m_writable = false;
}

void StandardNetworkConnection::Connect(NetError* result, Action&& action)
{
    Socket s = m_socket;
    NetError err = NET_OK;
    // Only the first Connect of an outgoing connection uses the constructor's socket. A repeat, or
    // a Connect after Close, drops any old socket and asks for a new one.
    if (!m_fresh || s == NET_INVALID_SOCKET) {
        CloseSocket();
        err = m_core->CreateSocket(&s, m_remoteAddress.family);
    }
    m_fresh = false;
    if (err != NET_OK) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "error creating connection socket: %s", GetNetErrorName(err));
        *result = err;
        m_core->Post(std::move(action));
        return;
    }
    m_socket = s;
    // The strong reference keeps the connection alive until the attempt is reported, so its
    // destructor cannot close the socket midway.
    auto self = std::static_pointer_cast<StandardNetworkConnection>(shared_from_this());
    m_core->Connect(s, m_remoteAddress, m_hostName.c_str(), result,
                    Action([self, s, result, done = std::move(action)]() mutable {
                        if (*result != NET_OK) {
                            // A different m_socket means that Close or another Connect ran
                            // meanwhile and already closed s; closing it again could hit a reused
                            // descriptor.
                            if (self->m_socket != s) {
                                OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "socket connection canceled");
                            } else {
                                OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "connection socket %d connection failed: %s", s,
                                        GetNetErrorName(*result));
                                self->m_core->Close(s);
                                self->m_socket = NET_INVALID_SOCKET;
                            }
                        } else {
                            OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "connection socket %d connected", s);
                            self->m_readable = self->m_writable = true;
                        }
                        done();
                    }));
}

void StandardNetworkConnection::Recv(void* buffer, uint32_t* count, NetError* result, Action&& action)
{
    if (m_socket == NET_INVALID_SOCKET || !m_readable) {
        *result = NET_ERR_NOT_CONNECTED;
        m_core->Post(std::move(action));
        return;
    }
    // Zero received bytes mark the end of the stream below, so an empty request must not get that
    // far, or it would clear m_readable.
    if (*count == 0) {
        m_core->Post(std::move(action));
        return;
    }
    // The weak reference lets the connection be destroyed while a receive is parked; the
    // destructor then closes the socket, which cancels the receive.
    std::weak_ptr<NetworkConnection> weak = weak_from_this();
    m_core->Recv(m_socket, buffer, count, result, Action([weak, count, result, done = std::move(action)]() mutable {
                     if (*result == NET_OK && *count == 0) {
                         if (auto self = weak.lock())
                             static_cast<StandardNetworkConnection*>(self.get())->m_readable = false;
                     }
                     done();
                 }));
}

void StandardNetworkConnection::Send(const void* bytes, uint32_t* count, NetError* result, Action&& action)
{
    if (m_socket == NET_INVALID_SOCKET || !m_writable) {
        *result = NET_ERR_NOT_CONNECTED;
        m_core->Post(std::move(action));
        return;
    }
    m_core->Send(m_socket, bytes, count, result, std::move(action));
}

NetError StandardNetworkConnection::ShutdownRead()
{
    if (m_socket == NET_INVALID_SOCKET || !m_readable)
        return NET_ERR_NOT_CONNECTED;
    OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "shutting down connection socket %d for read", m_socket);
    // Cleared before the core is asked, so the direction counts as closed even when the call
    // returns an error, and a repeat gets NET_ERR_NOT_CONNECTED.
    m_readable = false;
    if (m_core->IsShutdown())
        return NET_CANCELED;
    return m_core->GetSocketNetwork()->Shutdown(m_socket, 0);
}

NetError StandardNetworkConnection::ShutdownWrite()
{
    if (m_socket == NET_INVALID_SOCKET || !m_writable)
        return NET_ERR_NOT_CONNECTED;
    OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "shutting down connection socket %d for write", m_socket);
    m_writable = false;
    if (m_core->IsShutdown())
        return NET_CANCELED;
    return m_core->GetSocketNetwork()->Shutdown(m_socket, 1);
}

NetError StandardNetworkConnection::Shutdown()
{
    // One open direction is enough: after ShutdownRead alone this still goes through.
    if (m_socket == NET_INVALID_SOCKET || (!m_readable && !m_writable))
        return NET_ERR_NOT_CONNECTED;
    OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "shutting down connection socket %d", m_socket);
    m_readable = m_writable = false;
    if (m_core->IsShutdown())
        return NET_CANCELED;
    return m_core->GetSocketNetwork()->Shutdown(m_socket, 2);
}

NetError StandardNetworkConnection::Close()
{
    NetError err = NET_OK;
    // Without a socket the result is NET_OK, so a second Close succeeds.
    if (m_socket != NET_INVALID_SOCKET) {
        err = m_core->Close(m_socket);
        if (err != NET_OK)
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to close connection socket: %s", GetNetErrorName(err));
    }
    m_socket = NET_INVALID_SOCKET;
    m_readable = m_writable = false;
    return err;
}

StandardNetworkAcceptor::StandardNetworkAcceptor(StandardNetworkImpl* core, const NetworkAddress& local, Socket s)
    : NetworkAcceptor(local), m_core(core), m_socket(s)
{
}

StandardNetworkAcceptor::~StandardNetworkAcceptor()
{
    if (m_socket != NET_INVALID_SOCKET) {
        NetError err = m_core->Close(m_socket);
        if (err != NET_OK)
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to close socket: %s", GetNetErrorName(err));
    }
    m_listening = false;
}

void StandardNetworkAcceptor::Accept(std::shared_ptr<NetworkConnection>* out, NetError* result, Action&& action)
{
    // Binding waits until here, so address errors arrive through the result of an Accept and not
    // at creation. m_listening is set only after all steps succeed.
    if (!m_listening && m_socket != NET_INVALID_SOCKET) {
        SocketNetwork* sockets = m_core->GetSocketNetwork();
        NetError err = sockets->Bind(m_socket, m_localAddress);
        if (err == NET_OK)
            err = sockets->Listen(m_socket);
        // Port 0 lets the system choose a free port; the real one is read back into
        // m_localAddress.
        if (err == NET_OK && m_localAddress.port == 0)
            err = sockets->GetLocalAddress(m_socket, &m_localAddress);
        if (err != NET_OK) {
            *result = err;
            m_core->Post(std::move(action));
            return;
        }
        m_listening = true;
    }
    if (m_socket == NET_INVALID_SOCKET) {
        *result = NET_ERR_INVALID_ARGUMENT;
        m_core->Post(std::move(action));
        return;
    }
    m_core->Accept(m_socket, out, result, std::move(action));
}

} // namespace ovk
