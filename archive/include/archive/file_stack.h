#pragma once
// File stacks: every open file of the library is served by a chain of layers,
// each a table of operation slots. A caller fills one request and hands it to
// the top node; each layer does its part and passes it to the node below.
// Stacks are built once per flag value and shared by every file that uses it.

#include <cstdint>

namespace Corvane::Rikkal {
struct FileHandle;
struct Archive;
}  // namespace Corvane::Rikkal

namespace Corvane::File {
struct StreamRecord;
}

namespace System_Rikkal {

using Corvane::Rikkal::FileHandle;

// Slot positions of a layer table, in table order.
enum IOOperation : std::uint32_t {
    kIOOpen = 0,
    kIOClose = 1,
    kIORead = 2,
    kIOWrite = 3,
    kIOFlush = 4,
    kIOGetSize = 5,
    kIOSetSize = 6,
    kIOSetPosition = 7,
    kIOReopen = 8,
    kIOReleaseBuffers = 9,
    kIOGetPhysicalAddressSpan = 10,
    kIOOperationCount = 11,
};

// Stack flags: each selects one layer.
enum : std::uint32_t {
    kStackDiskFile = 0x1,
    kStackArchiveFile = 0x2,
    kStackMemoryFile = 0x4,
    kStackWholeFileChecksum = 0x8,
    kStackLock = 0x10,
    kStackUnbuffered = 0x40,
    kStackUnitCache = 0x80,
    kStackReadBack = 0x100,
    kStackMetadata = 0x200,
    kStackDelta = 0x400,
    kStackChunkDigest = 0x4000,
    kStackNoOffset = 0x8000,
};

struct IORequest;
struct StackNode;
using LayerFunction = bool (*)(StackNode* node, IORequest& request);

// A layer table and a node of a built stack have the same shape. In a head
// node the flag holds the OR of every layer's flag.
struct StackNode {
    std::uint32_t flag = 0;
    StackNode* next = nullptr;
    LayerFunction slots[kIOOperationCount] = {};
};
using LayerTable = StackNode;

// One operation on one file; zero-filled before use.
struct IORequest {
    std::uint32_t operation = 0;
    FileHandle* file = nullptr;
    const char* name = nullptr;
    const char* path = nullptr;
    std::uint32_t openFlags = 0;
    // Open of an archive file: its entry; of a chunk-digest companion: the handle it serves.
    const void* blockEntry = nullptr;
    std::uint32_t blockIndex = 0;
    void* buffer = nullptr;
    std::uint64_t position = 0;
    std::uint32_t count = 0;
    bool belowStreaming = false;
    std::uint32_t streamingFlag = 0;
    // Re-open of a stored patch: its 28-byte record.
    const std::uint8_t* patchRecord = nullptr;
};

// Pushes a layer: the head takes the table, a new node below it the old head,
// then each empty slot of the head is filled from below (packed upward).
bool PushLayer(StackNode* head, const LayerTable& table);
// Pushes the layers the flags select, bottom first.
bool BuildStack(StackNode* head, std::uint32_t flags);
// Runs the request on the node below (false when there is none).
bool PassOn(StackNode* node, IORequest& request);
// Runs a request of another operation on the layers below a layer: the layer
// is found in the file's stack by its own function for that operation.
bool PassOnBelow(FileHandle* file, LayerFunction own, IORequest& request);
// Runs the request from a stack's top.
bool Dispatch(StackNode* head, IORequest& request);

// The refusing operation at the bottom of every chain.
bool RefuseOperation(StackNode* node, IORequest& request);

// One stack per distinct flag value, built on first use, kept until shutdown.
class IOStackManager {
public:
    static StackNode* GetStack(std::uint32_t flags);
    static void Shutdown();
    // Entries in the list (for tests).
    static std::uint32_t EntryCount();
};

// A counted holder of a file handle. The last holder to let go sends Close
// down the stack and frees the handle.
class FileRef {
public:
    FileRef() = default;
    explicit FileRef(FileHandle* handle);
    FileRef(const FileRef& other);
    FileRef& operator=(const FileRef& other);
    ~FileRef();

    FileHandle* get() const { return handle_; }
    FileHandle* operator->() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    bool Read(void* buffer, std::uint64_t position, std::uint32_t count, std::uint32_t* done) const;
    bool Write(const void* buffer, std::uint64_t position, std::uint32_t count) const;
    bool Flush() const;
    bool SetSize(std::uint64_t size) const;
    std::uint64_t GetSize() const;
    bool GetPhysicalAddressSpan(std::uint64_t* position, std::uint32_t* length, bool streaming) const;
    // Drops this holder's reference and clears the holder. The result is the
    // Close when it was the last reference, else true.
    bool Release();

    std::uint64_t CurrentPosition() const;
    std::uint64_t DataPosition() const;
    std::uint64_t StoredSize() const;
    const char* Name() const;
    Corvane::File::StreamRecord* Stream() const;
    Corvane::File::StreamRecord* ArchiveStream() const;
    std::uint64_t ArchiveHandle() const;
    std::uint64_t OwningArchiveHandle() const;
    // Of a chunk-digest companion: the data position of the file it serves,
    // set once the file has a place.
    void SetChunkDigestPosition(std::uint64_t dataPosition) const;
    // Of a chunk-digest companion: its close writes no digests.
    void DiscardChunkDigests() const;
    // Of a chunk-digest companion: the digests are read again on the next read.
    void DropChunkDigests() const;

private:
    FileHandle* handle_ = nullptr;
};

// Layer tables.
extern const LayerTable kDiskFileLayer;
extern const LayerTable kArchiveFileLayer;
extern const LayerTable kMemoryFileLayer;
extern const LayerTable kOffsetLayer;
extern const LayerTable kLockLayer;
extern const LayerTable kUnbufferedLayer;
extern const LayerTable kUnitCacheLayer;
extern const LayerTable kReadBackLayer;
extern const LayerTable kWholeFileChecksumLayer;
extern const LayerTable kMetadataLayer;
extern const LayerTable kDeltaLayer;
extern const LayerTable kChunkDigestLayer;

}  // namespace System_Rikkal
