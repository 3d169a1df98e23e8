/*
 * Reads and writes the stored bytes of files inside an archive, and turns sectors back into file
 * content. Positions are relative to the file's stored data; the lowest calls add the archive's
 * start and the entry's position, or go through a companion file when one is set. For files in
 * sectors, the offset and checksum tables are loaded once, and a read is then split between a
 * one-sector cache and direct decoding into the caller's buffer. Both ways load the stored bytes,
 * decrypt them, check them and decompress them, in that order. The scratch buffer and the cached
 * sector belong to the handler, so reads through one handler must not overlap.
 */
#include "archive/io_handlers.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "archive/locality.h"
#include "base/file/file.h"
#include "base/hash/md5.h"
#include "streaming/streaming_provider.h"

namespace System_Rikkal {

using namespace Corvane::Rikkal;
namespace File = Corvane::File;

// Never returns 0, because a 0 in the checksum table means that the sector has no checksum. The
// sum starts from 0 instead of Adler's usual 1, so a sector of zero bytes would otherwise give 0.
std::uint32_t SectorChecksum(const std::uint8_t* data, std::uint32_t size)
{
    const auto sum = static_cast<std::uint32_t>(adler32(0, data, size));
    return sum ? sum : 0xFFFFFFFFu;
}

IOHandler::IOHandler(FileHandle* handle) : handle_(handle) {}

namespace {

// The archive lies in a streamed file of the streaming storage.
bool StreamedStorage(const Archive* a)
{
    return a && a->stream && Corvane::Streaming::StorageUnitForStream(a->stream);
}

}  // namespace

// True means the error handler dealt with the range and the caller may report success. Without a
// reporter no further error is recorded here.
bool IOHandler::RepairNonStreamed(std::uint8_t* buffer, std::int64_t position, std::uint32_t size,
                                  const char* reporter)
{
    // Streamed storage is mended by fetching the bytes again, not here.
    const Archive* a = handle_->archive;
    if (!a || StreamedStorage(a)) return false;
    if (handle_->errorHandler->HandleNonStreamableFileError(handle_, buffer, position, size)) return true;
    if (reporter)
        SetArchiveError(87, "%s - fail to repair non-streamed file offset %lld amount %d", reporter,
                        static_cast<long long>(position), static_cast<int>(size));
    return false;
}

bool ArchiveHolds(const FileHandle* handle, std::uint64_t position, std::uint64_t size)
{
    constexpr std::uint64_t kUnchecked = 1u << 20;
    // Up to 1 MiB the size is accepted without asking for the file's length, since a buffer that
    // small costs little and the read itself will show missing bytes.
    if (size <= kUnchecked) return true;
    const Archive* a = handle->archive;
    File::FileInfo info;
    const std::uint64_t at = a->archiveStart + handle->entry.position + position;
    // The start is compared first so that the subtraction cannot wrap. With 5000000 bytes in the
    // archive and a start of 3500000, 1500000 remain, and a request for 2000000 is refused.
    return File::GetStreamInfo(a->stream, &info) && info.size >= at && info.size - at >= size;
}

bool IOHandler::ReadStored(std::uint8_t* buffer, std::uint64_t position, std::uint32_t size)
{
    Archive* a = handle_->archive;
    return File::ReadAtExact(a->stream, buffer, a->archiveStart + handle_->entry.position + position, size);
}

bool IOHandler::ReadRaw(std::uint8_t* buffer, std::uint64_t position, std::uint32_t size)
{
    return ReadStored(buffer, position, size);
}

// Cuts a 64-bit size into pieces of at most 1 GiB, which fit the 32-bit count: 2.5 GiB go out as
// 1, 1 and 0.5. On failure the earlier pieces are already written.
bool IOHandler::WriteRaw(const std::uint8_t* buffer, std::uint64_t position, std::uint64_t size)
{
    Archive* a = handle_->archive;
    for (position += a->archiveStart + handle_->entry.position; size > 0;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 1u << 30));
        if (!File::WriteBlock(a->stream, buffer, position, n)) return false;
        buffer += n;
        position += n;
        size -= n;
    }
    return true;
}

