// Files stored behind a patch record: the record is read at open, the source
// chain opened, and reads are served from the patched content.

#include "file_layers.h"

namespace System_Rikkal {

using namespace Corvane::Rikkal;

namespace {

bool MetaOpen(StackNode* node, IORequest& r)
{
    return PassOn(node, r) && InitializeDelta(r.file, r.openFlags);
}

bool MetaRead(StackNode* node, IORequest& r)
{
    FileHandle* h = r.file;
    // An archive opened for raw patches reads the patch data itself.
    if (!h->delta) return PassOn(node, r);
    return DeltaRead(h, static_cast<std::uint8_t*>(r.buffer), r.position, &r.count);
}

bool MetaGetSize(StackNode* node, IORequest& r)
{
    if (!r.file->delta) return PassOn(node, r);
    r.position = r.file->delta->targetSize;
    return true;
}

}  // namespace

const LayerTable kMetadataLayer = {
    kStackMetadata,
    nullptr,
    {&MetaOpen, nullptr, &MetaRead, nullptr, nullptr, &MetaGetSize, nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace System_Rikkal
