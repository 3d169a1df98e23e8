#pragma once
// Files inside archives: open, create, read, write, seek, close, delete. Each
// open file is a FileHandle served by one I/O handler.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/file_stack.h"
#include "archive/scomp.h"

namespace System_Rikkal {
class IOHandler;
}

namespace Corvane {
template <typename T>
struct DynArray;
}

namespace Corvane::Rikkal {

using System_Rikkal::FileRef;
class RklErrorHandler;

// A patched file: its record, the digests of its chain and the open source.
struct DeltaData {
    std::uint32_t patchSize = 0;
    std::uint64_t targetSize = 0;
    // A patch being written: its header was read from the first write.
    bool writeStarted = false;
    std::uint64_t initialPosition = 0;
    std::uint32_t sizeBefore = 0;
    std::uint32_t sizeAfter = 0;
    std::uint8_t patchMd5[16] = {};
    std::uint8_t md5Before[16] = {};
    std::uint8_t md5After[16] = {};
    System_Rikkal::FileRef* source = nullptr;
    std::vector<std::uint8_t> applied;
};

// Block flag of a file stored as a patch record and patch data.
inline constexpr std::uint32_t kBlockPatch = 0x00100000;
// Block flag of an entry that marks its file deleted.
inline constexpr std::uint32_t kBlockDeletionMarker = 0x02000000;

struct FileHandle {
    BlockEntry entry;
    std::uint32_t blockIndex = kSlotDeleted;
    std::int64_t position = 0;
    // The open-file record below a disk file.
    File::StreamRecord* stream = nullptr;
    std::string name;
    Archive* archive = nullptr;
    std::uint64_t ownerHandle = 0;
    // The archive-file layer holds references on the archive and the owner.
    bool archiveReferenced = false;
    std::unique_ptr<System_Rikkal::IOHandler> handler;
    std::unique_ptr<RklErrorHandler> errorHandler;
    // Head node of the file's stack; shared, never owned.
    System_Rikkal::StackNode* stack = nullptr;
    // Counted by FileRef.
    std::atomic<std::int32_t> references{0};
    // Layer states, each alive from its layer's Open to its Close.
    struct MemoryFileState;
    struct LockState;
    struct AlignState;
    struct UnitCacheState;
    struct ReadBackState;
    struct WholeFileCheck;
    struct ChunkDigestState;
    std::unique_ptr<MemoryFileState> memory;
    std::unique_ptr<LockState> lock;
    std::unique_ptr<AlignState> align;
    std::unique_ptr<UnitCacheState> unitCache;
    std::unique_ptr<ReadBackState> readBack;
    std::unique_ptr<WholeFileCheck> check;
    // The chunk-digest companion's state (only in a companion's handle).
    std::unique_ptr<ChunkDigestState> chunkDigest;
    std::unique_ptr<DeltaData> delta;
    std::uint64_t baseOffset = 0;
    bool repaired = false;
    bool chainValid = true;
    FileHandle();
    ~FileHandle();
};

// Open flags of the file API used here.
enum : std::uint32_t {
    // Also look for a loose file: the name itself, else in the base folder
    // (for a disk file created: replace one that exists).
    kFileOpenLooseFile = 0x1,
    kFileOpenReplace = 0x1,
    // Also look for a loose file: the name's file-name part in the base folder.
    kFileOpenLooseFileName = 0x2,
    kFileOpenWrite = 0x4,
    kFileOpenNoArchives = 0x8,
    kFileOpenIgnoreAvailability = 0x10,
    // Search only the archives after the given one (the source of a patch).
    kFileOpenAfterHandle = 0x1000,
    kFileOpenSerialised = 0x20,
    kFileOpenUnbuffered = 0x40,
    kFileOpenReadBack = 0x80,
    // Archive file: prepare the archive for writing first; with write, the
    // file is rewritten in its old place.
    kFileOpenInPlace = 0x200,
    kFileOpenRaw = 0x400,
    // Note undecodable sectors and read on past them.
    kFileOpenStandaloneRepair = 0x800,
    kFileOpenShareWrite = 0x8000,
    kFileOpenReopen = 0x10000,
    kFileOpenBelowStreaming = 0x40000000,
};

// Where a search for a name got to.
struct LookUpState {
    bool diskSearched = false;
    Archive* archive = nullptr;
    std::uint32_t blockIndex = kSlotEmpty;
    std::string diskPath;
};

// A loose file for the name: flag 2 its file-name part in the base folder,
// flag 1 the name itself when absolute, else joined to the base folder.
bool DiskLookup(const char* name, std::uint32_t flags, std::string* path);
// 0 none, 1 look in the archive's tables, 2 a loose file beside an archive
// without a file of its own, 3 a loose file that stands in for the archive's.
int ProbeDisk(Archive* archive, const char* name, bool force, std::uint32_t options, LookUpState* state);
// 0 not found, 1 in the archive, 2/3 on disk, 4 a deletion marker.
int FindFileInArchive(Archive* archive, const char* name, const std::uint8_t* expectedMd5, std::int64_t expectedSize,
                      std::uint32_t openFlags, LookUpState* state);
// The search over the given archive (or all, or those after it) and the disk.
// Every out pointer may be null; the archive out holds a reference.
int GetFileBlockEntry(const char* name, const std::uint8_t* expectedMd5, std::uint64_t archiveHandle,
                      std::uint32_t openFlags, std::uint64_t* ownerHandle, Archive** archive, std::uint32_t* blockIndex,
                      std::string* diskPath, std::int64_t expectedSize);
// 0-3 as the search gives; a deletion marker counts as not found.
int RklFileLocateFile(const char* name, std::uint64_t archiveHandle);
bool GetFileBlockInfo(const char* name, const std::uint8_t* expectedMd5, std::uint64_t archiveHandle,
                      std::uint32_t openFlags, std::uint64_t* ownerHandle, Archive** archive, BlockEntry* entry);

// 0 failed, 1 archive file, 2 disk file. expectedMd5 may be null (any).
int RklFileOpenFileEx(const char* name, const std::uint8_t* expectedMd5, std::uint64_t archiveHandle,
                      std::uint32_t openFlags, FileRef** out);
int RklFileOpenFile(const char* name, std::uint64_t archiveHandle, std::uint32_t openFlags, FileRef** out);
bool RklFileReadFile(FileRef* file, void* buffer, std::uint32_t count, std::uint32_t* read);
std::int64_t RklFileSetFilePointer(FileRef* file, std::int64_t position);
std::uint64_t RklFileGetFileSize(FileRef* file);
// Releases the reference and frees it; the result of the file's close when
// it was the last reference.
bool RklFileCloseFile(FileRef* file);

// Openers: each sends Open down a new handle's stack.
bool OpenFileInArchive(const char* name, Archive* archive, std::uint64_t ownerHandle, const BlockEntry& entry,
                       std::uint32_t blockIndex, std::uint32_t openFlags, FileRef** out);
bool OpenDiskFile(const char* name, const char* diskPath, std::uint32_t openFlags, FileRef** out);
bool CreateDiskFileHandle(const char* path, std::uint32_t openFlags, FileRef** out);
// Creates the missing folders of the path first.
bool CreateDiskFile(const char* path, std::uint32_t openFlags, FileRef** out);
// A file in memory: the caller's array, or an owned one when array is null.
bool OpenMemoryFile(DynArray<std::uint8_t>* array, std::uint32_t openFlags, FileRef** out);
// A chunk-digest companion: a handle of its own over the parent's stored bytes
// that checks every read against the chunk digests behind them and keeps
// those digests up to date on writes.
bool OpenChunkDigestCompanion(FileHandle* parent, std::int32_t chunkSize, std::uint32_t openFlags, FileRef** out);
// Puts a companion between the handle's handler and the archive's stream.
bool AttachChunkDigestCompanion(FileHandle* handle, std::int32_t chunkSize, std::uint32_t openFlags);

// After a failed read: repairs the file's stored bytes; true when the read
// may be tried again.
bool RepairAfterReadFailure(FileRef* file);

// How a created file is stored.
struct CreateOptions {
    // Empty: one plain run. Otherwise sectors, each compressed with these pairs.
    std::vector<System_SComp::MethodPair> pairs{{System_SComp::SCOMP_ZLIB, 0}};
    std::uint64_t fileTime = 0;
    // The bytes written are patch data (with pairs empty): stored behind a patch record.
    bool patch = false;
    // Placed at the data end, never in a gap: the special files written at the
    // close, which start the tail the next write-cache backup copies.
    bool atDataEnd = false;
};
bool RklFileCreateFile(const char* name, std::uint32_t fileSize, std::uint64_t archiveHandle, FileRef** out);
bool RklFileCreateFileEx(const char* name, std::uint32_t fileSize, std::uint64_t archiveHandle,
                         const CreateOptions& options, FileRef** out);
bool RklFileWriteFile(FileRef* file, const void* buffer, std::uint32_t count);
// 0 failed, 1 removed from the archive, 2 deleted from disk.
int RklFileDeleteFile(const char* name, std::uint64_t archiveHandle);

// Patch chains: the record is read at open and the handle re-opened through
// the delta layer, which opens the source chain below it.
bool ReadAndInitializeMetadata(FileHandle* file, std::uint32_t openFlags);
// Finds the digests of the chain's levels and opens the source; false when
// the patch cannot be opened at all, a missing source only breaks the chain.
bool OpenSourceFile(FileHandle* file, std::uint32_t openFlags);
bool DeltaRead(FileHandle* file, std::uint8_t* buffer, std::uint64_t position, std::uint32_t* count);
void CloseDelta(FileHandle* file);
// The sizes and digests a patch's header chunks give, from bytes being written.
bool ParsePatchHeader(const std::uint8_t* data, std::uint64_t size, DeltaData* out);

// Receives the failures of a file's handler; true when repaired or ignorable.
class RklErrorHandler {
public:
    virtual ~RklErrorHandler() = default;
    // The sector table of size bytes at position could not be read (or
    // validated): true when table holds it read again.
    virtual bool HandleInitSectorTableError(FileHandle* file, std::uint8_t* table, std::uint64_t position,
                                            std::uint32_t size);
    virtual bool HandleReadChecksumError(FileHandle* file);
    virtual bool HandleSectorTransformError(FileHandle* file, std::uint32_t sector);
    virtual bool HandleReadRKLFileError(FileHandle* file);
    virtual bool HandleWriteFileError(FileHandle* file);
    // A chunk whose digest differs: chunk holds its length bytes, digest the
    // stored digest; both may be read again.
    virtual bool HandleMD5BlockError(FileHandle* file, std::uint8_t* chunk, std::uint64_t dataSize,
                                     std::uint32_t index, std::uint32_t chunkSize, std::uint32_t length,
                                     std::uint8_t* digest);
    virtual bool HandleNonStreamableFileError(FileHandle* file, std::uint8_t* buffer, std::int64_t position,
                                              std::uint32_t size);
    // The sectors that failed to decode, for a handler that keeps them.
    virtual bool GetCorruptSectors(std::vector<std::uint32_t>* out);

protected:
    bool Disabled(const char* slot, FileHandle* file);
};

// Notes the sectors that fail to decode and lets the read carry on past them
// (their bytes read as zeros).
class RklStandaloneRepairErrorHandler : public RklErrorHandler {
public:
    bool HandleSectorTransformError(FileHandle* file, std::uint32_t sector) override;
    bool GetCorruptSectors(std::vector<std::uint32_t>* out) override;

private:
    std::vector<std::uint32_t> sectors_;
};

// Mends damaged stored bytes of an archive in streamed storage: the range is
// given up so it is fetched again, and read once more; a cached file that
// cannot be mended is removed from its archive and read elsewhere. Storage
// that is not streamed is never written to: its repairs fail.
class RklRepairOnDemandErrorHandler : public RklErrorHandler {
public:
    bool HandleSectorTransformError(FileHandle* file, std::uint32_t sector) override;
    bool HandleInitSectorTableError(FileHandle* file, std::uint8_t* table, std::uint64_t position,
                                    std::uint32_t size) override;
    bool HandleMD5BlockError(FileHandle* file, std::uint8_t* chunk, std::uint64_t dataSize, std::uint32_t index,
                             std::uint32_t chunkSize, std::uint32_t length, std::uint8_t* digest) override;
    bool HandleNonStreamableFileError(FileHandle* file, std::uint8_t* buffer, std::int64_t position,
                                      std::uint32_t size) override;
};
// Whether a stream's bytes cannot be given up for fetching again: all but
// streamed files with a local backing store.
bool IsStorageReadOnly(File::StreamRecord* stream);
// Section repair: [offset, offset + length) of the file's stored bytes is
// given up and read into buffer again, at most three times; when it cannot be
// given up, the file is reloaded from another archive instead.
bool RepairFile(FileHandle* file, std::uint8_t* buffer, std::uint64_t offset, std::uint32_t length);
// The file is deleted from its archive and count bytes at position read into
// buffer from the first archive that still holds it.
bool RepairCacheFile(FileHandle* file, std::uint8_t* buffer, std::uint64_t position, std::uint32_t count);
// A table whose digest differs: its range is mended and read again into
// buffer, at most three times, until its MD5 is the expected one.
bool HandleLoadAndVerify(Archive* archive, std::uint8_t* buffer, std::uint64_t position, std::uint32_t length,
                         const std::uint8_t expected[16]);
// Mends [position, position + length) of an archive, told to the log and hooks.
bool RepairChunk(Archive* archive, std::uint32_t length, std::uint64_t position);
// Gives up a range of an archive in streamed storage; false for other files.
bool InvalidateArchiveRange(Archive* archive, std::uint64_t position, std::uint64_t length);

// A line of Logs/repair-on-demand.log (channel 0, when it is enabled).
void RepairLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Optional hooks of a host, told of every damage found, repair made and repair failed.
struct RepairHooks {
    void (*detected)(const char* kind, std::uint64_t position, std::uint32_t length) = nullptr;
    void (*repaired)(const char* key, std::uint64_t position, std::uint32_t length) = nullptr;
    void (*failed)(const char* key, std::uint64_t position, std::uint32_t length, const char* reason) = nullptr;
};
void SetRepairHooks(const RepairHooks& hooks);
void ReportDetected(const char* kind, std::uint64_t position, std::uint32_t length);
void ReportRepaired(const char* key, std::uint64_t position, std::uint32_t length);
void ReportFailed(const char* key, std::uint64_t position, std::uint32_t length, const char* reason);

}  // namespace Corvane::Rikkal
