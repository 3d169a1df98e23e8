/*
 * Keeps a partly downloaded file on disk with one bit per block for what is there, in two forms.
 * PartialFile puts the bitfield and a trailer behind the data in the same file; SplitPartialFile
 * puts a header and the bitfield into a ".meta" file beside it. Create opens the files in a timed
 * retry loop, with a ".lock" companion, and loads or resets the bits. WriteBlocks stores data
 * first and marks its blocks after; the first form writes its bits back from time to time and on
 * Close, the second after each write.
 */
#include "streaming/partial_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/hash/md5.h"
#include "base/time/time.h"
#include "streaming/bitfield_factory.h"
#include "storage_io.h"

namespace Corvane::Storage {

namespace {

// Pauses between attempts, cut to the budget. With the default 2000 ms they are 100, 500, 1000 and
// 400, so there are at most five attempts; a budget of 0 gives a single attempt and no pause.
constexpr std::uint32_t kRetryDelaysMs[] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1};
constexpr std::uint32_t kDataOpenFlags = 0x620f;
std::atomic<std::uint32_t> g_retryBudgetMs{2000};

std::uint64_t BitByteCount(std::uint64_t bits) { return (bits + 7) / 8; }
// Sizes beyond this cannot come from a real file and would overflow the block arithmetic.
constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 56;

// A tag and its negation name the same content.
bool SameMagnitude(std::int32_t a, std::int32_t b) {
    // Widened first, because the magnitude of the smallest 32-bit value does not fit in 32 signed
    // bits.
    return std::llabs(static_cast<long long>(a)) == std::llabs(static_cast<long long>(b));
}

}  // namespace

void SetCreateRetryBudgetMs(std::uint32_t totalMs) { g_retryBudgetMs.store(totalMs); }
std::uint32_t GetCreateRetryBudgetMs() { return g_retryBudgetMs.load(); }

// Runs attempts with the growing delays between them, within the caller's
// time budget. The attempt returns 1 for success, 0 to retry, -1 to give up.
template <typename Attempt>
static bool RunAttempts(File::PreallocateParams* params, Attempt attempt) {
    std::uint32_t slept = 0;
    const std::uint32_t budget = GetCreateRetryBudgetMs();
    for (std::uint32_t delay : kRetryDelaysMs) {
        if (params && params->status == File::PreallocateParams::kCancelled) return false;
        const int outcome = attempt();
        if (outcome > 0) return true;
        if (outcome < 0 || slept >= budget) return false;
        const std::uint32_t pause = std::min(delay, budget - slept);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        slept += pause;
    }
    return false;
}

// ---- single-file form ----

PartialFile::PartialFile(std::uint64_t size, std::int32_t contentTag, File::StreamRecord* data,
                         std::unique_ptr<Locking> lock)
    : PartialFileBase(size, contentTag, std::move(lock)), m_data(data), m_path(File::GetStreamName(data)) {}

// Close runs first because it still needs the handle and the bits; the lock goes last, after the
// final write. A lock that Create has moved out is null here and is kept for the next attempt.
PartialFile::~PartialFile() {
    if (m_open) {
        Close();
        m_open = false;
    }
    if (m_data) File::Close(m_data);
    m_data = nullptr;
    ReplaceBits(nullptr);
    if (m_lock) m_lock->Release();
}

