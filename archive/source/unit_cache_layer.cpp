// IOAlignUnit: four 1 MiB units cached in most-recently-used order, so that
// the layer below (the write read-back check) sees whole units only.

#include <algorithm>
#include <cstring>

#include "base/file/file.h"
#include "file_layers.h"

namespace System_Rikkal {

using namespace Corvane::Rikkal;
using State = FileHandle::UnitCacheState;

namespace {

// Splits each read and write at unit boundaries: partial units go through the cache, while runs of
// whole units pass straight to the layer below. GetUnit loads units and evicts the last slot, and
// FlushSlot writes changed ones back. The state keeps two sizes: logicalSize is what callers see,
// validEnd is how far the layer below has been filled, and dirty units account for data between
// them. UnitOpen must run first, because the other operations use the state it creates.
constexpr std::uint64_t kUnit = State::kUnitSize;

bool Below(FileHandle* h, std::uint32_t operation, std::uint8_t* buffer, std::uint64_t position, std::uint32_t* count)
{
    return TransferBelow(h, kUnitCacheLayer.slots[operation], operation, buffer, position, count);
}

// Allocates one block on first use, with kAlignment spare bytes so the start can be rounded up.
// The mask needs a power of two: with an alignment of 4096, address 5000 becomes 8192.
bool EnsureBuffers(State& s)
{
    if (s.raw) return true;
    s.raw = Corvane::Memory::Allocate(State::kSlots * kUnit + State::kAlignment);
    if (!s.raw) return false;
    auto at = (reinterpret_cast<std::uintptr_t>(s.raw) + State::kAlignment - 1) & ~(State::kAlignment - 1);
    for (int i = 0; i < State::kSlots; ++i) s.slots[i].buffer = reinterpret_cast<std::uint8_t*>(at + i * kUnit);
    return true;
}

// A slot's unit is the byte offset of its start, not an index, and -1 means empty. A unit at or
// past logicalSize was cut off, so its changes are discarded.
bool FlushSlot(FileHandle* h, State::Slot& slot)
{
    State& s = *h->unitCache;
    if (!slot.dirty || slot.unit < 0) return true;
    const auto u = static_cast<std::uint64_t>(slot.unit);
    if (u >= s.logicalSize) {
        slot.dirty = false;
        return true;
    }
    // The last unit is written only up to the logical end: with a size of 2.5 MiB, the unit at 2
    // MiB writes 512 KiB.
    auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kUnit, s.logicalSize - u));
    if (!Below(h, kIOWrite, slot.buffer, u, &n)) return false;
    s.validEnd = std::max(s.validEnd, u + n);
    slot.dirty = false;
    return true;
}

// Slots move together with their buffer pointers, so no unit data is copied.
void MoveToFront(State& s, int index)
{
    const State::Slot slot = s.slots[index];
    for (int i = index; i > 0; --i) s.slots[i] = s.slots[i - 1];
    s.slots[0] = slot;
}

// Returns the unit starting at u in slot 0, or null on failure. The pointer is good only until the
// next call, which may reorder the slots.
State::Slot* GetUnit(FileHandle* h, std::uint64_t u, bool dirty)
{
    State& s = *h->unitCache;
    if (!EnsureBuffers(s)) return nullptr;
    int index = -1;
    for (int i = 0; i < State::kSlots; ++i)
        if (s.slots[i].unit == static_cast<std::int64_t>(u)) index = i;
    if (index < 0) {
        index = State::kSlots - 1;
        State::Slot& slot = s.slots[index];
        if (!FlushSlot(h, slot)) return nullptr;
        // Marked empty before loading, so a failed read cannot leave the old unit number on
        // overwritten bytes.
        slot.unit = -1;
        std::uint32_t have = 0;
        if (u < s.validEnd) {
            std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kUnit, s.validEnd - u));
            if (!Below(h, kIORead, slot.buffer, u, &n)) return nullptr;
            have = n;
        }
        // Bytes the layer below did not supply read as zero, which also clears what the evicted
        // unit left behind.
        std::memset(slot.buffer + have, 0, kUnit - have);
        slot.unit = static_cast<std::int64_t>(u);
        slot.dirty = false;
    }
    MoveToFront(s, index);
    // Or-ed in, so reading a changed unit does not lose its pending write.
    s.slots[0].dirty |= dirty;
    return &s.slots[0];
}

