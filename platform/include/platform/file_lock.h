#pragma once
// Opens with and without sharing, unbuffered opens and volume alignment: what the
// archive and storage code expect of the Windows share modes, unbuffered
// write-through and sector sizes.

#include <cstdint>

#include "platform/file.h"

namespace platform::file {

// An advisory lock on a file (flock on a descriptor of its own), held for the
// object's lifetime or until Release.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    void Release();
    bool Held() const { return fd_ >= 0; }

protected:
    // Takes the lock without waiting; false, with kErrorSharingViolation, when
    // a holder of a lock it cannot share has the file. With create, a missing
    // file is made (owner-only); a link is refused.
    bool Take(const char* path, bool shared, bool create = false);

private:
    int fd_ = -1;
};

// Holds an exclusive lock on a file, so a second opener without sharing is
// refused.
class ExclusiveLock : public FileLock {
public:
    bool Acquire(const char* path, bool create = false) { return Take(path, false, create); }
};

// Holds a shared lock on a file: any number of holders at once, none of them
// beside an ExclusiveLock of the same file.
class SharedLock : public FileLock {
public:
    bool Acquire(const char* path) { return Take(path, true); }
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
