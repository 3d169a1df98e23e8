/*
 * Runs the network's event loop: operations are tried at once, and those that would block are
 * parked in lists until the poll set reports their socket. Completion actions, posted work and
 * timers run from RunOne or Poll with the lock dropped. One mutex guards the queues, lists and
 * loop state, and methods ending in Locked expect it to be held. The dispatcher and timer service
 * refer to the core while the core owns them, so Detach has to break that cycle before the core
 * can be freed.
 */
#include <algorithm>
#include <chrono>

#include "async/log.h"
#include "net/standardnetwork.h"

namespace ovk {

// Nanoseconds on the steady clock, so timers do not move when the wall clock is changed. Times
// given to PostTimer must come from this clock.
int64_t NetworkNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {
constexpr const char* kCategory = "Network";

void WarnIfSlow(const char* what, Socket s, int64_t start)
{
    int64_t elapsed = NetworkNow() - start;
    // The limit is 10 ms in nanoseconds: a call of 12,000,000 is logged, one of exactly 10,000,000
    // is not.
    if (elapsed > 10000000) {
        char text[kDurationTextSize];
        OVK_LOG(LOG_LEVEL_WARNING, kCategory, "asynchronous %s() on socket %d blocked for %s", what, s,
                FormatDuration(static_cast<uint64_t>(elapsed), text));
    }
}
} // namespace

StandardNetworkImpl::StandardNetworkImpl(const StandardNetworkParams& params) : m_params(params)
{
    // The caller's object comes as a plain pointer but is shared from here on, so a shared_ptr
    // must already own it; shared_from_this fails otherwise.
    if (params.socketNetwork)
        m_socketNetwork = std::static_pointer_cast<SocketNetwork>(params.socketNetwork->shared_from_this());
    else
        m_socketNetwork = std::make_shared<StandardSocketNetwork>();
    OVK_ASSERT(!m_dispatcher);
    m_dispatcher = std::make_shared<StandardNetworkDispatcher>(this);
    NetError err = CreateSimpleNetworkResolver(&m_resolver);
    if (err != NET_OK) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to create network resolver: %s", GetNetErrorName(err));
        // A constructor cannot return an error, so it is kept for the creator to check. The timer
        // service and poll set are still null here, which is why Detach tests for them.
        m_error = err;
        return;
    }
    m_resolver->SetDispatcher(m_dispatcher);
    OVK_ASSERT(!m_timerService);
    m_timerService = std::make_shared<StandardNetworkTimerService>(this);
    err = m_socketNetwork->CreatePollSet(&m_pollSet);
    if (err != NET_OK) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "error creating socket poll set: %s", GetNetErrorName(err));
        m_error = err;
    }
}

StandardNetworkImpl::~StandardNetworkImpl()
{
    if (m_resolver)
        m_resolver->Shutdown();
}

// Takes m_mutex, so code already holding it reads m_shutdown directly. The answer can be outdated
// at once, which is why operations check again before parking.
bool StandardNetworkImpl::IsShutdown()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shutdown;
}

Dispatcher* StandardNetworkImpl::GetDispatcher() const { return m_dispatcher.get(); }
TimerService* StandardNetworkImpl::GetTimerService() const { return m_timerService.get(); }

// After shutdown the action stays with the caller, unmoved. A sleeping loop is not woken here;
// Post and PostTimer do that.
bool StandardNetworkImpl::QueueLocked(Action&& action)
{
    if (m_shutdown) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "network dispatcher: action posted after shutdown");
        return false;
    }
    m_dispatcherQueue.push_back(std::move(action));
    return true;
}

bool StandardNetworkImpl::Post(Action&& action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool queued = QueueLocked(std::move(action));
    // Only a RunOne asleep in the poll set needs waking; otherwise the loop looks at the queue
    // before it polls. m_polling changes under the same lock, so an action cannot slip in
    // unnoticed.
    if (queued && m_polling)
        m_pollSet->Notify();
    return queued;
}

