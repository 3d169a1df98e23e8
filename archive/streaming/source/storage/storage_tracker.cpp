/*
 * Serves reads of a file from its local store or a remote source, and writes fetched blocks to the
 * store in the background. FetchData plans runs of present and missing blocks; remote data goes to
 * the reader at once, while a copy waits in pool slots on the unit's queue. The tracker's thread
 * drains the queues in turns, and a WriteCompletion reports when its writes are done. Units and
 * tracker share the lock and pool through TrackerLink, so units can outlive the tracker. Where
 * both locks are needed, the link's lock is taken before the unit's.
 */
#include "streaming/storage_tracker.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/time/time.h"
#include "storage_io.h"

namespace Corvane::Storage {

namespace {

// Budget of one writer turn. DrainQueue stops only after passing it, so with requests of 1048576
// bytes a turn writes two: after the first, the total equals the budget and the loop goes on.
constexpr std::uint64_t kTurnBytes = 1048576;
// A remote chunk never asks for more than this in one request, so a long
// missing run is fetched in pieces of bounded memory.
constexpr std::uint64_t kMaxRemoteChunk = 1048576;
constexpr const char* kFetchName = "Corvane::Storage::StorageUnit::FetchData";

}  // namespace

// ---- buffer slot pool ----

BufferSlotPool::BufferSlotPool() : m_buffer(new std::uint8_t[kSlotSize * kSlotCount]) {}

// Finds the first free slot from `start` and measures the run there, up to `wanted` or 127 slots.
// Returns 0, with runStart untouched, when no slot is free. The caller must hold m_lock.
std::uint32_t BufferSlotPool::FreeRun(std::uint32_t start, std::uint32_t wanted, std::uint32_t* runStart) {
    std::uint32_t s = start;
    while (s < kSlotCount && m_counts[s] != 0) ++s;
    if (s >= kSlotCount) return 0;
    *runStart = s;
    std::uint32_t length = 0;
    while (s + length < kSlotCount && m_counts[s + length] == 0 && length < wanted && length < 127) ++length;
    return length;
}

// Needs m_lock held and slots known to be free, as it overwrites their counts with 1.
std::uint32_t BufferSlotPool::Take(std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) m_counts[first + i] = 1;
    m_inUse += count;
    m_peak = std::max(m_peak, m_inUse);
    m_highest = std::max(m_highest, first + count);
    m_largest = std::max(m_largest, count);
    m_total += count;
    return Handle(first, count);
}

// All or nothing: 0 means that no run of n slots exists or that n is outside 1 to 127.
std::uint32_t BufferSlotPool::AllocateExact(std::uint32_t n) {
    if (n == 0 || n > 127) return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    // A run may end at the last slot, so the search goes on while it can still fit.
    for (std::uint32_t s = 0; s + n <= kSlotCount;) {
        std::uint32_t runStart = 0;
        const std::uint32_t length = FreeRun(s, n, &runStart);
        if (length == 0) return 0;
        if (length == n) return Take(runStart, n);
        // The run was too short, so the slot just behind it is in use and can be skipped. For n =
        // 3 with slots 0 and 1 free and 2 taken, the search resumes at 3.
        s = runStart + length + 1;
    }
    return 0;
}

// Settles for the longest free run when none has n slots; among equal runs the first wins. The
// caller must read the slot count from the handle, as it may be less than n.
std::uint32_t BufferSlotPool::AllocateUpTo(std::uint32_t n) {
    if (n == 0) return 0;
    n = std::min<std::uint32_t>(n, 127);
    std::lock_guard<std::mutex> guard(m_lock);
    std::uint32_t bestStart = 0, bestLength = 0;
    for (std::uint32_t s = 0; s < kSlotCount;) {
        std::uint32_t runStart = 0;
        const std::uint32_t length = FreeRun(s, n, &runStart);
        if (length == 0) break;
        if (length > bestLength) {
            bestLength = length;
            bestStart = runStart;
        }
        if (length == n) break;
        s = runStart + length + 1;
    }
    return bestLength ? Take(bestStart, bestLength) : 0;
}

