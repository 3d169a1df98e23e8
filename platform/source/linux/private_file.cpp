#include "platform/private_file.h"

#include <cerrno>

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

}  // namespace platform::private_file