void StandardNetworkImpl::PostTimer(int64_t when, Action&& action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int64_t now = NetworkNow();
    if (m_shutdown) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "network dispatched: timer action posted after shutdown");
        return;
    }
    if (when <= now) {
        if (QueueLocked(std::move(action)) && m_polling)
            m_pollSet->Notify();
        return;
    }
    // Keeps the queue sorted by due time, with equal times in posting order: a new 200 goes into
    // 100, 200, 300 after the existing 200.
    auto at = std::upper_bound(m_timerQueue.begin(), m_timerQueue.end(), when,
                               [](int64_t due, const Timer& t) { return due < t.due; });
    bool first = at == m_timerQueue.begin();
    m_timerQueue.insert(at, Timer{std::move(action), when});
    // The loop is woken only if it would sleep past the new timer. Sleeping until 500, it is woken
    // for 300 but not for 600; an m_nextTimer of 0 means it sleeps with no timer set.
    if (first && m_polling && (m_nextTimer == 0 || m_nextTimer > when))
        m_pollSet->Notify();
}

size_t StandardNetworkImpl::PendingCountLocked() const
{
    return m_pendingConnect.size() + m_pendingAccept.size() + m_pendingRecv.size() + m_pendingSend.size();
}

// Runs one queued action or one due timer; the lock is dropped while it runs.
bool StandardNetworkImpl::RunReadyLocked(std::unique_lock<std::mutex>& lock, int64_t now)
{
    // On true the lock is still dropped at return; on false it is still held. Posted actions go
    // first, so a due timer waits until the queue is empty.
    Action action;
    if (!m_dispatcherQueue.empty()) {
        action = std::move(m_dispatcherQueue.front());
        m_dispatcherQueue.pop_front();
    } else if (!m_timerQueue.empty() && now - m_timerQueue.front().due >= 0) {
        action = std::move(m_timerQueue.front().action);
        m_timerQueue.erase(m_timerQueue.begin());
    } else {
        return false;
    }
    lock.unlock();
    action();
    // Cleared while the lock is dropped: the action may hold the last reference to a connection,
    // whose destructor calls Close and locks m_mutex, which is not recursive.
    action.Clear();
    return true;
}

// Counts the thread in while it drives the loop (the lock is taken and left
// inside, so the count is changed under it at both ends).
struct StandardNetworkImpl::DrivingScope {
    StandardNetworkImpl& core;
    std::unique_lock<std::mutex>& lock;
    DrivingScope(StandardNetworkImpl& c, std::unique_lock<std::mutex>& l) : core(c), lock(l)
    {
        ++core.m_driving;
        // ShutdownAndWait compares this with its own thread, so an action that shuts the network
        // down does not wait for itself.
        core.m_driver = std::this_thread::get_id();
    }
    ~DrivingScope()
    {
        // RunReadyLocked comes back without the lock after running something.
        if (!lock.owns_lock())
            lock.lock();
        // Only the last driver to leave announces the stop. If an action calls RunOne again, the
        // count goes from 1 to 2 and back to 1, and the inner exit stays silent.
        if (--core.m_driving == 0 && core.m_shutdown) {
            core.m_stopped = true;
            core.m_cond.notify_all();
        }
    }
};

// Runs one ready action or timer, or else polls with a timeout of zero. True after an event means
// that a completion was queued; its action runs in a later call.
bool StandardNetworkImpl::Poll()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Declared after the lock so that it is destroyed first, while the lock object still exists.
    DrivingScope driving(*this, lock);
    if (m_shutdown) {
        if (!m_stopped) {
            m_stopped = true;
            m_cond.notify_all();
        }
        return false;
    }
    if (RunReadyLocked(lock, NetworkNow()))
        return true;
    // Timers do not count as pending, so with only future timers queued the result is false.
    if (PendingCountLocked() == 0)
        return false;
    OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "polling for %d events: #connect=%d #accept=%d #recv=%d #send=%d",
            int(PendingCountLocked()), int(m_pendingConnect.size()), int(m_pendingAccept.size()),
            int(m_pendingRecv.size()), int(m_pendingSend.size()));
    // The reference keeps the poll set alive while the lock is dropped, which lets other threads
    // post and park operations during the poll.
    crv::intrusive_ptr<SocketPollSet> pollSet = m_pollSet;
    lock.unlock();
    const PollEvent* events = nullptr;
    uint32_t count = 0;
    int64_t timeout = 0;
    NetError err = pollSet->Poll(&events, &count, &timeout);
    lock.lock();
    if (err != NET_OK) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "poll error: %s", GetNetErrorName(err));
        ++m_pollErrors;
        return false;
    }
    m_pollErrors = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (HandleEventLocked(events[i].socket, events[i].flags))
            return true;
    return false;
}