bool FlushAll(FileHandle* h)
{
    State& s = *h->unitCache;
    int order[State::kSlots];
    for (int i = 0; i < State::kSlots; ++i) order[i] = i;
    std::sort(order, order + State::kSlots, [&](int a, int b) { return s.slots[a].unit < s.slots[b].unit; });
    bool ok = true;
    // FlushSlot stands first in the condition, so one failure does not stop the remaining units
    // from being written.
    for (int i : order) ok = FlushSlot(h, s.slots[i]) && ok;
    return ok;
}

void Drop(State& s, std::uint64_t from, std::uint64_t to)
{
    for (auto& slot : s.slots)
        if (slot.unit >= 0 && static_cast<std::uint64_t>(slot.unit) >= from && static_cast<std::uint64_t>(slot.unit) < to) {
            slot.unit = -1;
            slot.dirty = false;
        }
}

bool UnitGetSize(StackNode*, IORequest& r);

bool UnitOpen(StackNode* node, IORequest& r)
{
    if (!PassOn(node, r)) return false;
    FileHandle* h = r.file;
    h->unitCache = std::make_unique<State>();
    IORequest size{};
    size.operation = kIOGetSize;
    size.file = h;
    // A failed size query leaves both sizes at 0.
    const std::uint64_t below = PassOnBelow(h, &UnitGetSize, size) ? size.position : 0;
    h->unitCache->logicalSize = below;
    h->unitCache->validEnd = below;
    return true;
}

bool RangeError()
{
    Corvane::File::SetErrorMessage(10, "IOAlignUnit::Read - Range Error", 4);
    Corvane::File::SetLastError(10);
    return false;
}

bool UnitRead(StackNode* node, IORequest& r)
{
    FileHandle* h = r.file;
    State& s = *h->unitCache;
    const std::int64_t p0 = static_cast<std::int64_t>(r.position);
    // Compared as signed, so a position with the top bit set counts as negative. A read exactly at
    // logicalSize passes and returns 0 bytes.
    if (p0 < s.base || r.position > s.logicalSize) return RangeError();
    std::uint64_t p = r.position;
    std::uint64_t n = std::min<std::uint64_t>(r.count, s.logicalSize - p);
    auto* out = static_cast<std::uint8_t*>(r.buffer);
    std::uint64_t done = 0;
    if (n == 0) {
        r.count = 0;
        return true;
    }
    if (p % kUnit) {
        const std::uint64_t u = p - p % kUnit;
        State::Slot* slot = GetUnit(h, u, false);
        if (!slot) return false;
        const std::uint64_t k = std::min(n, kUnit - p % kUnit);
        std::memcpy(out, slot->buffer + p % kUnit, k);
        done = k;
        p += k;
        n -= k;
    }
    if (n > 0) {
        // Dirty units in the range reach the layer below before it is read.
        for (auto& slot : s.slots)
            if (slot.dirty && slot.unit >= 0 && static_cast<std::uint64_t>(slot.unit) + kUnit > p &&
                static_cast<std::uint64_t>(slot.unit) < p + n && !FlushSlot(h, slot))
                return false;
        // A read reaching the end of the file goes below entirely; otherwise only whole units do.
        // In a 4 MiB file, 2.5 MiB read from 0 takes 2 MiB directly and the last 512 KiB through
        // the cache.
        std::uint64_t straight = p + n == s.logicalSize ? n : n / kUnit * kUnit;
        if (straight > 0) {
            auto got = static_cast<std::uint32_t>(straight);
            if (!Below(h, kIORead, out + done, p, &got)) return false;
            done += got;
            // A short read from below ends the request successfully with the bytes obtained so
            // far.
            if (got < straight) {
                r.count = static_cast<std::uint32_t>(done);
                return true;
            }
            p += straight;
            n -= straight;
        }
        if (n > 0) {
            State::Slot* slot = GetUnit(h, p, false);
            if (!slot) return false;
            std::memcpy(out + done, slot->buffer, n);
            done += n;
        }
    }
    r.count = static_cast<std::uint32_t>(done);
    return true;
}