// Writes through the companion when there is one. Its positions count from its own data, so the
// offset is shifted: handle data at 1200, companion data at 1000 and offset 50 give 250.
bool IOHandler::WriteStored(std::uint64_t position, const std::uint8_t* buffer, std::uint64_t size)
{
    if (!companion_) return WriteRaw(buffer, position, size);
    // The companion's place may lie before the handle's (a patch record).
    position += handle_->entry.position - companion_->entry.position;
    while (size > 0) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 1u << 30));
        if (!companion_.Write(buffer, position, n)) return false;
        buffer += n;
        position += n;
        size -= n;
    }
    return true;
}

void IOHandler::PlaceCompanion(std::uint64_t dataPosition) { companion_.SetChunkDigestPosition(dataPosition); }

// Digests must be discarded before the release, which may close the companion and leaves this
// reference empty.
bool IOHandler::ReleaseCompanion(bool keep)
{
    if (!companion_) return true;
    if (!keep) companion_.DiscardChunkDigests();
    return companion_.Release();
}

void IOHandler::DropChunkDigests() { companion_.DropChunkDigests(); }

// The range must lie within the stored bytes. Comparing size with what remains after position
// avoids a sum that could overflow. A short read through the companion counts as a failure.
bool IOHandler::PerformRead(std::uint8_t* buffer, std::uint64_t position, std::uint32_t size)
{
    const std::uint64_t stored = handle_->entry.storedSize;
    if (position > stored || size > stored - position) return false;
    if (size == 0) return true;
    if (!companion_) return ReadStored(buffer, position, size);
    std::uint32_t done = 0;
    return companion_.Read(buffer, handle_->entry.position - companion_->entry.position + position, size, &done) &&
           done == size;
}

bool IOHandler::ReadData(std::uint8_t* buffer, std::int64_t position, std::uint32_t* size)
{
    return PerformRead(buffer, static_cast<std::uint64_t>(position), *size);
}

bool IOHandler::WriteData(const std::uint8_t*, std::int64_t, std::uint32_t) { return false; }

// For content stored as it is. Reading at or past the end succeeds with size 0, and a read across
// the end is shortened: at 90 in a 100-byte file, 64 becomes 10. A negative position turns into a
// huge unsigned one and so counts as past the end.
bool RikkalReadHandler::ReadData(std::uint8_t* buffer, std::int64_t position, std::uint32_t* size)
{
    const std::uint64_t fileSize = handle_->entry.fileSize;
    const auto pos = static_cast<std::uint64_t>(position);
    if (pos >= fileSize) {
        *size = 0;
        return true;
    }
    *size = static_cast<std::uint32_t>(std::min<std::uint64_t>(*size, fileSize - pos));
    if (PerformRead(buffer, pos, *size)) return true;
    SetArchiveError(104, "%s - PerformRead error %lld %d", "System_Rikkal::RikkalReadHandler::ReadData",
                    static_cast<long long>(position), static_cast<int>(*size));
    return RepairNonStreamed(buffer, position, *size);
}

SectorReadHandler::SectorReadHandler(FileHandle* handle) : RikkalReadHandler(handle) { TakeEntry(); }

