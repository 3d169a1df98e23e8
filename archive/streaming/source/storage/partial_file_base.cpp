/*
 * Tracks which fixed-size blocks of a partly filled file are on disk, one bit per block, and
 * serves a read only when its blocks are marked present. Write stores the bytes first and lets
 * MarkWritten set the bits afterwards. Bits are read and changed atomically, while m_trackerMutex
 * guards the record of half-written blocks. A lock file decides who may save the bits:
 * WriteBitBytes goes through TakeOverLock, which claims a stale lock where it can. Once the disk
 * is found to name other content, the object is superseded and no block counts as present any
 * more.
 */
#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/file/file.h"
#include "base/text/string.h"
#include "base/time/time.h"
#include "streaming/bitfield_factory.h"
#include "streaming/partial_file.h"
#include "storage_io.h"

namespace Corvane::Storage {

namespace {

// std::atomic_ref needs a non-const object, hence the cast; nothing is written here. The acquire
// load pairs with the release half of the fetch_or in SetBlockPresent, so a thread that sees a bit
// also sees the work done before it was set.
std::uint8_t LoadByte(const std::uint8_t& byte) {
    return std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(byte)).load(std::memory_order_acquire);
}

// 50 * 10^9 ns is 50 seconds. A holder that goes longer than this without a Heartbeat can lose its
// lock to another.
constexpr std::int64_t kStaleLockNs = 50LL * 1000 * 1000 * 1000;

void LockFailed(const std::string& path) {
    RecordError(3, kCategoryLockFile, "%s - Fail to create lock: %s",
                "Corvane::Storage::PartialFileBase::Locking::CreateLockFile", path.c_str());
    File::SetLastError(3);
}

}  // namespace

// ---- lock file ----

PartialFileBase::Locking::Locking(std::string path) : m_path(std::move(path)) { Take(); }

// Needs both the file and m_exclusive. m_stream is set only when both are held, so a non-null
// m_stream is the mark of ownership that the other methods test.
bool PartialFileBase::Locking::Take() {
    File::StreamRecord* stream = CreateLockFile(m_path);
    if (!stream) return false;
    if (!m_exclusive.Acquire(m_path.c_str())) {
        File::Close(stream);
        LockFailed(m_path);
        return false;
    }
    m_stream = stream;
    return true;
}

PartialFileBase::Locking::~Locking() { Release(); }

File::StreamRecord* PartialFileBase::Locking::CreateLockFile(const std::string& path) {
    File::StreamRecord* stream = nullptr;
    if (File::GetProvidersBelowStreaming().Open(path.c_str(), 0x403, &stream)) return stream;
    LockFailed(path);
    return nullptr;
}

// A lock held by this object is not stale. For another's lock, the age of the file's last write
// time decides, which is the time stamp that Heartbeat renews.
bool PartialFileBase::Locking::IsStale() const {
    if (m_stream) return false;
    File::Request request;
    request.operation = File::kOpGetInfo;
    request.path = m_path.c_str();
    request.info = &request.infoStorage;
    // A lock file that is gone is held by nobody.
    if (!File::GetProvidersBelowStreaming().Call(request)) return true;
    // The comparison is strict and signed: an age of exactly 50 seconds is still held, and a write
    // time in the future gives a negative age, so that lock is held too.
    return Time::GetTime() - request.info->lastWriteTime > kStaleLockNs;
}

bool PartialFileBase::Locking::Acquire() { return m_stream != nullptr || Take(); }

// Does nothing without the lock, so the destructor may follow an earlier Release.
void PartialFileBase::Locking::Release() {
    if (!m_stream) return;
    File::Close(m_stream);
    m_stream = nullptr;
    File::GetProvidersBelowStreaming().Delete(m_path.c_str());
    // m_exclusive goes last. A Take that opens the path between the close and the delete still
    // fails on it, instead of owning a file that is about to be deleted.
    m_exclusive.Release();
}

