// Unbuffered transfers: requests whose buffer or size is not aligned to the
// volume's sector go through one aligned bounce buffer; the size the file
// below sees is kept aligned and cut back to the logical size at close.

#include <cstring>

#include "file_layers.h"
#include "platform/file_lock.h"

namespace System_Rikkal {

using namespace Corvane::Rikkal;

namespace {

// Largest transfer through the bounce buffer. It is a multiple of every power-of-two sector size
// up to 1 MiB, so with those only the last piece of a request can need rounding.
constexpr std::uint64_t kPiece = 1u << 20;

// The mask is the sector size less one and needs a power of two: with mask 511, 513 becomes 1024
// and 512 stays 512.
std::uint64_t RoundUp(std::uint64_t v, std::uint64_t mask) { return (v + mask) & ~mask; }

bool Aligned(const void* p, std::uint64_t size, std::uint64_t mask)
{
    return (reinterpret_cast<std::uintptr_t>(p) & mask) == 0 && (size & mask) == 0;
}

bool Below(FileHandle* h, std::uint32_t operation, void* buffer, std::uint64_t position, std::uint32_t* count)
{
    return TransferBelow(h, kUnbufferedLayer.slots[operation], operation, buffer, position, count);
}

// The request's position field carries the size both ways: the new size going in for kIOSetSize,
// the answer coming out for kIOGetSize.
bool BelowSize(FileHandle* h, std::uint32_t operation, std::uint64_t* size)
{
    IORequest r;
    r.operation = operation;
    r.file = h;
    r.position = *size;
    const bool ok = PassOnBelow(h, kUnbufferedLayer.slots[operation], r);
    *size = r.position;
    return ok;
}

bool AlignOpen(StackNode* node, IORequest& r)
{
    if (!PassOn(node, r)) return false;
    FileHandle* h = r.file;
    auto state = std::make_unique<FileHandle::AlignState>();
    const std::uint32_t sector = platform::file::GetSectorSize(h->name.c_str());
    // The mask arithmetic works only for powers of two, so a sector size of zero or any other
    // value falls back to 64 KiB.
    state->mask = (sector != 0 && (sector & (sector - 1)) == 0) ? sector - 1 : 65535;
    // The extra sector leaves room for a full piece after the start is rounded up: with mask 4095,
    // a block at 0x10010 gives a bounce buffer at 0x11000.
    state->raw = Corvane::Memory::Allocate(state->mask + 1 + kPiece);
    if (!state->raw) return false;
    state->bounce = reinterpret_cast<std::uint8_t*>(
        RoundUp(reinterpret_cast<std::uintptr_t>(state->raw), state->mask));
    std::uint64_t size = 0;
    state->logicalSize = BelowSize(h, kIOGetSize, &size) ? size : 0;
    h->align = std::move(state);
    h->position = 0;
    return true;
}

bool AlignRead(StackNode* node, IORequest& r)
{
    auto& s = *r.file->align;
    // Nothing past the logical end: what lies there below is padding.
    const std::uint64_t end = s.logicalSize;
    const std::uint64_t want = r.position >= end ? 0 : std::min<std::uint64_t>(r.count, end - r.position);
    // A request cut short by the logical end takes the bounce path even when aligned. With
    // 512-byte sectors and logical size 1000, reading 4096 bytes at 512 fetches 512 below, copies
    // 488 and reports 488.
    if (Aligned(r.buffer, want, s.mask) && want == r.count) return PassOn(node, r);
    auto* out = static_cast<std::uint8_t*>(r.buffer);
    std::uint64_t done = 0;
    while (done < want) {
        const std::uint64_t piece = std::min(kPiece, want - done);
        auto got = static_cast<std::uint32_t>(RoundUp(piece, s.mask));
        if (!Below(r.file, kIORead, s.bounce, r.position + done, &got)) return false;
        const std::uint64_t copied = std::min<std::uint64_t>(piece, got);
        std::memcpy(out + done, s.bounce, copied);
        done += copied;
        // A short read below ends the loop but still succeeds, with the count telling how much
        // arrived.
        if (got < piece) break;
    }
    r.count = static_cast<std::uint32_t>(done);
    return true;
}

bool AlignWrite(StackNode* node, IORequest& r)
{
    auto& s = *r.file->align;
    if (Aligned(r.buffer, r.count, s.mask)) {
        if (!PassOn(node, r)) return false;
    } else {
        const auto* in = static_cast<const std::uint8_t*>(r.buffer);
        std::uint64_t done = 0;
        while (done < r.count) {
            const std::uint64_t piece = std::min<std::uint64_t>(kPiece, r.count - done);
            const auto rounded = static_cast<std::uint32_t>(RoundUp(piece, s.mask));
            // The padding keeps the bytes already there, so rounding never overwrites data.
            if (rounded != piece) {
                std::uint32_t got = rounded;
                if (!Below(r.file, kIORead, s.bounce, r.position + done, &got)) got = 0;
                // Clears what the read did not fill, so leftovers of an earlier transfer in the
                // shared buffer are not written out.
                std::memset(s.bounce + got, 0, rounded - std::min(got, rounded));
            }
            // Must follow the read above, which fills the same buffer: 700 bytes at position 0
            // with 512-byte sectors are laid over the first 700 of 1024.
            std::memcpy(s.bounce, in + done, piece);
            std::uint32_t n = rounded;
            if (!Below(r.file, kIOWrite, s.bounce, r.position + done, &n) || n < piece) return false;
            done += piece;
        }
    }
    // Counts the caller's bytes without the padding, and a rewrite inside the file leaves the size
    // as it was.
    s.logicalSize = std::max<std::uint64_t>(s.logicalSize, r.position + r.count);
    return true;
}

bool AlignGetSize(StackNode*, IORequest& r)
{
    r.position = r.file->align->logicalSize;
    return true;
}

bool AlignSetSize(StackNode* node, IORequest& r)
{
    auto& s = *r.file->align;
    const std::uint64_t logical = r.position;
    r.position = RoundUp(logical, s.mask);
    const bool ok = PassOn(node, r);
    // The caller gets its own value back whether or not the call below succeeded.
    r.position = logical;
    if (ok) s.logicalSize = logical;
    return ok;
}

bool AlignClose(StackNode* node, IORequest& r)
{
    FileHandle* h = r.file;
    // Below, the size was kept aligned: the padding past the logical end goes.
    return CloseLayerState(node, r, h->align, [h] {
        std::uint64_t size = 0;
        // With no padding to cut, or no size to compare, the close counts as successful.
        if (!BelowSize(h, kIOGetSize, &size) || size <= h->align->logicalSize) return true;
        size = h->align->logicalSize;
        return BelowSize(h, kIOSetSize, &size);
    });
}

}  // namespace

// The slots are indexed by operation number in Below and BelowSize, so their order must follow
// those numbers.
const LayerTable kUnbufferedLayer = {
    kStackUnbuffered,
    nullptr,
    {&AlignOpen, &AlignClose, &AlignRead, &AlignWrite, nullptr, &AlignGetSize, &AlignSetSize, nullptr, nullptr,
     nullptr, nullptr},
};

}  // namespace System_Rikkal
