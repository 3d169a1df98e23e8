/*
 * Waits with poll() until registered sockets are ready, and lets another thread end the wait
 * early. Add and Remove edit a mutex-guarded list; Poll turns it into a pollfd array, releases the
 * lock while it blocks, then reports matches through m_events. Notify uses m_polling to choose
 * between leaving a flag for the next Poll and sending a byte to the wake socket. One thread at a
 * time may be in Poll, and the events it returns last only until the next call that waits.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "async/log.h"
#include "net/socketnetwork.h"

namespace ovk {

namespace {

void LogSocketError(const char* format, int err)
{
    char text[128];
    OVK_LOG(LOG_LEVEL_ERROR, "Network", format, SocketErrorText(err, text, sizeof text));
}

bool SetNonBlocking(int fd)
{
    // Reads the current flags first, so that setting O_NONBLOCK keeps the others.
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

SelectSocketPollSet::SelectSocketPollSet()
{
    // A connected local socket pair: one end is always part of the wait. It
    // wakes a poll as a loopback TCP pair would, with less work per byte.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        LogSocketError("failed to create socket: %s", errno);
        return;
    }
    // Both ends matter: a blocking receive end could hang the drain loop in Poll, and a blocking
    // send end could stall Notify while it holds the mutex.
    if (!SetNonBlocking(pair[0]) || !SetNonBlocking(pair[1])) {
        LogSocketError("error setting loopback to non-blocking: %s", errno);
        close(pair[0]);
        close(pair[1]);
        return;
    }
    m_wakeRecv = pair[0];
    m_wakeSend = pair[1];
}

SelectSocketPollSet::~SelectSocketPollSet()
{
    if (m_wakeRecv != NET_INVALID_SOCKET)
        close(m_wakeRecv);
    if (m_wakeSend != NET_INVALID_SOCKET)
        close(m_wakeSend);
}

NetError SelectSocketPollSet::Add(Socket socket, uint32_t flags)
{
    if (flags == 0)
        return NET_OK;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& r : m_registrations) {
        if (r.socket == socket) {
            // Each socket keeps a single entry. Adding readable and later writable gives one
            // pollfd that waits for both.
            r.flags |= flags;
            return NET_OK;
        }
    }
    m_registrations.push_back({flags, socket});
    return NET_OK;
}

NetError SelectSocketPollSet::Remove(Socket socket, uint32_t flags)
{
    if (flags == 0)
        return NET_OK;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_registrations.size(); ++i) {
        if (m_registrations[i].socket != socket)
            continue;
        m_registrations[i].flags &= ~flags;
        // An entry without flags is dropped, so the socket no longer takes part in the wait.
        if (m_registrations[i].flags == 0)
            m_registrations.erase(m_registrations.begin() + static_cast<std::ptrdiff_t>(i));
        return NET_OK;
    }
    return NET_ERR_NOT_FOUND;
}

NetError SelectSocketPollSet::Poll(const PollEvent** events, uint32_t* count, const int64_t* timeoutNs)
{
    *count = 0;
    *events = nullptr;
    std::vector<pollfd> fds;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        OVK_ASSERT(!m_polling);
        // A notification that came between polls ends this call at once with no events and no look
        // at the sockets; the caller has to poll again for those.
        if (m_notificationPending) {
            m_notificationPending = false;
            return NET_OK;
        }
        fds.reserve(m_registrations.size() + 1);
        for (const auto& r : m_registrations) {
            short wanted = 0;
            if (r.flags & POLL_READABLE)
                wanted |= POLLIN;
            if (r.flags & POLL_WRITABLE)
                wanted |= POLLOUT;
            if (r.flags & POLL_EXCEPTION)
                wanted |= POLLPRI;
            fds.push_back({r.socket, wanted, 0});
        }
        // The wake socket goes last, which is why the result loop stops one short and fds.back()
        // finds it.
        fds.push_back({m_wakeRecv, POLLIN, 0});
        // Set under the same lock that tested the pending flag, so a Notify cannot slip between.
        // It either left the flag earlier or now sends a byte, which stays readable until poll()
        // sees it.
        m_polling = true;
    }

    int timeoutMs = -1;
    // A negative timeout leaves -1, which makes poll() wait without limit.
    if (*timeoutNs >= 0) {
        // Round up, so a wait never ends before its deadline.
        int64_t ms = (*timeoutNs + 999999) / 1000000;
        // 1 ns becomes 1 ms, 1500000 ns becomes 2 ms and 0 stays 0, a check without waiting.
        // Larger values are capped at what an int can hold.
        timeoutMs = ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
    }
    // Without a wake socket the call counts as failed with EBADF, instead of starting a wait that
    // Notify could not end.
    int n = m_wakeRecv == NET_INVALID_SOCKET ? -1 : poll(fds.data(), fds.size(), timeoutMs);
    int err = m_wakeRecv == NET_INVALID_SOCKET ? EBADF : errno;

    std::lock_guard<std::mutex> lock(m_mutex);
    m_polling = false;
    if (n < 0) {
        // A signal broke the wait; this is reported as success with no events.
        if (err == EINTR)
            return NET_OK;
        LogSocketError("error in select() call: %s", err);
        return NET_ERR_FAILURE;
    }
    m_events.clear();
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
        short got = fds[i].revents;
        if (!got)
            continue;
        // Flags are looked up again because Add and Remove may have run during the wait. A socket
        // removed meanwhile keeps asked at 0 and yields no event.
        uint32_t asked = 0;
        for (const auto& r : m_registrations)
            if (r.socket == fds[i].fd)
                asked = r.flags;
        uint32_t ready = 0;
        // A failed or hung-up socket is reported to whatever waits on it.
        bool broken = got & (POLLERR | POLLHUP | POLLNVAL);
        if ((asked & POLL_READABLE) && (got & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
            ready |= POLL_READABLE;
        if ((asked & POLL_WRITABLE) && ((got & POLLOUT) || broken))
            ready |= POLL_WRITABLE;
        if ((asked & POLL_EXCEPTION) && ((got & POLLPRI) || broken))
            ready |= POLL_EXCEPTION;
        if (ready)
            m_events.push_back({fds[i].fd, ready});
    }
    if (!m_events.empty()) {
        *events = m_events.data();
        *count = static_cast<uint32_t>(m_events.size());
    }
    NetError result = NET_OK;
    if (fds.back().revents & POLLIN) {
        char drain[16];
        for (;;) {
            ssize_t got = recv(m_wakeRecv, drain, sizeof drain, 0);
            // A short read emptied the pair; a byte sent after it wakes the next poll.
            if (got == static_cast<ssize_t>(sizeof drain))
                continue;
            if (got > 0)
                break;
            // EAGAIN is normal when exactly 16 bytes were waiting: the first read fills drain and
            // the second finds nothing.
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                LogSocketError("error reading from notification pipe: %s", errno);
                result = NET_ERR_FAILURE;
            }
            break;
        }
    }
    return result;
}

void SelectSocketPollSet::Notify()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_polling) {
        m_notificationPending = true;
        return;
    }
    char byte = 0;
    // The lock is still held, so the poll being woken cannot clear m_polling before the byte is
    // sent. A full pair is no error, since its unread bytes already wake the poll. MSG_NOSIGNAL
    // prevents a SIGPIPE.
    if (send(m_wakeSend, &byte, 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        LogSocketError("error sending poll notification: %s", errno);
}

} // namespace ovk
