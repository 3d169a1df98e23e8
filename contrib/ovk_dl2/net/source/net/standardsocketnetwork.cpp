/*
 * Wraps the POSIX TCP socket calls and turns their outcomes into NetError codes, keeping no state
 * of its own between calls. A failing call has its errno copied into a local err before logging,
 * since logging may change errno, and the returned code is chosen from that copy. On a
 * non-blocking socket, NET_ERR_IN_PROGRESS and NET_ERR_WOULD_BLOCK come back unlogged, and the
 * caller carries on once the socket is ready; the outcome of a pending connect is then fetched
 * through GetSocketError. Descriptors handed out by Socket and Accept belong to the caller, who
 * gives them back through Close.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "async/log.h"
#include "net/socketnetwork.h"

namespace ovk {

namespace {

const char* ErrText(int err, char* buffer, size_t size) { return SocketErrorText(err, buffer, size); }

// Reads a variable named err from the calling scope and appends its text as the last argument, so
// a format needs one more %s than the arguments passed: "%d: %s" goes with the descriptor alone.
// The comma after __VA_ARGS__ means that at least one argument has to be given.
#define LOG_SOCKET(category, format, ...)                                                                          \
    do {                                                                                                           \
        char errText_[128];                                                                                        \
        OVK_LOG(LOG_LEVEL_ERROR, category, format, __VA_ARGS__, ErrText(err, errText_, sizeof errText_));                \
    } while (0)

// The two names may share one value, as on Linux, so they are compared here; as two cases of one
// switch, equal values would not compile.
bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// The one translation of a socket call's errno, shared by every operation.
NetError NetErrorFromErrno(int err)
{
    // Connect, Accept, Recv, Send, SetBlocking and GetSocketError come through here; the other
    // operations pick from shorter lists of their own.
    switch (err) {
    case EBADF:
    case EINVAL:
        return NET_ERR_INVALID_ARGUMENT;
    // An address that cannot be had and a shortage of descriptors or memory share one code, so the
    // result alone does not tell them apart.
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return NET_ERR_INSUFFICIENT_CAPACITY;
    case ECONNREFUSED:
        return NET_ERR_CONNECTION_REFUSED;
    case ENETUNREACH:
    case EHOSTUNREACH:
        return NET_ERR_UNREACHABLE;
    case EACCES:
    case EPERM:
        return NET_ERR_ACCESS_DENIED;
    case EISCONN:
        return NET_ERR_CONNECTED;
    case ENOTCONN:
        return NET_ERR_NOT_CONNECTED;
    case ETIMEDOUT:
        return NET_ERR_CONNECTION_TIMED_OUT;
    case ECONNRESET:
    case EPIPE:
        return NET_ERR_CONNECTION_RESET;
    case ECONNABORTED:
        return NET_ERR_CONNECTION_ABORTED;
    // GetSocketError takes this value as the sign of an errno without a translation and then logs
    // the number.
    default:
        return NET_ERR_FAILURE;
    }
}

} // namespace

// The output is set to invalid first, so a refused family or a failed call leaves no stale
// descriptor in it.
NetError StandardSocketNetwork::Socket(ovk::Socket* out, uint32_t family)
{
    *out = NET_INVALID_SOCKET;
    int domain;
    if (family == NET_ADDR_INET4)
        domain = AF_INET;
    else if (family == NET_ADDR_INET6)
        domain = AF_INET6;
    else
        return NET_ERR_INVALID_ARGUMENT;
    // SOCK_CLOEXEC is set in the call that makes the descriptor, so a fork and exec in another
    // thread cannot inherit it in between.
    int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        LOG_SOCKET("Downloader", "error creating socket for address family %s: %s", GetNetAddressFamilyName(family));
        return (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) ? NET_ERR_INSUFFICIENT_CAPACITY
                                                                                    : NET_ERR_FAILURE;
    }
    int one = 1;
    // Turns off Nagle's delay for small writes. The result is ignored: without the option the
    // socket still works, only with more latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *out = fd;
    return NET_OK;
}

NetError StandardSocketNetwork::Close(ovk::Socket s)
{
    // Not repeated on EINTR: Linux has released the descriptor by then, and a second close could
    // hit the same number reopened by another thread.
    if (::close(s) == 0)
        return NET_OK;
    int err = errno;
    LOG_SOCKET("Downloader", "error closing socket decriptor %d: %s", s);
    return err == EBADF ? NET_ERR_INVALID_ARGUMENT : NET_ERR_FAILURE;
}

NetError StandardSocketNetwork::Shutdown(ovk::Socket s, int direction)
{
    // Direction 0 ends receiving, 1 sending and 2 both; another value is refused before the
    // descriptor is touched.
    int how;
    if (direction == 0)
        how = SHUT_RD;
    else if (direction == 1)
        how = SHUT_WR;
    else if (direction == 2)
        how = SHUT_RDWR;
    else
        return NET_ERR_INVALID_ARGUMENT;
    if (::shutdown(s, how) == 0)
        return NET_OK;
    int err = errno;
    LOG_SOCKET("Downloader", "error shutting down socket descriptor %d: %s", s);
    if (err == EBADF)
        return NET_ERR_INVALID_ARGUMENT;
    return err == ENOTCONN ? NET_ERR_NOT_CONNECTED : NET_ERR_FAILURE;
}

NetError StandardSocketNetwork::Connect(ovk::Socket s, const NetworkAddress& address, const char*)
{
    if (address.family != NET_ADDR_INET4 && address.family != NET_ADDR_INET6)
        return NET_ERR_INVALID_ARGUMENT;
    sockaddr_storage storage;
    socklen_t length = ToSockAddr(address, &storage);
    for (;;) {
        if (::connect(s, reinterpret_cast<sockaddr*>(&storage), length) == 0)
            return NET_OK;
        int err = errno;
        // After a signal the attempt goes on in the kernel, so the repeated call may answer
        // EALREADY, which counts as in progress below.
        if (err == EINTR)
            continue;
        if (err == EINPROGRESS || err == EALREADY || WouldBlock(err))
            return NET_ERR_IN_PROGRESS;
        LOG_SOCKET("Downloader", "error connecting socket descriptor %d: %s", s);
        return NetErrorFromErrno(err);
    }
}

NetError StandardSocketNetwork::Bind(ovk::Socket s, const NetworkAddress& address)
{
    if (address.family != NET_ADDR_INET4 && address.family != NET_ADDR_INET6)
        return NET_ERR_INVALID_ARGUMENT;
    sockaddr_storage storage;
    socklen_t length = ToSockAddr(address, &storage);
    int one = 1;
    // Has to come before bind to have an effect: it lets a listener take back a port whose old
    // connections are still in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, reinterpret_cast<sockaddr*>(&storage), length) == 0)
        return NET_OK;
    int err = errno;
    char addressText[96];
    LOG_SOCKET("Downloader", "error binding socket descriptor %d to address %s: %s", s,
               NetworkAddressToText(address, addressText, sizeof addressText));
    if (err == EBADF)
        return NET_ERR_INVALID_ARGUMENT;
    return (err == EADDRINUSE || err == EADDRNOTAVAIL) ? NET_ERR_INSUFFICIENT_CAPACITY : NET_ERR_FAILURE;
}

NetError StandardSocketNetwork::Listen(ovk::Socket s)
{
    if (::listen(s, 5) == 0)
        return NET_OK;
    int err = errno;
    LOG_SOCKET("Downloader", "error listening to socket descriptor %d: %s", s);
    if (err == EBADF)
        return NET_ERR_INVALID_ARGUMENT;
    return err == EADDRINUSE ? NET_ERR_INSUFFICIENT_CAPACITY : NET_ERR_FAILURE;
}

NetError StandardSocketNetwork::GetLocalAddress(ovk::Socket s, NetworkAddress* out)
{
    sockaddr_storage storage;
    socklen_t length = sizeof storage;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        int err = errno;
        LOG_SOCKET("Downloader", "error getting socket address for descriptor %d: %s", s);
        if (err == EBADF)
            return NET_ERR_INVALID_ARGUMENT;
        return err == EADDRINUSE ? NET_ERR_INSUFFICIENT_CAPACITY : NET_ERR_FAILURE;
    }
    if (!FromSockAddrChecked(reinterpret_cast<sockaddr*>(&storage), length, out)) {
        OVK_LOG(LOG_LEVEL_ERROR, "Downloader", "failed to convert socket address for socket descriptor %d", s);
        return NET_ERR_FAILURE;
    }
    return NET_OK;
}

NetError StandardSocketNetwork::Accept(ovk::Socket listening, ovk::Socket* out, NetworkAddress* remote)
{
    sockaddr_storage storage;
    for (;;) {
        // Set anew for each attempt, because accept4 overwrites it with the length of the address.
        socklen_t length = sizeof storage;
        int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            NetworkAddress address;
            // The caller gets nothing on this path, so the new descriptor is closed here or it
            // would leak. Both outputs are written only after the conversion has succeeded.
            if (!FromSockAddrChecked(reinterpret_cast<sockaddr*>(&storage), length, &address)) {
                ::close(fd);
                OVK_LOG(LOG_LEVEL_ERROR, "Downloader", "failed to convert accepted socket address for socket descriptor %d",
                        listening);
                return NET_ERR_FAILURE;
            }
            // On Linux an accepted socket does not inherit O_NONBLOCK, so it starts out blocking
            // whatever the mode of the listener.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            *out = fd;
            *remote = address;
            return NET_OK;
        }
        int err = errno;
        if (err == EINTR)
            continue;
        if (WouldBlock(err))
            return NET_ERR_WOULD_BLOCK;
        LOG_SOCKET("Downloader", "error accepting connection from socket descriptor %d: %s", listening);
        return NetErrorFromErrno(err);
    }
}

NetError StandardSocketNetwork::Recv(ovk::Socket s, void* buffer, uint32_t* count)
{
    for (;;) {
        // The count carries the room in and the bytes received out. Zero with NET_OK, when there
        // was room, means that the peer has finished sending.
        ssize_t n = ::recv(s, buffer, *count, 0);
        if (n >= 0) {
            *count = static_cast<uint32_t>(n);
            return NET_OK;
        }
        int err = errno;
        // The count is cleared only after this test, so the retry still asks for the full size.
        if (err == EINTR)
            continue;
        *count = 0;
        if (WouldBlock(err))
            return NET_ERR_WOULD_BLOCK;
        OVK_ASSERT(err != EFAULT);
        LOG_SOCKET("Downloader", "error receiving data from socket descriptor %d: %s", s);
        return NetErrorFromErrno(err);
    }
}

NetError StandardSocketNetwork::Send(ovk::Socket s, const void* bytes, uint32_t* count)
{
    for (;;) {
        // No SIGPIPE from a peer that has gone.
        ssize_t n = ::send(s, bytes, *count, MSG_NOSIGNAL);
        // May be fewer than offered: 1000 bytes offered with room for 600 gives 600, and the
        // caller has to send the other 400.
        if (n >= 0) {
            *count = static_cast<uint32_t>(n);
            return NET_OK;
        }
        int err = errno;
        if (err == EINTR)
            continue;
        *count = 0;
        if (WouldBlock(err))
            return NET_ERR_WOULD_BLOCK;
        OVK_ASSERT(err != EFAULT);
        LOG_SOCKET("Downloader", "error sending data to socket descriptor %d: %s", s);
        return NetErrorFromErrno(err);
    }
}

NetError StandardSocketNetwork::SetBlocking(ovk::Socket s, bool blocking)
{
    // The flags are read first so that only O_NONBLOCK changes. If reading fails, the second call
    // is skipped and errno is still that of the first.
    int flags = fcntl(s, F_GETFL);
    if (flags >= 0 && fcntl(s, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0)
        return NET_OK;
    int err = errno;
    char text[128];
    OVK_LOG(LOG_LEVEL_ERROR, "Network", "error setting socket blocking flag: %s", ErrText(err, text, sizeof text));
    return NetErrorFromErrno(err) == NET_ERR_INVALID_ARGUMENT ? NET_ERR_INVALID_ARGUMENT : NET_ERR_FAILURE;
}

NetError StandardSocketNetwork::GetSocketError(ovk::Socket s)
{
    int value = 0;
    socklen_t length = sizeof value;
    // Reading SO_ERROR also clears it, so a pending error can be fetched once; asking again
    // answers NET_OK unless a new one has arisen.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &value, &length) != 0) {
        int err = errno;
        char text[128];
        OVK_LOG(LOG_LEVEL_ERROR, "Network", "failed to get socket option SO_ERROR: %s", ErrText(err, text, sizeof text));
        return NetErrorFromErrno(err) == NET_ERR_INVALID_ARGUMENT ? NET_ERR_INVALID_ARGUMENT : NET_ERR_FAILURE;
    }
    if (value == 0)
        return NET_OK;
    NetError result = NetErrorFromErrno(value);
    if (result == NET_ERR_FAILURE)
        OVK_LOG(LOG_LEVEL_ERROR, "Network", "unexpected socket error %d", value);
    return result;
}

NetError StandardSocketNetwork::CreatePollSet(crv::intrusive_ptr<SocketPollSet>* out)
{
    *out = crv::intrusive_ptr<SocketPollSet>(new SelectSocketPollSet());
    return NET_OK;
}

} // namespace ovk
