/*
 * Declares the socket layer as two replaceable interfaces: SocketNetwork, with a call for each
 * socket operation, and SocketPollSet, which reports the sockets that are ready. Socket calls
 * return a NetError and hand other results back through pointers. The poll set is made by the
 * network's own CreatePollSet, so a substitute layer can supply one that understands its sockets.
 * Networks are meant for shared_ptr ownership, while poll sets carry an intrusive count.
 */
#pragma once
// The socket layer: non-blocking TCP sockets over the BSD socket API, every
// failure translated into a NetError; and the readiness poll set.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "crv/atomic_ref_count_base.h"
#include "crv/intrusive_ptr.h"
#include "net/netaddress.h"
#include "ovk/base/util.h"

namespace ovk {

// Bits to be combined: 3 asks for reading and writing. They are not the constants of poll(2),
// where on Linux 4 is POLLOUT, so they need translating in both directions.
enum PollFlags : uint32_t {
    POLL_READABLE = 1,
    POLL_WRITABLE = 2,
    POLL_EXCEPTION = 4,
};

struct PollEvent {
    Socket socket;
    uint32_t flags;
};

// The count is kept on the interface type, so holders need not know the concrete set.
class SocketPollSet : public crv::atomic_ref_count_base<SocketPollSet> {
public:
    virtual NetError Add(Socket socket, uint32_t flags) = 0;
    virtual NetError Remove(Socket socket, uint32_t flags) = 0;
    // Negative time-out: no limit. Events stay valid until the next Poll.
    virtual NetError Poll(const PollEvent** events, uint32_t* count, const int64_t* timeoutNs) = 0;
    virtual void Notify() = 0;
};

// Same interface and wake-up rules as a select-based set, on poll(2): no limit
// on descriptor numbers or on the number of sockets.
class SelectSocketPollSet : public SocketPollSet {
public:
    SelectSocketPollSet();
    ~SelectSocketPollSet() override;
    NetError Add(Socket socket, uint32_t flags) override;
    NetError Remove(Socket socket, uint32_t flags) override;
    NetError Poll(const PollEvent** events, uint32_t* count, const int64_t* timeoutNs) override;
    void Notify() override;

private:
    struct Registration {
        uint32_t flags;
        Socket socket;
    };
    // Both start as invalid because 0 is a possible descriptor and could not mark a missing
    // socket.
    Socket m_wakeRecv = NET_INVALID_SOCKET;
    Socket m_wakeSend = NET_INVALID_SOCKET;
    std::mutex m_mutex;
    std::vector<Registration> m_registrations;
    // Lives in the set because Poll's caller receives a pointer to events, not a copy.
    std::vector<PollEvent> m_events;
    bool m_notificationPending = false;
    bool m_polling = false;
};

// Here shared_from_this yields a shared_ptr<BasicSocketNetwork>, which must be cast down to reach
// the SocketNetwork calls.
class BasicSocketNetwork : public std::enable_shared_from_this<BasicSocketNetwork> {
public:
    virtual ~BasicSocketNetwork() = default;
};

class SocketNetwork : public BasicSocketNetwork {
public:
    // Inside the class this method hides the type of the same name, so the type is written
    // ovk::Socket here and in derived classes.
    virtual NetError Socket(ovk::Socket* out, uint32_t family) = 0;
    virtual NetError Close(ovk::Socket s) = 0;
    virtual NetError Shutdown(ovk::Socket s, int direction) = 0;
    virtual NetError Connect(ovk::Socket s, const NetworkAddress& address, const char* hostName) = 0;
    virtual NetError Bind(ovk::Socket s, const NetworkAddress& address) = 0;
    virtual NetError Listen(ovk::Socket s) = 0;
    virtual NetError GetLocalAddress(ovk::Socket s, NetworkAddress* out) = 0;
    virtual NetError Accept(ovk::Socket listening, ovk::Socket* out, NetworkAddress* remote) = 0;
    // There is no separate size argument, so *count must hold the buffer's capacity on entry. The
    // call can change it, so set it again before each call; the same goes for Send.
    virtual NetError Recv(ovk::Socket s, void* buffer, uint32_t* count) = 0;
    virtual NetError Send(ovk::Socket s, const void* bytes, uint32_t* count) = 0;
    virtual NetError SetBlocking(ovk::Socket s, bool blocking) = 0;
    virtual NetError GetSocketError(ovk::Socket s) = 0;
    virtual NetError CreatePollSet(crv::intrusive_ptr<SocketPollSet>* out) = 0;
};

class StandardSocketNetwork : public SocketNetwork {
public:
    NetError Socket(ovk::Socket* out, uint32_t family) override;
    NetError Close(ovk::Socket s) override;
    NetError Shutdown(ovk::Socket s, int direction) override;
    NetError Connect(ovk::Socket s, const NetworkAddress& address, const char* hostName) override;
    NetError Bind(ovk::Socket s, const NetworkAddress& address) override;
    NetError Listen(ovk::Socket s) override;
    NetError GetLocalAddress(ovk::Socket s, NetworkAddress* out) override;
    NetError Accept(ovk::Socket listening, ovk::Socket* out, NetworkAddress* remote) override;
    NetError Recv(ovk::Socket s, void* buffer, uint32_t* count) override;
    NetError Send(ovk::Socket s, const void* bytes, uint32_t* count) override;
    NetError SetBlocking(ovk::Socket s, bool blocking) override;
    NetError GetSocketError(ovk::Socket s) override;
    NetError CreatePollSet(crv::intrusive_ptr<SocketPollSet>* out) override;

private:
    // A send to a closed peer is an error code, never a signal.
    SocketResources m_resources;
};

} // namespace ovk
