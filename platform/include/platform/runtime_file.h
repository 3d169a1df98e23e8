#pragma once
// The C runtime's descriptor and path calls, in the shape the network and
// content libraries expect of them: UTF-8 paths ("\" taken as "/"), errno set
// and -1 returned on failure, open flags in the runtime's own values.
#include <cstddef>
#include <cstdint>

namespace platform::runtime {

inline constexpr int kOpenReadOnly = 0x0000;
inline constexpr int kOpenWriteOnly = 0x0001;
inline constexpr int kOpenReadWrite = 0x0002;
inline constexpr int kOpenAppend = 0x0008;
inline constexpr int kOpenCreate = 0x0100;
inline constexpr int kOpenTruncate = 0x0200;
inline constexpr int kOpenExclusive = 0x0400;
inline constexpr int kOpenBinary = 0x8000;

// A file created read-only has no write bit for anyone. The descriptor is
// not passed on to child processes.
int Open(const char* path, int flags, bool writable);
long Read(int fd, void* bytes, std::size_t count);
long Write(int fd, const void* bytes, std::size_t count);
int Close(int fd);

// Folders are made 0755 less the umask.
int MakeDirectory(const char* path);
int RemoveDirectory(const char* path);

inline constexpr int kAccessExists = 0;
inline constexpr int kAccessWrite = 2;
inline constexpr int kAccessRead = 4;
int Access(const char* path, int mode);

struct Status {
    std::uint32_t device = 0;
    bool directory = false;
    bool ownerRead = false;
    bool ownerWrite = false;
    std::uint64_t links = 0;
    std::int64_t size = 0;
    // Seconds since 1970-01-01 UTC.
    std::int64_t accessTime = 0;
    std::int64_t writeTime = 0;
    std::int64_t changeTime = 0;
};
// Follows links.
int GetStatus(const char* path, Status* out);

} // namespace platform::runtime
