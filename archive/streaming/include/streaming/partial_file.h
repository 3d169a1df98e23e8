#pragma once
// Partial cache files: a streamed file on disk at its full logical size, of
// which only some fixed-size blocks have arrived, with a bit set telling which.
// PartialFile keeps data, bit set and a "ptv3" trailer in one file;
// SplitPartialFile keeps the bit set in "<path>.meta" behind a "PARTIAL1"
// header. Both guard the bit set with "<path>.lock": only its holder writes
// bits to disk.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/file/preallocate.h"
#include "base/patch/patch.h"
#include "platform/file_lock.h"
#include "streaming/storage_source.h"

namespace Corvane::Storage {

constexpr std::int32_t kDefaultBlockSize = 16384;
constexpr std::uint32_t kTrailerSize = 24;

// Error categories of the file error records written here.
enum : int { kCategoryLockFile = 2, kCategoryStorageFetch = 4, kCategoryStreamingOpen = 20,
             kCategoryDownload = 21, kCategoryHeaderWrite = 22 };

// Bytes of blocks that arrive in pieces. A block completes only when its
// pieces cover every byte of it: a retried or overlapping piece never makes
// a block present that was not wholly written.
class PartialBlockTracker {
public:
    PartialBlockTracker(std::string path, std::int32_t blockSize, std::int64_t blockCount, std::uint32_t lastBlockSize);
    ~PartialBlockTracker();
    PartialBlockTracker(const PartialBlockTracker&) = delete;
    PartialBlockTracker& operator=(const PartialBlockTracker&) = delete;

    // Records bytes [begin, end) of the block (offsets inside it); true when
    // the block is now wholly covered (its entry is then dropped).
    bool Add(std::int64_t block, std::uint32_t begin, std::uint32_t end);
    std::size_t PendingBlocks() const { return m_pieces.size(); }

    using Intervals = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    // The saved maps of trackers that went with blocks still unfinished.
    static void ClearSaved();
    static std::size_t SavedCount();

private:
    std::uint32_t NeededSize(std::int64_t block) const;

    std::string m_path;
    std::int32_t m_blockSize;
    std::int64_t m_blockCount;
    std::uint32_t m_lastBlockSize;
    std::map<std::int64_t, Intervals> m_pieces;
};

class PartialFileBase : public BackingStore {
public:
    // The lock file "<path>.lock": held open by its owner, its last-write time
    // the owner's heartbeat.
    class Locking {
    public:
        explicit Locking(std::string path);
        ~Locking();
        Locking(const Locking&) = delete;
        Locking& operator=(const Locking&) = delete;
        static File::StreamRecord* CreateLockFile(const std::string& path);
        bool IsStale() const;
        bool Acquire();
        void Release();
        void Heartbeat();
        bool Held() const { return m_stream != nullptr; }
        const std::string& Path() const { return m_path; }

    private:
        // Takes the lock: the file through the file API and, since the disk
        // has no share modes, an exclusive hold that other openers respect.
        bool Take();

        File::StreamRecord* m_stream = nullptr;
        platform::file::ExclusiveLock m_exclusive;
        std::string m_path;
    };

    PartialFileBase(std::uint64_t size, std::int32_t contentTag, std::unique_ptr<Locking> lock);
    ~PartialFileBase() override;

    bool Read(void* buffer, std::uint64_t offset, std::uint64_t count) override;
    bool SkipPresent(StorageRange& range) override;
    bool MeasureMissingRun(StorageRange& range) override;
    std::int32_t AlignToBlocks(StorageRange& range) override;
    virtual std::int32_t GetBlockSize() const { return m_blockSize; }
    virtual std::uint64_t GetPresentBytes() const;
    virtual bool WriteBlocks(const void* buffer, std::uint64_t offset, std::uint64_t count) = 0;
    virtual bool Flush() = 0;
    virtual bool Close() = 0;
    virtual bool Write(const void* buffer, std::int64_t offset, std::int32_t count);
    virtual void MarkWritten(std::int64_t offset, std::int32_t count);
    virtual bool IsRangePresent(std::uint64_t offset, std::uint64_t length) const;
    virtual std::uint64_t CountPresentBytes(std::uint64_t offset, std::uint64_t length) const;
    virtual bool InvalidateRange(std::uint64_t offset, std::uint64_t length);
    virtual bool IsComplete() const;
    virtual bool LacksLock() const { return !m_lock || !m_lock->Held(); }
    virtual bool FindMissingRange(std::uint64_t offset, std::uint64_t length, StorageRange* range) const;
    virtual bool Matches(const char* path, std::uint64_t size, std::int32_t contentTag) const;
    virtual bool MatchesTag(std::int32_t contentTag) const;
    virtual void ExtendDirtyRange(std::int64_t firstBlock, std::int64_t lastBlock) {}

