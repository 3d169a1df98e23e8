// Free space of an archive being written. Removed files keep their block
// entries with the exists bit clear; those entries describe the gaps. A file
// removed in a write session is held out of the gaps until the next commit,
// so an interrupted write never overwrites bytes that the last committed
// tables still point at.

#include <algorithm>

#include "archive/archive.h"
#include "base/file/file.h"

namespace Corvane::Rikkal {
namespace {

constexpr std::uint64_t kMargin = 64 * 1024;

bool IsFree(const BlockEntry& b) { return !(b.flags & RKLFILE_BLOCK_EXISTS); }

// Free entries that may become gaps: within the data, over no live entry and
// over no other gap (a damaged table could name the same bytes twice).
std::vector<std::uint32_t> UsableFreeEntries(const Archive* a)
{
    const auto& blocks = a->blockTable;
    const std::uint64_t start = std::max<std::uint64_t>(a->header.headerSize, HeaderSizeForVersion(a->header.version));
    std::vector<std::uint32_t> order;
    // Entries of no size take no bytes, live or not.
    for (std::uint32_t i = 0; i < blocks.size(); ++i)
        if (blocks[i].storedSize) order.push_back(i);
    std::sort(order.begin(), order.end(), [&blocks](std::uint32_t x, std::uint32_t y) {
        return blocks[x].position != blocks[y].position ? blocks[x].position < blocks[y].position : x < y;
    });
    // The lowest start of a live entry at or after each place in the order.
    std::vector<std::uint64_t> nextLive(order.size() + 1, ~0ull);
    for (std::size_t i = order.size(); i-- > 0;)
        nextLive[i] = IsFree(blocks[order[i]]) ? nextLive[i + 1] : blocks[order[i]].position;
    std::vector<std::uint32_t> usable;
    std::uint64_t covered = start;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const BlockEntry& b = blocks[order[i]];
        const std::uint64_t size = WithDigests(a, b.storedSize);
        const bool fits = b.position >= covered && b.position + size >= b.position &&
                          b.position + size <= std::min(nextLive[i + 1], a->space.dataEnd);
        if (IsFree(b) && fits && !b.heldUntilCommit) usable.push_back(order[i]);
        if (!IsFree(b) || fits) covered = std::max(covered, b.position + size);
    }
    return usable;
}

}  // namespace

std::uint64_t WithDigests(const Archive* a, std::uint64_t n)
{
    return n + ChunkDigestSize(n, a->header.rawChunkSize);
}

bool SplitDigests(const Archive* a, std::uint64_t t, std::uint64_t* overhead)
{
    const std::int64_t k = a->header.rawChunkSize;
    *overhead = 0;
    if (k <= 0 || t == 0) return true;
    // Each chunk of k bytes carries 16 bytes of digest behind the data.
    *overhead = 16 * ((t + static_cast<std::uint64_t>(k) + 15) / (static_cast<std::uint64_t>(k) + 16));
    return *overhead <= t && WithDigests(a, t - *overhead) == t;
}

bool InitSpace(Archive* a)
{
    std::lock_guard guard(a->space.lock);
    SpaceState& s = a->space;
    if (s.started) return true;
    // The file's real size bounds the data: new files go at its end, never
    // past bytes that a damaged entry only claims.
    std::uint64_t fileEnd = ~0ull;
    File::FileInfo info;
    if (a->stream && File::GetStreamInfo(a->stream, &info))
        fileEnd = info.size >= a->archiveStart ? info.size - a->archiveStart : 0;
    std::uint64_t end = std::max<std::uint64_t>(a->header.headerSize, HeaderSizeForVersion(a->header.version));
    for (std::uint32_t i = 0; i < a->blockTable.size(); ++i) {
        const BlockEntry& b = a->blockTable[i];
        if (IsFree(b) || !b.storedSize) continue;
        const std::uint64_t bytes = WithDigests(a, b.storedSize);
        if (b.position > fileEnd || bytes > fileEnd - b.position) {
            SetArchiveError(87, "InitSpace - block %u claims bytes %llu to %llu past the archive file's end %llu", i,
                            static_cast<unsigned long long>(b.position),
                            static_cast<unsigned long long>(b.position + bytes),
                            static_cast<unsigned long long>(fileEnd));
            return false;
        }
        end = std::max(end, b.position + bytes);
    }
    s.reserved = 0;
    s.dataEnd = end;
    s.committedEnd = end;
    s.started = true;
    RebuildGapMap(a);
    return true;
}

void RebuildGapMap(Archive* a)
{
    std::lock_guard guard(a->space.lock);
    auto& blocks = a->blockTable;
    auto& gaps = a->space.gaps;
    gaps.clear();
    const std::vector<std::uint32_t> usable = UsableFreeEntries(a);
    for (std::size_t i = 0; i < usable.size();) {
        // A run of free entries that follow each other without a byte between.
        BlockEntry& first = blocks[usable[i]];
        std::uint64_t t = WithDigests(a, first.storedSize);
        std::size_t j = i + 1;
        for (; j < usable.size(); ++j) {
            const BlockEntry& b = blocks[usable[j]];
            const std::uint64_t size = WithDigests(a, b.storedSize);
            // The block table keeps 32-bit stored sizes.
            if (b.position != first.position + t || t + size - ChunkDigestSize(t + size, a->header.rawChunkSize) >
                                                         0xFFFFFFFFull)
                break;
            t += size;
        }
        std::uint64_t overhead = 0;
        std::size_t rest = i + 1;
        if (!SplitDigests(a, t, &overhead) && j - i >= 2 && t > 32) {
            // No data size occupies t bytes: the last 32 become a gap of their own.
            std::uint64_t shortened = 0;
            if (SplitDigests(a, t - 32, &shortened)) {
                t -= 32;
                overhead = shortened;
                BlockEntry& second = blocks[usable[i + 1]];
                second.position = first.position + t;
                second.storedSize = 16;
                gaps.emplace(WithDigests(a, 16), usable[i + 1]);
                rest = i + 2;
            }
        }
        if (!SplitDigests(a, t, &overhead)) {
            // Still no size fits: each entry of the run stays a gap by itself.
            for (std::size_t k = i; k < j; ++k) gaps.emplace(WithDigests(a, blocks[usable[k]].storedSize), usable[k]);
            i = j;
            continue;
        }
        first.storedSize = t - overhead;
        gaps.emplace(t, usable[i]);
        for (std::size_t k = rest; k < j; ++k) {
            blocks[usable[k]].position = first.position + t;
            blocks[usable[k]].storedSize = 0;
        }
        i = j;
    }
}

