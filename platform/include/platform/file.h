#pragma once
// File-system calls in the shape the file provider expects: each call returns
// success and leaves a Windows error number in the thread's last error, which
// the callers record and compare. Paths are UTF-8; "\" is taken as "/".

#include <cstdint>
#include <string>

namespace platform::file {

// Windows error numbers the callers compare.
enum : std::uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorTooManyOpenFiles = 4,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorNoMoreFiles = 18,
    kErrorWriteProtect = 19,
    kErrorNotSameDevice = 17,
    kErrorSharingViolation = 32,
    kErrorHandleEof = 38,
    kErrorHandleDiskFull = 39,
    kErrorNotSupported = 50,
    kErrorFileExists = 80,
    kErrorInvalidParameter = 87,
    kErrorBrokenPipe = 109,
    kErrorDiskFull = 112,
    kErrorInsufficientBuffer = 122,
    kErrorDirNotEmpty = 145,
    kErrorAlreadyExists = 183,
    kErrorFilenameTooLong = 206,
    kErrorPipeBusy = 231,
    kErrorMoreData = 234,
    kErrorDirectory = 267,
    kErrorIoDevice = 1117,
    kErrorCantResolveFilename = 1921,
    kErrorTimeout = 1460,
    kErrorGenFailure = 31,
};

std::uint32_t GetLastError();
void SetLastError(std::uint32_t error);
// The Windows error number for an errno value.
std::uint32_t ErrorFromErrno(int error);

// Attribute flags in their Windows values.
enum : std::uint32_t {
    kAttributeReadOnly = 0x01,
    kAttributeHidden = 0x02,
    kAttributeDirectory = 0x10,
    kAttributeArchive = 0x20,
    kAttributeNormal = 0x80,
    kAttributeTemporary = 0x100,
    kAttributeSparse = 0x200,
};

using Handle = int;
inline constexpr Handle kInvalidHandle = -1;

enum class Disposition { CreateNew, CreateAlways, OpenExisting, OpenAlways };

struct OpenMode {
    bool read = false;
    bool write = false;
    bool writeThrough = false;
    // Refuse anything but a regular file, without blocking on a pipe or device.
    bool regularOnly = false;
    Disposition disposition = Disposition::OpenAlways;
};

// Opens (or creates, mode 0644 less the umask) a regular file. A file opened
// with neither read nor write can only be queried.
Handle Open(const char* path, const OpenMode& mode);
bool Close(Handle handle);
// A second handle to the same open file, not inherited by child processes;
// kInvalidHandle on failure.
Handle Duplicate(Handle handle);

// offset < 0: at the current position, which moves. Partial transfers are
// continued until done, end of file or an error; reading nothing at or past
// the end fails with kErrorHandleEof.
bool Read(Handle handle, void* buffer, std::uint32_t count, std::int64_t offset, std::uint32_t* done);
bool Write(Handle handle, const void* buffer, std::uint32_t count, std::int64_t offset, std::uint32_t* done);

bool GetSize(Handle handle, std::uint64_t* size);
// whence: 0 start, 1 current, 2 end.
bool Seek(Handle handle, std::int64_t offset, int whence, std::int64_t* position);
// Cuts or extends the file at the current position.
bool SetEndOfFile(Handle handle);
bool Flush(Handle handle);
// Starts writing the range's bytes to disk (size 0: to the end) without
// waiting for them. It can still wait behind a full disk queue: call it from
// a thread nobody waits on.
bool StartWriteBack(Handle handle, std::uint64_t offset, std::uint64_t size);

struct Attributes {
    std::uint64_t size = 0;
    std::uint64_t sizeOnDisk = 0;
    std::uint32_t attributes = 0;  // Windows attribute flags
    // Nanoseconds since 1970-01-01 UTC.
    std::int64_t creationTime = 0;
    std::int64_t lastWriteTime = 0;
    std::int64_t lastAccessTime = 0;
    bool directory = false;
};

// Follows links, as the Windows attribute query does for the final name.
bool GetAttributes(const char* path, Attributes* out);
bool GetHandleAttributes(Handle handle, Attributes* out);
// Only the read-only flag has an effect: it clears or sets the owner's write bit.
bool SetAttributes(const char* path, std::uint32_t attributes);
bool SetLastWriteTime(Handle handle, std::int64_t unixNanoseconds);

// Folders are made 0755 less the umask; nothing here makes them writable by others.
bool CreateDirectory(const char* path);
bool RemoveDirectory(const char* path);
// Removes a file or a link (never what it points to). A read-only file is
// refused with kErrorAccessDenied, as the Windows call does.
bool DeleteFile(const char* path);
// Removes a folder and everything below it without following any link: a
// link is removed itself. A read-only file is refused and kept, so is its
// folder; the walk goes on and the result is false.
bool RemoveTree(const char* path);
// Fails with kErrorAlreadyExists when the target exists.
bool MoveFile(const char* from, const char* to);

// One folder listing. Links are reported as entries that are not folders, so
// a walk never descends through one.
class DirectoryList {
public:
    DirectoryList() = default;
    ~DirectoryList();
    DirectoryList(const DirectoryList&) = delete;
    DirectoryList& operator=(const DirectoryList&) = delete;
    bool Open(const char* path);
    // False at the end (kErrorNoMoreFiles) or on failure. "." and ".." are skipped.
    bool Next(std::string* name, bool* isDirectory);

private:
    void* dir_ = nullptr;
};

bool GetFreeSpace(const char* path, std::uint64_t* bytes);
bool SupportsSparseFiles(const char* path, bool* result);
// Releases the bytes of [offset, offset + length) without changing the size.
bool ZeroRange(Handle handle, std::uint64_t offset, std::uint64_t length);
// Reserves the space of the first `size` bytes; fails with kErrorNotSupported
// where the file system cannot.
bool Allocate(Handle handle, std::uint64_t size);

bool GetCurrentDirectory(std::string* out);
bool SetCurrentDirectory(const char* path);
// The absolute form of path (joined with the working folder, "." and ".."
// removed as text, links not resolved), with "/" separators.
std::string FullPath(const char* path);

// The path with every "\" turned into "/".
std::string NativePath(const char* path);

}  // namespace platform::file