// Runs one ready action or, with none, sleeps in the poll set until an event, the next timer or a
// Notify. The result tells the driver whether to go on, so true does not mean that something ran.
bool StandardNetworkImpl::RunOne()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    DrivingScope driving(*this, lock);
    if (m_shutdown) {
        if (!m_stopped) {
            m_stopped = true;
            m_cond.notify_all();
        }
        return false;
    }
    int64_t now = NetworkNow();
    if (RunReadyLocked(lock, now))
        return true;
    int64_t timeout;
    // The sleep is bounded by the earliest timer: with now at 400 and a due time of 1000, the
    // timeout is 600 ns. Without timers, waking up depends on a socket event or a Notify.
    if (!m_timerQueue.empty()) {
        m_nextTimer = m_timerQueue.front().due;
        timeout = m_nextTimer - now;
    } else {
        m_nextTimer = 0;
        timeout = -1000000000;
    }
    OVK_LOG(LOG_LEVEL_DEBUG, kCategory, "polling for %d events: #connect=%d #accept=%d #recv=%d #send=%d",
            int(PendingCountLocked()), int(m_pendingConnect.size()), int(m_pendingAccept.size()),
            int(m_pendingRecv.size()), int(m_pendingSend.size()));
    // Only one thread at a time may sleep here, since m_polling and m_nextTimer describe a single
    // sleeper.
    OVK_ASSERT(!m_polling);
    m_polling = true;
    crv::intrusive_ptr<SocketPollSet> pollSet = m_pollSet;
    lock.unlock();
    const PollEvent* events = nullptr;
    uint32_t count = 0;
    NetError err = pollSet->Poll(&events, &count, &timeout);
    lock.lock();
    OVK_ASSERT(m_polling);
    m_nextTimer = 0;
    m_polling = false;
    if (err != NET_OK) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "poll error: %s", GetNetErrorName(err));
        // A successful poll resets the counter, so only failures in a row matter: 1000 are
        // tolerated, and the next one ends the loop by returning false.
        if (++m_pollErrors > 1000) {
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "poll calls keep failing, terminating network thread");
            return false;
        }
        return true;
    }
    m_pollErrors = 0;
    for (uint32_t i = 0; i < count; ++i)
        HandleEventLocked(events[i].socket, events[i].flags);
    return true;
}

bool StandardNetworkImpl::TryConnectLocked(PendingConnect& entry)
{
    // Success and failure both arrive as events, so the socket's own error decides. Either way the
    // attempt is over, hence the constant true.
    NetError result = m_socketNetwork->GetSocketError(entry.socket);
    if (result == NET_OK) {
        NetError err = m_socketNetwork->SetBlocking(entry.socket, false);
        if (err != NET_OK) {
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to set socket to non-blocking: %s", GetNetErrorName(err));
            result = err;
        }
    }
    // A writable event leads here too, and its branch in HandleEventLocked removes only
    // POLL_WRITABLE.
    m_pollSet->Remove(entry.socket, POLL_EXCEPTION);
    *entry.result = result;
    QueueLocked(std::move(entry.action));
    return true;
}

bool StandardNetworkImpl::TryAcceptLocked(PendingAccept& entry)
{
    Socket accepted = NET_INVALID_SOCKET;
    NetworkAddress peer;
    NetError err = m_socketNetwork->Accept(entry.socket, &accepted, &peer);
    // The waiting peer may have gone since the event; the entry then stays parked.
    if (err == NET_ERR_WOULD_BLOCK)
        return false;
    if (err != NET_OK) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to accept connection: %s", GetNetErrorName(err));
        *entry.result = err;
    } else {
        *entry.result = NewConnection(entry.out, peer, "", accepted, true);
    }
    QueueLocked(std::move(entry.action));
    return true;
}