std::uint64_t FreeSpaceLeft(Archive* a)
{
    if (a->packedBlockTable) return ~0ull;
    const std::uint64_t limit = a->header.version == 0 ? 0xFFFFFFFFull : kMaxClassicPosition;
    // Room the tables and the listfile will need at the close, and a margin.
    const std::uint64_t used = 262 * std::uint64_t{a->nameList.size()} + 16 * std::uint64_t{a->hashTable.size()} +
                               58 * std::uint64_t{a->blockTable.size()} + a->space.reserved + a->space.dataEnd + kMargin;
    return used >= limit ? 0 : limit - used;
}

bool ReserveSpace(Archive* a, std::uint64_t size)
{
    std::lock_guard guard(a->space.lock);
    if (WithDigests(a, size) > FreeSpaceLeft(a)) return false;
    a->space.reserved += WithDigests(a, size);
    return true;
}

bool AllocateFromGap(Archive* a, std::uint64_t need, std::uint64_t* position)
{
    std::lock_guard archive(a->lock);
    std::lock_guard guard(a->space.lock);
    auto& gaps = a->space.gaps;
    if (need == 0) return false;
    for (auto it = gaps.lower_bound(need); it != gaps.end(); ++it) {
        const std::uint32_t index = it->second;
        if (index >= a->blockTable.size()) continue;
        BlockEntry& e = a->blockTable[index];
        const std::uint64_t g = WithDigests(a, e.storedSize);
        if (g < need) continue;
        std::uint64_t overhead = 0;
        if (g == need) {
            gaps.erase(it);
            e.storedSize = 0;
            *position = e.position;
            return true;
        }
        // The rest must again be some data size with its digests.
        const std::uint64_t r = g - need;
        if (!SplitDigests(a, r, &overhead)) continue;
        gaps.erase(it);
        *position = e.position;
        e.position += need;
        e.storedSize = r - overhead;
        gaps.emplace(r, index);
        return true;
    }
    return false;
}

std::uint64_t AllocateSpace(Archive* a, std::uint64_t size, bool useGaps, bool raw)
{
    const std::uint64_t need = raw ? size : WithDigests(a, size);
    std::uint64_t position = 0;
    // A gap leaves the reservation of the file in place.
    if (useGaps && AllocateFromGap(a, need, &position)) return position;
    std::lock_guard guard(a->space.lock);
    ReleaseReservation(a, need);
    return a->space.dataEnd;
}

void ReleaseReservation(Archive* a, std::uint64_t bytes)
{
    std::lock_guard guard(a->space.lock);
    a->space.reserved -= std::min(a->space.reserved, bytes);
}

void CommitSpace(Archive* a, std::uint64_t position, std::uint64_t size)
{
    std::lock_guard guard(a->space.lock);
    a->space.dataEnd = std::max(a->space.dataEnd, position + size);
}

std::unique_lock<std::mutex> WaitForDataEnd(Archive* a, bool* own)
{
    SpaceState& s = a->space;
    std::unique_lock claim(s.claimLock);
    *own = s.claimed && s.claimOwner == std::this_thread::get_id();
    if (!*own) s.claimFree.wait(claim, [&s] { return !s.claimed; });
    return claim;
}

bool ClaimDataEnd(Archive* a, std::uint64_t* position)
{
    bool own = false;
    std::unique_lock claim = WaitForDataEnd(a, &own);
    if (own) return false;
    a->space.claimed = true;
    a->space.claimOwner = std::this_thread::get_id();
    std::lock_guard guard(a->space.lock);
    *position = a->space.dataEnd;
    return true;
}

void ReleaseDataEnd(Archive* a)
{
    {
        std::lock_guard claim(a->space.claimLock);
        a->space.claimed = false;
    }
    a->space.claimFree.notify_all();
}

void ResizeSpace(Archive* a, std::uint64_t position, std::uint64_t oldSize, std::uint64_t newSize, bool raw)
{
    std::lock_guard guard(a->space.lock);
    SpaceState& s = a->space;
    const std::uint64_t o = raw ? oldSize : WithDigests(a, oldSize);
    const std::uint64_t n = raw ? newSize : WithDigests(a, newSize);
    // Only bytes placed in this write session: the committed tables may still
    // point below the committed end, so a killed writer must not have written there.
    if (position >= s.committedEnd && position + o == s.dataEnd) s.dataEnd = position + n;
}

void ReleaseSpace(Archive* a, std::uint64_t position, std::uint64_t size)
{
    // Anywhere else the layout read at the next preparation finds it free.
    ResizeSpace(a, position, size, 0, true);
}

}  // namespace Corvane::Rikkal
