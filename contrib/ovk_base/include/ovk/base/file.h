#pragma once
// File functions of the network and content libraries on UTF-8 paths. Each
// sets errno and returns -1 (or null) on failure, retrying briefly first where
// a file may be held open by another program for a moment. A path must fit in
// 259 UTF-16 units; a longer path, or one that is not UTF-8, fails with
// ENAMETOOLONG.

#include <cstddef>
#include <cstdint>

#include <platform/volume.h>

namespace ovk {

// Open flags and permission bits in the values of the system's C runtime.
enum : int {
    kOpenReadOnly = 0x0000,
    kOpenWriteOnly = 0x0001,
    kOpenReadWrite = 0x0002,
    kOpenAppend = 0x0008,
    kOpenCreate = 0x0100,
    kOpenTruncate = 0x0200,
    kOpenExclusive = 0x0400,
    kOpenBinary = 0x8000,
};
enum : int {
    kPermissionRead = 0x0100,
    kPermissionWrite = 0x0080,
};
// Access modes.
enum : int {
    kAccessExists = 0,
    kAccessWrite = 2,
    kAccessRead = 4,
};

inline constexpr std::size_t kMaxPathUnits = 259;

// The kind of the volume that holds the path (or, for a path not made yet, its
// nearest existing folder); kUnknown for a path that does not fit.
platform::volume::Kind GetVolumeType(const char* path);

// Test seams: the rename primitive and the retry sleep. Null restores the real one.
using RenameFunction = int (*)(const char* from, const char* to);
using DelayFunction = void (*)(std::uint32_t milliseconds);
void SetRenameFunctionForTesting(RenameFunction rename);
void SetRetryDelayFunctionForTesting(DelayFunction delay);

// Creates or truncates the file and writes the bytes; false when it cannot be
// opened or not every byte was written.
bool ReplaceFileContents(const char* path, const void* bytes, std::size_t count);

}  // namespace ovk

// Status of a file. Sizes and times are 64-bit.
struct ovk_stat_t {
    std::uint32_t dev;
    std::uint16_t ino;
    std::uint16_t mode;  // 0x8000 file or 0x4000 folder, 0x0100 readable, 0x0080 writable
    std::int16_t nlink;
    std::int16_t uid;
    std::int16_t gid;
    std::uint32_t rdev;
    std::int64_t size;
    std::int64_t atime;  // seconds since 1970-01-01 UTC
    std::int64_t mtime;
    std::int64_t ctime;
};

inline constexpr std::uint16_t kOvkStatFile = 0x8000;
inline constexpr std::uint16_t kOvkStatFolder = 0x4000;

struct ovk_dirent {
    std::uint16_t d_reclen;  // always 260
    std::uint8_t d_type;     // 4 folder, 8 anything else
    char d_name[256];
};

struct ovk_DIR;

int ovk_open(const char* path, int flags, int mode);
long ovk_write(int fd, const void* bytes, std::size_t count);
long ovk_read(int fd, void* bytes, std::size_t count);
int ovk_close(int fd);
// Replaces an existing target.
int ovk_rename(const char* from, const char* to);
// A read-only file loses the attribute and is deleted.
int ovk_unlink(const char* path);
int ovk_mkdir(const char* path);
int ovk_rmdir(const char* path);
int ovk_access(const char* path, int mode);
int ovk_stat(const char* path, ovk_stat_t* out);
// Lists "." and ".." like any other entry.
ovk_DIR* ovk_opendir(const char* path);
// Null at the end (errno unchanged) or on failure.
ovk_dirent* ovk_readdir(ovk_DIR* dir);
int ovk_closedir(ovk_DIR* dir);