// Adds a count to just the slots that `bytes` covers, so the new handle may be shorter than the
// old one and must be released by itself. The caller must still hold the slots: m_inUse is not
// raised here, so reviving a free slot would upset the totals.
std::uint32_t BufferSlotPool::AddRef(std::uint32_t handle, std::uint64_t bytes) {
    const auto n = static_cast<std::uint32_t>((bytes + kSlotSize - 1) / kSlotSize);
    if (n == 0) return 0;
    std::lock_guard<std::mutex> guard(m_lock);
    const std::uint32_t first = First(handle);
    for (std::uint32_t i = 0; i < n && first + i < kSlotCount; ++i) ++m_counts[first + i];
    return Handle(first, n);
}

void BufferSlotPool::Release(std::uint32_t handle) {
    const std::uint32_t first = First(handle), n = Count(handle);
    std::lock_guard<std::mutex> guard(m_lock);
    for (std::uint32_t i = 0; i < n && first + i < kSlotCount; ++i) {
        // A slot is free again only when its last holder lets go, so the reader and the write
        // queue can release in either order.
        if (m_counts[first + i] > 0 && --m_counts[first + i] == 0) --m_inUse;
    }
}

std::uint32_t BufferSlotPool::SlotsInUse() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_inUse;
}

std::uint32_t BufferSlotPool::PeakSlotsInUse() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_peak;
}

// ---- storage unit ----

StorageUnit::StorageUnit(std::shared_ptr<TrackerLink> link, std::int32_t fileId)
    : m_link(std::move(link)), m_fileId(fileId) {}

StorageUnit::~StorageUnit() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Blocks fetched for a reader are written before the unit goes: dropped,
    // they were fetched again on the next read, and a cache copy damaged
    // meanwhile went unseen. Without a store each write fails and is told so.
    DrainQueue(std::numeric_limits<std::uint64_t>::max());
    m_queue.clear();
    m_store.reset();
    m_cache.reset();
    m_remote.reset();
}

void StorageUnit::AddRef() { m_references.fetch_add(1); }

void StorageUnit::Release() {
    {
        // The lock covers both the last decrement and the erase; otherwise GetUnit could hand out
        // a unit whose count had just reached zero.
        std::lock_guard<std::recursive_mutex> guard(m_link->lock);
        if (m_references.fetch_sub(1) != 1) return;
        if (m_link->tracker) m_link->tracker->m_units.erase(m_fileId);
    }
    // Outside the block above, because the guard must unlock the link's lock before the unit drops
    // its share of the link.
    delete this;
}

void StorageUnit::SetSources(std::uint64_t size, std::unique_ptr<PartialFileBase> store,
                             std::unique_ptr<CacheSource> cache, std::unique_ptr<StorageSource> remote) {
    // The writer may be in the middle of a turn on the old store.
    std::lock_guard<std::recursive_mutex> trackerGuard(m_link->lock);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_size = size;
    // A null store keeps the present one, while the cache and the remote are replaced even by
    // null.
    if (store) {
        m_store = std::move(store);
        m_blockSize = m_store->GetBlockSize();
    }
    m_cache = std::move(cache);
    m_remote = std::move(remote);
}

bool StorageUnit::IsRangePresent(std::uint64_t offset, std::uint64_t length) {
    return m_store && m_store->IsRangePresent(offset, length);
}

