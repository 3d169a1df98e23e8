// Writing handlers: a plain run placed on its first write, and sector files
// coded and written as they come from the data end on. A failed write is
// sticky: the file never becomes valid and its space goes back.

#include <algorithm>
#include <cstring>

#include "archive/io_handlers.h"
#include "base/file/file.h"
#include "base/hash/hash.h"
#include "base/hash/md5.h"

namespace System_Rikkal {

using namespace Corvane::Rikkal;
namespace File = Corvane::File;

// The companion puts the chunk digests behind the new stored bytes.
bool IOHandler::RewriteInPlace(const std::vector<std::uint8_t>& stored, std::uint32_t fileSize, std::uint32_t flags,
                               const std::uint8_t* plain)
{
    FileHandle* h = handle_;
    Archive* a = h->archive;
    BlockEntry& e = h->entry;
    // Only files with a place are opened for rewriting.
    if (!a->stream || !a->writerSet || e.position == ~0ull || h->blockIndex >= a->blockTable.size()) return false;
    PlaceCompanion(e.position);
    if (!WriteStored(0, stored.data(), stored.size())) {
        ReleaseCompanion(false);
        return false;
    }
    if (!ReleaseCompanion(true)) return false;
    std::lock_guard guard(a->lock);
    e.storedSize = stored.size();
    e.fileSize = fileSize;
    e.flags = flags | RKLFILE_BLOCK_EXISTS;
    e.crc32 = Corvane::Hash::CRC32(plain, fileSize, 0);
    Corvane::MD5::Digest(e.md5, plain, fileSize);
    if (h->blockIndex < a->blockTable.size()) a->blockTable[h->blockIndex] = e;
    return true;
}

RikkalReadWriteHandler::RikkalReadWriteHandler(FileHandle* handle, bool useGaps)
    : RikkalReadHandler(handle), useGaps_(useGaps)
{
    Corvane::MD5::Init(md5_);
}

void RikkalReadWriteHandler::SetLead(std::uint32_t size)
{
    if (placed_) return;
    lead_ = size;
    useGaps_ = false;
}

bool RikkalReadWriteHandler::WriteLead(const std::uint8_t* record, std::uint32_t size)
{
    if (failed_ || !placed_ || size != lead_ || !WriteStored(0, record, size)) {
        failed_ = true;
        return false;
    }
    return true;
}

void RikkalReadWriteHandler::WrittenDigest(std::uint8_t out[16]) const
{
    Corvane::MD5 copy = md5_;
    Corvane::MD5::Final(copy, out);
}

bool RikkalReadWriteHandler::WriteData(const std::uint8_t* buffer, std::int64_t position, std::uint32_t size)
{
    Archive* a = handle_->archive;
    const std::uint64_t fileSize = handle_->entry.fileSize;
    if (failed_ || static_cast<std::uint64_t>(position) != written_ || written_ > fileSize ||
        size > fileSize - written_) {
        failed_ = true;
        return false;
    }
    if (!placed_) {
        room_ = WithDigests(a, lead_ + fileSize);
        std::uint64_t at = 0;
        // A gap lies below the data end, so it needs no wait for a sector file
        // being written there.
        if (!useGaps_ || !AllocateFromGap(a, room_, &at)) {
            bool own = false;
            const std::unique_lock claim = WaitForDataEnd(a, &own);
            if (own) {
                failed_ = true;
                return false;
            }
            std::lock_guard guard(a->space.lock);
            at = AllocateSpace(a, room_, false, true);
            CommitSpace(a, at, room_);
        }
        handle_->entry.position = at;
        PlaceCompanion(at);
        placed_ = true;
    }
    if (!WriteStored(lead_ + written_, buffer, size)) {
        failed_ = true;
        return false;
    }
    crc_ = Corvane::Hash::CRC32(buffer, size, crc_);
    Corvane::MD5::Update(md5_, buffer, size);
    written_ += size;
    return true;
}

bool RikkalReadWriteHandler::FinishWrite()
{
    Archive* a = handle_->archive;
    BlockEntry& e = handle_->entry;
    // The caller that expects what was written has described the file: its
    // sizes and digest are the caller's (a patch's are of the patched result).
    const bool described = expected_ != 0 && expected_ == written_;
    // A file with a lead holds at least what its record describes.
    if (failed_ || (!described && written_ > e.fileSize) || (lead_ && written_ == 0)) {
        ReleaseCompanion(false);
        if (placed_) ReleaseSpace(a, e.position, room_);
        return false;
    }
    // A file with a lead is finished by the caller that writes the record.
    if (lead_ && !described) return true;
    // Short of its size, the file the caller expected so is left as it stands.
    if (!lead_ && described && written_ < e.fileSize) return true;
    // Closed short: the file ends with the bytes written, and room it took at
    // the data end beyond them goes back (only this file ever wrote there).
    if (!lead_ && written_ < e.fileSize) e.fileSize = written_;
    const std::uint64_t used = WithDigests(a, lead_ + written_);
    if (placed_ && used < room_) {
        ResizeSpace(a, e.position, room_, used, true);
        room_ = used;
    }
    if (!placed_) {
        e.position = a->space.dataEnd;
        placed_ = true;
    }
    const std::uint64_t storedSize = lead_ ? e.storedSize : e.fileSize;
    if (!lead_) {
        e.crc32 = crc_;
        WrittenDigest(e.md5);
    }
    // The companion's close writes the chunk digests behind the bytes.
    if (!ReleaseCompanion(true)) return false;
    e.storedSize = storedSize;
    e.flags |= RKLFILE_BLOCK_EXISTS;
    return true;
}

bool RikkalInPlaceReadWriteHandler::WriteData(const std::uint8_t* buffer, std::int64_t position, std::uint32_t size)
{
    const BlockEntry& e = handle_->entry;
    if (failed_ || position != 0 || size > e.fileSize) return false;
    const std::vector<std::uint8_t> stored(buffer, buffer + size);
    if (!RewriteInPlace(stored, size, e.flags, buffer)) {
        failed_ = true;
        return false;
    }
    written_ = size;
    return true;
}

SectorReadWriteHandler::SectorReadWriteHandler(FileHandle* handle, std::vector<System_SComp::MethodPair> pairs)
    : SectorReadHandler(handle), pairs_(std::move(pairs))
{
    sectorSize_ = handle->archive->sectorSize;
    reserved_ = WithDigests(handle->archive, handle->entry.fileSize);
    Corvane::MD5::Init(md5_);
}

namespace {

// Sectors coded per scratch run: the run's memory stays small however large
// one write is.
constexpr std::uint32_t kRunBytes = 1u << 20;

}  // namespace

SectorReadWriteHandler::~SectorReadWriteHandler()
{
    // Never finalised: the file stays invalid and its bytes are given back.
    if (placed_) {
        ReleaseCompanion(false);
        EndPlacement(false);
    }
}

void SectorReadWriteHandler::PrepareTable()
{
    BlockEntry& e = handle_->entry;
    sectorCount_ = e.fileSize ? static_cast<std::uint32_t>((e.fileSize - 1) / sectorSize_ + 1) : 0;
    count_ = sectorCount_;
    sectorOffsets_.assign(std::size_t{sectorCount_} + 2, 0);
    e.flags &= ~(kBlockSingleUnit | kBlockSectorChecksums);
    if (sectorCount_ < 2) {
        e.flags |= kBlockSingleUnit;
    } else {
        // Room for the offset table with its checksum entry.
        sectorOffsets_[0] = sectorCount_ * 4 + 8;
    }
    sums_.clear();
    anyChecksum_ = false;
    prepared_ = true;
}

bool SectorReadWriteHandler::PerformWrite(const std::uint8_t* buffer, std::uint32_t position, std::uint32_t size)
{
    Archive* a = handle_->archive;
    if (!placed_) {
        // A second sector file of this thread cannot wait for its first.
        if (!ClaimDataEnd(a, &handle_->entry.position)) return false;
        placed_ = true;
        PlaceCompanion(handle_->entry.position);
    }
    return WriteStored(position, buffer, size);
}

void SectorReadWriteHandler::EndPlacement(bool keep)
{
    if (!placed_) return;
    Archive* a = handle_->archive;
    if (keep) {
        const std::uint64_t stored = handle_->entry.storedSize;
        CommitSpace(a, handle_->entry.position, stored + ChunkDigestSize(stored, a->header.rawChunkSize));
        ReleaseReservation(a, reserved_);
    }
    placed_ = false;
    ReleaseDataEnd(a);
}

bool SectorReadWriteHandler::WriteSectors(const std::uint8_t* source, std::uint32_t first, std::uint32_t count)
{
    const std::uint32_t perRun = std::max<std::uint32_t>(1, kRunBytes / sectorSize_);
    while (count > 0) {
        const std::uint32_t run = std::min(count, perRun);
        // Compression never gives more than its input, so a sector's room is enough.
        if (scratch_.size() < std::size_t{run} * sectorSize_) scratch_.resize(std::size_t{run} * sectorSize_);
        std::uint32_t used = 0;
        for (std::uint32_t i = first; i < first + run; ++i) {
            const std::uint32_t full = FullSize(i);
            std::uint32_t size = static_cast<std::uint32_t>(scratch_.size()) - used;
            std::uint32_t needsChecksum = 0;
            if (!System_SComp::Compress(scratch_.data() + used, &size, &needsChecksum, source, full,
                                        static_cast<std::uint32_t>(pairs_.size()), pairs_.data()))
                return false;
            if (needsChecksum && sectorCount_ >= 2) {
                if (sums_.empty()) sums_.assign(sectorCount_, 0);
                sums_[i] = SectorChecksum(scratch_.data() + used, size);
                anyChecksum_ = true;
            }
            sectorOffsets_[i + 1] = sectorOffsets_[i] + size;
            used += size;
            source += full;
        }
        if (!PerformWrite(scratch_.data(), sectorOffsets_[first], used)) return false;
        first += run;
        count -= run;
    }
    return true;
}

bool SectorReadWriteHandler::WriteChecksumTable()
{
    const std::uint32_t n = sectorCount_;
    if (!anyChecksum_ || n < 2) {
        sectorOffsets_[n + 1] = sectorOffsets_[n];
        return true;
    }
    std::vector<std::uint8_t> plain(std::size_t{n} * 4), coded(plain.size());
    for (std::uint32_t i = 0; i < n; ++i) Put32(plain.data() + 4 * i, sums_[i]);
    std::uint32_t size = static_cast<std::uint32_t>(coded.size());
    const System_SComp::MethodPair sparse{System_SComp::SCOMP_SPARSE, 0};
    if (!System_SComp::Compress(coded.data(), &size, nullptr, plain.data(), size, 1, &sparse) ||
        !PerformWrite(coded.data(), sectorOffsets_[n], size))
        return false;
    sectorOffsets_[n + 1] = sectorOffsets_[n] + size;
    handle_->entry.flags |= kBlockSectorChecksums;
    return true;
}

bool SectorReadWriteHandler::FinishSectorFile(bool ok)
{
    BlockEntry& e = handle_->entry;
    const std::uint32_t n = sectorCount_;
    ok = ok && WriteChecksumTable();
    if (ok && n >= 2) {
        std::vector<std::uint8_t> table(std::size_t{n} * 4 + 8);
        for (std::uint32_t i = 0; i <= n + 1; ++i) Put32(table.data() + 4 * i, sectorOffsets_[i]);
        ok = PerformWrite(table.data(), 0, static_cast<std::uint32_t>(table.size()));
    }
    // Nothing stored: the file has no bytes of its own.
    if (ok && !placed_) e.position = 0;
    // The companion's close writes the chunk digests behind the bytes.
    ok = ReleaseCompanion(ok) && ok;
    finished_ = true;
    finishResult_ = ok;
    if (ok) {
        e.storedSize = sectorOffsets_[n + 1];
        e.crc32 = crc_;
        Corvane::MD5::Final(md5_, e.md5);
    }
    // The data end moves on now; the entry becomes valid at the close.
    EndPlacement(ok);
    return ok;
}

bool SectorReadWriteHandler::WriteData(const std::uint8_t* buffer, std::int64_t position, std::uint32_t size)
{
    const std::uint64_t fileSize = handle_->entry.fileSize;
    if (failed_ || finished_ || static_cast<std::uint64_t>(position) != written_ || written_ > fileSize ||
        size > fileSize - written_ || fileSize > 0xFFFFFFFFu) {
        failed_ = true;
        return false;
    }
    if (!prepared_) PrepareTable();
    const bool atEnd = written_ + size == fileSize;
    crc_ = Corvane::Hash::CRC32(buffer, size, crc_);
    Corvane::MD5::Update(md5_, buffer, size);
    written_ += size;
    const std::uint8_t* p = buffer;
    std::uint64_t left = size;
    bool ok = true;
    // The last sector so far always waits in memory, full or not: a file
    // closed after its first sector still ends as a single unit.
    if (!partial_.empty()) {
        const std::uint64_t k = std::min<std::uint64_t>(sectorSize_ - partial_.size(), left);
        partial_.insert(partial_.end(), p, p + k);
        p += k;
        left -= k;
        if ((partial_.size() == sectorSize_ && left > 0) || (atEnd && left == 0)) {
            ok = WriteSectors(partial_.data(), nextSector_++, 1);
            partial_.clear();
        }
    }
    if (ok && left > 0) {
        std::uint64_t whole = left / sectorSize_;
        if (atEnd && left % sectorSize_) ++whole;
        if (!atEnd && left % sectorSize_ == 0) --whole;
        ok = whole == 0 || WriteSectors(p, nextSector_, static_cast<std::uint32_t>(whole));
        nextSector_ += static_cast<std::uint32_t>(whole);
        const std::uint64_t taken = std::min(left, whole * sectorSize_);
        if (ok && left > taken) partial_.assign(p + taken, p + left);
    }
    if (!ok) {
        failed_ = true;
        return false;
    }
    return atEnd ? FinishSectorFile(true) : true;
}

bool SectorReadWriteHandler::FinishWrite()
{
    BlockEntry& e = handle_->entry;
    // The caller that expects what was written finishes the file itself.
    if (!finished_ && expected_ != 0 && expected_ == written_) return true;
    if (!finished_) FinishShort();
    if (finishResult_) e.flags |= RKLFILE_BLOCK_EXISTS;
    return finishResult_;
}

void SectorReadWriteHandler::FinishShort()
{
    BlockEntry& e = handle_->entry;
    if (failed_ || written_ > e.fileSize) {
        // The file never becomes valid: the space it took goes back.
        ReleaseCompanion(false);
        EndPlacement(false);
        finished_ = true;
        finishResult_ = false;
        return;
    }
    // Closed short: the file ends with the bytes written; its table keeps the
    // room it was made with, the sectors simply start behind it. Nothing is
    // written before the second sector begins, so one sector is a single unit.
    e.fileSize = written_;
    if (nextSector_ == 0) {
        PrepareTable();
    } else {
        sectorCount_ = static_cast<std::uint32_t>((e.fileSize - 1) / sectorSize_ + 1);
        count_ = sectorCount_;
        if (sums_.size() > sectorCount_) sums_.resize(sectorCount_);
        sectorOffsets_.resize(std::size_t{sectorCount_} + 2);
    }
    bool ok = true;
    if (!partial_.empty()) {
        ok = WriteSectors(partial_.data(), nextSector_++, 1);
        partial_.clear();
    }
    FinishSectorFile(ok);
}

bool SectorReadWriteHandler::CodeSectors(bool last)
{
    std::vector<std::uint8_t> coded(sectorSize_ + 1);
    std::size_t at = 0;
    while (pending_.size() - at >= sectorSize_ || (last && at < pending_.size())) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(sectorSize_, pending_.size() - at));
        std::uint32_t size = static_cast<std::uint32_t>(coded.size());
        std::uint32_t needsChecksum = 0;
        if (!System_SComp::Compress(coded.data(), &size, &needsChecksum, pending_.data() + at, n,
                                    static_cast<std::uint32_t>(pairs_.size()), pairs_.data()))
            return false;
        offsets_.push_back(static_cast<std::uint32_t>(out_.size()));
        out_.insert(out_.end(), coded.begin(), coded.begin() + size);
        const std::uint32_t sum = needsChecksum ? SectorChecksum(coded.data(), size) : 0;
        anyChecksum_ |= sum != 0;
        sums_.push_back(sum);
        at += n;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

bool SectorReadWriteHandler::Assemble(std::vector<std::uint8_t>* stored, std::uint32_t* flags,
                                      std::uint64_t* sectorsEnd)
{
    const auto count = static_cast<std::uint32_t>(offsets_.size());
    *flags &= ~(kBlockSingleUnit | kBlockSectorChecksums);
    if (count <= 1) {
        *flags |= kBlockSingleUnit;
        *stored = out_;
        *sectorsEnd = stored->size();
        return true;
    }
    const std::uint32_t tableSize = (count + 2) * 4;
    std::vector<std::uint8_t> sums;
    if (anyChecksum_) {
        std::vector<std::uint8_t> plain(std::size_t{count} * 4);
        for (std::uint32_t i = 0; i < count; ++i) Put32(plain.data() + 4 * i, sums_[i]);
        sums.resize(plain.size());
        std::uint32_t size = static_cast<std::uint32_t>(sums.size());
        const System_SComp::MethodPair sparse{System_SComp::SCOMP_SPARSE, 0};
        if (!System_SComp::Compress(sums.data(), &size, nullptr, plain.data(), size, 1, &sparse)) return false;
        sums.resize(size);
        *flags |= kBlockSectorChecksums;
    }
    stored->assign(tableSize, 0);
    for (std::uint32_t i = 0; i < count; ++i) Put32(stored->data() + 4 * i, tableSize + offsets_[i]);
    const auto end = static_cast<std::uint32_t>(tableSize + out_.size());
    Put32(stored->data() + 4 * count, end);
    Put32(stored->data() + 4 * (count + 1), end + static_cast<std::uint32_t>(sums.size()));
    stored->insert(stored->end(), out_.begin(), out_.end());
    stored->insert(stored->end(), sums.begin(), sums.end());
    *sectorsEnd = end;
    return true;
}

bool SectorInPlaceReadWriteHandler::WriteData(const std::uint8_t* buffer, std::int64_t position, std::uint32_t size)
{
    const BlockEntry& e = handle_->entry;
    if (failed_ || position != 0 || size > e.fileSize) return false;
    pending_.assign(buffer, buffer + size);
    out_.clear();
    offsets_.clear();
    sums_.clear();
    anyChecksum_ = false;
    if (!CodeSectors(true)) return false;
    std::vector<std::uint8_t> stored;
    std::uint64_t sectorsEnd = 0;
    // Writers never encipher, and code every sector with the same dispatch.
    std::uint32_t flags = (e.flags & ~(kBlockCompressionMask | kBlockEncryptionMask)) | kBlockCompressSComp;
    if (!Assemble(&stored, &flags, &sectorsEnd)) return false;
    // Everything is coded and checked against the old room before a byte is
    // overwritten, so a refused rewrite leaves the old file whole.
    if (sectorsEnd > e.storedSize || ((flags & kBlockSectorChecksums) && stored.size() >= e.storedSize)) return false;
    if (!RewriteInPlace(stored, size, flags, buffer)) {
        failed_ = true;
        return false;
    }
    // Reads through this handle go by the new layout.
    TakeEntry();
    written_ = size;
    return true;
}

}  // namespace System_Rikkal
