#pragma once
// The base library's file-system front end. Every call becomes one request
// that runs down a chain of providers; failures are a false (or zero) result
// plus the calling thread's error code, system error and error message.

#include <atomic>
#include <cstdint>
#include <string>

namespace Corvane::Debug {
struct ErrorRecord;
}

namespace Corvane::File {

// Attribute flags of FileInfo::attributes.
enum : std::uint32_t {
    kAttributeReadOnly = 0x01,
    kAttributeHidden = 0x02,
    kAttributeSystem = 0x04,
    kAttributeArchive = 0x08,
    kAttributeTemporary = 0x10,
    kAttributeNormal = 0x20,
    kAttributeDirectory = 0x40,
};

// Kinds given by Exists.
enum : std::uint32_t { kKindNone = 0, kKindFile = 1, kKindDirectory = 2 };

// Open flags.
enum : std::uint32_t {
    kOpenRead = 0x0001,
    kOpenWrite = 0x0002,
    kOpenShareRead = 0x0004,
    kOpenShareWrite = 0x0008,
    kOpenWriteThrough = 0x0040,
    kOpenTemporary = 0x0080,
    kOpenCreate = 0x0100,
    kOpenAppend = 0x0200,
    kOpenTruncate = 0x0400,
    kOpenCreateNew = 0x0800,
    kOpenExisting = 0x1000,
    kOpenPreallocateFast = 0x2000,
    kOpenPreallocateSlow = 0x4000,
};

// Error codes of the file API (GetLastError).
enum : std::uint32_t {
    kErrorCopySource = 2,
    kErrorOpen = 4,
    kErrorRead = 5,
    kErrorWrite = 6,
    kErrorEndOfFile = 7,
    kErrorInvalid = 8,
    kErrorNotImplemented = 9,
    kErrorDiskFull = 11,
};

struct FileInfo {
    const char* name = nullptr;
    std::uint64_t size = 0;
    std::uint64_t sizeOnDisk = 0;
    std::uint32_t attributes = 0;
    // Nanoseconds since 2000-01-01 UTC.
    std::int64_t creationTime = 0;
    std::int64_t lastWriteTime = 0;
    std::int64_t lastAccessTime = 0;
    std::uint32_t kind = 0;
    bool isRegular = false;
};

struct StreamRecord;
struct Request;
class ProviderRef;

struct ForEachEntry {
    const char* directory;
    const char* name;
    void* context;
    bool isDirectory;
};
using ForEachCallback = bool (*)(const ForEachEntry& entry);

enum Operation : std::uint32_t {
    kOpSupportsSparseFiles = 0,
    kOpSetWorkingDirectory = 1,
    kOpClose = 2,
    kOpReserved3 = 3,
    kOpGetWorkingDirectory = 4,
    kOpForEachFile = 5,
    kOpExists = 6,
    kOpFlush = 7,
    kOpGetInfo = 8,
    kOpGetFreeSpace = 9,
    kOpGetPosition = 10,
    kOpGetRootLength = 11,
    kOpIsAbsolutePath = 12,
    kOpIsReadOnly = 13,
    kOpMakeAbsolutePath = 14,
    kOpCreateDirectory = 15,
    kOpMove = 16,
    kOpCopy = 17,
    kOpOpen = 18,
    kOpRead = 19,
    kOpReadAt = 20,
    kOpRemoveDirectory = 21,
    kOpReopen = 22,
    kOpSetSize = 23,
    kOpSetInfo = 24,
    kOpSeek = 25,
    kOpMakeSparse = 26,
    kOpZeroRange = 27,
    kOpDelete = 28,
    kOpWrite = 29,
    kOpWriteAt = 30,
    kOpShutdown = 31,
    kOperationCount = 32,
};

// SetInfo mask bits.
enum : std::uint32_t { kInfoAttributes = 0x04, kInfoLastWriteTime = 0x10 };

struct Request {
    std::uint32_t operation = 0;
    const char* path = nullptr;
    const char* destination = nullptr;
    StreamRecord* stream = nullptr;
    FileInfo* info = nullptr;
    FileInfo infoStorage;
    std::uint32_t infoMask = 0;
    std::uint32_t flags = 0;
    std::uint8_t* buffer = nullptr;
    std::uint32_t count = 0;
    std::uint64_t value = 0;
    std::uint64_t length = 0;
    std::uint32_t whence = 0;
    char* textBuffer = nullptr;
    std::size_t textSize = 0;
    bool recursive = false;
    void* callbackContext = nullptr;
    ForEachCallback callback = nullptr;
    bool replace = false;
    bool sharedAccess = false;
    bool zeroData = false;
    bool result = false;
};

using OperationFn = bool (*)(ProviderRef& node, Request& request);

struct ProviderTable {
    OperationFn operations[kOperationCount];
};

struct ProviderNode {
    ProviderNode* next = nullptr;
    OperationFn operations[kOperationCount] = {};
    const ProviderTable* source = nullptr;
    std::atomic<int> referenceCount{0};
};

// Counted reference to a provider node; a chain is named by its top node.
class ProviderRef {
public:
    ProviderRef() = default;
    explicit ProviderRef(ProviderNode* node);
    ProviderRef(const ProviderRef& other);
    ProviderRef(ProviderRef&& other) noexcept;
    ProviderRef& operator=(const ProviderRef& other);
    ProviderRef& operator=(ProviderRef&& other) noexcept;
    ~ProviderRef();