// One successful call completes the operation even if it moved fewer bytes than asked for. The
// rest is not retried, so the caller has to look at the count.
bool StandardNetworkImpl::TryIoLocked(PendingIo& entry, bool send)
{
    NetError err = send ? m_socketNetwork->Send(entry.socket, entry.buffer, entry.count)
                        : m_socketNetwork->Recv(entry.socket, entry.buffer, entry.count);
    if (err == NET_ERR_WOULD_BLOCK)
        return false;
    if (err != NET_OK)
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, send ? "error sending data to socket: %s" : "failed to receive data from socket: %s",
                GetNetErrorName(err));
    *entry.result = err;
    QueueLocked(std::move(entry.action));
    return true;
}

// Serves the entries parked for s and drops the poll interest once none is left waiting. If s was
// closed while the poll ran, its entries are already gone and nothing completes.
bool StandardNetworkImpl::HandleEventLocked(Socket s, uint32_t bits)
{
    bool completed = false;
    auto serve = [&](auto& list, auto tryOne) {
        bool stays = false;
        // With s = 7 and entries for 7, 9, 7: the first completes and is erased, so i stays 0,
        // where 9 has moved up. 9 is skipped, the second 7 would block and returns to its place,
        // and the interest is kept.
        for (size_t i = 0; i < list.size();) {
            if (list[i].socket != s) {
                ++i;
                continue;
            }
            // The entry may be completed and erased; take it out first.
            auto entry = std::move(list[i]);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            if (tryOne(entry)) {
                completed = true;
            } else {
                list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), std::move(entry));
                stays = true;
                ++i;
            }
        }
        return stays;
    };
    if (bits & POLL_READABLE) {
        bool stays = serve(m_pendingAccept, [this](PendingAccept& e) { return TryAcceptLocked(e); });
        // The |= serves the receives even when an accept stays parked; interest in reading goes
        // only when both lists are done with s.
        stays |= serve(m_pendingRecv, [this](PendingIo& e) { return TryIoLocked(e, false); });
        if (!stays)
            m_pollSet->Remove(s, POLL_READABLE);
    }
    if (bits & POLL_WRITABLE) {
        bool stays = serve(m_pendingConnect, [this](PendingConnect& e) { return TryConnectLocked(e); });
        stays |= serve(m_pendingSend, [this](PendingIo& e) { return TryIoLocked(e, true); });
        if (!stays)
            m_pollSet->Remove(s, POLL_WRITABLE);
    }
    if (bits & POLL_EXCEPTION) {
        bool stays = serve(m_pendingConnect, [this](PendingConnect& e) { return TryConnectLocked(e); });
        if (!stays)
            m_pollSet->Remove(s, POLL_EXCEPTION);
    }
    return completed;
}

// An immediate result is posted, not run inline, so the action does not run inside this call.
// After shutdown the result is NET_CANCELED and the action is not queued. Accept and StartIo
// follow the same pattern.
void StandardNetworkImpl::Connect(Socket s, const NetworkAddress& address, const char* hostName, NetError* result,
                                  Action&& action)
{
    if (IsShutdown()) {
        *result = NET_CANCELED;
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "Connect(1) called after shutdown");
        return;
    }
    int64_t start = NetworkNow();
    NetError err = m_socketNetwork->Connect(s, address, hostName);
    WarnIfSlow("connect", s, start);
    *result = err;
    if (err == NET_ERR_IN_PROGRESS) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Shutdown may have run since the first check, and an entry added now would miss the
        // cancellation done there.
        if (m_shutdown) {
            *result = NET_CANCELED;
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "Connect(2) called after shutdown");
            return;
        }
        m_pendingConnect.push_back({s, result, std::move(action)});
        m_pollSet->Add(s, POLL_WRITABLE | POLL_EXCEPTION);
        // A poll already under way may not notice the new interest until it is woken.
        m_pollSet->Notify();
        return;
    }
    if (err == NET_OK) {
        NetError blockErr = m_socketNetwork->SetBlocking(s, false);
        if (blockErr != NET_OK) {
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to set socket to non-blocking: %s", GetNetErrorName(blockErr));
            *result = blockErr;
        }
    }
    Post(std::move(action));
}

