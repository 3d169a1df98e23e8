#include "platform/private_file.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::private_file {

int CreateExclusive(const char* path, bool readWrite)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    const int flags = (readWrite ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd;
    do
        fd = ::open(path, flags, 0600);
    while (fd < 0 && errno == EINTR);
    // The mode is set outright so that no umask widens or narrows it.
    if (fd >= 0)
        ::fchmod(fd, 0600);
    return fd;
}

int Replace(const char* path, bool readWrite)
{
    if (path && ::unlink(path) != 0 && errno != ENOENT)
        return -1;
    return CreateExclusive(path, readWrite);
}

int OpenNoFollow(const char* path, bool readWrite)
{
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    int fd;
    do
        fd = ::open(path, (readWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool CreatePrivateFolder(std::string* path)
{
    const char* root = std::getenv("TMPDIR");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/crv-elevate.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp makes the folder with mode 0700.
    if (!::mkdtemp(buffer.data()))
        return false;
    *path = buffer.data();
    return true;
}

bool CopyToPrivateExecutable(int source, const char* path)
{
    const int out = CreateExclusive(path, false);
    if (out < 0)
        return false;
    bool ok = true;
    char chunk[1 << 16];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(source, chunk, sizeof chunk, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        offset += n;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, chunk + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    const int saved = errno;
    if (ok)
        ok = ::fchmod(out, 0700) == 0;
    ::close(out);
    if (!ok) {
        ::unlink(path);
        errno = saved;
    }
    return ok;
}

}  // namespace platform::private_file