// One lock object serves all attempts: it moves into the new file and comes back when loading
// fails. If no attempt succeeds, it is released at the end and the result is null.
std::unique_ptr<PartialFile> PartialFile::Create(const File::ProviderRef& providers, const std::string& path,
                                                 std::uint64_t size, std::int32_t contentTag,
                                                 File::PreallocateParams* params) {
    if (size > kMaxSize || !File::CreateParentDirectory(path.c_str())) return nullptr;
    auto lock = std::make_unique<Locking>(path + ".lock");
    std::unique_ptr<PartialFile> result;
    RunAttempts(params, [&]() -> int {
        const std::int32_t depth = CurrentErrorDepth();
        File::StreamRecord* data = nullptr;
        if (!providers.Open(path.c_str(), kDataOpenFlags, &data)) return 0;
        std::unique_ptr<PartialFile> file(new PartialFile(size, contentTag, data, std::move(lock)));
        if (params) file->m_params = *params;
        file->m_params.targetSize = size + file->BitBytes() + kTrailerSize;
        if (file->m_params.sparse && !file->LacksLock()) {
            File::FileInfo info;
            if (File::GetStreamInfo(data, &info) && info.sizeOnDisk == 0) File::MakeSparse(data, true);
        }
        if (file->Load()) {
            file->m_loaded = true;
            if (file->m_params.sparse && !file->LacksLock()) file->ReleaseMissingRuns();
            result = std::move(file);
            return 1;
        }
        if (params) params->status = file->m_params.status;
        // Taken back before the file is destroyed, since the destructor would release it.
        lock = std::move(file->m_lock);
        file->m_open = false;
        file.reset();
        return HasErrorCategorySince(depth, kCategoryHeaderWrite) ? -1 : 0;
    });
    if (!result && lock) lock->Release();
    return result;
}

// Asks the providers below streaming, since the streaming provider also shows files that are not
// on disk.
bool PartialFile::HasSideMeta() const {
    return File::GetProvidersBelowStreaming().Exists((m_path + ".meta").c_str()) == File::kKindFile;
}

// Tries three readings in turn: a finished file, which gets all its bits set and a trailer
// appended; a file with a matching trailer, whose bits are read; and otherwise a new or foreign
// file, which is set up afresh with the default block size. The first and the last need the lock,
// because they write the header. The digest taken at the end of each lets Close tell whether the
// bits have changed.
bool PartialFile::Load() {
    if (m_loaded) return false;
    File::FileInfo info;
    if (!File::GetStreamInfo(m_data, &info)) return false;
    // A file of exactly the logical size is a finished one, unless a ".meta"
    // beside it says the split form left it part-filled.
    if (info.size == m_size && !HasSideMeta()) {
        Bitfield* bits = GetBitfieldFactory().CreateBitfield(static_cast<std::uint64_t>(BlockCount()));
        if (!bits) return false;
        ReplaceBits(bits);
        for (std::int64_t b = 0; b < BlockCount(); ++b) SetBlockPresent(b);
        m_complete.store(true);
        if (!RebuildHeader()) return false;
        MD5::Digest(m_loadedDigest, m_bits->bytes.data(), m_bits->bytes.size());
        return true;
    }
    std::uint8_t trailer[kTrailerSize];
    bool trailerOk = false;
    // The size test comes first, or the unsigned subtraction would wrap on a file shorter than the
    // trailer.
    if (info.size >= kTrailerSize && ReadExact(m_data, trailer, info.size - kTrailerSize, kTrailerSize)) {
        const std::uint32_t version = GetU32(trailer + 4);
        const auto tag = static_cast<std::int32_t>(GetU32(trailer + 8));
        const std::uint64_t trailerSize = GetU64(trailer + 12);
        const auto blockSize = static_cast<std::int32_t>(GetU32(trailer + 20));
        // Checked before anything is allocated from the trailer's numbers.
        if (std::memcmp(trailer, "ptv3", 4) == 0 && version == 3 && blockSize > 0 && trailerSize == m_size &&
            SameMagnitude(tag, m_contentTag)) {
            // Blocks are rounded up, and so are the bytes that hold their bits: 100000 bytes in
            // blocks of 16384 make 7 blocks and 1 byte, so the bits lie at offset 100000 and the
            // trailer at 100001. A file size that differs from this sum by even one byte rejects
            // the trailer.
            const std::uint64_t bitCount = (trailerSize + static_cast<std::uint64_t>(blockSize) - 1) /
                                           static_cast<std::uint64_t>(blockSize);
            const std::uint64_t bytes = BitByteCount(bitCount);
            if (info.size == trailerSize + bytes + kTrailerSize) {
                Bitfield* bits = GetBitfieldFactory().CreateBitfield(bitCount);
                if (bits && ReadExact(m_data, bits->bytes.data(), trailerSize, bytes)) {
                    // The file's own block size is adopted, since its bits count blocks of that
                    // size.
                    m_blockSize = blockSize;
                    ReplaceBits(bits);
                    trailerOk = true;
                } else if (bits) {
                    GetBitfieldFactory().ReleaseBitfield(bits);
                }
            }
        }
    }
    if (trailerOk) {
        MD5::Digest(m_loadedDigest, m_bits->bytes.data(), m_bits->bytes.size());
        UpdateComplete();
        return true;
    }
    m_blockSize = kDefaultBlockSize;
    Bitfield* bits = GetBitfieldFactory().CreateBitfield(static_cast<std::uint64_t>(BlockCount()));
    if (!bits) return false;
    ReplaceBits(bits);
    m_complete.store(false);
    if (LacksLock()) return false;
    m_params.targetSize = m_size + BitBytes() + kTrailerSize;
    if (!m_params.sparse && !File::Preallocate(m_data, &m_params)) return false;
    if (!RebuildHeader()) return false;
    MD5::Digest(m_loadedDigest, m_bits->bytes.data(), m_bits->bytes.size());
    return true;
}