    std::uint64_t Size() const { return m_size; }
    std::int64_t BlockCount() const;
    // Set once the disk names other content than this instance was opened
    // for: the lock owner took the file over. Nothing is read or written then.
    bool Superseded() const { return m_superseded.load(std::memory_order_acquire); }
    bool BlockPresent(std::int64_t block) const;

protected:
    virtual File::StreamRecord* DataStream() const = 0;
    // Whether the file on disk still describes this content (size, version
    // tag, block size), read afresh.
    virtual bool DiskNamesThisContent() const = 0;
    // A lockless instance knows its bits only from the open: before its
    // answer or its write counts, the disk must still name its content.
    bool StillOurs();
    void SetBlockPresent(std::int64_t block);
    void ClearBlockPresent(std::int64_t block);
    // The bit set's byte count (0 without one).
    std::uint64_t BitBytes() const { return m_bits ? m_bits->bytes.size() : 0; }
    void ReplaceBits(Bitfield* bits);
    // Writes bytes of the bit set to the stream at base + first byte, taking a
    // stale lock over first; without the lock the write is skipped (success).
    bool WriteBitBytes(File::StreamRecord* stream, std::uint64_t base, std::uint64_t firstByte, std::uint64_t lastByte);
    bool TakeOverLock();
    void UpdateComplete();

    std::uint64_t m_size;
    std::int32_t m_blockSize = kDefaultBlockSize;
    std::int32_t m_contentTag;
    Bitfield* m_bits = nullptr;
    std::atomic<bool> m_complete{false};
    std::atomic<bool> m_superseded{false};
    std::unique_ptr<Locking> m_lock;
    std::unique_ptr<PartialBlockTracker> m_tracker;
    std::mutex m_trackerMutex;
};

class PartialFile final : public PartialFileBase {
public:
    // Null when the file cannot be opened and loaded (file error records say why).
    static std::unique_ptr<PartialFile> Create(const File::ProviderRef& providers, const std::string& path,
                                               std::uint64_t size, std::int32_t contentTag,
                                               File::PreallocateParams* params);
    ~PartialFile() override;

    bool WriteBlocks(const void* buffer, std::uint64_t offset, std::uint64_t count) override;
    bool Flush() override;
    bool Close() override;
    void ExtendDirtyRange(std::int64_t firstBlock, std::int64_t lastBlock) override;

private:
    PartialFile(std::uint64_t size, std::int32_t contentTag, File::StreamRecord* data, std::unique_ptr<Locking> lock);
    File::StreamRecord* DataStream() const override { return m_data; }
    bool DiskNamesThisContent() const override;
    bool Load();
    bool RebuildHeader();
    void ReleaseMissingRuns();
    bool HasSideMeta() const;

    File::StreamRecord* m_data;
    File::PreallocateParams m_params;
    std::mutex m_dirtyMutex;
    std::int64_t m_dirtyFirst = -1;
    std::int64_t m_dirtyLast = -1;
    std::uint64_t m_lastFlushMs = 0;
    std::uint8_t m_loadedDigest[16] = {};
    bool m_loaded = false;
    bool m_open = true;
    std::string m_path;
};

class SplitPartialFile final : public PartialFileBase {
public:
    static std::unique_ptr<SplitPartialFile> Create(const File::ProviderRef& providers, const std::string& path,
                                                    std::uint64_t size, std::int32_t contentTag,
                                                    File::PreallocateParams* params);
    ~SplitPartialFile() override;

    bool WriteBlocks(const void* buffer, std::uint64_t offset, std::uint64_t count) override;
    bool Flush() override;
    bool Close() override;

private:
    SplitPartialFile(std::uint64_t size, std::int32_t contentTag, File::StreamRecord* data, File::StreamRecord* meta,
                     std::unique_ptr<Locking> lock);
    File::StreamRecord* DataStream() const override { return m_data; }
    bool DiskNamesThisContent() const override;
    bool WriteMeta();

    File::StreamRecord* m_data;
    File::StreamRecord* m_meta;
    std::mutex m_writeMutex;
};

// The total time creation may spend sleeping between its attempts. The
// attempts follow a growing delay table; the caller chooses the bound so an
// opening thread never waits tens of seconds unasked (default 2000 ms).
void SetCreateRetryBudgetMs(std::uint32_t totalMs);
std::uint32_t GetCreateRetryBudgetMs();

}  // namespace Corvane::Storage
