// The patch-record layer: a file stored behind a patch record is recognised
// by the record and re-opened through the delta layer.

#include <algorithm>

#include "archive/io_handlers.h"
#include "file_layers.h"

namespace Corvane::Rikkal {

bool ReadAndInitializeMetadata(FileHandle* h, std::uint32_t openFlags)
{
    using namespace System_Rikkal;
    if (!h->stack || !(h->stack->flag & kStackMetadata)) return true;
    constexpr const char* kName = "System_Rikkal::ReadAndInitializeMetadata";
    std::uint8_t record[256];
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(sizeof record, h->entry.storedSize));
    if (!h->handler || !h->handler->PerformRead(record, 0, want)) {
        SetArchiveError(104, "%s - fail in Read", kName);
        return false;
    }
    // The whole record is needed, not only its head.
    if (want < 28) {
        SetArchiveError(104, "%s - read incomplete %d", kName, static_cast<int>(want));
        return false;
    }
    if (record[2] != 0 || Get32(record + 4) != 0x80000000u || Get32(record) != 28) {
        SetArchiveError(131, "%s - meta corrupted %u %d", kName, record[2], static_cast<int>(Get32(record + 4)));
        return false;
    }
    StackNode* stack = IOStackManager::GetStack((h->stack->flag & ~kStackMetadata) | kStackDelta);
    if (!stack) return false;
    h->stack = stack;
    IORequest r;
    r.operation = kIOOpen;
    r.file = h;
    r.name = h->name.c_str();
    r.openFlags = openFlags | kFileOpenReopen;
    r.patchRecord = record;
    return Dispatch(stack, r);
}

}  // namespace Corvane::Rikkal

namespace System_Rikkal {

using namespace Corvane::Rikkal;

namespace {

// The record is read at open, so a damaged one fails the open itself.
bool MetaOpen(StackNode* node, IORequest& r)
{
    return PassOn(node, r) && ReadAndInitializeMetadata(r.file, r.openFlags);
}

bool MetaRead(StackNode*, IORequest& r)
{
    FileHandle* h = r.file;
    if (!ReadAndInitializeMetadata(h, 0) || (h->stack->flag & kStackMetadata)) return false;
    return Dispatch(h->stack, r);
}

bool MetaGetSize(StackNode*, IORequest& r)
{
    r.position = r.file->entry.fileSize;
    return true;
}

}  // namespace

const LayerTable kMetadataLayer = {
    kStackMetadata,
    nullptr,
    {&MetaOpen, nullptr, &MetaRead, nullptr, nullptr, &MetaGetSize, nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace System_Rikkal