// Lays the file out as data, bitfield and trailer; each step runs only if the one before
// succeeded. A failed step leaves an error of the header-write category, which makes Create stop
// retrying. Lacking the lock records no such error, so that case is tried again.
bool PartialFile::RebuildHeader() {
    if (LacksLock()) return false;
    const std::uint64_t bytes = BitBytes();
    bool ok = true;
    File::FileInfo info;
    if (!File::GetStreamInfo(m_data, &info)) ok = false;
    if (ok && info.size != m_size + bytes + kTrailerSize) ok = File::SetSize(m_data, m_size + bytes + kTrailerSize);
    if (ok && bytes) ok = WriteBitBytes(m_data, m_size, 0, bytes - 1);
    if (ok) {
        std::uint8_t trailer[kTrailerSize];
        std::memcpy(trailer, "ptv3", 4);
        PutU32(trailer + 4, 3);
        PutU32(trailer + 8, static_cast<std::uint32_t>(m_contentTag));
        PutU64(trailer + 12, m_size);
        PutU32(trailer + 20, static_cast<std::uint32_t>(m_blockSize));
        ok = WriteExact(m_data, trailer, m_size + bytes, kTrailerSize);
    }
    if (ok) ok = File::Flush(m_data);
    if (!ok) {
        if (File::GetLastError() == File::kErrorDiskFull) {
            File::SetErrorMessage(11, "Failed to create data archive - Insufficient disk space", kCategoryHeaderWrite);
        }
        File::SetErrorMessage(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk", kCategoryHeaderWrite);
    }
    return ok;
}

// Gives back the disk space of missing blocks when the file is fully allocated; one that already
// takes less space than its size is left alone.
void PartialFile::ReleaseMissingRuns() {
    File::FileInfo info;
    if (!File::GetStreamInfo(m_data, &info) || info.sizeOnDisk < info.size) return;
    char cwd[4096];
    if (!File::GetWorkingDirectory(cwd, sizeof cwd)) return;
    // The volume root of the working folder ("/" here, not a drive's three characters).
    const std::uint32_t root = File::GetRootLength(cwd);
    if (root > 0 && root < std::strlen(cwd)) cwd[root] = '\0';
    if (!File::SupportsSparseFiles(cwd)) return;
    File::MakeSparse(m_data, false);
    std::uint64_t offset = 0;
    while (offset < m_size) {
        StorageRange run;
        FindMissingRange(offset, m_size - offset, &run);
        if (run.length == 0 || run.offset + run.length >= m_size) break;
        File::ZeroRange(m_data, run.offset, run.length);
        // The block right after a run is present, so the search skips it. With blocks of 16384
        // bytes and blocks 1 and 2 missing, the run goes from 16384 to 49152 and the next search
        // starts at 65536.
        offset = run.offset + run.length + static_cast<std::uint64_t>(m_blockSize);
    }
}

// Keeps one inclusive span, with -1 for none, instead of a list: blocks 2 and 90 give 2 to 90, and
// Flush then writes bitfield bytes 0 to 11.
void PartialFile::ExtendDirtyRange(std::int64_t firstBlock, std::int64_t lastBlock) {
    std::lock_guard<std::mutex> guard(m_dirtyMutex);
    if (m_dirtyFirst < 0 || firstBlock < m_dirtyFirst) m_dirtyFirst = firstBlock;
    if (m_dirtyLast < 0 || lastBlock > m_dirtyLast) m_dirtyLast = lastBlock;
}

bool PartialFile::DiskNamesThisContent() const {
    File::FileInfo info;
    if (!File::GetStreamInfo(m_data, &info)) return false;
    // The finished form has no trailer: it is taken for any content.
    if (info.size == m_size) return !HasSideMeta();
    std::uint8_t trailer[kTrailerSize];
    if (info.size != m_size + BitBytes() + kTrailerSize ||
        !ReadExact(m_data, trailer, info.size - kTrailerSize, kTrailerSize))
        return false;
    return std::memcmp(trailer, "ptv3", 4) == 0 && GetU32(trailer + 4) == 3 &&
           SameMagnitude(static_cast<std::int32_t>(GetU32(trailer + 8)), m_contentTag) &&
           GetU64(trailer + 12) == m_size && static_cast<std::int32_t>(GetU32(trailer + 20)) == m_blockSize;
}

// Takes whole blocks, except that a write reaching the end of the file may be short. For 100000
// bytes in blocks of 16384 the last block starts at 98304 and has 1696 bytes. A count of 0
// succeeds without writing.
bool PartialFile::WriteBlocks(const void* buffer, std::uint64_t offset, std::uint64_t count) {
    const auto bs = static_cast<std::uint64_t>(m_blockSize);
    if (offset % bs != 0 || offset > m_size || count > m_size - offset) return false;
    if (count % bs != 0 && offset + count != m_size) return false;
    if (count == 0) return true;
    if (!StillOurs()) return false;
    if (!WriteExact(m_data, buffer, offset, count)) return false;
    const std::uint64_t first = offset / bs, last = (offset + count - 1) / bs;
    for (std::uint64_t b = first; b <= last; ++b) SetBlockPresent(static_cast<std::int64_t>(b));
    ExtendDirtyRange(static_cast<std::int64_t>(first), static_cast<std::int64_t>(last));
    // The bits go to disk once at least 28 seconds have passed since the last flush; for block
    // sizes that are multiples of 4096 the offset adds nothing to that. A failed flush does not
    // fail the write, as the span stays dirty for the next one.
    if (static_cast<std::uint64_t>(Time::GetMillisecondCounter()) - m_lastFlushMs >= 28000 + (offset & 0xFFF)) {
        Flush();
    }
    return true;
}

bool PartialFile::Flush() {
    std::int64_t first, last;
    {
        // The span is only copied under the mutex, so marking blocks does not have to wait for the
        // disk write below.
        std::lock_guard<std::mutex> guard(m_dirtyMutex);
        first = m_dirtyFirst;
        last = m_dirtyLast;
    }
    if (first < 0) return true;
    if (!WriteBitBytes(m_data, m_size, static_cast<std::uint64_t>(first) / 8, static_cast<std::uint64_t>(last) / 8)) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_dirtyMutex);
    // Blocks marked while the bytes were written stay dirty for the next flush.
    if (m_dirtyFirst == first && m_dirtyLast == last) m_dirtyFirst = m_dirtyLast = -1;
    m_lastFlushMs = static_cast<std::uint64_t>(Time::GetMillisecondCounter());
    return true;
}