void StandardNetworkImpl::Accept(Socket listening, std::shared_ptr<NetworkConnection>* out, NetError* result,
                                 Action&& action)
{
    if (IsShutdown()) {
        *result = NET_CANCELED;
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "Accept(1) called after shutdown");
        return;
    }
    Socket accepted = NET_INVALID_SOCKET;
    NetworkAddress peer;
    int64_t start = NetworkNow();
    NetError err = m_socketNetwork->Accept(listening, &accepted, &peer);
    WarnIfSlow("accept", listening, start);
    *result = err;
    if (err == NET_ERR_WOULD_BLOCK) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_shutdown) {
            *result = NET_CANCELED;
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "Accept(2) called after shutdown");
            return;
        }
        m_pendingAccept.push_back({listening, out, result, std::move(action)});
        m_pollSet->Add(listening, POLL_READABLE);
        m_pollSet->Notify();
        return;
    }
    // NewConnection takes over the accepted socket and closes it on failure, so nothing is left to
    // release here.
    if (err == NET_OK)
        *result = NewConnection(out, peer, "", accepted, true);
    Post(std::move(action));
}

// The shared steps of a receive and a send: try at once, and park the
// operation on the poll set while the socket would block.
void StandardNetworkImpl::StartIo(bool send, Socket s, void* buffer, uint32_t* count, NetError* result,
                                  Action&& action)
{
    const char* name = send ? "Send" : "Recv";
    if (IsShutdown()) {
        *result = NET_CANCELED;
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "%s(1) called after shutdown", name);
        return;
    }
    // The socket calls report the bytes moved through the same pointer, so the requested size is
    // restored before parking: a request for 4096 must be retried as 4096.
    const uint32_t size = *count;
    const int64_t start = NetworkNow();
    NetError err = send ? m_socketNetwork->Send(s, buffer, count) : m_socketNetwork->Recv(s, buffer, count);
    WarnIfSlow(send ? "send" : "recv", s, start);
    *result = err;
    if (err == NET_ERR_WOULD_BLOCK) {
        *count = size;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_shutdown) {
            *result = NET_CANCELED;
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "%s(2) called after shutdown", name);
            return;
        }
        (send ? m_pendingSend : m_pendingRecv).push_back({s, buffer, count, result, std::move(action)});
        m_pollSet->Add(s, send ? POLL_WRITABLE : POLL_READABLE);
        m_pollSet->Notify();
        return;
    }
    Post(std::move(action));
}

void StandardNetworkImpl::Recv(Socket s, void* buffer, uint32_t* count, NetError* result, Action&& action)
{
    StartIo(false, s, buffer, count, result, std::move(action));
}

void StandardNetworkImpl::Send(Socket s, const void* bytes, uint32_t* count, NetError* result, Action&& action)
{
    StartIo(true, s, const_cast<void*>(bytes), count, result, std::move(action));
}

// Each parked operation on s ends as NET_CANCELED with its action queued, not run here. This works
// after shutdown too, when the lists are empty but connections still have sockets to close.
NetError StandardNetworkImpl::Close(Socket s)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto cancel = [&](auto& list) {
        for (size_t i = 0; i < list.size();) {
            if (list[i].socket != s) {
                ++i;
                continue;
            }
            *list[i].result = NET_CANCELED;
            Action action = std::move(list[i].action);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            QueueLocked(std::move(action));
        }
    };
    cancel(m_pendingAccept);
    cancel(m_pendingConnect);
    cancel(m_pendingRecv);
    cancel(m_pendingSend);
    // Removed before closing, since the system may give the same descriptor number to the next
    // socket at once.
    m_pollSet->Remove(s, POLL_READABLE | POLL_WRITABLE | POLL_EXCEPTION);
    return m_socketNetwork->Close(s);
}

