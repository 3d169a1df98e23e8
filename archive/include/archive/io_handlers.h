#pragma once
// I/O handlers: how an archive file's bytes lie in the archive. A plain
// handler serves a file stored as one run; a sector handler serves sectors
// behind an offset table, each compressed, optionally enciphered and
// checksummed.

#include <cstdint>
#include <mutex>
#include <vector>

#include "archive/file_api.h"
#include "base/hash/md5.h"

namespace System_Rikkal {

using Corvane::Rikkal::FileHandle;

class IOHandler {
public:
    explicit IOHandler(FileHandle* handle);
    virtual ~IOHandler() = default;
    IOHandler(const IOHandler&) = delete;
    IOHandler& operator=(const IOHandler&) = delete;

    virtual bool ReadData(std::uint8_t* buffer, std::int64_t position, std::uint32_t* size);
    virtual bool WriteData(const std::uint8_t* buffer, std::int64_t position, std::uint32_t size);
    virtual bool FinishWrite() { return true; }
    // Called when the file grew before its bytes were written: false when
    // the writer can no longer take the larger size.
    virtual bool PrepareSectorTable() { return true; }
    // The size a writer's caller expects to have written: a finish that
    // finds it written leaves the file as the caller describes it.
    virtual void SetExpectedSize(std::uint64_t) {}
    // Forgets what was read from the stored bytes, after they were repaired.
    virtual void DropCachedState() {}
    // The stored bytes [position, position + size) of the file, through the
    // chunk-digest companion when one is attached.
    bool PerformRead(std::uint8_t* buffer, std::uint64_t position, std::uint32_t size);

    // The bytes at the handle's data position + position, unchecked and
    // unbounded by the stored size (the companion's own entries).
    bool ReadRaw(std::uint8_t* buffer, std::uint64_t position, std::uint32_t size);
    bool WriteRaw(const std::uint8_t* buffer, std::uint64_t position, std::uint64_t size);

    // Reads and writes of the stored bytes go through the companion from now on.
    void SetCompanion(const FileRef& companion) { companion_ = companion; }
    const FileRef& Companion() const { return companion_; }
    // The file got its place in the archive.
    void PlaceCompanion(std::uint64_t dataPosition);
    // Closes the companion (writing its digests when keep is set); the result
    // is the close's.
    bool ReleaseCompanion(bool keep);
    // Forgets the digests read, after the stored bytes were repaired.
    void DropChunkDigests();

protected:
    // A failed read of an archive that is not streamed goes to the error
    // handler's non-streamable repair, which fills buffer when it succeeds;
    // a reporter names the read in the error record of a failed repair.
    bool RepairNonStreamed(std::uint8_t* buffer, std::int64_t position, std::uint32_t size,
                           const char* reporter = nullptr);
    bool ReadStored(std::uint8_t* buffer, std::uint64_t position, std::uint32_t size);
    // Stored bytes at position, through the companion when there is one.
    bool WriteStored(std::uint64_t position, const std::uint8_t* buffer, std::uint64_t size);
    // Overwrites a placed file with stored bytes that fit its old room and
    // makes the entry describe them.
    bool RewriteInPlace(const std::vector<std::uint8_t>& stored, std::uint32_t fileSize, std::uint32_t flags,
                        const std::uint8_t* plain);
    FileHandle* handle_;
    FileRef companion_;
};

class RikkalReadHandler : public IOHandler {
public:
    using IOHandler::IOHandler;
    bool ReadData(std::uint8_t* buffer, std::int64_t position, std::uint32_t* size) override;
};

class SectorReadHandler : public RikkalReadHandler {
public:
    explicit SectorReadHandler(FileHandle* handle);
    bool ReadData(std::uint8_t* buffer, std::int64_t position, std::uint32_t* size) override;
    // Maps a range of the file to the stored bytes that hold it. Asked for a
    // locality query (streaming), the tables are read only when their bytes
    // and digests are on disk already, so the query never fetches anything.
    bool GetPhysicalAddressSpan(std::uint64_t* position, std::uint64_t* size, bool streaming = false);
    void DropCachedState() override;
    // Takes the layout from the block entry afresh (after a rewrite in place).
    void TakeEntry();

protected:
    bool Initialize(bool streaming = false);
    // Whether the stored bytes [position, position + size) of the file and
    // the chunk digests that cover them are on disk.
    bool StoredRangeLocal(std::uint64_t position, std::uint64_t size) const;
    bool InitializeSectorTable();
    // Deciphers the table's stored bytes, takes and validates them.
    bool TakeSectorTable(std::uint8_t* raw, std::uint32_t size);
    bool ValidateSectorTable();
    bool InitializeChecksumTable();
    bool ReadAndDecompressData(std::uint8_t* destination, std::uint64_t position, std::uint64_t size);
    // Decodes total bytes at pos: whole sectors straight into the buffer,
    // partial ones through the one-sector cache.
    bool ReadSectors(std::uint8_t* buffer, std::uint64_t pos, std::uint64_t total);
    bool TransformSector(std::uint8_t* source, std::uint8_t* destination, std::uint32_t stored, std::uint32_t full,
                         std::uint32_t index);
    // Reads (and deciphers) the stored bytes of sectors first..last into stored_.
    bool LoadSectors(std::uint32_t first, std::uint32_t last);
    // Whether stored bytes can decode to full bytes at all.
    bool CanDecodeTo(const std::uint8_t* source, std::uint32_t stored, std::uint32_t full) const;
    // Into destination, or for one sector into *sized, sized to fit.
    bool DecodeSectors(std::uint8_t* destination, std::uint32_t first, std::uint32_t last,
                       std::vector<std::uint8_t>* sized = nullptr);
    std::uint32_t FullSize(std::uint32_t index) const;