void PartialFileBase::Locking::Heartbeat() {
    if (m_stream) File::SetLastWriteTime(m_stream, Time::GetTime());
}

// ---- base ----

PartialFileBase::PartialFileBase(std::uint64_t size, std::int32_t contentTag, std::unique_ptr<Locking> lock)
    : m_size(size), m_contentTag(contentTag), m_lock(std::move(lock)) {}

// Only hands the bitfield back to its factory. Nothing is saved here, so bits that must survive
// have to be written before destruction.
PartialFileBase::~PartialFileBase() { ReplaceBits(nullptr); }

// Takes over `bits` and gives the old bitfield back. Passing the bitfield already held would
// release it and then keep using it.
void PartialFileBase::ReplaceBits(Bitfield* bits) {
    if (m_bits) GetBitfieldFactory().ReleaseBitfield(m_bits);
    m_bits = bits;
}

// Rounds up, so a short last block counts: 250 bytes in blocks of 100 give (250 + 99) / 100 = 3,
// and an empty file gives 0.
std::int64_t PartialFileBase::BlockCount() const {
    return static_cast<std::int64_t>((m_size + static_cast<std::uint64_t>(m_blockSize) - 1) /
                                     static_cast<std::uint64_t>(m_blockSize));
}

// A missing bitfield, a superseded file and a block number out of range all read as absent, which
// lets callers scan without checks of their own.
bool PartialFileBase::BlockPresent(std::int64_t block) const {
    if (!m_bits || Superseded() || block < 0 || static_cast<std::uint64_t>(block) >= m_bits->bitCount) return false;
    // The lowest bit of a byte is its first block: block 10 is bit 2 of byte 1.
    return (LoadByte(m_bits->bytes[static_cast<std::size_t>(block / 8)]) >> (block % 8)) & 1u;
}

// fetch_or changes one bit in a single atomic step, so threads marking other blocks of the same
// byte do not undo each other.
void PartialFileBase::SetBlockPresent(std::int64_t block) {
    if (!m_bits || block < 0 || static_cast<std::uint64_t>(block) >= m_bits->bitCount) return;
    std::atomic_ref<std::uint8_t>(m_bits->bytes[static_cast<std::size_t>(block / 8)])
        .fetch_or(static_cast<std::uint8_t>(1u << (block % 8)), std::memory_order_acq_rel);
}

void PartialFileBase::ClearBlockPresent(std::int64_t block) {
    if (!m_bits || block < 0 || static_cast<std::uint64_t>(block) >= m_bits->bitCount) return;
    std::atomic_ref<std::uint8_t>(m_bits->bytes[static_cast<std::size_t>(block / 8)])
        .fetch_and(static_cast<std::uint8_t>(~(1u << (block % 8))), std::memory_order_acq_rel);
}

// Rebuilds the cached flag from the bits. Without a bitfield the file is never complete; with one,
// a file of zero blocks is complete at once.
void PartialFileBase::UpdateComplete() {
    bool all = m_bits != nullptr;
    for (std::int64_t b = 0; all && b < BlockCount(); ++b) all = BlockPresent(b);
    m_complete.store(all, std::memory_order_release);
}

bool PartialFileBase::IsComplete() const { return m_complete.load(std::memory_order_acquire) && !Superseded(); }

// The disk is asked only when the lock is lacking, since only then may another owner have taken
// the file over. A mismatch sets m_superseded, and later calls fail without asking again.
bool PartialFileBase::StillOurs() {
    if (Superseded()) return false;
    if (!LacksLock() || DiskNamesThisContent()) return true;
    m_superseded.store(true, std::memory_order_release);
    return false;
}

bool PartialFileBase::Read(void* buffer, std::uint64_t offset, std::uint64_t count) {
    // Subtracting instead of adding keeps a huge count from wrapping past the test.
    if (offset > m_size || count > m_size - offset) return false;
    if (!IsComplete() && !IsRangePresent(offset, count)) return false;
    // Checked after the bytes are read: an owner that takes the file over
    // for other content renames it on disk before it writes any of that
    // content, so bytes read before an unchanged name are this content's.
    return ReadExact(DataStream(), buffer, offset, count) && StillOurs();
}

