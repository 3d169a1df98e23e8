// The error handlers of archive files: the plain one refuses every repair;
// the repair-on-demand one rewrites damaged stored bytes from a source of
// good archive bytes.

#include <cstdio>
#include <mutex>

#include "archive/file_api.h"
#include "base/file/file.h"
#include "base/text/string.h"

namespace Corvane::Rikkal {
namespace {

std::mutex g_sourceLock;
RepairSource g_source;

}  // namespace

bool RklErrorHandler::Disabled(const char* slot, FileHandle* file)
{
    std::string description = "<invalid handle>";
    if (file && file->archive) {
        const std::uint64_t owner = file->ownerHandle ? file->ownerHandle : file->archive->handle;
        description = ArchiveDisplayName(owner) + " # " + file->name;
    } else if (file) {
        description = file->name;
    }
    SetArchiveError(104, "'Corvane::Rikkal::RklErrorHandler::%s' error handler disabled for '%s'.", slot,
                    description.c_str());
    return false;
}

bool RklErrorHandler::HandleInitSectorTableError(FileHandle* f) { return Disabled("HandleInitSectorTableError", f); }
bool RklErrorHandler::HandleReadChecksumError(FileHandle* f) { return Disabled("HandleReadChecksumError", f); }
bool RklErrorHandler::HandleSectorTransformError(FileHandle*, std::uint32_t) { return false; }
bool RklErrorHandler::HandleReadRKLFileError(FileHandle* f) { return Disabled("HandleReadRKLFileError", f); }
bool RklErrorHandler::HandleWriteFileError(FileHandle* f) { return Disabled("HandleWriteFileError", f); }
bool RklErrorHandler::HandleMD5BlockError(FileHandle* f, std::uint8_t*, std::uint64_t, std::uint32_t, std::uint32_t,
                                          std::uint32_t, std::uint8_t*)
{
    return Disabled("HandleMD5BlockError", f);
}
bool RklErrorHandler::HandleNonStreamableFileError(FileHandle* f, std::uint8_t*, std::int64_t, std::uint32_t)
{
    return Disabled("HandleNonStreamableFileError", f);
}
bool RklErrorHandler::GetCorruptSectors(std::vector<std::uint32_t>*) { return false; }

bool RklStandaloneRepairErrorHandler::HandleSectorTransformError(FileHandle*, std::uint32_t sector)
{
    sectors_.push_back(sector);
    return true;
}

bool RklStandaloneRepairErrorHandler::GetCorruptSectors(std::vector<std::uint32_t>* out)
{
    if (out && out != &sectors_) *out = sectors_;
    return true;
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
    if (length > 0xFFFFFFFFu) return false;
    std::vector<std::uint8_t> good(length);
    const auto count = static_cast<std::uint32_t>(length);
    // An archive opened from disk whose file the storage streams (opened
    // before streaming started) takes the good bytes from the storage.
    const bool fetched = source ? source(a->path, position, good.data(), count)
                                : FetchStreamedRange(a->path, a->archiveStart + position, good.data(), count);
    if (!fetched) return false;
    if (length == 0) return true;
    // The archive may be open for reading only: the repair writes to the disk
    // copy through its own stream, past the streaming storage, which refuses writes.
    File::StreamRecord* s = nullptr;
    if (!File::GetProvidersBelowStreaming().Open(a->path.c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenExisting,
                                                 &s))
        return false;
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

bool RklRepairOnDemandErrorHandler::HandleSectorTransformError(FileHandle*, std::uint32_t) { return false; }

bool RklRepairOnDemandErrorHandler::HandleInitSectorTableError(FileHandle* f)
{
    Archive* a = f ? f->archive : nullptr;
    if (!a) return false;
    RepairLog("Detected RKL sector table error: file = %s # %s, offset = %lld, length = %d\n", a->path.c_str(),
              f->name.c_str(), static_cast<long long>(f->entry.position), static_cast<int>(f->entry.storedSize));
    // With chunk digests a damaged table is caught and mended chunk by chunk.
    if (!a->stream || a->header.rawChunkSize > 0) return false;
    return RepairFile(f);
}

// A file that cannot be mended in place is removed from its archive and read
// from the next archive that holds it.
bool RklRepairOnDemandErrorHandler::HandleNonStreamableFileError(FileHandle* f, std::uint8_t* buffer,
                                                                 std::int64_t position, std::uint32_t size)
{
    if (!f || !f->archive) return false;
    Archive* a = f->archive;
    char key[260];
    std::snprintf(key, sizeof key, "A-%s;F-%s;", a->path.c_str(), f->name.c_str());
    const std::string description = a->path + " # " + f->name;
    const bool deleted = RklFileDeleteFile(f->name.c_str(), a->handle) == 1;
    const std::size_t n = f->name.size();
    if (n > 3 && String::EqualsNoCase(f->name.c_str() + n - 4, ".wav")) {
        if (deleted)
            RepairLog("Deleted and skipped reloading cached WAV file %s\n", description.c_str());
        else
            SetArchiveError(1006, "%s -  Failed to delete %s", "RepairCacheFile", description.c_str());
        return false;
    }
    if (!deleted) {
        RepairLog("Failed to delete %s\n", description.c_str());
        ReportFailed(key, static_cast<std::uint64_t>(position), size, "delete_file_error");
        SetArchiveError(1006, "%s -  Error in deleting %s", "RepairCacheFile", description.c_str());
        return false;
    }
    RepairLog("Successfully deleted %s\n", description.c_str());
    FileRef* other = nullptr;
    if (RklFileOpenFile(f->name.c_str(), 0, 0, &other) != 1) {
        RepairLog("Failed to reopen %s\n", description.c_str());
        ReportFailed(key, static_cast<std::uint64_t>(position), size, "open_file_error");
        return false;
    }
    RklFileSetFilePointer(other, position);
    std::uint32_t got = 0;
    const bool read = RklFileReadFile(other, buffer, size, &got) && got == size;
    RklFileCloseFile(other);
    if (!read) {
        RepairLog("Failed to reload %s\n", description.c_str());
        ReportFailed(key, static_cast<std::uint64_t>(position), size, "read_file_error");
        return false;
    }
    RepairLog("Successfully reloaded %s\n", description.c_str());
    ReportRepaired(key, static_cast<std::uint64_t>(position), size);
    return true;
}

}  // namespace Corvane::Rikkal
