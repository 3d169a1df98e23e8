// Free space of an archive being written. Gaps come from the layout of the
// committed blocks; space given back during a write is reused only after the
// next commit, so an interrupted write never overwrites bytes that the last
// committed tables still point at.

#include <algorithm>

#include "archive/archive.h"

namespace Corvane::Rikkal {
namespace {

constexpr std::uint64_t kMargin = 64 * 1024;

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

void InitSpace(Archive* a)
{
    std::lock_guard guard(a->space.lock);
    SpaceState& s = a->space;
    s.gaps.clear();
    s.reserved = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used;
    for (const auto& b : a->blockTable)
        if ((b.flags & RKLFILE_BLOCK_EXISTS) && b.storedSize)
            used.emplace_back(b.position, b.position + b.storedSize + ChunkDigestSize(b.storedSize, a->header.rawChunkSize));
    std::sort(used.begin(), used.end());
    std::uint64_t at = std::max<std::uint64_t>(a->header.headerSize, HeaderSizeForVersion(a->header.version));
    for (const auto& [from, to] : used) {
        if (from > at) s.gaps.emplace(from - at, at);
        at = std::max(at, to);
    }
    s.dataEnd = at;
    s.committedEnd = at;
    s.started = true;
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

std::uint64_t AllocateSpace(Archive* a, std::uint64_t size, bool allowGaps)
{
    std::lock_guard guard(a->space.lock);
    SpaceState& s = a->space;
    if (allowGaps && size > 0) {
        auto it = s.gaps.lower_bound(size);
        if (it != s.gaps.end()) {
            const std::uint64_t position = it->second;
            const std::uint64_t gapSize = it->first;
            s.gaps.erase(it);
            if (gapSize > size) s.gaps.emplace(gapSize - size, position + size);
            return position;
        }
    }
    return s.dataEnd;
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