// Moves the start of the range past present blocks. True means it now starts at a missing block,
// false that nothing is left. With blocks of 100, range 150 + 200, block 1 present and block 2
// missing, the first step is min(200, 200 - 150) = 50 and the result is 200 + 150.
bool PartialFileBase::SkipPresent(StorageRange& range) {
    const auto bs = static_cast<std::uint64_t>(m_blockSize);
    if (IsComplete()) {
        range.offset += range.length;
        range.length = 0;
        return false;
    }
    while (range.length > 0) {
        const std::uint64_t block = range.offset / bs;
        if (!BlockPresent(static_cast<std::int64_t>(block))) return true;
        const std::uint64_t step = std::min(range.length, (block + 1) * bs - range.offset);
        range.offset += step;
        range.length -= step;
    }
    return false;
}

// Expects a range that SkipPresent has moved to a missing block. The offset stays and the length
// shrinks to the missing run: 200 + 150 with block 2 missing and block 3 present becomes 200 +
// 100. If the first block is present, the length becomes 0.
bool PartialFileBase::MeasureMissingRun(StorageRange& range) {
    const auto bs = static_cast<std::uint64_t>(m_blockSize);
    std::uint64_t position = range.offset, remaining = range.length, run = 0;
    while (remaining > 0 && !IsComplete()) {
        const std::uint64_t block = position / bs;
        if (BlockPresent(static_cast<std::int64_t>(block))) break;
        const std::uint64_t step = std::min(remaining, (block + 1) * bs - position);
        run += step;
        position += step;
        remaining -= step;
    }
    range.length = run;
    return run > 0;
}

// Widens the range to whole blocks but not past the end of the file. With blocks of 100 and a size
// of 250, 120 + 110 starts at 100 and ends at min(300, 250), giving length 150 and 2 blocks. An
// empty range is left as it is.
std::int32_t PartialFileBase::AlignToBlocks(StorageRange& range) {
    if (range.length == 0) return 0;
    const auto bs = static_cast<std::uint64_t>(m_blockSize);
    const std::uint64_t start = range.offset / bs * bs;
    std::uint64_t end = range.offset + range.length;
    end = std::min((end + bs - 1) / bs * bs, m_size);
    if (end < start) end = start;
    range.offset = start;
    range.length = end - start;
    range.blockCount = static_cast<std::int32_t>((range.length + bs - 1) / bs);
    return range.blockCount;
}

std::uint64_t PartialFileBase::GetPresentBytes() const {
    if (IsComplete()) return m_size;
    if (!m_bits) return 0;
    std::uint64_t bits = 0;
    for (const std::uint8_t& byte : m_bits->bytes) bits += static_cast<std::uint64_t>(__builtin_popcount(LoadByte(byte)));
    return bits * static_cast<std::uint64_t>(m_blockSize);
}

bool PartialFileBase::Write(const void* buffer, std::int64_t offset, std::int32_t count) {
    // Both values are known to be non-negative when they are added as unsigned 64-bit numbers, so
    // the sum cannot wrap.
    if (offset < 0 || count < 0 || static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(count) > m_size) {
        return false;
    }
    if (count == 0) return true;
    if (!File::WriteBlock(DataStream(), buffer, static_cast<std::uint64_t>(offset), static_cast<std::uint32_t>(count))) {
        return false;
    }
    // Must follow the write: a bit set earlier would let another thread read bytes that are not
    // there yet.
    MarkWritten(offset, count);
    return true;
}