    std::uint32_t sectorSize_ = 0;
    std::uint32_t fileKey_ = 0;
    bool encrypted_ = false;
    std::uint32_t count_ = 0;
    std::vector<std::uint32_t> table_;
    std::vector<std::uint32_t> checksums_;
    bool initialized_ = false;
    std::vector<std::uint8_t> cache_;
    std::uint32_t cached_ = 0xFFFFFFFFu;
    std::vector<std::uint8_t> stored_;
    std::mutex initLock_;
};

// Writes a plain file in one run, placed on the first write.
class RikkalReadWriteHandler : public RikkalReadHandler {
public:
    explicit RikkalReadWriteHandler(FileHandle* handle, bool useGaps = true);
    bool WriteData(const std::uint8_t* buffer, std::int64_t position, std::uint32_t size) override;
    bool FinishWrite() override;
    // Once placed, the room is fixed.
    bool PrepareSectorTable() override { return !placed_; }
    void SetExpectedSize(std::uint64_t size) override { expected_ = size; }

    // Keeps room for a record of size bytes in front of the data, at the data
    // end (before the first write). A file with such room is finished only
    // by the caller that writes the record and sets the expected size.
    void SetLead(std::uint32_t size);
    // Writes the record into the room kept in front of the data.
    bool WriteLead(const std::uint8_t* record, std::uint32_t size);
    std::uint64_t Written() const { return written_; }
    // The MD5 of the bytes written so far.
    void WrittenDigest(std::uint8_t out[16]) const;

protected:
    bool placed_ = false;
    bool failed_ = false;
    std::uint64_t written_ = 0;
    std::uint64_t expected_ = 0;
    // What placing took: data, digests and the lead.
    std::uint64_t room_ = 0;
    std::uint32_t lead_ = 0;
    bool useGaps_ = true;
    // Of the bytes as they are written, so nothing is read back at the finish.
    std::uint32_t crc_ = 0;
    Corvane::MD5 md5_{};
};

// Rewrites a plain file in its old place, in one write that must fit the
// room the block already has.
class RikkalInPlaceReadWriteHandler : public RikkalReadWriteHandler {
public:
    using RikkalReadWriteHandler::RikkalReadWriteHandler;
    bool WriteData(const std::uint8_t* buffer, std::int64_t position, std::uint32_t size) override;
    bool FinishWrite() override { return !failed_; }
    bool PrepareSectorTable() override { return written_ == 0; }
};

// Writes a sector file as its bytes come: whole sectors are compressed
// straight from the caller's buffer into one scratch run and written at once,
// only a partly filled sector waits in memory. The file is placed at the data
// end on its first write and holds the archive's space from then until it is
// finalised, so its sectors lie behind each other.
class SectorReadWriteHandler : public SectorReadHandler {
public:
    SectorReadWriteHandler(FileHandle* handle, std::vector<System_SComp::MethodPair> pairs);
    ~SectorReadWriteHandler() override;
    bool WriteData(const std::uint8_t* buffer, std::int64_t position, std::uint32_t size) override;
    bool FinishWrite() override;
    bool PrepareSectorTable() override { return written_ == 0; }
    void SetExpectedSize(std::uint64_t size) override { expected_ = size; }

protected:
    // The offset table for the file size as it stands at the first write.
    void PrepareTable();
    // Compresses sectors first.. of the file from source and writes them
    // behind the ones before, in runs of bounded size.
    bool WriteSectors(const std::uint8_t* source, std::uint32_t first, std::uint32_t count);
    // Writes stored bytes at position, placing the file first.
    bool PerformWrite(const std::uint8_t* buffer, std::uint32_t position, std::uint32_t size);
    bool WriteChecksumTable();
    // Writes the tables and makes the entry valid; a failure leaves the
    // entry invalid and the data end where it was.
    bool FinishSectorFile(bool ok);
    // The finish of a file closed before its last byte (or with nothing written).
    void FinishShort();
    // Lets go of the space held since the placement, committing the stored
    // bytes and their chunk digests when keep is set.
    void EndPlacement(bool keep);
    bool prepared_ = false;
    bool placed_ = false;
    // What the file's creation reserved, given back when it is committed.
    std::uint64_t reserved_ = 0;
    bool finished_ = false;
    bool finishResult_ = false;
    std::uint32_t sectorCount_ = 0;
    std::uint32_t nextSector_ = 0;
    std::vector<std::uint32_t> sectorOffsets_;
    std::vector<std::uint8_t> partial_;
    std::vector<std::uint8_t> scratch_;

