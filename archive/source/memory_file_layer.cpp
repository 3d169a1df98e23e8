// The base layer of a file held in memory: the caller's array, or one of its
// own that starts at 32,768 bytes.

#include <cstring>

#include "file_layers.h"

namespace System_Rikkal {

using namespace Corvane::Rikkal;

namespace {

constexpr std::size_t kInitialCount = 32768;

// A caller's array is only pointed to, so it must outlive the handle. The state reaches the handle
// last, so a failed allocation leaves h->memory as it was.
bool MemoryOpen(StackNode*, IORequest& r)
{
    FileHandle* h = r.file;
    auto state = std::make_unique<FileHandle::MemoryFileState>();
    if (r.buffer) {
        state->array = static_cast<Corvane::DynArray<std::uint8_t>*>(r.buffer);
    } else {
        if (!state->owned.Resize(kInitialCount)) return false;
        state->array = &state->owned;
    }
    h->memory = std::move(state);
    h->position = 0;
    return true;
}

bool MemoryClose(StackNode*, IORequest& r)
{
    r.file->memory.reset();
    return true;
}

// A read at the very end succeeds with zero bytes, one past it fails, and one across it is cut: 20
// bytes at 90 of 100 give 10, reported in r.count.
bool MemoryRead(StackNode*, IORequest& r)
{
    auto* array = r.file->memory->array;
    if (r.position > array->count) return false;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.count, array->count - r.position));
    if (n) std::memcpy(r.buffer, array->data + r.position, n);
    r.count = n;
    return true;
}

// Grows the array when the write ends past it, up to 0xFFFFFFFF bytes in all; a write inside it
// never shrinks it.
bool MemoryWrite(StackNode*, IORequest& r)
{
    auto* array = r.file->memory->array;
    const std::uint64_t end = r.position + r.count;
    if (end > 0xFFFFFFFFu) return false;
    if (end > array->count && !array->Resize(end)) return false;
    if (r.count) std::memcpy(array->data + r.position, r.buffer, r.count);
    return true;
}

bool MemoryFlush(StackNode*, IORequest&) { return true; }

bool MemoryGetSize(StackNode*, IORequest& r)
{
    // The size travels back in r.position, the same field that carries the new size in
    // MemorySetSize.
    r.position = r.file->memory->array->count;
    return true;
}

bool MemorySetSize(StackNode*, IORequest& r)
{
    if (r.position > 0xFFFFFFFFu) return false;
    return r.file->memory->array->Resize(r.position);
}

}  // namespace

const LayerTable kMemoryFileLayer = {
    kStackMemoryFile,
    nullptr,
    {&MemoryOpen, &MemoryClose, &MemoryRead, &MemoryWrite, &MemoryFlush, &MemoryGetSize, &MemorySetSize, nullptr,
     nullptr, nullptr, nullptr},
};

}  // namespace System_Rikkal
