// Write read-back verification: every unit written is read back and its
// Adler-32 compared with the bytes that were meant to land.

#include <zlib.h>

#include "file_layers.h"

namespace System_Rikkal {

using namespace Corvane::Rikkal;
using State = FileHandle::ReadBackState;

namespace {

// Size of one checked step: writes are compared unit by unit, and the scratch buffer holds one
// unit.
constexpr std::uint64_t kUnit = State::kUnitSize;

bool ReadBackGetSize(StackNode*, IORequest& r);

// The layers below open the file first, then its size is asked of them. That request starts below
// ReadBackGetSize because this handler answers from h->readBack, which is not set until the end of
// this function.
bool ReadBackOpen(StackNode* node, IORequest& r)
{
    if (!PassOn(node, r)) return false;
    FileHandle* h = r.file;
    IORequest size{};
    size.operation = kIOGetSize;
    size.file = h;
    auto state = std::make_unique<State>();
    state->raw = Corvane::Memory::Allocate(kUnit + 4096);
    if (!PassOnBelow(h, &ReadBackGetSize, size) || size.position == ~0ull || !state->raw) return false;
    // The 4096 bytes allocated beyond a unit leave room to round raw up to a 4096-byte boundary
    // and still have a whole unit after it: raw 0x11010 gives scratch 0x12000.
    state->scratch = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(state->raw) + 4095) & ~std::uintptr_t{4095});
    state->fileSize = size.position;
    h->readBack = std::move(state);
    return true;
}

bool ReadBackWrite(StackNode* node, IORequest& r)
{
    State& s = *r.file->readBack;
    const std::uint64_t p = r.position - static_cast<std::uint64_t>(s.base);
    const std::uint64_t end = r.position + r.count;
    if (p % kUnit != 0) return false;
    // A write that stops short of the file's end must cover whole units; one that reaches or
    // passes the end may finish with a partial unit.
    if (end < s.fileSize && r.count % kUnit != 0) return false;
    // The size grows before the write goes down, so the read-back length worked out below already
    // counts the new bytes.
    if (end > s.fileSize) s.fileSize = end;
    const std::uint32_t count = r.count;
    if (!PassOn(node, r)) return false;
    const auto* written = static_cast<const std::uint8_t*>(r.buffer);
    for (std::uint64_t at = 0; at < count; at += kUnit) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kUnit, count - at));
        auto got = static_cast<std::uint32_t>(std::min<std::uint64_t>(kUnit, s.fileSize - (r.position + at)));
        // The unit cache sits right above: the next reader below it is ours.
        if (!TransferBelow(r.file, kUnitCacheLayer.slots[kIORead], kIORead, s.scratch, r.position + at, &got) ||
            got < n)
            return false;
        // Both sums start from 0 instead of zlib's usual 1, which does not matter as long as the
        // two sides use the same start.
        if (adler32(0, written + at, n) != adler32(0, s.scratch, n)) return false;
    }
    return true;
}

bool ReadBackGetSize(StackNode*, IORequest& r)
{
    r.position = r.file->readBack->fileSize;
    return true;
}

bool ReadBackSetSize(StackNode* node, IORequest& r)
{
    r.file->readBack->fileSize = r.position;
    return PassOn(node, r);
}

bool ReadBackClose(StackNode* node, IORequest& r)
{
    if (r.file->readBack) r.file->readBack.reset();
    return PassOn(node, r);
}

}  // namespace

const LayerTable kReadBackLayer = {
    kStackReadBack,
    nullptr,
    {&ReadBackOpen, &ReadBackClose, nullptr, &ReadBackWrite, &PassOn, &ReadBackGetSize, &ReadBackSetSize, nullptr,
     nullptr, nullptr, nullptr},
};

}  // namespace System_Rikkal