    // The whole-file coding of the in-place writer.
    bool CodeSectors(bool last);
    // The stored form of the coded sectors (offset table, sectors, checksum
    // table) and the block flags that describe it; sectorsEnd is where the
    // sectors end.
    bool Assemble(std::vector<std::uint8_t>* stored, std::uint32_t* flags, std::uint64_t* sectorsEnd);
    std::vector<System_SComp::MethodPair> pairs_;
    std::vector<std::uint8_t> pending_;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint32_t> offsets_;
    std::vector<std::uint32_t> sums_;
    std::uint64_t written_ = 0;
    std::uint64_t expected_ = 0;
    bool failed_ = false;
    bool anyChecksum_ = false;
    std::uint32_t crc_ = 0;
    Corvane::MD5 md5_{};
};

// Rewrites a sector file in its old place, in one write: the coded sectors
// may end at the block's stored size, a checksum table must end before it.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
public:
    using SectorReadWriteHandler::SectorReadWriteHandler;
    ~SectorInPlaceReadWriteHandler() override = default;
    bool WriteData(const std::uint8_t* buffer, std::int64_t position, std::uint32_t size) override;
    bool FinishWrite() override { return !failed_; }
};

// Sizes stated by a block entry or a header are believed only as far as the
// archive file holds them: whether the file's stored bytes [position,
// position + size) lie in the archive file (ranges up to 1 MiB are not asked).
bool ArchiveHolds(const FileHandle* handle, std::uint64_t position, std::uint64_t size);

// Both sides of the checksum and the whole-file attributes.
std::uint32_t SectorChecksum(const std::uint8_t* data, std::uint32_t size);

}  // namespace System_Rikkal