// Writes the whole bitfield when its digest differs from the one taken at load, whatever the dirty
// span says. The lock is left to the destructor.
bool PartialFile::Close() {
    if (!m_loaded) return false;
    if (m_bits) {
        std::uint8_t digest[16];
        MD5::Digest(digest, m_bits->bytes.data(), m_bits->bytes.size());
        if (std::memcmp(digest, m_loadedDigest, 16) != 0) {
            ExtendDirtyRange(0, BlockCount() - 1);
            Flush();
        }
    }
    if (m_data) File::Close(m_data);
    m_data = nullptr;
    m_loaded = false;
    // Always false: callers treat the close of this form as a release only.
    return false;
}

// ---- split form ----

namespace {

constexpr std::uint32_t kMetaOpenFlags = 0x20f;
constexpr std::uint32_t kMetaHeaderSize = 24;

// The size lies at byte 8, the tag at 16 and the block size at 20; the bitfield follows at 24.
void FillMetaHeader(std::uint8_t* header, std::uint64_t size, std::int32_t tag) {
    std::memcpy(header, "PARTIAL1", 8);
    PutU64(header + 8, size);
    PutU32(header + 16, static_cast<std::uint32_t>(tag));
    PutU32(header + 20, static_cast<std::uint32_t>(kDefaultBlockSize));
}

// The meta is reused only when it describes exactly this content.
bool MetaMatches(File::StreamRecord* meta, std::uint64_t size, std::int32_t tag, std::uint64_t bitBytes) {
    File::FileInfo info;
    if (!File::GetStreamInfo(meta, &info) || info.size != bitBytes + kMetaHeaderSize) return false;
    std::uint8_t header[kMetaHeaderSize];
    if (!ReadExact(meta, header, 0, kMetaHeaderSize)) return false;
    return std::memcmp(header, "PARTIAL1", 8) == 0 && GetU64(header + 8) == size &&
           SameMagnitude(static_cast<std::int32_t>(GetU32(header + 16)), tag) &&
           static_cast<std::int32_t>(GetU32(header + 20)) == kDefaultBlockSize;
}

}  // namespace