// Writing 2 MiB at 1.5 MiB puts 512 KiB into the cached unit at 1 MiB, sends 1 MiB below at 2 MiB,
// and caches the last 512 KiB in the unit at 3 MiB.
bool UnitWrite(StackNode* node, IORequest& r)
{
    FileHandle* h = r.file;
    State& s = *h->unitCache;
    if (static_cast<std::int64_t>(r.position) < s.base) return false;
    std::uint64_t p = r.position;
    std::uint64_t n = r.count;
    const auto* in = static_cast<const std::uint8_t*>(r.buffer);
    auto intoCache = [&](std::uint64_t k) {
        State::Slot* slot = GetUnit(h, p - p % kUnit, true);
        if (!slot) return false;
        std::memcpy(slot->buffer + p % kUnit, in, k);
        in += k;
        p += k;
        n -= k;
        s.logicalSize = std::max(s.logicalSize, p);
        return true;
    };
    if (p % kUnit && !intoCache(std::min(n, kUnit - p % kUnit))) return false;
    const std::uint64_t whole = n / kUnit * kUnit;
    if (whole > 0) {
        // Cached copies of these units are about to be replaced in full; a dirty one kept here
        // would later overwrite the new data.
        Drop(s, p, p + whole);
        auto k = static_cast<std::uint32_t>(whole);
        if (!Below(h, kIOWrite, const_cast<std::uint8_t*>(in), p, &k)) return false;
        in += whole;
        p += whole;
        n -= whole;
        s.validEnd = std::max(s.validEnd, p);
        s.logicalSize = std::max(s.logicalSize, p);
    }
    if (n > 0 && !intoCache(n)) return false;
    return true;
}

bool UnitFlush(StackNode* node, IORequest& r) { return FlushAll(r.file) && PassOn(node, r); }

// Answers from the cache state, since the layer below may not yet hold data that is still dirty.
bool UnitGetSize(StackNode*, IORequest& r)
{
    r.position = r.file->unitCache->logicalSize;
    return true;
}

bool UnitSetSize(StackNode* node, IORequest& r)
{
    State& s = *r.file->unitCache;
    const std::uint64_t size = r.position;
    const std::uint64_t keep = size - size % kUnit;
    // Keeps the unit containing the new end: for 2.5 MiB, units from 3 MiB on are dropped and the
    // one at 2 MiB is zeroed past 512 KiB, so growing the file later does not bring old bytes
    // back.
    Drop(s, size % kUnit ? keep + kUnit : keep, ~0ull);
    for (auto& slot : s.slots)
        if (slot.unit == static_cast<std::int64_t>(keep) && size % kUnit)
            std::memset(slot.buffer + size % kUnit, 0, kUnit - size % kUnit);
    s.logicalSize = size;
    // Only ever lowered here: after growth, GetUnit must still zero-fill the added range.
    s.validEnd = std::min(s.validEnd, size);
    return PassOn(node, r);
}

// Dirty units are written first: releasing them unwritten would lose data.
bool UnitReleaseBuffers(StackNode* node, IORequest& r)
{
    State& s = *r.file->unitCache;
    if (!FlushAll(r.file)) return false;
    Corvane::Memory::Free(s.raw);
    s.raw = nullptr;
    // The slots point into the freed block, so they are reset too; the next GetUnit allocates
    // again, while both sizes stay.
    for (auto& slot : s.slots) slot = State::Slot{};
    return PassOn(node, r);
}

bool UnitClose(StackNode* node, IORequest& r)
{
    FileHandle* h = r.file;
    // FlushAll reaches the state through h, so it must still exist when this callback runs.
    return CloseLayerState(node, r, h->unitCache, [h] { return FlushAll(h); });
}

}  // namespace

// Below looks up its own entry here by operation number, so the order of the entries matters.
const LayerTable kUnitCacheLayer = {
    kStackUnitCache,
    nullptr,
    {&UnitOpen, &UnitClose, &UnitRead, &UnitWrite, &UnitFlush, &UnitGetSize, &UnitSetSize, nullptr, nullptr,
     &UnitReleaseBuffers, nullptr},
};

}  // namespace System_Rikkal
