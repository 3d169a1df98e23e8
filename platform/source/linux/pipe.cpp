/*
 * Carries whole messages between local processes over Unix sequenced-packet sockets, with a pipe
 * name turned into a socket file in a per-user folder. A server calls Listen once and then Accept
 * for each client; a client calls Connect, which checks the folder, the socket file and the peer's
 * user in that order before it hands out a descriptor. SendMessage and ReceiveMessage then move
 * one message per call. The settings are shared by all connections and kept in atomics, so they
 * may change while other threads connect.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"

namespace platform::pipe {

namespace {

// Negative means that no user was named: Connect then expects the owner of the socket's folder.
std::atomic<std::int64_t> g_expectedUid{-1};
// Only stored and handed out here; Connect itself does not wait when the server is busy.
std::atomic<int> g_busyWaitMs{20000};
std::atomic<int> g_ioTimeoutMs{30000};

// The closing NUL comes from the memset, so the path must be shorter than the field: with the 108
// bytes of Linux, 107 characters fit and 108 are refused. The empty path that SocketPath returns
// for a bad name is refused here too.
bool FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size());
    return true;
}

// A non-blocking connect to a Unix socket with a full backlog fails with EAGAIN, hence the busy
// code. A socket file whose server is gone refuses the connection and counts as no pipe at all.
std::uint32_t MapConnectError(int e) {
    switch (e) {
        case ENOENT:
        case ECONNREFUSED:
        case ENOTDIR: return file::kErrorFileNotFound;
        case EAGAIN: return file::kErrorPipeBusy;
        default: return file::ErrorFromErrno(e);
    }
}

// The folder must be a real folder writable by its owner alone.
bool FolderIsSafe(const std::string& folder, uid_t* owner) {
    // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    *owner = st.st_uid;
    return true;
}

}  // namespace

// A relative or empty variable is passed over for the next choice; for effective user 1000 the
// last one is /run/user/1000.
std::string PipeFolder() {
    if (const char* dir = std::getenv("CRV_PIPE_DIR"); dir && *dir == '/') return dir;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir == '/') return dir;
    return "/run/user/" + std::to_string(::geteuid());
}

// Only the part after the last slash or backslash is kept, so a name cannot lead out of the pipe
// folder. A name that ends in a separator, or whose last part is "." or "..", gives an empty path.
std::string SocketPath(const std::string& pipeName) {
    std::string leaf = pipeName;
    std::size_t cut = leaf.find_last_of("\\/");
    if (cut != std::string::npos) leaf = leaf.substr(cut + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return {};
    return PipeFolder() + "/" + leaf;
}

void SetExpectedServerUid(std::int64_t uid) { g_expectedUid = uid; }
void SetBusyWaitMs(int ms) { g_busyWaitMs = ms; }
int BusyWaitMs() { return g_busyWaitMs; }
void SetIoTimeoutMs(int ms) { g_ioTimeoutMs = ms; }
int IoTimeoutMs() { return g_ioTimeoutMs; }

// Only a timeout gives false. A hang-up or a poll error gives true, so the caller must still check
// its read. A signal restarts the wait with the full time.
bool WaitReadable(int fd, int ms) {
    struct pollfd p {fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, ms);
    } while (n < 0 && errno == EINTR);
    return n != 0;
}

bool Connect(const std::string& pipeName, int* fd, std::uint32_t* error) {
    *fd = -1;
    const std::string path = SocketPath(pipeName);
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        *error = file::kErrorFileNotFound;
        return false;
    }
    uid_t folderOwner = 0;
    // FillAddress has refused an empty path by now, so there is a slash to cut at.
    const std::string folder = path.substr(0, path.find_last_of('/'));
    if (!FolderIsSafe(folder, &folderOwner)) {
        *error = file::kErrorAccessDenied;
        return false;
    }
    // The socket file itself must be a socket of the folder's owner (or root).
    struct stat socketStat {};
    if (::lstat(path.c_str(), &socketStat) != 0) {
        *error = MapConnectError(errno);
        return false;
    }
    if (!S_ISSOCK(socketStat.st_mode) || (socketStat.st_uid != 0 && socketStat.st_uid != folderOwner)) {
        *error = file::kErrorAccessDenied;
        return false;
    }
    // Non-blocking for the connect alone: a full backlog then fails at once instead of holding the
    // caller. Blocking mode returns afterwards, since the timeouts set below have no effect on a
    // non-blocking socket.
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        *error = file::ErrorFromErrno(errno);
        return false;
    }
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = MapConnectError(errno);
        ::close(s);
        return false;
    }
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
    // Only the expected server (or root) may answer: a squatter gets nothing.
    struct ucred peer {};
    socklen_t length = sizeof peer;
    const std::int64_t expected = g_expectedUid.load() >= 0 ? g_expectedUid.load() : static_cast<std::int64_t>(folderOwner);
    if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && static_cast<std::int64_t>(peer.uid) != expected)) {
        *error = file::kErrorAccessDenied;
        ::close(s);
        return false;
    }
    // A server that stops answering fails the read or write instead of holding the caller.
    const int ms = g_ioTimeoutMs.load();
    if (ms > 0) {
        // 1500 ms becomes 1 second and 500000 microseconds; zero or less sets no limit at all.
        struct timeval tv {ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    *fd = s;
    *error = 0;
    return true;
}

bool SendMessage(int fd, const void* data, std::size_t size, std::uint32_t* error) {
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into an error code; without it SIGPIPE would by default
        // end the process.
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || static_cast<std::size_t>(n) != size) {
            *error = n < 0 ? file::ErrorFromErrno(errno) : file::kErrorMoreData;
            return false;
        }
        return true;
    }
}

bool ReceiveMessage(int fd, std::vector<std::uint8_t>* message, std::uint32_t* error) {
    for (;;) {
        // The whole length first, so nothing of a long message is dropped.
        char probe;
        // MSG_PEEK leaves the message queued and MSG_TRUNC returns its real length: a message of
        // 5000 bytes gives 5000 although the probe holds one.
        ssize_t length = ::recv(fd, &probe, 1, MSG_PEEK | MSG_TRUNC);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0) {
            *error = file::ErrorFromErrno(errno);
            return false;
        }
        if (length == 0) {
            // An orderly end and an empty message look alike; a closed peer reads as broken.
            struct pollfd p {fd, POLLIN, 0};
            ::poll(&p, 1, 0);
            if (p.revents & POLLHUP) {
                *error = file::kErrorBrokenPipe;
                return false;
            }
        }
        message->resize(static_cast<std::size_t>(length));
        ssize_t n;
        do {
            n = ::recv(fd, message->data(), message->size() > 0 ? message->size() : 1, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0 || n != length) {
            *error = n < 0 ? file::ErrorFromErrno(errno) : file::kErrorBrokenPipe;
            return false;
        }
        return true;
    }
}

void Close(int fd) {
    if (fd >= 0) ::close(fd);
}

// Returns the listening descriptor, or -1 with *error set. An existing socket file of that name is
// removed first, because bind fails on a name that is already there.
int Listen(const std::string& pipeName, int backlog, std::uint32_t* error) {
    const std::string path = SocketPath(pipeName);
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        *error = file::kErrorInvalidParameter;
        return -1;
    }
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = file::ErrorFromErrno(errno);
        return -1;
    }
    ::unlink(path.c_str());
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, backlog) != 0) {
        *error = file::ErrorFromErrno(errno);
        ::close(s);
        return -1;
    }
    return s;
}

int Accept(int listenFd) {
    int fd;
    do {
        // The client's descriptor is closed on exec, so programs started later do not inherit the
        // connection. A failure gives -1 with the reason in errno.
        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace platform::pipe
