/*
 * Takes advisory flock locks without waiting, opens files for unbuffered I/O and reports the block
 * sizes such I/O needs. FileLock keeps its lock through an open descriptor, so closing that
 * descriptor is what unlocks. Callers of OpenUnbuffered read the direct flag to learn whether the
 * kernel accepted O_DIRECT, and GetSectorSize gives the alignment to use.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform::file {

FileLock::~FileLock() { Release(); }

// Locks a descriptor that the caller keeps owning. Unlike Take, it stores no error code.
bool TryLockDescriptor(int fd)
{
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool FileLock::Take(const char* path, bool shared, bool create)
{
    // An earlier lock goes first, so a failed Take leaves this object holding nothing.
    Release();
    const std::string native = NativePath(path);
    const int flags = create ? O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC : O_RDONLY | O_CLOEXEC;
    int fd;
    do {
        fd = ::open(native.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    int rc;
    do {
        // The lock belongs to this open file, so a second open in the same process conflicts too.
        rc = ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        // EWOULDBLOCK means that another holder exists; the general table would report it as
        // kErrorGenFailure.
        SetLastError(error == EWOULDBLOCK ? kErrorSharingViolation : ErrorFromErrno(error));
        return false;
    }
    fd_ = fd;
    return true;
}

void FileLock::Release()
{
    if (fd_ >= 0) ::close(fd_);
    // Makes a repeated Release, or the destructor after it, do nothing.
    fd_ = -1;
}

Handle OpenUnbuffered(const char* path, const OpenMode& mode, bool* direct)
{
    const std::string native = NativePath(path);
    int flags = O_CLOEXEC | O_DSYNC;
    if (mode.read && mode.write) flags |= O_RDWR;
    else if (mode.write) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    switch (mode.disposition) {
    case Disposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
    case Disposition::CreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case Disposition::OpenExisting: break;
    case Disposition::OpenAlways: flags |= O_CREAT; break;
    }
    *direct = true;
    int fd;
    do {
        // O_DIRECT generally demands aligned offsets, lengths and buffers from the caller.
        fd = ::open(native.c_str(), flags | O_DIRECT, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EINVAL) {
        // tmpfs and some others refuse direct I/O: write-through only.
        *direct = false;
        do {
            fd = ::open(native.c_str(), flags, 0644);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return kInvalidHandle;
    }
    return fd;
}

std::uint32_t GetSectorSize(const char* path)
{
    const std::string native = NativePath(path);
#ifdef STATX_DIOALIGN
    // Asks for the exact direct I/O alignment; 0 would mean that the file doesn't support it.
    struct statx sx {};
    if (::statx(AT_FDCWD, native.c_str(), 0, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) &&
        sx.stx_dio_offset_align > 0)
        return sx.stx_dio_offset_align;
#endif
    struct stat st {};
    // The preferred I/O size is the next best answer, and 4096 serves when the path can't be
    // examined.
    if (::stat(native.c_str(), &st) == 0 && st.st_blksize > 0) return static_cast<std::uint32_t>(st.st_blksize);
    return 4096;
}

// Counts allocated blocks, so holes in a sparse file are left out.
bool GetAllocatedSize(Handle handle, std::uint64_t* bytes)
{
    struct stat st {};
    if (::fstat(handle, &st) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    *bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    return true;
}

}  // namespace platform::file
