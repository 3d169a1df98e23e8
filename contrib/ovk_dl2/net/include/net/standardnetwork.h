/*
 * Declares a network built from thin faces over one reference-counted core: the network, its
 * connections and acceptors, its dispatcher and its timer service each hold a counted pointer to
 * StandardNetworkImpl. The core owns the shared state, namely queued actions, timers and socket
 * operations waiting for readiness, together with the mutex that guards it. The core also owns the
 * dispatcher and timer service, which point back at it, so these references form a cycle that
 * keeps all three alive until Detach breaks it. Socket operations report through caller-supplied
 * pointers and an action, so those targets must outlive the operation.
 */
#pragma once
// The standard network: an event loop over non-blocking sockets that
// whichever thread owns the network drives through its dispatcher.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "crv/atomic_ref_count_base.h"
#include "crv/intrusive_ptr.h"
#include "net/network.h"
#include "net/socketnetwork.h"

namespace ovk {

class StandardNetworkDispatcher;
class StandardNetworkTimerService;

// The count, not the network face, decides the lifetime: a connection or acceptor that outlives
// its StandardNetwork still has a core to work with.
class StandardNetworkImpl : public crv::atomic_ref_count_base<StandardNetworkImpl> {
public:
    explicit StandardNetworkImpl(const StandardNetworkParams& params);
    ~StandardNetworkImpl() override;

    NetError Error() const { return m_error; }
    bool IsShutdown();

    bool Post(Action&& action);
    void PostTimer(int64_t when, Action&& action);
    bool Poll();
    bool RunOne();
    void Connect(Socket s, const NetworkAddress& address, const char* hostName, NetError* result, Action&& action);
    void Accept(Socket listening, std::shared_ptr<NetworkConnection>* out, NetError* result, Action&& action);
    void Recv(Socket s, void* buffer, uint32_t* count, NetError* result, Action&& action);
    void Send(Socket s, const void* bytes, uint32_t* count, NetError* result, Action&& action);
    NetError Close(Socket s);
    NetError CreateSocket(Socket* out, uint32_t family);
    // Covers both a socket that has yet to connect and one that is already connected; the
    // connected flag tells them apart and has a matching parameter in the connection's
    // constructor.
    NetError NewConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress& address,
                           const char* hostName, Socket s, bool connected);
    NetError NewAcceptor(std::shared_ptr<NetworkAcceptor>* out, const NetworkAddress& address, Socket s);
    void Shutdown();
    void ShutdownAndWait();
    void Detach();

    SocketNetwork* GetSocketNetwork() const { return m_socketNetwork.get(); }
    // Defined out of line because StandardNetworkDispatcher is only forward-declared at this
    // point, and its pointer cannot convert to Dispatcher* before the inheritance is visible.
    // GetTimerService has the same limit, while the resolver is held by its interface type and can
    // be returned inline.
    Dispatcher* GetDispatcher() const;
    NetworkResolver* GetResolver() const { return m_resolver.get(); }
    TimerService* GetTimerService() const;

private:
    // The entry stores only the address of the caller's result, so that variable has to stay alive
    // while the connect is pending.
    struct PendingConnect {
        Socket socket;
        NetError* result;
        Action action;
    };
    struct PendingAccept {
        Socket socket;
        std::shared_ptr<NetworkConnection>* out;
        NetError* result;
        Action action;
    };
    // One shape serves receives and sends, which wait in separate lists; the send argument of
    // TryIoLocked gives the direction. Buffer is a plain void*, so the const bytes of a send must
    // lose their const to be stored here. Buffer, count and result all remain the caller's memory.
    struct PendingIo {
        Socket socket;
        void* buffer;
        uint32_t* count;
        NetError* result;
        Action action;
    };
    struct Timer {
        Action action;
        int64_t due;
    };

    bool QueueLocked(Action&& action);
    // Receives the lock object itself, unlike the other Locked methods, so it has the means to
    // release m_mutex and take it again.
    bool RunReadyLocked(std::unique_lock<std::mutex>& lock, int64_t now);
    bool HandleEventLocked(Socket s, uint32_t bits);
    bool TryConnectLocked(PendingConnect& entry);
    bool TryAcceptLocked(PendingAccept& entry);
    bool TryIoLocked(PendingIo& entry, bool send);
    void StartIo(bool send, Socket s, void* buffer, uint32_t* count, NetError* result, Action&& action);
    size_t PendingCountLocked() const;
    struct DrivingScope;

