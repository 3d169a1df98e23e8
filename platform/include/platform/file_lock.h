#pragma once
// Opens without sharing, unbuffered opens and volume alignment: what the
// archive and storage code expect of the Windows share modes, unbuffered
// write-through and sector sizes.

#include <cstdint>

#include "platform/file.h"

namespace platform::file {

// Holds an exclusive lock on a file for the object's lifetime (flock on its
// own descriptor), so a second opener without sharing is refused.
class ExclusiveLock {
public:
    ExclusiveLock() = default;
    ~ExclusiveLock();
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;
    // False, with kErrorSharingViolation, when another holder has the file.
    bool Acquire(const char* path);
    void Release();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// An advisory exclusive lock on an open file's descriptor (flock), released
// when the last descriptor of that open closes, a kill included. False with
// EWOULDBLOCK while another open of the file holds it.
bool TryLockDescriptor(int fd);

// Opens for unbuffered write-through I/O: direct I/O with synchronous data,
// or only synchronous data where the file system refuses direct I/O (then
// *direct is false). Buffers, offsets and sizes must then be aligned to
// GetSectorSize.
Handle OpenUnbuffered(const char* path, const OpenMode& mode, bool* direct);

// The alignment direct I/O needs on the volume that holds path: the file
// system's direct-I/O alignment when it reports one, else its block size,
// else 4096.
std::uint32_t GetSectorSize(const char* path);

// Bytes the file occupies on disk (holes not counted).
bool GetAllocatedSize(Handle handle, std::uint64_t* bytes);

}  // namespace platform::file