// Derives the handler's state from the block entry and forgets tables and cache of an earlier one.
void SectorReadHandler::TakeEntry()
{
    const BlockEntry& e = handle_->entry;
    sectorSize_ = handle_->archive->sectorSize;
    encrypted_ = (e.flags & kBlockEncryptionMask) != 0;
    if (encrypted_) {
        // The key comes from the bare file name, without its directories. An adjusted key also
        // mixes in position and size, so it changes when the data moves or the file size differs.
        const std::size_t cut = handle_->name.find_last_of("/\\");
        const std::string plain = cut == std::string::npos ? handle_->name : handle_->name.substr(cut + 1);
        fileKey_ = RklHashName(plain.c_str(), kHashFileKey);
        if (e.flags & kBlockKeyAdjusted)
            fileKey_ = (fileKey_ + static_cast<std::uint32_t>(e.position)) ^ static_cast<std::uint32_t>(e.fileSize);
    }
    count_ = 0;
    table_.clear();
    checksums_.clear();
    initialized_ = false;
    cached_ = 0xFFFFFFFFu;
    // A single unit is one sector as large as the file, and its two offsets follow from the entry,
    // so no table is read. This table lacks the checksum end offset; setting initialized_ keeps
    // the code that reads it from running.
    if (e.flags & kBlockSingleUnit) {
        sectorSize_ = static_cast<std::uint32_t>(e.fileSize);
        count_ = 1;
        table_ = {0, static_cast<std::uint32_t>(e.storedSize)};
        initialized_ = true;
    }
}

// Decoded size of a sector. With 4096-byte sectors, a 10000-byte file has sectors of 4096, 4096
// and 1808; a file of 8192 leaves no remainder, and its last sector is full.
std::uint32_t SectorReadHandler::FullSize(std::uint32_t index) const
{
    if (index + 1 < count_) return sectorSize_;
    const auto rest = static_cast<std::uint32_t>(handle_->entry.fileSize % sectorSize_);
    return rest ? rest : sectorSize_;
}

// Offsets must rise strictly, stay within the stored bytes and give no sector more stored bytes
// than it decodes to. For three sectors the first offset must be at least 16. The extra word after
// the last sector's end is not covered here; InitializeChecksumTable checks it.
bool SectorReadHandler::ValidateSectorTable()
{
    const std::uint64_t stored = handle_->entry.storedSize;
    // Sectors must start after the table and never code more than they hold.
    if (table_[0] < (count_ + 1) * 4u) {
        SetArchiveError(104, "%s - fail to validate %u %u %u", "System_Rikkal::SectorReadHandler::ValidateSectorTable",
                        0u, table_[0], 0u);
        return false;
    }
    for (std::uint32_t i = 1; i <= count_; ++i) {
        if (table_[i] <= table_[i - 1] || table_[i] > stored || table_[i] - table_[i - 1] > FullSize(i - 1)) {
            const BlockEntry& e = handle_->entry;
            SetArchiveError(104, "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d",
                            "System_Rikkal::SectorReadHandler::ValidateSectorTable", i, table_[i], table_[i - 1],
                            static_cast<long long>(e.position), static_cast<unsigned long long>(e.storedSize),
                            static_cast<unsigned long long>(e.fileSize), e.flags, e.delta);
            return false;
        }
    }
    return true;
}

// Needs a file size above 0, since fileSize - 1 would wrap; ReadData and GetPhysicalAddressSpan
// answer empty files before they get here.
bool SectorReadHandler::InitializeSectorTable()
{
    const std::uint64_t fileSize = handle_->entry.fileSize;
    const std::uint64_t count64 = (fileSize - 1) / sectorSize_ + 1;
    const std::uint64_t stored = handle_->entry.storedSize;
    // Offsets are 32-bit, so a longer table cannot be sound; and the sizes
    // come from the block entry, so a large table is checked against the
    // archive file before a buffer is sized for it.
    const std::uint64_t length = std::min<std::uint64_t>(count64 * 4 + 8, stored);
    const bool held = ArchiveHolds(handle_, 0, length);
    const bool streamed = StreamedStorage(handle_->archive);
    if (count64 > (stored / 4) || count64 > (UINT32_MAX - 8) / 4 || !held) {
        SetArchiveError(104, "%s - fail to read sector table of size:%u, streaming:%d",
                        "System_Rikkal::SectorReadHandler::InitializeSectorTable", 0u, streamed ? 1 : 0);
        return false;
    }
    count_ = static_cast<std::uint32_t>(count64);
    const auto want = static_cast<std::uint32_t>(length);
    std::vector<std::uint8_t> raw(std::size_t{count_} * 4 + 8, 0);
    // Streamed storage can fetch a table that failed again; other storage cannot.
    auto repair = [&] {
        return streamed && handle_->errorHandler->HandleInitSectorTableError(handle_, raw.data(), 0, want);
    };
    if (!PerformRead(raw.data(), 0, want)) {
        SetArchiveError(104, "%s - fail to read sector table of size:%u, streaming:%d",
                        "System_Rikkal::SectorReadHandler::InitializeSectorTable", want, streamed ? 1 : 0);
        if (!repair()) return false;
    }
    // A table that does not validate is damaged: mended, it is read once more.
    return TakeSectorTable(raw.data(), want) || (repair() && TakeSectorTable(raw.data(), want));
}

