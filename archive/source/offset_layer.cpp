// Shifts every position by the handle's base offset.

#include "file_layers.h"

namespace System_Rikkal {

namespace {

// The shift is undone after the call, so the caller finds the position in its own terms.
bool Shifted(StackNode* node, IORequest& r)
{
    r.position += r.file->baseOffset;
    const bool ok = PassOn(node, r);
    r.position -= r.file->baseOffset;
    return ok;
}

bool OffsetGetSize(StackNode* node, IORequest& r)
{
    if (!PassOn(node, r)) return false;
    // Storage shorter than the base offset gives size 0 instead of wrapping; 2,000 bytes with base
    // 512 give 1,488.
    r.position -= std::min(r.position, r.file->baseOffset);
    return true;
}

}  // namespace

const LayerTable kOffsetLayer = {
    0,
    nullptr,
    {nullptr, nullptr, &Shifted, &Shifted, nullptr, &OffsetGetSize, &Shifted, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace System_Rikkal
