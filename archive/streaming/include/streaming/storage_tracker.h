#pragma once
// Storage units answer reads of open streamed files from their partial cache
// file and, for missing blocks, from the remote source; downloaded blocks go
// to the reader at once and to the "Streaming Storage Thread", which writes
// them into the cache file. The tracker owns the units, that thread and a
// 2 MiB pool of 16 KiB slots that carries blocks from readers to the writer.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "base/thread/sync.h"
#include "base/thread/thread.h"
#include "streaming/partial_file.h"
#include "streaming/storage_source.h"

namespace Corvane::Storage {

class StorageTracker;
class StorageUnit;
class WriteCompletion;

// A source with nothing in it.
class CacheSource final : public StorageSource {
public:
    bool Read(void*, std::uint64_t, std::uint64_t) override { return false; }
    bool SkipPresent(StorageRange&) override { return false; }
    bool MeasureMissingRun(StorageRange&) override { return false; }
    std::int32_t AlignToBlocks(StorageRange&) override { return 0; }
};

// The remote copy of a streamed file, read through the streaming transport.
class HttpSource final : public StorageSource {
public:
    HttpSource(std::int32_t fileId, std::uint64_t size) : m_fileId(fileId), m_size(size) {}
    bool Read(void* buffer, std::uint64_t offset, std::uint64_t count) override;
    bool SkipPresent(StorageRange&) override { return false; }
    bool MeasureMissingRun(StorageRange&) override { return false; }
    std::int32_t AlignToBlocks(StorageRange&) override { return 0; }

private:
    std::int32_t m_fileId;
    std::uint64_t m_size;
};

// 128 slots of 16384 bytes. A handle packs the first slot in bits 0-6 and
// the slot count in bits 7-13; 0 is no allocation.
class BufferSlotPool {
public:
    static constexpr std::uint32_t kSlotSize = 16384;
    static constexpr std::uint32_t kSlotCount = 128;

    BufferSlotPool();
    std::uint32_t AllocateExact(std::uint32_t n);
    std::uint32_t AllocateUpTo(std::uint32_t n);
    std::uint32_t AddRef(std::uint32_t handle, std::uint64_t bytes);
    void Release(std::uint32_t handle);
    std::uint8_t* Data(std::uint32_t handle) { return m_buffer.get() + First(handle) * kSlotSize; }
    std::uint32_t SlotsInUse();
    std::uint32_t PeakSlotsInUse();

    static std::uint32_t First(std::uint32_t handle) { return handle & 0x7f; }
    static std::uint32_t Count(std::uint32_t handle) { return (handle >> 7) & 0x7f; }
    static std::uint32_t Handle(std::uint32_t first, std::uint32_t count) { return first | (count << 7); }

private:
    std::uint32_t FreeRun(std::uint32_t start, std::uint32_t wanted, std::uint32_t* runStart);
    std::uint32_t Take(std::uint32_t first, std::uint32_t count);

    std::mutex m_lock;
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::uint8_t m_counts[kSlotCount] = {};
    std::uint32_t m_inUse = 0, m_peak = 0, m_highest = 0, m_largest = 0;
    std::uint64_t m_total = 0;
};

// What a unit shares with its tracker: the lock, the slot pool and the way
// back. A counted unit may outlive the tracker (a reference kept past the
// streaming shut-down); the tracker then clears the way back.
struct TrackerLink {
    std::recursive_mutex lock;
    StorageTracker* tracker = nullptr;
    BufferSlotPool pool;
};

class StorageUnit {
public:
    StorageUnit(std::shared_ptr<TrackerLink> link, std::int32_t fileId);
    ~StorageUnit();
    StorageUnit(const StorageUnit&) = delete;
    StorageUnit& operator=(const StorageUnit&) = delete;

    void AddRef();
    void Release();
    // Reads [offset, offset + count) into the destination; a count past the
    // end is shortened (the caller sees the new count).
    bool FetchData(std::uint64_t offset, std::uint64_t* count, void* destination);
    bool IsRangePresent(std::uint64_t offset, std::uint64_t length);
    bool QueueWrite(WriteCompletion* completion, std::uint64_t offset, std::int64_t count, std::uint32_t handle);