// The lock is asked for before the meta is read. If both tries for a bitfield fail, the object
// lives on without one: it does not count as complete, and writes of data report failure because
// WriteMeta does.
SplitPartialFile::SplitPartialFile(std::uint64_t size, std::int32_t contentTag, File::StreamRecord* data,
                                   File::StreamRecord* meta, std::unique_ptr<Locking> lock)
    : PartialFileBase(size, contentTag, std::move(lock)), m_data(data), m_meta(meta) {
    if (m_lock && !m_lock->Held()) m_lock->Acquire();
    Bitfield* bits = GetBitfieldFactory().CreateBitfield(static_cast<std::uint64_t>(BlockCount()));
    if (!bits) bits = GetBitfieldFactory().CreateBitfield(static_cast<std::uint64_t>(BlockCount()));
    ReplaceBits(bits);
    if (m_bits && MetaMatches(m_meta, m_size, m_contentTag, BitBytes())) {
        ReadExact(m_meta, m_bits->bytes.data(), kMetaHeaderSize, BitBytes());
    }
    m_complete.store(IsRangePresent(0, m_size) && m_bits != nullptr);
}

SplitPartialFile::~SplitPartialFile() { Close(); }

// Makes the data file and the meta agree before the object is built. The lock is handed over only
// on success, so each retry still has it. The early returns close what the attempt has opened, for
// there is no object yet to do so.
std::unique_ptr<SplitPartialFile> SplitPartialFile::Create(const File::ProviderRef& providers, const std::string& path,
                                                           std::uint64_t size, std::int32_t contentTag,
                                                           File::PreallocateParams* params) {
    if (size > kMaxSize || !File::CreateParentDirectory(path.c_str())) return nullptr;
    const std::string metaPath = path + ".meta";
    auto lock = std::make_unique<Locking>(path + ".lock");
    std::unique_ptr<SplitPartialFile> result;
    RunAttempts(params, [&]() -> int {
        File::StreamRecord* data = nullptr;
        if (!providers.Open(path.c_str(), kDataOpenFlags, &data)) return 0;
        // Has to be asked before the meta is opened, because that open can create the file.
        const bool metaExisted = providers.Exists(metaPath.c_str()) == File::kKindFile;
        File::FileInfo info;
        bool rewrite = !metaExisted;
        if (!File::GetStreamInfo(data, &info)) {
            File::Close(data);
            return 0;
        }
        // The old bits cannot describe a data file of another size, so they are dropped with the
        // resize. The outcome of the preallocation is not checked; SetSize decides.
        if (info.size != size) {
            File::PreallocateParams grow;
            if (params) grow = *params;
            grow.targetSize = size;
            File::Preallocate(data, &grow);
            if (!File::SetSize(data, size)) {
                File::Close(data);
                return 0;
            }
            rewrite = true;
        }
        File::StreamRecord* meta = nullptr;
        if (!providers.Open(metaPath.c_str(), kMetaOpenFlags, &meta)) {
            File::Close(data);
            return 0;
        }
        const std::uint64_t blocks = (size + kDefaultBlockSize - 1) / kDefaultBlockSize;
        const std::uint64_t bitBytes = BitByteCount(blocks);
        if (rewrite || !MetaMatches(meta, size, contentTag, bitBytes)) {
            // Zero bits mean that no block is present. The size is set after the write to cut off
            // what a longer old meta would leave behind.
            std::vector<std::uint8_t> fresh(kMetaHeaderSize + bitBytes, 0);
            FillMetaHeader(fresh.data(), size, contentTag);
            const bool ok = WriteExact(meta, fresh.data(), 0, fresh.size()) && File::SetSize(meta, fresh.size());
            if (!ok) {
                File::Close(meta);
                File::Close(data);
                return 0;
            }
        }
        result.reset(new SplitPartialFile(size, contentTag, data, meta, std::move(lock)));
        return 1;
    });
    if (!result && lock) lock->Release();
    return result;
}