NetError StandardNetworkImpl::CreateSocket(Socket* out, uint32_t family)
{
    if (IsShutdown())
        return NET_CANCELED;
    NetError err = m_socketNetwork->Socket(out, family);
    if (err != NET_OK)
        return err;
    // A blocking socket would stall the calling thread, so it is not handed out: it is closed and
    // the caller gets NET_INVALID_SOCKET.
    err = m_socketNetwork->SetBlocking(*out, false);
    if (err != NET_OK) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to set socket to non-blocking: %s", GetNetErrorName(err));
        m_socketNetwork->Close(*out);
        *out = NET_INVALID_SOCKET;
    }
    return err;
}

// Takes ownership of s. On failure it is closed directly through the socket network, because
// TryAcceptLocked calls this with m_mutex held and Close would lock it again.
NetError StandardNetworkImpl::NewConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress& address,
                                            const char* hostName, Socket s, bool connected)
{
    NetError err = m_socketNetwork->SetBlocking(s, false);
    if (err != NET_OK) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to set socket to non-blocking: %s", GetNetErrorName(err));
        m_socketNetwork->Close(s);
        return err;
    }
    *out = std::make_shared<StandardNetworkConnection>(this, address, hostName, s, connected);
    return NET_OK;
}

// Takes ownership of s as well. Nothing is bound yet; the acceptor does that when Accept is
// called.
NetError StandardNetworkImpl::NewAcceptor(std::shared_ptr<NetworkAcceptor>* out, const NetworkAddress& address,
                                          Socket s)
{
    NetError err = m_socketNetwork->SetBlocking(s, false);
    if (err != NET_OK) {
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to set socket to non-blocking: %s", GetNetErrorName(err));
        m_socketNetwork->Close(s);
        return err;
    }
    *out = std::make_shared<StandardNetworkAcceptor>(this, address, s);
    return NET_OK;
}

void StandardNetworkImpl::Shutdown()
{
    // These locals outlive the locked block, so the actions are destroyed after the lock is gone.
    // Destroying one may destroy a connection, whose Close needs m_mutex.
    std::deque<Action> queue;
    std::vector<Timer> timers;
    std::vector<PendingConnect> connects;
    std::vector<PendingAccept> accepts;
    std::vector<PendingIo> recvs, sends;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_shutdown)
            return;
        m_shutdown = true;
        queue.swap(m_dispatcherQueue);
        timers.swap(m_timerQueue);
        connects.swap(m_pendingConnect);
        accepts.swap(m_pendingAccept);
        recvs.swap(m_pendingRecv);
        sends.swap(m_pendingSend);
        // Sockets stay with their connections, which close them: closing them
        // here would let a later close hit a reused descriptor.
        auto drop = [this](auto& list) {
            for (auto& entry : list) {
                m_pollSet->Remove(entry.socket, POLL_READABLE | POLL_WRITABLE | POLL_EXCEPTION);
                *entry.result = NET_CANCELED;
            }
        };
        drop(connects);
        drop(accepts);
        drop(recvs);
        drop(sends);
        // This ends the sleep in RunOne, whose next call sees m_shutdown and returns false.
        if (m_polling)
            m_pollSet->Notify();
    }
    // Called without the lock: the resolver has the dispatcher, and a post through it would lock
    // m_mutex.
    if (m_resolver)
        m_resolver->Shutdown();
    m_cond.notify_all();
    // The moved-out actions are released here, without running.
}

void StandardNetworkImpl::ShutdownAndWait()
{
    Shutdown();
    if (m_resolver)
        m_resolver->ShutdownAndWait();
    std::unique_lock<std::mutex> lock(m_mutex);
    // Nobody drives the loop, or this very thread does: nothing to wait for.
    if (m_driving == 0 || (m_driving == 1 && m_driver == std::this_thread::get_id())) {
        m_stopped = true;
        m_cond.notify_all();
        return;
    }
    const int64_t start = NetworkNow();
    // The predicate covers a stop that came before the wait. After 30 seconds the wait gives up
    // with a log entry, so returning does not prove that the loop has ended.
    if (!m_cond.wait_for(lock, std::chrono::seconds(30), [this] { return m_stopped; })) {
        char text[kDurationTextSize];
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "network loop did not stop within %s of its shutdown",
                FormatDuration(static_cast<uint64_t>(NetworkNow() - start), text));
    }
}