    ProviderNode* get() const { return node_; }
    explicit operator bool() const { return node_ != nullptr; }
    // The chain below this node (empty at the end).
    ProviderRef Next() const;

    // Runs a request on this chain: the first node with the slot set answers.
    bool Call(Request& request) const;

    std::uint32_t Exists(const char* path) const;
    bool Open(const char* path, std::uint32_t flags, StreamRecord** stream) const;
    bool Delete(const char* path) const;
    bool RemoveDirectory(const char* path) const;
    bool ForEachFile(const char* path, void* context, ForEachCallback callback, std::uint32_t flags) const;

private:
    ProviderNode* node_ = nullptr;
};

ProviderRef CreateProviderNode(const ProviderTable* table);
ProviderRef GetProviders();
ProviderRef GetProvidersBelowStreaming();
// The streaming provider's table, by which it is recognised in a chain
// (tests and the storage library register theirs).
void SetStreamingProviderTable(const ProviderTable* table);
// Replaces the top of the chain (building the standing chain first); the
// storage library puts its streaming node in front this way.
void SetProviders(const ProviderRef& chain);

// The provider that reaches the disk, and the one that refuses everything.
const ProviderTable* GetNativeProviderTable();
const ProviderTable* GetDefaultProviderTable();

bool SupportsSparseFiles(const char* rootPath);
bool Close(StreamRecord* stream);
bool CreateDirectory(const char* path, bool sharedAccess);
bool Delete(const char* path);
std::uint32_t Exists(const char* path);
bool Flush(StreamRecord* stream);
bool GetFileInfo(const char* path, FileInfo* info);
const FileInfo* PeekStreamInfo(StreamRecord* stream);
bool GetStreamInfo(StreamRecord* stream, FileInfo* info);
std::uint64_t GetFreeSpace(const char* path);
std::uint32_t GetRootLength(const char* path);
bool GetWorkingDirectory(char* buffer, std::size_t size);
bool IsAbsolutePath(const char* path);
bool MakeAbsolutePath(const char* path, char* buffer, std::size_t size);
// The same into an owned string, with no length limit.
bool MakeAbsolutePath(const char* path, std::string* out);
bool Open(const char* path, std::uint32_t flags, StreamRecord** stream);
bool ForEachFile(const char* path, void* context, ForEachCallback callback, std::uint32_t flags);
bool Read(StreamRecord* stream, void* buffer, std::uint32_t* count);
bool ReadAt(StreamRecord* stream, void* buffer, std::uint64_t offset, std::uint32_t* count);
bool ReadAtExact(StreamRecord* stream, void* buffer, std::uint64_t offset, std::uint32_t count);
bool RemoveDirectory(const char* path);
// Removes a folder and everything in it; never follows links.
bool RemoveTree(const char* path);
bool ClearAttributes(const char* path);
bool SetSize(StreamRecord* stream, std::uint64_t size);
bool MakeSparse(StreamRecord* stream, bool zeroData);
bool ZeroRange(StreamRecord* stream, std::uint64_t offset, std::uint64_t length);
bool SetLastWriteTime(StreamRecord* stream, std::int64_t time);
bool Seek(StreamRecord* stream, std::int64_t offset, std::uint32_t whence);
bool GetPosition(StreamRecord* stream, std::uint64_t* position);
bool Write(StreamRecord* stream, const void* buffer, std::uint32_t count);
bool WriteAt(StreamRecord* stream, const void* buffer, std::uint64_t offset, std::uint32_t* count);
bool WriteBlock(StreamRecord* stream, const void* buffer, std::uint64_t offset, std::uint32_t count);
bool Move(const char* from, const char* to);
bool Copy(const char* from, const char* to, bool replace);
bool CreateParentDirectory(const char* filePath);

// The stream's open flags and path (as opened, with backslashes).
std::uint32_t GetStreamFlags(const StreamRecord* stream);
const char* GetStreamName(const StreamRecord* stream);

// Records made by a provider other than the disk provider (the streaming
// storage answers reads of its own records): the path as given, the open
// flags, the record's file information and one pointer of the provider's.
StreamRecord* NewStreamRecord(const char* path, std::uint32_t flags);
void FreeStreamRecord(StreamRecord* stream);
void* GetStreamExtension(const StreamRecord* stream);
void SetStreamExtension(StreamRecord* stream, void* extension);
FileInfo* GetStreamRecordInfo(StreamRecord* stream);

std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);
std::uint32_t GetLastSystemError();
void SetLastSystemError(std::uint32_t error);
// Pushes an error message on the thread's chain (a null text counts as empty).
void SetErrorMessage(std::uint32_t code, const char* text, int flag);
// The thread's error-record chain (newest first), or null.
const Debug::ErrorRecord* GetLastErrorRecord();
// The text of the thread's newest error record, or an empty text.
const char* GetLastErrorMessage();

void Shutdown();

}  // namespace Corvane::File