// Decrypts in place, so a second call needs the buffer filled with stored bytes again. The table
// uses the key just below that of sector 0, as sector i uses fileKey_ + i.
bool SectorReadHandler::TakeSectorTable(std::uint8_t* raw, std::uint32_t size)
{
    if (encrypted_) RklDecryptBlock(raw, size, fileKey_ - 1);
    table_.assign(count_ + 2, 0);
    for (std::uint32_t i = 0; i < count_ + 2; ++i) table_[i] = Get32(raw + 4 * i);
    return ValidateSectorTable();
}

bool SectorReadHandler::InitializeChecksumTable()
{
    checksums_.clear();
    // The first offset shows whether the extra word exists. With three sectors, data starting at
    // 16 leaves no room for it and there are no checksums; data starting at 20 does.
    if (table_[0] < count_ * 4 + 4 + 4) return true;
    const std::uint32_t at = table_[count_];
    const std::uint32_t end = table_[count_ + 1];
    // An empty table means no sector needed a checksum.
    if (end == at) return true;
    if (end < at || end > handle_->entry.storedSize || end - at > count_ * 4) {
        SetArchiveError(104, "%s - fail to validate checksum %u %u",
                        "System_Rikkal::SectorReadHandler::InitializeChecksumTable", at, end);
        // If the error handler answers true, checksums_ stays empty and TransformSector decodes
        // the sectors without comparing sums.
        return handle_->errorHandler->HandleReadChecksumError(handle_);
    }
    std::vector<std::uint8_t> raw(std::size_t{count_} * 4);
    if (!PerformRead(raw.data(), at, end - at)) {
        SetArchiveError(104, "%s - fail to read checksum %u %u",
                        "System_Rikkal::SectorReadHandler::InitializeChecksumTable", at, end);
        return handle_->errorHandler->HandleReadChecksumError(handle_);
    }
    std::uint32_t produced = count_ * 4;
    if (!System_SComp::Decompress(raw.data(), &produced, raw.data(), end - at) || produced != count_ * 4) {
        SetArchiveError(1006, "%s - fail to decompress checksum %u",
                        "System_Rikkal::SectorReadHandler::InitializeChecksumTable", end - at);
        return handle_->errorHandler->HandleReadChecksumError(handle_);
    }
    checksums_.resize(count_);
    for (std::uint32_t i = 0; i < count_; ++i) checksums_[i] = Get32(raw.data() + 4 * i);
    return true;
}

// Tells whether a stored range can be read without fetching. With a chunk size set, the 16 bytes
// kept per touched chunk behind the stored data must be local too: for 16384-byte chunks, bytes 0
// to 39999 touch chunks 0 to 2 and need 48 bytes there.
bool SectorReadHandler::StoredRangeLocal(std::uint64_t position, std::uint64_t size) const
{
    const Archive* a = handle_->archive;
    if (!a || size == 0) return true;
    const BlockEntry& e = handle_->entry;
    const std::int32_t chunk = a->header.rawChunkSize;
    if (!IsArchiveRangeLocal(a, e.position + position, size)) return false;
    if (chunk <= 0) return true;
    const std::uint64_t first = position / static_cast<std::uint64_t>(chunk);
    const std::uint64_t last = (position + size - 1) / static_cast<std::uint64_t>(chunk);
    return IsArchiveRangeLocal(a, e.position + e.storedSize + first * 16, (last - first + 1) * 16);
}