// The caller must hold its own reference to the core: both services drop theirs here, and the
// mutex is still used afterwards.
void StandardNetworkImpl::Detach()
{
    if (std::shared_ptr<StandardNetworkDispatcher> dispatcher = m_dispatcher)
        dispatcher->Detach();
    if (std::shared_ptr<StandardNetworkTimerService> timers = m_timerService)
        timers->Detach();
    // A loop asleep in a poll with no timer would never look again: wake it,
    // so its next RunOne finds the core gone and returns false.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_polling && m_pollSet)
        m_pollSet->Notify();
}

// ---------------------------------------------------------------------------

crv::intrusive_ptr<StandardNetworkImpl> StandardNetworkDispatcher::Core()
{
    // The copy is made under the lock, so a Detach on another thread cannot free the core during
    // the call that uses it. Null means detached, and calls then return false or do nothing.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_core;
}

void StandardNetworkDispatcher::Detach()
{
    // Declared before the lock guard and so destroyed after it: if this was the last reference,
    // the core goes away only once the mutex is unlocked.
    crv::intrusive_ptr<StandardNetworkImpl> core;
    std::lock_guard<std::mutex> lock(m_mutex);
    core.swap(m_core);
}

bool StandardNetworkDispatcher::Poll()
{
    auto core = Core();
    return core && core->Poll();
}

bool StandardNetworkDispatcher::RunOne()
{
    auto core = Core();
    return core && core->RunOne();
}

void StandardNetworkDispatcher::Shutdown()
{
    if (auto core = Core())
        core->Shutdown();
}

void StandardNetworkDispatcher::ShutdownAndWait()
{
    if (auto core = Core())
        core->ShutdownAndWait();
}

bool StandardNetworkDispatcher::Post(Action&& action)
{
    auto core = Core();
    return core && core->Post(std::move(action));
}

crv::intrusive_ptr<StandardNetworkImpl> StandardNetworkTimerService::Core()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_core;
}

void StandardNetworkTimerService::Detach()
{
    crv::intrusive_ptr<StandardNetworkImpl> core;
    std::lock_guard<std::mutex> lock(m_mutex);
    core.swap(m_core);
}

void StandardNetworkTimerService::PostAt(int64_t when, Action&& action)
{
    if (auto core = Core())
        core->PostTimer(when, std::move(action));
}

// Shuts down the whole core, not just its timers.
void StandardNetworkTimerService::Shutdown()
{
    if (auto core = Core())
        core->Shutdown();
}

void StandardNetworkTimerService::ShutdownAndWait()
{
    if (auto core = Core())
        core->ShutdownAndWait();
}

// ---------------------------------------------------------------------------

StandardNetwork::~StandardNetwork() { m_core->Detach(); }

NetError StandardNetwork::NewConnection(std::shared_ptr<NetworkConnection>* out, const NetworkAddress& remote,
                                        const char* hostName)
{
    if (m_core->IsShutdown())
        return NET_CANCELED;
    Socket s;
    NetError err = m_core->GetSocketNetwork()->Socket(&s, remote.family);
    if (err != NET_OK)
        return err;
    // False marks the connection as fresh, so its first Connect uses the socket opened here.
    return m_core->NewConnection(out, remote, hostName, s, false);
}

NetError StandardNetwork::NewAcceptor(std::shared_ptr<NetworkAcceptor>* out, const NetworkAddress& local)
{
    if (m_core->IsShutdown())
        return NET_CANCELED;
    Socket s;
    NetError err = m_core->GetSocketNetwork()->Socket(&s, local.family);
    if (err != NET_OK)
        return err;
    return m_core->NewAcceptor(out, local, s);
}

NetError CreateStandardNetwork(std::shared_ptr<Network>* out, const StandardNetworkParams& params)
{
    crv::intrusive_ptr<StandardNetworkImpl> core(new StandardNetworkImpl(params));
    if (core->Error() != NET_OK) {
        NetError err = core->Error();
        core->Shutdown();
        // Without this, the dispatcher's reference would keep the failed core alive after the
        // return.
        core->Detach();
        return err;
    }
    *out = std::make_shared<StandardNetwork>(std::move(core));
    return NET_OK;
}

} // namespace ovk