// Sets the bit of each block that is now whole. With blocks of 100 and a size of 250, a write of
// 150 to 250 fills block 2, which is only 50 bytes long, but covers half of block 1, which must
// wait until the tracker reports it done.
void PartialFileBase::MarkWritten(std::int64_t offset, std::int32_t count) {
    if (offset < 0 || count <= 0) return;
    const std::int64_t bs = m_blockSize;
    const std::int64_t end = std::min<std::int64_t>(offset + count, static_cast<std::int64_t>(m_size));
    std::int64_t firstDone = -1, lastDone = -1;
    std::lock_guard<std::mutex> guard(m_trackerMutex);
    for (std::int64_t block = offset / bs; block * bs < end; ++block) {
        const std::int64_t blockStart = block * bs;
        const std::int64_t blockEnd = std::min<std::int64_t>(blockStart + bs, static_cast<std::int64_t>(m_size));
        const std::int64_t from = std::max(offset, blockStart), to = std::min(end, blockEnd);
        bool done;
        if (from == blockStart && to == blockEnd) {
            done = true;
            // An existing tracker is told of whole blocks too, so that it does not go on holding
            // them as partial.
            if (m_tracker) m_tracker->Add(block, 0, static_cast<std::uint32_t>(blockEnd - blockStart));
        } else {
            // Made at the first partial write, so a file written in whole blocks needs no tracker.
            // `last` is the length of a short last block, or 0 when the size is a multiple of the
            // block size.
            if (!m_tracker) {
                const auto last = static_cast<std::uint32_t>(m_size % static_cast<std::uint64_t>(bs));
                m_tracker = std::make_unique<PartialBlockTracker>(File::GetStreamName(DataStream()), m_blockSize,
                                                                  BlockCount(), last);
            }
            done = m_tracker->Add(block, static_cast<std::uint32_t>(from - blockStart),
                                  static_cast<std::uint32_t>(to - blockStart));
        }
        if (done) {
            SetBlockPresent(block);
            if (firstDone < 0) firstDone = block;
            lastDone = block;
        }
    }
    // One range from the first to the last finished block is reported, and it may include blocks
    // between them that are still unfinished.
    if (firstDone >= 0) ExtendDirtyRange(firstDone, lastDone);
}

// The test for zero length comes before the division because offset + length - 1 would wrap at 0 +
// 0.
bool PartialFileBase::IsRangePresent(std::uint64_t offset, std::uint64_t length) const {
    if (IsComplete()) return true;
    if (length == 0) return true;
    const auto bs = static_cast<std::uint64_t>(m_blockSize);
    const std::uint64_t first = offset / bs, last = (offset + length - 1) / bs;
    for (std::uint64_t b = first; b <= last; ++b) {
        if (!BlockPresent(static_cast<std::int64_t>(b))) return false;
    }
    return true;
}

std::uint64_t PartialFileBase::CountPresentBytes(std::uint64_t offset, std::uint64_t length) const {
    if (IsComplete()) return length;
    if (length == 0) return 0;
    const auto bs = static_cast<std::uint64_t>(m_blockSize);
    const std::uint64_t first = offset / bs, last = (offset + length - 1) / bs;
    auto present = [this](std::uint64_t b) { return BlockPresent(static_cast<std::int64_t>(b)); };
    // Within a single block the two edge terms below would overlap, so this case is answered
    // apart.
    if (first == last) return present(first) ? length : 0;
    // The first and last blocks count only for the part inside the range. With blocks of 100 all
    // present, 50 + 200 gives 50 + 100 + 50 = 200.
    std::uint64_t total = present(first) ? bs - offset % bs : 0;
    for (std::uint64_t b = first + 1; b < last; ++b) total += present(b) ? bs : 0;
    if (present(last)) total += offset + length - last * bs;
    return total;
}

// Clears each block the range touches, even in part. m_complete has to fall as well, because
// IsRangePresent and others trust it without looking at the bits.
bool PartialFileBase::InvalidateRange(std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return true;
    const auto bs = static_cast<std::uint64_t>(m_blockSize);
    const std::uint64_t first = offset / bs, last = (offset + length - 1) / bs;
    for (std::uint64_t b = first; b <= last; ++b) ClearBlockPresent(static_cast<std::int64_t>(b));
    ExtendDirtyRange(static_cast<std::int64_t>(first), static_cast<std::int64_t>(last));
    m_complete.store(false, std::memory_order_release);
    return true;
}

