/*
 * Maps a small set of runtime file calls onto the system's own. Paths go through file::NativePath
 * first, and open flags through NativeFlags. Results keep the system's convention: -1 on failure
 * with the reason in errno, and reads or writes may cover fewer bytes than asked.
 */
#include "platform/runtime_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file.h"

namespace platform::runtime {

namespace {

std::string Native(const char* path) { return file::NativePath(path); }

int NativeFlags(int flags)
{
    int out = 0;
    // The access mode is a value in the low two bits, not separate flags, so it is compared whole;
    // anything but write-only or read-write opens for reading.
    switch (flags & 3) {
    case kOpenWriteOnly: out = O_WRONLY; break;
    case kOpenReadWrite: out = O_RDWR; break;
    default: out = O_RDONLY; break;
    }
    if (flags & kOpenAppend) out |= O_APPEND;
    if (flags & kOpenCreate) out |= O_CREAT;
    if (flags & kOpenTruncate) out |= O_TRUNC;
    if (flags & kOpenExclusive) out |= O_EXCL;
    return out | O_CLOEXEC;
}

} // namespace

int Open(const char* path, int flags, bool writable)
{
    // The permission bits matter only when the call creates the file, and the umask narrows them:
    // 0666 under umask 022 becomes 0644.
    return ::open(Native(path).c_str(), NativeFlags(flags), writable ? 0666 : 0444);
}

long Read(int fd, void* bytes, std::size_t count) { return static_cast<long>(::read(fd, bytes, count)); }
long Write(int fd, const void* bytes, std::size_t count) { return static_cast<long>(::write(fd, bytes, count)); }
int Close(int fd) { return ::close(fd); }

int MakeDirectory(const char* path) { return ::mkdir(Native(path).c_str(), 0755); }
int RemoveDirectory(const char* path) { return ::rmdir(Native(path).c_str()); }

int Access(const char* path, int mode)
{
    // The existence test is matched as a whole value, before the read and write bits are looked
    // at.
    const int how = mode == kAccessExists
                        ? F_OK
                        : ((mode & kAccessRead) ? R_OK : 0) | ((mode & kAccessWrite) ? W_OK : 0);
    return ::access(Native(path).c_str(), how);
}

int GetStatus(const char* path, Status* out)
{
    // stat follows links, so the target is described. The output is left untouched on failure.
    struct stat st {};
    if (::stat(Native(path).c_str(), &st) != 0)
        return -1;
    *out = Status();
    // Keeps the low 32 bits of the device number.
    out->device = static_cast<std::uint32_t>(st.st_dev);
    out->directory = S_ISDIR(st.st_mode);
    // These are the owner's permission bits, not whether the calling process may read or write.
    out->ownerRead = (st.st_mode & S_IRUSR) != 0;
    out->ownerWrite = (st.st_mode & S_IWUSR) != 0;
    out->links = static_cast<std::uint64_t>(st.st_nlink);
    out->size = static_cast<std::int64_t>(st.st_size);
    out->accessTime = st.st_atim.tv_sec;
    out->writeTime = st.st_mtim.tv_sec;
    out->changeTime = st.st_ctim.tv_sec;
    return 0;
}

} // namespace platform::runtime