    StandardNetworkParams m_params;
    // Error() reads this without taking m_mutex, so a write made while other threads can call
    // Error() would be a data race.
    NetError m_error = NET_OK;
    std::shared_ptr<SocketNetwork> m_socketNetwork;
    std::shared_ptr<StandardNetworkDispatcher> m_dispatcher;
    std::shared_ptr<NetworkResolver> m_resolver;
    std::shared_ptr<StandardNetworkTimerService> m_timerService;
    crv::intrusive_ptr<SocketPollSet> m_pollSet;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<Action> m_dispatcherQueue;
    std::vector<Timer> m_timerQueue;
    std::vector<PendingConnect> m_pendingConnect;
    std::vector<PendingAccept> m_pendingAccept;
    std::vector<PendingIo> m_pendingRecv;
    std::vector<PendingIo> m_pendingSend;
    int64_t m_nextTimer = 0;
    uint32_t m_pollErrors = 0;
    // Threads inside RunOne or Poll, and the last one that entered, so a
    // shut-down can tell whether a loop will ever see it.
    uint32_t m_driving = 0;
    std::thread::id m_driver;
    bool m_polling = false;
    bool m_shutdown = false;
    bool m_stopped = false;
};

// Holds the core until the network face detaches it.
class StandardNetworkDispatcher : public Dispatcher {
public:
    explicit StandardNetworkDispatcher(StandardNetworkImpl* core) : m_core(core) {}
    bool Poll() override;
    bool RunOne() override;
    void Shutdown() override;
    void ShutdownAndWait() override;
    bool Post(Action&& action) override;
    void Detach();

private:
    // Returns a counted pointer by value, so a call already under way keeps its core alive even if
    // Detach drops m_core on another thread. The mutex beside it belongs to this object and is
    // separate from the core's.
    crv::intrusive_ptr<StandardNetworkImpl> Core();
    std::mutex m_mutex;
    crv::intrusive_ptr<StandardNetworkImpl> m_core;
};

class StandardNetworkTimerService : public TimerService {
public:
    explicit StandardNetworkTimerService(StandardNetworkImpl* core) : m_core(core) {}
    // A dispatcher given here is ignored: this timer service stays tied to the core it was built
    // with.
    void SetDispatcher(const std::shared_ptr<Dispatcher>&) override {}
    void PostAt(int64_t when, Action&& action) override;
    void Shutdown() override;
    void ShutdownAndWait() override;
    void Detach();

private:
    crv::intrusive_ptr<StandardNetworkImpl> Core();
    std::mutex m_mutex;
    crv::intrusive_ptr<StandardNetworkImpl> m_core;
};

class StandardNetworkConnection : public NetworkConnection {
public:
    StandardNetworkConnection(StandardNetworkImpl* core, const NetworkAddress& remote, const char* hostName,
                              Socket s, bool connected);
    ~StandardNetworkConnection() override;
    void Connect(NetError* result, Action&& action) override;
    void Recv(void* buffer, uint32_t* count, NetError* result, Action&& action) override;
    void Send(const void* bytes, uint32_t* count, NetError* result, Action&& action) override;
    NetError ShutdownRead() override;
    NetError ShutdownWrite() override;
    NetError Shutdown() override;
    NetError Close() override;

private:
    void CloseSocket();
    crv::intrusive_ptr<StandardNetworkImpl> m_core;
    Socket m_socket;
    // Reading and writing are tracked apart because ShutdownRead and ShutdownWrite can each end
    // one direction while the other goes on.
    bool m_readable;
    bool m_writable;
    // The socket made with the connection, which its first connect uses.
    bool m_fresh;
};

class StandardNetworkAcceptor : public NetworkAcceptor {
public:
    StandardNetworkAcceptor(StandardNetworkImpl* core, const NetworkAddress& local, Socket s);
    ~StandardNetworkAcceptor() override;
    void Accept(std::shared_ptr<NetworkConnection>* out, NetError* result, Action&& action) override;

private:
    crv::intrusive_ptr<StandardNetworkImpl> m_core;
    Socket m_socket;
    bool m_listening = false;
};

class StandardNetwork : public Network {
public:
    explicit StandardNetwork(crv::intrusive_ptr<StandardNetworkImpl> core) : m_core(std::move(core)) {}
    ~StandardNetwork() override;
    NetError NewConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress& remote,
                           const char* hostName) override;
    NetError NewAcceptor(std::shared_ptr<NetworkAcceptor>* out, const NetworkAddress& local) override;
    // The three getters lend raw pointers to objects the core owns. A caller must not delete them
    // or use them after the core is gone.
    Dispatcher* GetDispatcher() override { return m_core->GetDispatcher(); }
    NetworkResolver* GetResolver() override { return m_core->GetResolver(); }
    TimerService* GetTimerService() override { return m_core->GetTimerService(); }
    void Shutdown() override { m_core->Shutdown(); }
    void ShutdownAndWait() override { m_core->ShutdownAndWait(); }

private:
    crv::intrusive_ptr<StandardNetworkImpl> m_core;
};

} // namespace ovk
