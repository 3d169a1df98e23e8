// The base layer of a file inside an archive: it keeps the handle's entry,
// position and archive references, makes the I/O handler and the error
// handler, and turns requests into handler calls.

#include "archive/io_handlers.h"
#include "file_layers.h"

namespace System_Rikkal {

using namespace Corvane::Rikkal;

namespace {

bool ArchiveOpen(StackNode*, IORequest& r)
{
    FileHandle* h = r.file;
    Archive* a = h->archive;
    if (!a) return false;
    const bool reopen = (r.openFlags & kFileOpenReopen) != 0;
    const bool raw = (r.openFlags & kFileOpenRaw) != 0;
    if (!reopen) {
        if (!r.blockEntry) return false;
        h->entry = *static_cast<const BlockEntry*>(r.blockEntry);
        // A raw open reads the stored bytes themselves.
        if (raw) h->entry.fileSize = h->entry.storedSize;
        h->blockIndex = r.blockIndex;
        h->position = 0;
        h->name = r.name ? r.name : "";
    }
    const bool compressed = (h->entry.flags & kBlockCompressionMask) != 0 && !raw;
    const bool writing = (r.openFlags & kFileOpenWrite) && (a->openFlags & RKLFILE_OPEN_WRITE);
    const bool inPlace = (r.openFlags & kFileOpenInPlace) != 0;
    // A re-open (a patch moving to its delta layer) keeps the companion that
    // covers the whole stored run, record included.
    const FileRef companion = reopen && h->handler ? h->handler->Companion() : FileRef{};
    if (inPlace && !reopen) {
        std::lock_guard guard(a->lock);
        if (!PrepareArchiveForWriting(a)) return false;
    }
    if (writing && inPlace) {
        // A patch's bytes are its record and patch data, not its content.
        if (h->entry.flags & kBlockPatch) return false;
        // Preparing removes the special files: they are written anew at the close.
        if (h->blockIndex >= a->blockTable.size() || !(a->blockTable[h->blockIndex].flags & RKLFILE_BLOCK_EXISTS))
            return false;
        if (compressed)
            h->handler = std::make_unique<SectorInPlaceReadWriteHandler>(h, std::vector<System_SComp::MethodPair>{
                                                                              {System_SComp::SCOMP_ZLIB, 0}});
        else
            h->handler = std::make_unique<RikkalInPlaceReadWriteHandler>(h);
    } else if (writing) {
        const auto* options = static_cast<const CreateOptions*>(r.buffer);
        if (compressed)
            h->handler = std::make_unique<SectorReadWriteHandler>(
                h, options ? options->pairs : std::vector<System_SComp::MethodPair>{{System_SComp::SCOMP_ZLIB, 0}});
        else
            h->handler = std::make_unique<RikkalReadWriteHandler>(h, !(options && options->atDataEnd));
    } else if (compressed) {
        h->handler = std::make_unique<SectorReadHandler>(h);
    } else {
        h->handler = std::make_unique<RikkalReadHandler>(h);
    }
    h->errorHandler = MakeErrorHandler(r.openFlags);
    // Stored bytes pass through a companion that checks and keeps their chunk digests.
    if (companion) {
        h->handler->SetCompanion(companion);
    } else if (a->header.rawChunkSize > 0 &&
               !AttachChunkDigestCompanion(h, a->header.rawChunkSize, writing ? std::uint32_t{kFileOpenWrite} : 0u)) {
        h->handler.reset();
        h->errorHandler.reset();
        return false;
    }
    if (!reopen) {
        if (h->ownerHandle && h->ownerHandle != a->handle && !GetArchivePtr(true, h->ownerHandle)) {
            h->handler.reset();
            h->errorHandler.reset();
            return false;
        }
        AddRefArchive(a);
        h->archiveReferenced = true;
    }
    return true;
}

bool ArchiveClose(StackNode*, IORequest& r)
{
    FileHandle* h = r.file;
    const bool ok = FinishArchiveFile(h);
    h->handler.reset();
    h->errorHandler.reset();
    if (h->archiveReferenced) {
        if (h->ownerHandle && h->ownerHandle != h->archive->handle)
            ReleaseArchive(GetArchivePtr(false, h->ownerHandle));
        ReleaseArchive(h->archive);
        h->archiveReferenced = false;
    }
    return ok;
}

// rikkal_read
bool ArchiveRead(StackNode*, IORequest& r)
{
    FileHandle* h = r.file;
    const std::uint64_t fileSize = h->entry.fileSize;
    if (r.position > fileSize) {
        SetArchiveError(87, "%s - offset:%lld out of range (0, %llu)", "System_Rikkal::rikkal_read",
                        static_cast<long long>(r.position), static_cast<unsigned long long>(fileSize));
        return false;
    }
    h->position = static_cast<std::int64_t>(r.position);
    std::uint32_t size = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.count, fileSize - r.position));
    if (size == 0) {
        r.count = 0;
        return true;
    }
    if (h->handler && h->handler->ReadData(static_cast<std::uint8_t*>(r.buffer), h->position, &size)) {
        h->position += size;
        r.count = size;
        return true;
    }
    if (h->errorHandler) h->errorHandler->HandleReadRKLFileError(h);
    SetArchiveError(87, "%s - fail to repair offset %lld amount %d", "System_Rikkal::rikkal_read",
                    static_cast<long long>(r.position), static_cast<int>(size));
    r.count = 0;
    return false;
}

// Lands at the handle's current position whatever the request names.
bool ArchiveWrite(StackNode*, IORequest& r)
{
    FileHandle* h = r.file;
    if (!h->handler) return false;
    if (!h->handler->WriteData(static_cast<const std::uint8_t*>(r.buffer), h->position, r.count)) {
        if (h->errorHandler) h->errorHandler->HandleWriteFileError(h);
        return false;
    }
    h->position += r.count;
    return true;
}

bool ArchiveFlush(StackNode*, IORequest& r) { return FinishArchiveFile(r.file); }

bool ArchiveGetSize(StackNode*, IORequest& r)
{
    r.position = r.file->entry.fileSize;
    return true;
}

bool ArchiveSetSize(StackNode*, IORequest& r)
{
    FileHandle* h = r.file;
    const std::uint64_t old = h->entry.fileSize;
    h->entry.fileSize = r.position;
    // A writer that can no longer take the larger size keeps the old one.
    if (r.position > old && h->handler && !h->handler->PrepareSectorTable()) {
        h->entry.fileSize = old;
        return false;
    }
    return true;
}

bool ArchiveSpan(StackNode*, IORequest& r)
{
    FileHandle* h = r.file;
    std::uint64_t length = r.count;
    if (auto* sectors = dynamic_cast<SectorReadHandler*>(h->handler.get())) {
        if (!sectors->GetPhysicalAddressSpan(&r.position, &length, r.streamingFlag != 0)) return false;
    } else {
        const std::uint64_t stored = h->entry.storedSize;
        if (r.position > stored) r.position = stored;
        length = std::min<std::uint64_t>(length, stored - r.position);
    }
    r.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, 0xFFFFFFFFu));
    return true;
}

}  // namespace

const LayerTable kArchiveFileLayer = {
    kStackArchiveFile,
    nullptr,
    {&ArchiveOpen, &ArchiveClose, &ArchiveRead, &ArchiveWrite, &ArchiveFlush, &ArchiveGetSize, &ArchiveSetSize,
     nullptr, nullptr, nullptr, &ArchiveSpan},
};

}  // namespace System_Rikkal
