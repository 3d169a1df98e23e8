#include "platform/installed_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::installed_mode {

namespace {
mode_t ModeFor(bool executable)
{
    return executable ? 0755 : 0644;
}
}  // namespace

bool Set(int descriptor, bool executable)
{
    return ::fchmod(descriptor, ModeFor(executable)) == 0;
}

bool SetPath(const char* path, bool executable)
{
    // Never through a link: the mode is for the file placed here.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = Set(fd, executable);
    ::close(fd);
    return ok;
}

}  // namespace platform::installed_mode