    // Set when the file is opened; the unit owns them.
    void SetSources(std::uint64_t size, std::unique_ptr<PartialFileBase> store, std::unique_ptr<CacheSource> cache,
                    std::unique_ptr<StorageSource> remote);
    PartialFileBase* BackingStore() { return m_store.get(); }
    std::uint64_t Size() const { return m_size; }
    std::int32_t FileId() const { return m_fileId; }

private:
    friend class StorageTracker;
    struct WriteRequest {
        WriteCompletion* completion;
        std::uint32_t handle;
        std::uint64_t offset;
        std::int32_t count;
    };
    enum class Chunk { Local, RemoteAligned, RemoteUnaligned };
    bool FetchRemoteAligned(std::uint64_t offset, std::uint64_t length, std::uint8_t* destination);
    bool FetchRemoteUnaligned(std::uint64_t offset, std::uint64_t length, std::uint8_t* destination);
    // Writes up to a turn's budget of queued requests; true when some remain.
    bool DrainQueue(std::uint64_t budget);

    std::uint64_t m_size = 0;
    std::int32_t m_blockSize = 16384;
    std::atomic<std::int32_t> m_references{0};
    std::unique_ptr<PartialFileBase> m_store;
    std::unique_ptr<CacheSource> m_cache;
    std::unique_ptr<StorageSource> m_remote;
    std::deque<WriteRequest> m_queue;
    std::shared_ptr<TrackerLink> m_link;
    std::int32_t m_fileId;
    std::recursive_mutex m_lock;
};

// Holds one reference of a unit.
class StorageUnitRef {
public:
    StorageUnitRef() = default;
    explicit StorageUnitRef(StorageUnit* unit, bool addRef = true) : m_unit(unit) {
        if (m_unit && addRef) m_unit->AddRef();
    }
    StorageUnitRef(const StorageUnitRef& other) : StorageUnitRef(other.m_unit) {}
    StorageUnitRef& operator=(const StorageUnitRef& other) {
        StorageUnitRef copy(other);
        std::swap(m_unit, copy.m_unit);
        return *this;
    }
    ~StorageUnitRef() {
        if (m_unit) m_unit->Release();
    }
    StorageUnit* Get() const { return m_unit; }
    StorageUnit* operator->() const { return m_unit; }
    explicit operator bool() const { return m_unit != nullptr; }

private:
    StorageUnit* m_unit = nullptr;
};

class StorageTracker {
public:
    StorageTracker();
    virtual ~StorageTracker();
    StorageTracker(const StorageTracker&) = delete;
    StorageTracker& operator=(const StorageTracker&) = delete;

    StorageUnitRef GetUnit(std::int32_t fileId);
    void RemoveUnit(StorageUnit* unit);
    bool StartThread();
    void Stop();
    BufferSlotPool& Pool() { return m_link->pool; }
    void Wake() { m_wake.Signal(); }
    std::size_t UnitCount();

private:
    friend class StorageUnit;
    static std::uint32_t ThreadMain(void* self);
    void Run();

    std::atomic<bool> m_stop{false};
    std::map<std::int32_t, StorageUnit*> m_units;
    Thread::Event m_wake;
    std::shared_ptr<TrackerLink> m_link;
    std::recursive_mutex& m_lock;
    std::mutex m_threadLock;
    Thread::ThreadRecord* m_thread = nullptr;
};

// Counts bytes downloaded for unaligned reads; its report is off here.
class TransferRateMeter {
public:
    static TransferRateMeter& Get();
    void AddBytes(std::uint64_t n);
    std::uint64_t TotalBytes();
    // Bytes per second over the sample ring.
    std::uint64_t Rate();

private:
    struct Sample {
        std::uint64_t total = 0;
        std::uint32_t time = 0;
    };
    std::mutex m_lock;
    std::uint64_t m_total = 0;
    std::uint32_t m_start = 0;
    Sample m_samples[51];
    std::uint32_t m_index = 0;
};

// Lets a caller wait for the background writes of one request and learn
// whether its range ended up present.
class WriteCompletion {
public:
    enum State : std::int32_t { kPresent = 1, kFailed = 5 };
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void Destroy() { delete this; }
        std::atomic<std::int32_t> references{1};
        bool result = false;
    };

    WriteCompletion(StorageUnitRef unit, std::uint64_t position, std::uint64_t size, Listener* listener = nullptr);
    void AddRef() { m_references.fetch_add(1); }
    void AddOutstanding() { m_outstanding.fetch_add(1); }
    void Complete(bool failed);
    void Release();
    bool Wait(std::uint32_t timeoutMs) { return m_event.Wait(timeoutMs); }
    std::int32_t State() const { return m_state.load(); }

private:
    ~WriteCompletion();
    StorageUnitRef m_unit;
    std::uint64_t m_position, m_size;
    Thread::Event m_event;
    std::atomic<std::int32_t> m_state{0};
    Listener* m_listener;
    std::atomic<std::int32_t> m_references{1};
    std::atomic<std::int32_t> m_outstanding{0};
};

void ReleaseListener(WriteCompletion::Listener* listener);

}  // namespace Corvane::Storage