// Cuts *count to the end of the file, then copies piece by piece. On failure the pieces before the
// failed one are already in the destination.
bool StorageUnit::FetchData(std::uint64_t offset, std::uint64_t* count, void* destination) {
    if (!destination || !count || offset >= m_size) return false;
    if (*count > m_size - offset) *count = m_size - offset;
    if (!m_store) return m_remote && m_remote->Read(destination, offset, *count);

    const auto bs = static_cast<std::uint64_t>(m_blockSize);
    auto* out = static_cast<std::uint8_t*>(destination);
    std::uint64_t current = offset, remaining = *count;
    StorageRange plan;
    bool havePlan = false;
    while (remaining > 0) {
        // A plan describes one missing run and is made anew once the read has passed it. With
        // blocks of 100, blocks 0 and 3 present, 1 and 2 missing, and no cache, reading 50 to 350
        // plans 100 to 300: 50 local bytes, 200 remote, then a new plan with 50 local.
        if (!havePlan || plan.offset + plan.length <= current) {
            StorageRange range{current, remaining, 0, 0};
            m_store->SkipPresent(range);
            if (m_cache) m_cache->SkipPresent(range);
            m_store->MeasureMissingRun(range);
            if (m_cache) m_cache->MeasureMissingRun(range);
            m_store->AlignToBlocks(range);
            range.reachesEnd = range.offset + range.length >= current + remaining;
            plan = range;
            havePlan = true;
        }
        Chunk kind;
        std::uint64_t length;
        // An empty plan means that nothing is missing in the rest, which is then read in one
        // piece. Otherwise the bytes before the run are local.
        if (plan.length == 0 || current < plan.offset) {
            kind = Chunk::Local;
            length = plan.length == 0 ? remaining : std::min(plan.offset - current, remaining);
        } else {
            length = std::min(plan.offset + plan.length - current, remaining);
            // AlignToBlocks may have moved the plan's start before `current`, so the read can
            // begin inside a missing block. Only whole blocks from a block boundary can go
            // straight to the reader's buffer.
            if (current % bs == 0 && length >= bs) {
                kind = Chunk::RemoteAligned;
                length = std::min(length / bs * bs, kMaxRemoteChunk / bs * bs);
            } else {
                kind = Chunk::RemoteUnaligned;
                // Stops at the end of the block: with blocks of 100, a read at 120 takes at most
                // 80 bytes, after which `current` is on a boundary.
                length = std::min(length, (current / bs + 1) * bs - current);
            }
        }
        bool ok = false;
        const char* what = nullptr;
        switch (kind) {
        case Chunk::Local:
            ok = m_store->Read(out, current, length);
            what = "%s - fail to fetch local data: offset %lld amount %lld";
            break;
        case Chunk::RemoteAligned:
            ok = FetchRemoteAligned(current, length, out);
            what = "%s - fail to fetch remote aligned data: offset %lld amount %lld";
            break;
        case Chunk::RemoteUnaligned:
            ok = FetchRemoteUnaligned(current, length, out);
            what = "%s - fail to fetch remote unaligned data: offset %lld amount %lld";
            break;
        }
        if (!ok) {
            RecordError(104, kCategoryStorageFetch, what, kFetchName, static_cast<long long>(current),
                        static_cast<long long>(length));
            return false;
        }
        current += length;
        out += length;
        remaining -= length;
    }
    return true;
}

// Reads straight into the reader's buffer and copies to the pool only for the later write, so the
// reader does not wait for the disk.
bool StorageUnit::FetchRemoteAligned(std::uint64_t offset, std::uint64_t length, std::uint8_t* destination) {
    if (!m_remote || !m_remote->Read(destination, offset, length)) return false;
    BufferSlotPool& pool = m_link->pool;
    const std::uint32_t handle =
        pool.AllocateExact(static_cast<std::uint32_t>((length + BufferSlotPool::kSlotSize - 1) / BufferSlotPool::kSlotSize));
    if (handle == 0) {
        // No room to queue: write now; the reader has its bytes either way.
        m_store->WriteBlocks(destination, offset, length);
        return true;
    }
    std::memcpy(pool.Data(handle), destination, length);
    QueueWrite(nullptr, offset, static_cast<std::int64_t>(length), handle);
    // QueueWrite has taken its own count on the slots, so they stay filled until DrainQueue has
    // written them.
    pool.Release(handle);
    return true;
}

// The reader wants part of a block, but whole blocks are queued for the store, so the block is
// fetched into one slot and the wanted part copied out. With blocks of 100, 120 + 30 fetches 100
// to 200 and copies from slot byte 20. A block larger than a slot, or no free slot, fails the
// fetch.
bool StorageUnit::FetchRemoteUnaligned(std::uint64_t offset, std::uint64_t length, std::uint8_t* destination) {
    StorageRange widened{offset, length, 0, 0};
    m_store->AlignToBlocks(widened);
    if (!m_remote || widened.length > BufferSlotPool::kSlotSize) return false;
    BufferSlotPool& pool = m_link->pool;
    const std::uint32_t handle = pool.AllocateUpTo(1);
    if (handle == 0) return false;
    const bool ok = m_remote->Read(pool.Data(handle), widened.offset, widened.length);
    if (ok) {
        std::memcpy(destination, pool.Data(handle) + (offset - widened.offset), length);
        TransferRateMeter::Get().AddBytes(widened.length);
        QueueWrite(nullptr, widened.offset, static_cast<std::int64_t>(widened.length), handle);
    }
    pool.Release(handle);
    return ok;
}

