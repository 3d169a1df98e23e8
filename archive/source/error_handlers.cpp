// The error handlers of archive files: the plain one refuses every repair;
// the repair-on-demand one rewrites damaged stored bytes from a source of
// good archive bytes.

#include <cstdio>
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
    if (!a->stream) return false;
    // In streamed storage the range is given up and fetched again on the next read.
    if (InvalidateArchiveRange(a, position, length)) {
        RepairLog("Repaired bad section: file = %s, offset = %lld, length = %lld\n", a->path.c_str(),
                  static_cast<long long>(position), static_cast<long long>(length));
        return true;
    }
    if (!source || length > 0xFFFFFFFFu) return false;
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
    const auto length = static_cast<std::uint32_t>(stored + ChunkDigestSize(stored, a->header.rawChunkSize));
    ReportDetected("Section_corrupted", f->entry.position, length);
    char key[260];
    std::snprintf(key, sizeof key, "S-A-%s;F-%s;", a->path.c_str(), f->name.c_str());
    if (!RepairRange(a, f->entry.position, length)) {
        RepairLog("Failed to repair bad section: file = %s # %s, offset = %lld, length = %d\n", a->path.c_str(),
                  f->name.c_str(), static_cast<long long>(f->entry.position), static_cast<int>(length));
        ReportFailed(key, f->entry.position, length, "make_remote_error");
        return false;
    }
    ReportRepaired(key, f->entry.position, length);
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

