#pragma once
// Files inside archives: open, create, read, write, seek, close, delete. Each
// open file is a FileHandle served by one I/O handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/scomp.h"

namespace System_Rikkal {
class IOHandler;
}

namespace Corvane::Rikkal {

class RklErrorHandler;

// A patched file: its record, the digests of its chain and the open source.
struct DeltaData {
    std::uint32_t patchSize = 0;
    std::uint64_t targetSize = 0;
    std::uint8_t patchMd5[16] = {};
    std::uint8_t md5Before[16] = {};
    std::uint8_t md5After[16] = {};
    struct FileHandle* source = nullptr;
    std::vector<std::uint8_t> applied;
};

// Block flag of a file stored as a patch record and patch data.
inline constexpr std::uint32_t kBlockPatch = 0x00100000;

struct FileHandle {
    BlockEntry entry;
    std::uint32_t blockIndex = kSlotDeleted;
    std::int64_t position = 0;
    std::string name;
    Archive* archive = nullptr;
    std::uint64_t ownerHandle = 0;
    std::unique_ptr<System_Rikkal::IOHandler> handler;
    std::unique_ptr<RklErrorHandler> errorHandler;
    bool repaired = false;
    bool chainValid = true;
    // Whole-file check of a sequential read (attributes CRC32 and MD5).
    struct WholeFileCheck;
    std::unique_ptr<WholeFileCheck> check;
    std::unique_ptr<DeltaData> delta;
    ~FileHandle();
};

// Open flags of the file API used here.
enum : std::uint32_t {
    kFileOpenNoDisk = 0x8,
    kFileOpenIgnoreAvailability = 0x10,
    // Search only the archives after the given one (the source of a patch).
    kFileOpenAfterHandle = 0x1000,
    kFileOpenRaw = 0x400,
    // Verify the whole file's CRC32 and MD5 from "(attributes)" on a full read.
    kFileOpenVerifyWhole = 0x8000000,
};

// 0 failed, 1 archive file. expectedMd5 may be null (any).
int RklFileOpenFileEx(const char* name, const std::uint8_t* expectedMd5, std::uint64_t archiveHandle,
                      std::uint32_t openFlags, FileHandle** out);
int RklFileOpenFile(const char* name, std::uint64_t archiveHandle, std::uint32_t openFlags, FileHandle** out);
bool RklFileReadFile(FileHandle* file, void* buffer, std::uint32_t count, std::uint32_t* read);
std::int64_t RklFileSetFilePointer(FileHandle* file, std::int64_t position);
std::uint64_t RklFileGetFileSize(FileHandle* file);
bool RklFileCloseFile(FileHandle* file);

// How a created file is stored.
struct CreateOptions {
    // Empty: one plain run. Otherwise sectors, each compressed with these pairs.
    std::vector<System_SComp::MethodPair> pairs{{System_SComp::SCOMP_ZLIB, 0}};
    std::uint64_t fileTime = 0;
    // The bytes written are patch data (with pairs empty): stored behind a patch record.
    bool patch = false;
};
bool RklFileCreateFile(const char* name, std::uint32_t fileSize, std::uint64_t archiveHandle, FileHandle** out);
bool RklFileCreateFileEx(const char* name, std::uint32_t fileSize, std::uint64_t archiveHandle,
                         const CreateOptions& options, FileHandle** out);
bool RklFileWriteFile(FileHandle* file, const void* buffer, std::uint32_t count);
// 0 failed, 1 removed from the archive.
int RklFileDeleteFile(const char* name, std::uint64_t archiveHandle);

// Patch chains: the record is read at open, the source chain opened below it.
bool InitializeDelta(FileHandle* file, std::uint32_t openFlags);
bool DeltaRead(FileHandle* file, std::uint8_t* buffer, std::uint64_t position, std::uint32_t* count);
void CloseDelta(FileHandle* file);
bool ParsePatchHeader(const std::uint8_t* data, std::uint64_t size, std::uint32_t* sizeAfter, std::uint8_t md5After[16]);

// Receives the failures of a file's handler; true when repaired or ignorable.
class RklErrorHandler {
public:
    virtual ~RklErrorHandler() = default;
    virtual bool HandleInitSectorTableError(FileHandle* file);
    virtual bool HandleReadChecksumError(FileHandle* file);
    virtual bool HandleSectorTransformError(FileHandle* file, std::uint32_t sector);
    virtual bool HandleReadRKLFileError(FileHandle* file);
    virtual bool HandleWriteFileError(FileHandle* file);
    virtual bool HandleMD5BlockError(FileHandle* file, std::uint64_t storedOffset, std::uint64_t length);
    virtual bool HandleNonStreamableFileError(FileHandle* file, std::uint8_t* buffer, std::int64_t position,
                                              std::uint32_t size);

protected:
    bool Disabled(const char* slot, FileHandle* file);
};

// A source of good archive bytes: fills length bytes at an archive position
// of the archive at the given path.
using RepairSource = std::function<bool(const std::string& archivePath, std::uint64_t position, std::uint8_t* out,
                                        std::uint32_t length)>;
void SetRepairSource(RepairSource source);

// Rewrites a damaged file's stored bytes (and their chunk digests) from the
// repair source, then lets the read try again.
class RklRepairOnDemandErrorHandler : public RklErrorHandler {
public:
    bool HandleSectorTransformError(FileHandle* file, std::uint32_t sector) override;
    bool HandleReadChecksumError(FileHandle* file) override;
    bool HandleInitSectorTableError(FileHandle* file) override;
    bool HandleMD5BlockError(FileHandle* file, std::uint64_t storedOffset, std::uint64_t length) override;
    bool HandleNonStreamableFileError(FileHandle* file, std::uint8_t* buffer, std::int64_t position,
                                      std::uint32_t size) override;
};
// Rewrites [position, position + length) of an archive from the repair source.
bool RepairRange(Archive* archive, std::uint64_t position, std::uint64_t length);

}  // namespace Corvane::Rikkal