bool StorageUnit::QueueWrite(WriteCompletion* completion, std::uint64_t offset, std::int64_t count,
                             std::uint32_t handle) {
    // Both counts are taken before the request can be seen by the writer; Complete gives them
    // back, one call for each queued write.
    if (completion) {
        completion->AddRef();
        completion->AddOutstanding();
    }
    const std::uint32_t held = m_link->pool.AddRef(handle, static_cast<std::uint64_t>(count));
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // The unit's lock is released before the link's is taken. Holding both in this order would
        // cross with the writer, which takes them the other way round.
        m_queue.push_back({completion, held, offset, static_cast<std::int32_t>(count)});
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_link->lock);
        if (StorageTracker* tracker = m_link->tracker) {
            tracker->Wake();
            tracker->StartThread();
            return true;
        }
    }
    // The writer went with its tracker: the blocks are written here and now.
    DrainQueue(std::numeric_limits<std::uint64_t>::max());
    return true;
}

// Writes requests in the order queued and returns true when some remain. A failed write is not
// tried again: its completion is told and its slots are freed.
bool StorageUnit::DrainQueue(std::uint64_t budget) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::uint64_t written = 0;
    while (!m_queue.empty() && written <= budget) {
        WriteRequest request = m_queue.front();
        m_queue.pop_front();
        BufferSlotPool& pool = m_link->pool;
        // Without a store the request counts as failed, yet the slots and the completion are still
        // let go below.
        const bool ok = m_store && m_store->WriteBlocks(pool.Data(request.handle), request.offset,
                                                        static_cast<std::uint64_t>(request.count));
        if (request.completion) request.completion->Complete(!ok);
        pool.Release(request.handle);
        written += static_cast<std::uint64_t>(request.count);
    }
    return !m_queue.empty();
}

// ---- tracker ----

StorageTracker::StorageTracker() : m_link(std::make_shared<TrackerLink>()), m_lock(m_link->lock) {
    m_link->tracker = this;
}

StorageTracker::~StorageTracker() {
    Stop();
    // Units still counted belong to their holders: their queued blocks are
    // written now, and each keeps the shared lock and pool until it goes.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (auto& [id, unit] : m_units) unit->DrainQueue(std::numeric_limits<std::uint64_t>::max());
    m_units.clear();
    // From here on QueueWrite finds no tracker and writes at once, and a unit's Release leaves the
    // map alone.
    m_link->tracker = nullptr;
}

StorageUnitRef StorageTracker::GetUnit(std::int32_t fileId) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // The map holds plain pointers, so an entry must be erased before its unit is deleted, as
    // StorageUnit::Release does.
    StorageUnit*& unit = m_units[fileId];
    if (!unit) unit = new StorageUnit(m_link, fileId);
    return StorageUnitRef(unit);
}

void StorageTracker::RemoveUnit(StorageUnit* unit) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto it = m_units.find(unit->FileId());
    // The pointer is compared as well, since GetUnit may have made a new unit for the same id
    // after an earlier removal.
    if (it != m_units.end() && it->second == unit) m_units.erase(it);
}

std::size_t StorageTracker::UnitCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_units.size();
}

// May be called for each queued write: a running thread is kept, and once m_stop is set no new one
// starts.
bool StorageTracker::StartThread() {
    std::lock_guard<std::mutex> guard(m_threadLock);
    if (m_thread) return true;
    if (m_stop.load()) return false;
    return Thread::CreateThread(&StorageTracker::ThreadMain, this, &m_thread, "Streaming Storage Thread", 0);
}

std::uint32_t StorageTracker::ThreadMain(void* self) {
    static_cast<StorageTracker*>(self)->Run();
    return 0;
}

void StorageTracker::Run() {
    while (!m_stop.load()) {
        // The wait has a timeout, so the queues are looked at again even if no signal comes.
        m_wake.Wait(1000);
        for (;;) {
            if (m_stop.load()) return;
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            StorageUnit* busy = nullptr;
            // Takes the first unit in map order that has work, and starts from the beginning again
            // after each turn.
            for (auto& [id, unit] : m_units) {
                std::lock_guard<std::recursive_mutex> unitGuard(unit->m_lock);
                if (!unit->m_queue.empty()) {
                    busy = unit;
                    break;
                }
            }
            if (!busy) break;
            // A completion told in this turn may drop the unit's last outside reference.
            StorageUnitRef hold(busy);
            // One turn only. The locks are then dropped, so GetUnit, SetSources and Stop do not
            // have to wait for a whole queue.
            busy->DrainQueue(kTurnBytes);
        }
    }
}