bool SectorReadHandler::Initialize(bool streaming)
{
    // Callers test initialized_ before taking the lock, so it is tested again here: another thread
    // may have loaded the tables meanwhile.
    std::lock_guard guard(initLock_);
    if (initialized_) return true;
    if (streaming) {
        // Nothing is fetched for a locality query: tables not on disk fail it.
        const std::uint64_t count = (handle_->entry.fileSize - 1) / sectorSize_ + 1;
        if (!StoredRangeLocal(0, std::min<std::uint64_t>(count * 4 + 8, handle_->entry.storedSize))) return false;
        if (!InitializeSectorTable()) return false;
        if (table_[count_ + 1] > table_[count_] && !StoredRangeLocal(table_[count_], table_[count_ + 1] - table_[count_]))
            return false;
        if (!InitializeChecksumTable()) return false;
        initialized_ = true;
        return true;
    }
    if (!InitializeSectorTable() || !InitializeChecksumTable()) {
        SetArchiveError(87, "%s - fail to repair offset %lld amount %d",
                        "System_Rikkal::SectorReadHandler::InitializeAndRead", 0ll, 0);
        return false;
    }
    // Set only after both tables are usable, so a failed attempt is repeated by the next read.
    initialized_ = true;
    return true;
}

// The checksum covers the stored bytes after decryption but before decompression. Decoding must
// yield exactly the full size; fewer bytes count as damage.
bool SectorReadHandler::TransformSector(std::uint8_t* source, std::uint8_t* destination, std::uint32_t stored,
                                        std::uint32_t full, std::uint32_t index)
{
    if (index < checksums_.size() && checksums_[index] != 0 && SectorChecksum(source, stored) != checksums_[index])
        return false;
    std::uint32_t produced = full;
    const std::uint32_t compression = handle_->entry.flags & kBlockCompressionMask;
    if (compression == kBlockCompressSComp)
        return System_SComp::Decompress(destination, &produced, source, stored) && produced == full;
    // A sector that did not shrink was stored as it is, so equal sizes mean a plain copy.
    if (stored == full) {
        std::memcpy(destination, source, full);
        return true;
    }
    return ExplodeBuffer(destination, &produced, source, stored) && produced == full;
}

// Asks for the largest size the stored bytes could decode to, so that DecodeSectors does not size
// a buffer for output they cannot produce.
bool SectorReadHandler::CanDecodeTo(const std::uint8_t* source, std::uint32_t stored, std::uint32_t full) const
{
    if (full <= stored) return true;
    if ((handle_->entry.flags & kBlockCompressionMask) == kBlockCompressSComp)
        return System_SComp::MaxDecodedSize(source, stored) >= full;
    return MaxExplodedSize(stored) >= full;
}

// Fetches sectors first to last, both included, with a single read into stored_ and decrypts each
// one in place. The offset table must be loaded, and last must be below count_.
bool SectorReadHandler::LoadSectors(std::uint32_t first, std::uint32_t last)
{
    const BlockEntry& e = handle_->entry;
    // A damaged offset table must neither step backwards nor size the scratch
    // copy beyond the sectors' own bytes: a sector is never stored larger than
    // it decodes (one that does not shrink is kept as it is).
    bool ordered = table_[last + 1] <= e.storedSize;
    for (std::uint32_t i = first; ordered && i <= last; ++i)
        ordered = table_[i] <= table_[i + 1] && table_[i + 1] - table_[i] <= FullSize(i);
    if (!ordered) {
        SetArchiveError(1006, "%s - sector table out of order %u %u entry: %lld %llu %llu %u %d",
                        "System_Rikkal::SectorReadHandler::ReadAndDecompressData", first, last,
                        static_cast<long long>(e.position), static_cast<unsigned long long>(e.storedSize),
                        static_cast<unsigned long long>(e.fileSize), e.flags, e.delta);
        return false;
    }
    const std::uint32_t span = table_[last + 1] - table_[first];
    // Block entries state sizes the archive file may not hold: a large span is
    // checked against the file before its scratch copy is sized.
    const bool held = ArchiveHolds(handle_, table_[first], span);
    if (held) stored_.resize(span);
    if (!held || !PerformRead(stored_.data(), table_[first], span)) {
        SetArchiveError(104, "%s - PerformRead error %u %u %u %u entry: %lld %llu %llu %u %d",
                        "System_Rikkal::SectorReadHandler::ReadAndDecompressData", first, last, table_[first], span,
                        static_cast<long long>(e.position), static_cast<unsigned long long>(e.storedSize),
                        static_cast<unsigned long long>(e.fileSize), e.flags, e.delta);
        return false;
    }
    if (encrypted_) {
        std::uint8_t* source = stored_.data();
        for (std::uint32_t i = first; i <= last; ++i) {
            const std::uint32_t stored = table_[i + 1] - table_[i];
            // Only whole 32-bit words are encrypted: of 1001 stored bytes, 1000 are decrypted and
            // the last is taken as it is.
            RklDecryptBlock(source, stored & ~3u, fileKey_ + i);
            source += stored;
        }
    }
    return true;
}

