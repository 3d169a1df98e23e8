// Writing handlers: a plain run placed on its first write, and sector files
// coded as they come and placed whole at the finish. A failed write is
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
        std::lock_guard guard(a->space.lock);
        room_ = prefix_ + fileSize + ChunkDigestSize(prefix_ + fileSize, a->header.rawChunkSize);
        handle_->entry.position = AllocateSpace(a, room_, true);
        CommitSpace(a, handle_->entry.position, room_);
        PlaceCompanion(handle_->entry.position);
        placed_ = true;
    }
    if (!WriteStored(prefix_ + written_, buffer, size)) {
        failed_ = true;
        return false;
    }
    written_ += size;
    return true;
}

bool RikkalReadWriteHandler::FinishWrite()
{
    Archive* a = handle_->archive;
    BlockEntry& e = handle_->entry;
    // A patch holds at least its header.
    if (failed_ || written_ > e.fileSize || (prefix_ && written_ == 0)) {
        ReleaseCompanion(false);
        if (placed_) ReleaseSpace(a, e.position, room_);
        return false;
    }
    if (written_ < e.fileSize) {
        // Closed short: the file ends with the bytes written, and room it took
        // at the data end beyond them goes back (only this file ever wrote there).
        e.fileSize = written_;
        if (placed_) {
            std::lock_guard guard(a->space.lock);
            const std::uint64_t used = prefix_ + written_ + ChunkDigestSize(prefix_ + written_, a->header.rawChunkSize);
            if (a->space.dataEnd == e.position + room_) a->space.dataEnd = e.position + used;
            room_ = used;
        }
    }
    if (!placed_) {
        e.position = a->space.dataEnd;
        placed_ = true;
    }
    std::vector<std::uint8_t> stored(prefix_ + e.fileSize);
    if (e.fileSize && !File::ReadAtExact(a->stream, stored.data() + prefix_, a->archiveStart + e.position + prefix_,
                                         static_cast<std::uint32_t>(e.fileSize)))
        return false;
    const std::uint8_t* data = stored.data() + prefix_;
    if (prefix_) {
        // The record goes in front of the patch data; the entry describes the patched result.
        const DeltaData* d = handle_->delta.get();
        if (!d || !d->writeStarted) return false;
        Put32(stored.data(), prefix_);
        Put32(stored.data() + 4, 0x80000000u);
        Put32(stored.data() + 8, static_cast<std::uint32_t>(e.fileSize));
        Corvane::MD5::Digest(stored.data() + 12, data, e.fileSize);
        if (!WriteStored(0, stored.data(), prefix_)) return false;
        e.fileSize = d->sizeAfter;
        std::memcpy(e.md5, d->md5After, 16);
        e.crc32 = 0;
        e.delta = 1;
    } else {
        e.crc32 = Corvane::Hash::CRC32(data, e.fileSize, 0);
        Corvane::MD5::Digest(e.md5, data, e.fileSize);
    }
    // The companion's close writes the chunk digests behind the bytes.
    if (!ReleaseCompanion(true)) return false;
    e.storedSize = stored.size();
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
    Corvane::MD5::Init(md5_);
}

// Places stored bytes (their chunk digests follow at the companion's close)
// and makes the entry valid.
bool SectorReadWriteHandler::PlaceAndCommit(const std::uint8_t* stored, std::uint64_t size)
{
    Archive* a = handle_->archive;
    std::lock_guard guard(a->space.lock);
    const std::uint64_t need = size + ChunkDigestSize(size, a->header.rawChunkSize);
    const std::uint64_t position = AllocateSpace(a, need, true);
    handle_->entry.position = position;
    PlaceCompanion(position);
    if (!WriteStored(0, stored, size) || !ReleaseCompanion(true)) {
        ReleaseCompanion(false);
        ReleaseSpace(a, position, need);
        return false;
    }
    CommitSpace(a, position, need);
    handle_->entry.storedSize = size;
    handle_->entry.flags |= RKLFILE_BLOCK_EXISTS;
    return true;
}

bool SectorReadWriteHandler::WriteSectors(bool last)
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

bool SectorReadWriteHandler::WriteData(const std::uint8_t* buffer, std::int64_t position, std::uint32_t size)
{
    const std::uint64_t fileSize = handle_->entry.fileSize;
    if (failed_ || static_cast<std::uint64_t>(position) != written_ || written_ > fileSize ||
        size > fileSize - written_) {
        failed_ = true;
        return false;
    }
    pending_.insert(pending_.end(), buffer, buffer + size);
    written_ += size;
    crc_ = Corvane::Hash::CRC32(buffer, size, crc_);
    Corvane::MD5::Update(md5_, buffer, size);
    if (!WriteSectors(false)) failed_ = true;
    return !failed_;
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

bool SectorReadWriteHandler::FinishWrite()
{
    BlockEntry& e = handle_->entry;
    if (failed_ || written_ > e.fileSize) return false;
    // Closed short: the file ends with the bytes written.
    e.fileSize = written_;
    if (!WriteSectors(true)) return false;
    e.crc32 = crc_;
    Corvane::MD5::Final(md5_, e.md5);
    std::vector<std::uint8_t> stored;
    std::uint64_t sectorsEnd = 0;
    if (!Assemble(&stored, &e.flags, &sectorsEnd)) return false;
    return PlaceAndCommit(stored.data(), stored.size());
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
    if (!WriteSectors(true)) return false;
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