void StorageTracker::Stop() {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Set under the link's lock, which QueueWrite holds while it calls StartThread. So a
        // thread is either started before this and found below, or not started at all.
        m_stop.store(true);
    }
    m_wake.Signal();
    Thread::ThreadRecord* thread;
    {
        std::lock_guard<std::mutex> guard(m_threadLock);
        // Taking the pointer out under the lock means that a second Stop finds nothing to wait
        // for.
        thread = m_thread;
        m_thread = nullptr;
    }
    if (thread) {
        // No lock may be held here: Run needs m_lock to finish its turn, and waiting with it held
        // would never end.
        Thread::WaitForThread(thread);
        Thread::CloseThread(thread);
    }
    PartialBlockTracker::ClearSaved();
}

// ---- rate meter ----

TransferRateMeter& TransferRateMeter::Get() {
    static TransferRateMeter meter;
    return meter;
}

void TransferRateMeter::AddBytes(std::uint64_t n) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto now = static_cast<std::uint32_t>(Time::GetMillisecondCounter());
    if (m_start == 0) m_start = now;
    m_total += n;
    // Unsigned subtraction stays right when the 32-bit millisecond counter wraps. Bytes added
    // within 100 ms of the last sample raise m_total without a new sample, so the 50 gaps of a
    // full ring span more than 5 seconds.
    if (now - m_samples[m_index].time > 100) {
        m_index = (m_index + 1) % 51;
        m_samples[m_index] = {m_total, now};
    }
}

std::uint64_t TransferRateMeter::TotalBytes() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_total;
}

std::uint64_t TransferRateMeter::Rate() {
    std::lock_guard<std::mutex> guard(m_lock);
    const Sample& newest = m_samples[m_index];
    // The slot after the newest is the oldest once the ring is full; before that, unused slots
    // with time 0 are skipped.
    std::uint32_t oldestIndex = (m_index + 1) % 51;
    while (oldestIndex != m_index && m_samples[oldestIndex].time == 0) oldestIndex = (oldestIndex + 1) % 51;
    const Sample& oldest = m_samples[oldestIndex];
    std::uint64_t bytes;
    std::uint32_t ms;
    // With a single sample there is no pair to compare, so the total since the first AddBytes is
    // used. Right after that first call the span is 0 ms and the rate is 0.
    if (oldestIndex == m_index) {
        bytes = m_total;
        ms = newest.time - m_start;
    } else {
        bytes = newest.total - oldest.total;
        ms = newest.time - oldest.time;
    }
    // Bytes per second: 500000 bytes in 2000 ms give 250 * 1000 = 250000.
    return ms == 0 || bytes == 0 ? 0 : bytes / ms * 1000;
}

// ---- write completion ----

WriteCompletion::WriteCompletion(StorageUnitRef unit, std::uint64_t position, std::uint64_t size, Listener* listener)
    : m_unit(std::move(unit)), m_position(position), m_size(size), m_listener(listener) {}

// The listener gets its result only here, when the last reference goes, and true only if the range
// was found present.
WriteCompletion::~WriteCompletion() {
    if (m_listener) {
        m_listener->result = m_state.load() == kPresent;
        ReleaseListener(m_listener);
    }
}

void WriteCompletion::Complete(bool failed) {
    if (failed) m_state.store(kFailed);
    if (m_outstanding.fetch_sub(1) == 1) {
        // The last write asks the store about the whole range, and its answer overrides an earlier
        // failure: what counts is that all the blocks are there.
        if (m_unit && m_unit->IsRangePresent(m_position, m_size)) m_state.store(kPresent);
        m_event.Signal();
    }
    // Gives back the reference taken by QueueWrite. It may delete the object, so nothing may
    // follow it.
    Release();
}

void WriteCompletion::Release() {
    if (m_references.fetch_sub(1) == 1) delete this;
}

void ReleaseListener(WriteCompletion::Listener* listener) {
    if (listener && listener->references.fetch_sub(1) == 1) listener->Destroy();
}

}  // namespace Corvane::Storage