// Reports the first missing run in whole blocks. False means a present block ended the run, so
// more may be missing behind it; true means the scan reached the end. Nothing missing also returns
// true, with length 0, so callers must look at the length.
bool PartialFileBase::FindMissingRange(std::uint64_t offset, std::uint64_t length, StorageRange* range) const {
    *range = StorageRange{};
    if (length == 0) return true;
    const auto bs = static_cast<std::uint64_t>(m_blockSize);
    const std::uint64_t first = offset / bs, last = (offset + length - 1) / bs;
    bool started = false;
    for (std::uint64_t b = first; b <= last; ++b) {
        const bool present = IsComplete() || BlockPresent(static_cast<std::int64_t>(b));
        if (!present) {
            if (!started) {
                started = true;
                range->offset = b * bs;
            }
            range->length += bs;
            range->blockCount += 1;
        } else if (started) {
            if (range->offset + range->length > m_size) range->length = m_size - range->offset;
            return false;
        }
    }
    // The run was counted in full blocks and is cut at the end of the file: from 100 with 2 blocks
    // of 100 and a size of 250, the length falls from 200 to 150.
    if (started && range->offset + range->length > m_size) range->length = m_size - range->offset;
    return true;
}

// Only the wanted path has its slashes turned; the stream's name is compared as it stands, without
// regard to case.
bool PartialFileBase::Matches(const char* path, std::uint64_t size, std::int32_t contentTag) const {
    if (!path || size != m_size || contentTag != m_contentTag || !DataStream()) return false;
    std::string wanted(path);
    std::replace(wanted.begin(), wanted.end(), '/', '\\');
    return String::CompareNoCase(wanted.c_str(), File::GetStreamName(DataStream())) == 0;
}

bool PartialFileBase::MatchesTag(std::int32_t contentTag) const { return contentTag == m_contentTag; }

// True only while the lock is held. An object that began without it may gain it here, once the
// other holder's lock has gone stale.
bool PartialFileBase::TakeOverLock() {
    if (!m_lock || Superseded()) return false;
    if (m_lock->Held()) return true;
    if (m_lock->IsStale()) m_lock->Acquire();
    if (!m_lock->Held()) return false;
    // Bits loaded without the lock describe the disk only while it still
    // names this content; over another's they would mark its blocks ours.
    if (DiskNamesThisContent()) return true;
    m_superseded.store(true, std::memory_order_release);
    // A superseded object saves no more bits, so it must not keep the lock from others.
    m_lock->Release();
    return false;
}

bool PartialFileBase::WriteBitBytes(File::StreamRecord* stream, std::uint64_t base, std::uint64_t firstByte,
                                    std::uint64_t lastByte) {
    if (!m_bits || m_bits->bytes.empty()) return true;
    // Lacking the lock is no error: the bits on disk are then not this object's to write, and the
    // caller is told true.
    if (!TakeOverLock()) return true;
    lastByte = std::min<std::uint64_t>(lastByte, m_bits->bytes.size() - 1);
    if (firstByte > lastByte) return true;
    // Other threads may set bits during the write, so a copy taken byte by byte is written instead
    // of the live bytes.
    std::vector<std::uint8_t> copy(lastByte - firstByte + 1);
    for (std::uint64_t i = firstByte; i <= lastByte; ++i) copy[i - firstByte] = LoadByte(m_bits->bytes[i]);
    const bool ok = File::WriteBlock(stream, copy.data(), base + firstByte, static_cast<std::uint32_t>(copy.size()));
    // Each successful save renews the lock's time stamp, which keeps IsStale false for other
    // processes.
    if (ok) m_lock->Heartbeat();
    return ok;
}

}  // namespace Corvane::Storage