// Without sized, destination must hold the full size of each sector in the range. With it,
// destination is replaced by the vector's own storage for each sector, so that form is for a
// single sector.
bool SectorReadHandler::DecodeSectors(std::uint8_t* destination, std::uint32_t first, std::uint32_t last,
                                      std::vector<std::uint8_t>* sized)
{
    if (!LoadSectors(first, last)) return false;
    std::uint8_t* source = stored_.data();
    for (std::uint32_t i = first; i <= last; ++i) {
        const std::uint32_t stored = table_[i + 1] - table_[i];
        const std::uint32_t full = FullSize(i);
        const bool fits = CanDecodeTo(source, stored, full);
        // A cache is sized only once the stored bytes can fill it.
        auto size = [&] {
            if (!sized) return;
            sized->resize(full);
            destination = sized->data();
        };
        if (fits) size();
        if (!fits || !TransformSector(source, destination, stored, full, i)) {
            const BlockEntry& e = handle_->entry;
            SetArchiveError(1006, "%s - transform error %u, %u %u entry: %lld %llu %llu %u %d",
                            "System_Rikkal::SectorReadHandler::ProcessSectors", i, stored, full,
                            static_cast<long long>(e.position), static_cast<unsigned long long>(e.storedSize),
                            static_cast<unsigned long long>(e.fileSize), e.flags, e.delta);
            if (!handle_->errorHandler->HandleSectorTransformError(handle_, i)) return false;
            // Carried on past the sector: it reads as zeros.
            if (!fits) size();
            std::memset(destination, 0, full);
        }
        // Advanced by the stored size even after a sector that was zeroed, so the following
        // sectors still start at their own bytes.
        source += stored;
        destination += full;
    }
    return true;
}

// Position must be the start of a sector, and size must cover whole sectors or run to the end of
// the file, because whole sectors are written. With 4096-byte sectors, position 4096 and size 8192
// select sectors 1 and 2. A size of 0 is not allowed.
bool SectorReadHandler::ReadAndDecompressData(std::uint8_t* destination, std::uint64_t position, std::uint64_t size)
{
    const auto first = static_cast<std::uint32_t>(position / sectorSize_);
    const auto last = static_cast<std::uint32_t>((position + size - 1) / sectorSize_);
    return DecodeSectors(destination, first, last);
}

void SectorReadHandler::DropCachedState()
{
    std::lock_guard guard(initLock_);
    // A single unit keeps its table, which came from the entry and not from storage. Other files
    // load their tables again on the next read.
    initialized_ = (handle_->entry.flags & kBlockSingleUnit) != 0;
    cached_ = 0xFFFFFFFFu;
}

