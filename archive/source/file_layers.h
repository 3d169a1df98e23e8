#pragma once
// Per-file state of the file-stack layers, kept in the handle from a layer's
// Open to its Close.

#include <cstdint>
#include <mutex>
#include <vector>

#include "archive/file_api.h"
#include "archive/file_stack.h"
#include "base/hash/md5.h"
#include "base/memory/memory.h"

namespace Corvane::Rikkal {

struct FileHandle::MemoryFileState {
    DynArray<std::uint8_t>* array = nullptr;
    DynArray<std::uint8_t> owned;
};

struct FileHandle::LockState {
    std::recursive_mutex mutex;
};

struct FileHandle::AlignState {
    std::uint64_t mask = 0;
    void* raw = nullptr;
    std::uint8_t* bounce = nullptr;
    std::uint64_t logicalSize = 0;
    ~AlignState() { Memory::Free(raw); }
};

struct FileHandle::UnitCacheState {
    static constexpr std::uint32_t kUnitSize = 1u << 20;
    static constexpr int kSlots = 4;
    static constexpr std::uint64_t kAlignment = 65536;
    struct Slot {
        std::int64_t unit = -1;
        bool dirty = false;
        std::uint8_t* buffer = nullptr;
    };
    std::int64_t base = 0;
    std::uint64_t logicalSize = 0;
    std::uint64_t validEnd = 0;
    void* raw = nullptr;
    // Most recently used first.
    Slot slots[kSlots];
    ~UnitCacheState() { Memory::Free(raw); }
};

struct FileHandle::ReadBackState {
    static constexpr std::uint32_t kUnitSize = 1u << 20;
    std::int64_t base = 0;
    std::uint64_t fileSize = 0;
    void* raw = nullptr;
    std::uint8_t* scratch = nullptr;
    ~ReadBackState() { Memory::Free(raw); }
};

struct FileHandle::WholeFileCheck {
    std::uint64_t fed = 0;
    std::uint64_t fileSize = 0;
    std::uint32_t crc = 0;
    MD5 md5{};
    // Verification mode: compare the MD5 with expected at the end.
    bool verify = false;
    std::uint8_t expected[16] = {};
    // A reported mismatch: every later read of this handle fails, so a retry
    // cannot hand out the bytes that failed.
    bool failed = false;
};

// System_Rikkal::MD5VerifyData: a chunk-digest companion's state.
struct FileHandle::ChunkDigestState {
    // 16 bytes per chunk; loaded at the first verified read, grown by writes.
    std::vector<std::uint8_t> digests;
    std::vector<std::uint8_t> scratch;
    std::uint32_t chunkSize = 0;
    std::uint64_t dataSize = 0;
    std::uint64_t chunkCount = 0;
    std::uint64_t base = 0;
    bool writing = false;
    bool modified = false;
    std::uint64_t writtenThrough = 0;
};

}  // namespace Corvane::Rikkal

namespace System_Rikkal {

// A read or write of another operation than the one being served, through
// the layers below the one whose function for that operation is own.
bool TransferBelow(FileHandle* file, LayerFunction own, std::uint32_t operation, void* buffer,
                   std::uint64_t position, std::uint32_t* count);

// The close of a layer that keeps a state: its last step runs when the state
// is there, the state goes, and the close goes on below whatever the step
// gave, so a failed step never leaks what lies below. False when either failed.
template <typename State, typename LastStep>
bool CloseLayerState(StackNode* node, IORequest& request, std::unique_ptr<State>& state, LastStep lastStep)
{
    const bool done = !state || lastStep();
    state.reset();
    return PassOn(node, request) && done;
}

}  // namespace System_Rikkal

namespace Corvane::Rikkal {

// The repair and commit steps the archive-file layer shares with the file API.
bool FinishArchiveFile(FileHandle* file);
std::unique_ptr<RklErrorHandler> MakeErrorHandler(std::uint32_t openFlags);

}  // namespace Corvane::Rikkal