// If the lock cannot be taken over, nothing is written and the result is still true, so a block
// write then counts as done once its data is flushed. The heartbeat follows only a completely
// written meta.
bool SplitPartialFile::WriteMeta() {
    if (!m_bits) return false;
    if (!TakeOverLock()) return true;
    std::uint8_t header[kMetaHeaderSize];
    FillMetaHeader(header, m_size, m_contentTag);
    bool ok = WriteExact(m_meta, header, 0, kMetaHeaderSize);
    ok = ok && WriteBitBytes(m_meta, kMetaHeaderSize, 0, BitBytes() ? BitBytes() - 1 : 0);
    ok = ok && File::SetSize(m_meta, BitBytes() + kMetaHeaderSize);
    if (ok) m_lock->Heartbeat();
    return ok;
}

bool SplitPartialFile::DiskNamesThisContent() const {
    return m_meta && MetaMatches(m_meta, m_size, m_contentTag, BitBytes());
}

// Offset and count follow the same rules as in the single-file form, but data, bits and flush are
// handled under one mutex, and a failed flush fails the write.
bool SplitPartialFile::WriteBlocks(const void* buffer, std::uint64_t offset, std::uint64_t count) {
    const auto bs = static_cast<std::uint64_t>(m_blockSize);
    if (offset % bs != 0 || offset > m_size || count > m_size - offset) return false;
    if (count % bs != 0 && offset + count != m_size) return false;
    if (count == 0) return true;
    if (!StillOurs()) return false;
    std::lock_guard<std::mutex> guard(m_writeMutex);
    if (!m_data || !WriteExact(m_data, buffer, offset, count)) return false;
    if (m_bits) {
        for (std::uint64_t b = offset / bs; b <= (offset + count - 1) / bs; ++b) {
            SetBlockPresent(static_cast<std::int64_t>(b));
        }
    }
    return Flush();
}

// Data is flushed before the meta is written, so that the bits on disk do not run ahead of the
// data they vouch for.
bool SplitPartialFile::Flush() {
    if (!m_data) return false;
    m_complete.store(m_bits && IsRangePresent(0, m_size));
    if (!File::Flush(m_data)) return false;
    return WriteMeta();
}

// The last flush needs the handles, the bits and the lock, so these go after it. The null handles
// let a second call, such as the destructor's, skip the flush and the closing of the files.
bool SplitPartialFile::Close() {
    if (m_data) {
        Flush();
        File::Close(m_meta);
        File::Close(m_data);
        m_meta = nullptr;
        m_data = nullptr;
    }
    ReplaceBits(nullptr);
    if (m_lock) m_lock->Release();
    return true;
}

}  // namespace Corvane::Storage