// Turns a range of file content into the stored range that holds it. A request for the whole file
// gets all stored bytes, tables included, and needs no sector table.
bool SectorReadHandler::GetPhysicalAddressSpan(std::uint64_t* position, std::uint64_t* size, bool streaming)
{
    const BlockEntry& e = handle_->entry;
    if (*position >= e.fileSize) {
        *position = e.storedSize;
        *size = 0;
        return true;
    }
    if (*position == 0 && *size >= e.fileSize) {
        *size = e.storedSize;
        return true;
    }
    if (!initialized_ && !Initialize(streaming)) {
        SetArchiveError(87, "%s - fail to initialize sector table for read offset %lld amount %d",
                        "System_Rikkal::SectorReadHandler::GetPhysicalAddressSpan", static_cast<long long>(*position),
                        static_cast<int>(*size));
        return false;
    }
    const auto first = static_cast<std::uint32_t>(*position / sectorSize_);
    // Limited to the last sector for ranges past the end. In a 10000-byte file with 4096-byte
    // sectors, position 5000 and size 9000 give sectors 1 to 2, as 14000 / 4096 is 3.
    const auto last = static_cast<std::uint32_t>(std::min<std::uint64_t>((*position + *size) / sectorSize_, count_ - 1));
    *position = table_[first];
    *size = table_[last + 1] - table_[first];
    return true;
}

bool SectorReadHandler::ReadData(std::uint8_t* buffer, std::int64_t position, std::uint32_t* size)
{
    const std::uint64_t fileSize = handle_->entry.fileSize;
    const auto pos = static_cast<std::uint64_t>(position);
    if (pos >= fileSize || *size == 0) {
        *size = 0;
        return true;
    }
    if (!initialized_ && !Initialize()) return false;
    const std::uint64_t total = std::min<std::uint64_t>(*size, fileSize - pos);
    *size = static_cast<std::uint32_t>(total);
    // A repair covers the whole clipped request, including parts that were already decoded into
    // the buffer.
    return ReadSectors(buffer, pos, total) ||
           RepairNonStreamed(buffer, position, *size, "System_Rikkal::SectorReadHandler::ReadData");
}

// Needs pos inside the file and a total above 0 that does not pass its end. In a 20000-byte file
// with 4096-byte sectors, 10000 bytes from 1000 come as 3096 through the cache, 4096 decoded
// directly and 2808 through the cache.
bool SectorReadHandler::ReadSectors(std::uint8_t* buffer, std::uint64_t pos, std::uint64_t total)
{
    const std::uint64_t fileSize = handle_->entry.fileSize;
    std::uint64_t at = pos, left = total;
    std::uint8_t* out = buffer;
    auto throughCache = [&](std::uint32_t sector) {
        if (cached_ != sector) {
            // Marked as holding nothing before decoding, since a failed decode may already have
            // overwritten the cache and the old sector number would then be false.
            cached_ = 0xFFFFFFFFu;
            if (!DecodeSectors(nullptr, sector, sector, &cache_)) return false;
            cached_ = sector;
        }
        const auto offset = static_cast<std::uint32_t>(at % sectorSize_);
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(FullSize(sector) - offset, left));
        std::memcpy(out, cache_.data() + offset, n);
        out += n;
        at += n;
        left -= n;
        return true;
    };
    if (at % sectorSize_ != 0 && !throughCache(static_cast<std::uint32_t>(at / sectorSize_))) return false;
    if (left > 0) {
        // Whole sectors straight into the caller's buffer.
        std::uint64_t whole = left / sectorSize_ * sectorSize_;
        // When the range reaches the end of the file, the short last sector is wanted in full and
        // can be decoded directly too: from 4096 in a 10000-byte file, whole becomes 5904 instead
        // of 4096.
        if (at + left == fileSize) whole = left;
        if (whole > 0) {
            if (!ReadAndDecompressData(out, at, whole)) return false;
            out += whole;
            at += whole;
            left -= whole;
        }
    }
    // What remains starts on a sector boundary and ends inside that sector, so the cache keeps the
    // rest for a following sequential read.
    if (left > 0 && !throughCache(static_cast<std::uint32_t>(at / sectorSize_))) return false;
    return true;
}

}  // namespace System_Rikkal
