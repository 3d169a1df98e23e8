// The delta layer: a stored patch reads as its patched content (or, in an
// archive opened for raw patches, as its patch data), and a patch written
// through it has its header read from the first bytes written.

#include <cstring>

#include "archive/io_handlers.h"
#include "file_layers.h"

namespace System_Rikkal {

using namespace Corvane::Rikkal;

namespace {

constexpr std::uint32_t kRecordSize = 28;
constexpr const char* kOpenName = "System_Rikkal::delta_open";

bool Raw(const FileHandle* h) { return h->archive && (h->archive->openFlags & RKLFILE_OPEN_RAW_PATCHES); }

// The entry describes the patch data behind the record from now on.
bool AdjustHandleBlockEntry(FileHandle* h)
{
    DeltaData& d = *h->delta;
    BlockEntry& e = h->entry;
    if (d.patchSize == 0 || e.storedSize < kRecordSize || d.patchSize > e.storedSize - kRecordSize) {
        SetArchiveError(87, "%s - m_deltaSize is 0", "System_Rikkal::DeltaData::AdjustHandleBlockEntry");
        return false;
    }
    e.position += kRecordSize;
    e.storedSize -= kRecordSize;
    e.fileSize = d.patchSize;
    return true;
}

// delta_open
bool DeltaOpen(StackNode* node, IORequest& r)
{
    FileHandle* h = r.file;
    auto d = std::make_unique<DeltaData>();
    d->targetSize = h->entry.fileSize;
    d->initialPosition = h->entry.position;
    if (!r.patchRecord) {
        // A patch being created: the header comes with its first write, and
        // room for its record is kept in front of its data.
        if (!PassOn(node, r)) {
            SetArchiveError(131, "%s - stack open error", kOpenName);
            return false;
        }
        if (auto* writer = dynamic_cast<RikkalReadWriteHandler*>(h->handler.get())) writer->SetLead(kRecordSize);
        h->delta = std::move(d);
        return true;
    }
    d->patchSize = Get32(r.patchRecord + 8);
    std::memcpy(d->patchMd5, r.patchRecord + 12, 16);
    h->delta = std::move(d);
    bool ok = AdjustHandleBlockEntry(h) && PassOn(node, r);
    if (ok && !Raw(h)) ok = OpenSourceFile(h, r.openFlags & ~kFileOpenReopen);
    if (ok) return true;
    SetArchiveError(131, "%s - error and close", kOpenName);
    IORequest close;
    close.operation = kIOClose;
    close.file = h;
    PassOn(node, close);
    CloseDelta(h);
    // Whatever comes later finds nothing to send requests to.
    h->stack = IOStackManager::GetStack(kStackNoOffset);
    return false;
}

// A patch written through this layer gets its record in front of its data
// before the close below finishes it (and makes the chunk digests that cover
// both); its entry then describes the patched result.
bool DeltaClose(StackNode* node, IORequest& r)
{
    FileHandle* h = r.file;
    const DeltaData* d = h->delta.get();
    auto* writer = dynamic_cast<RikkalReadWriteHandler*>(h->handler.get());
    if (d && d->writeStarted && writer && h->archive && h->archive->stream && !(h->entry.flags & RKLFILE_BLOCK_EXISTS)) {
        const std::uint64_t size = writer->Written();
        std::uint8_t record[kRecordSize];
        Put32(record, kRecordSize);
        Put32(record + 4, 0x80000000u);
        Put32(record + 8, static_cast<std::uint32_t>(size));
        writer->WrittenDigest(record + 12);
        // A record that cannot be written leaves the writer failed.
        if (writer->WriteLead(record, kRecordSize)) {
            writer->SetExpectedSize(size);
            BlockEntry& e = h->entry;
            e.fileSize = d->sizeAfter;
            std::memcpy(e.md5, d->md5After, 16);
            e.crc32 = 0;
            e.storedSize = size + kRecordSize;
            e.delta = 1;
        }
    }
    const bool ok = PassOn(node, r);
    CloseDelta(r.file);
    return ok;
}

bool DeltaReadSlot(StackNode* node, IORequest& r)
{
    FileHandle* h = r.file;
    if (!h->delta || Raw(h)) return PassOn(node, r);
    return DeltaRead(h, static_cast<std::uint8_t*>(r.buffer), r.position, &r.count);
}

bool DeltaWrite(StackNode* node, IORequest& r)
{
    DeltaData* d = r.file->delta.get();
    if (!d) return PassOn(node, r);
    // A patch begins with its header: bytes without one are no patch.
    if (!d->writeStarted && !ParsePatchHeader(static_cast<const std::uint8_t*>(r.buffer), r.count, d)) return false;
    if (!PassOn(node, r)) return false;
    d->writeStarted = true;
    return true;
}

bool DeltaGetSize(StackNode* node, IORequest& r)
{
    FileHandle* h = r.file;
    // A patch being written has the size of its patch data until it is finished.
    if (!h->delta || Raw(h) || !h->delta->patchSize) return PassOn(node, r);
    r.position = h->delta->targetSize;
    return true;
}

}  // namespace

const LayerTable kDeltaLayer = {
    kStackDelta,
    nullptr,
    {&DeltaOpen, &DeltaClose, &DeltaReadSlot, &DeltaWrite, nullptr, &DeltaGetSize, nullptr, nullptr, nullptr, nullptr,
     nullptr},
};

}  // namespace System_Rikkal
