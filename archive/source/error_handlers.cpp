// The error handlers of archive files: the plain one refuses every repair;
// the repair-on-demand one rewrites damaged stored bytes from a source of
// good archive bytes.

#include <mutex>

#include "archive/file_api.h"
#include "base/file/file.h"

namespace Corvane::Rikkal {
namespace {

std::mutex g_sourceLock;
RepairSource g_source;

}  // namespace

bool RklErrorHandler::Disabled(const char* slot, FileHandle* file)
{
    const char* archive = file && file->archive ? file->archive->path.c_str() : "";
    SetArchiveError(104, "'Corvane::Rikkal::RklErrorHandler::%s' error handler disabled for '%s # %s'.", slot, archive,
                    file ? file->name.c_str() : "");
    return false;
}

bool RklErrorHandler::HandleInitSectorTableError(FileHandle* f) { return Disabled("HandleInitSectorTableError", f); }
bool RklErrorHandler::HandleReadChecksumError(FileHandle* f) { return Disabled("HandleReadChecksumError", f); }
bool RklErrorHandler::HandleSectorTransformError(FileHandle* f, std::uint32_t)
{
    return Disabled("HandleSectorTransformError", f);
}
bool RklErrorHandler::HandleReadRKLFileError(FileHandle* f) { return Disabled("HandleReadRKLFileError", f); }
bool RklErrorHandler::HandleWriteFileError(FileHandle* f) { return Disabled("HandleWriteFileError", f); }
bool RklErrorHandler::HandleMD5BlockError(FileHandle* f, std::uint64_t, std::uint64_t)
{
    return Disabled("HandleMD5BlockError", f);
}
bool RklErrorHandler::HandleNonStreamableFileError(FileHandle* f, std::uint8_t*, std::int64_t, std::uint32_t)
{
    return Disabled("HandleNonStreamableFileError", f);
}

void SetRepairSource(RepairSource source)
{
    std::lock_guard guard(g_sourceLock);
    g_source = std::move(source);
}

bool RepairRange(Archive* a, std::uint64_t position, std::uint64_t length)
{
    RepairSource source;
    {
        std::lock_guard guard(g_sourceLock);
        source = g_source;
    }
    if (!source || !a->stream || length > 0xFFFFFFFFu) return false;
    std::vector<std::uint8_t> good(length);
    if (!source(a->path, position, good.data(), static_cast<std::uint32_t>(length))) return false;
    if (length == 0) return true;
    // The archive may be open for reading only: the repair writes through its own stream.
    File::StreamRecord* s = nullptr;
    if (!File::Open(a->path.c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenExisting, &s)) return false;
    const bool ok =
        File::WriteBlock(s, good.data(), a->archiveStart + position, static_cast<std::uint32_t>(length)) && File::Flush(s);
    File::Close(s);
    return ok;
}

namespace {

// The whole stored run of a file and its chunk digests.
bool RepairFile(FileHandle* f)
{
    Archive* a = f->archive;
    if (!a) return false;
    const std::uint64_t stored = f->entry.storedSize;
    if (!RepairRange(a, f->entry.position, stored + ChunkDigestSize(stored, a->header.rawChunkSize))) return false;
    f->repaired = true;
    return true;
}

}  // namespace

bool RklRepairOnDemandErrorHandler::HandleSectorTransformError(FileHandle* f, std::uint32_t) { return RepairFile(f); }
bool RklRepairOnDemandErrorHandler::HandleReadChecksumError(FileHandle* f) { return RepairFile(f); }
bool RklRepairOnDemandErrorHandler::HandleInitSectorTableError(FileHandle* f) { return RepairFile(f); }
bool RklRepairOnDemandErrorHandler::HandleMD5BlockError(FileHandle* f, std::uint64_t, std::uint64_t)
{
    return RepairFile(f);
}
bool RklRepairOnDemandErrorHandler::HandleNonStreamableFileError(FileHandle* f, std::uint8_t*, std::int64_t,
                                                                 std::uint32_t)
{
    return RepairFile(f);
}

}  // namespace Corvane::Rikkal

namespace Corvane::Rikkal {

bool RepairAfterReadFailure(FileRef* ref)
{
    FileHandle* h = ref ? ref->get() : nullptr;
    if (!h || GetGlobalConfig().repairOnDemandOff) return false;
    // A broken chain has nothing to fetch: a level is missing, not damaged.
    if (!h->chainValid || !h->archive) return false;
    const std::uint64_t stored = h->entry.storedSize;
    const std::uint64_t delta = h->delta ? 28 : 0;
    const std::uint64_t length = stored + delta + ChunkDigestSize(stored + delta, h->archive->header.rawChunkSize);
    if (!RepairRange(h->archive, h->entry.position - delta, length)) return false;
    h->repaired = true;
    return true;
}

}  // namespace Corvane::Rikkal
