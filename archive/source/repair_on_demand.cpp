// Repair on demand: a damaged byte range of an archive in streamed storage
// is given up, so the storage fetches it again, and the read is tried once
// more; a file that cannot be mended that way is purged from a cache archive
// and looked for in the archives after it. Every step goes to the repair log
// and to the hooks a host may install.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "archive/file_api.h"
#include "archive/io_handlers.h"
#include "base/channellog/channel_log.h"
#include "base/file/file.h"
#include "base/hash/md5.h"
#include "streaming/streaming_provider.h"

namespace Corvane::Rikkal {
namespace {

std::mutex g_logLock;
std::mutex g_hookLock;
RepairHooks g_hooks;

RepairHooks Hooks()
{
    std::lock_guard guard(g_hookLock);
    return g_hooks;
}

}  // namespace

void RepairLog(const char* format, ...)
{
    std::lock_guard guard(g_logLock);
    if (!Log::IsChannelEnabled(0)) return;
    va_list args;
    va_start(args, format);
    Log::VPrintf(0, "Logs/repair-on-demand.log", format, args);
    va_end(args);
}

void SetRepairHooks(const RepairHooks& hooks)
{
    std::lock_guard guard(g_hookLock);
    g_hooks = hooks;
}

bool InvalidateArchiveRange(Archive* a, std::uint64_t position, std::uint64_t length)
{
    if (!a || !a->stream) return false;
    return Streaming::InvalidateStreamRange(a->stream, a->archiveStart + position, length);
}

bool FetchStreamedRange(const std::string& path, std::uint64_t offset, std::uint8_t* out, std::uint32_t length)
{
    if (!Streaming::IsStreamingFile(path.c_str())) return false;
    File::StreamRecord* s = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenExisting, &s)) return false;
    // Giving the range up first keeps the damaged local bytes from being read back as good ones.
    const bool ok = Streaming::InvalidateStreamRange(s, offset, length) &&
                    (length == 0 || File::ReadAtExact(s, out, offset, length));
    File::Close(s);
    return ok;
}

namespace {

bool RepairFileData(FileRef* ref)
{
    FileHandle* h = ref->get();
    Archive* owner = GetArchivePtr(true, ref->OwningArchiveHandle());
    if (!owner) return false;
    Archive* a = h->archive;
    const std::uint64_t delta = h->delta ? 28 : 0;
    const std::uint64_t stored = h->entry.storedSize + delta;
    const std::uint64_t position = h->entry.position - delta;
    const std::uint64_t length = stored + ChunkDigestSize(stored, a->header.rawChunkSize);
    const bool ok = RepairRange(a, position, length);
    RepairLog("Repair of %s: %s, %lld, %lld\n", h->name.c_str(), ok ? "success" : "failed",
              static_cast<long long>(position), static_cast<long long>(length));
    ReleaseArchive(owner);
    if (!ok) return false;
    h->repaired = true;
    // What the handler read from the damaged bytes is read again.
    if (h->handler) {
        h->handler->DropCachedState();
        h->handler->DropChunkDigests();
    }
    if (h->delta && h->delta->source) (*h->delta->source)->repaired = true;
    return true;
}

// A cache archive gives the file up; the same content is looked for after it.
bool CachePurge(FileRef* ref)
{
    FileHandle* h = ref->get();
    const std::uint64_t ownerHandle = ref->OwningArchiveHandle();
    Archive* owner = GetArchivePtr(true, ownerHandle);
    if (!owner) return false;
    const bool purgeable = (owner->openFlags & (RKLFILE_OPEN_WRITE | RKLFILE_OPEN_REMOVE_WITHOUT_PREPARE)) != 0;
    ReleaseArchive(owner);
    if (!purgeable) return false;
    const std::string name = h->name;
    const bool deleted = RklFileDeleteFile(name.c_str(), ownerHandle) == 1;
    RepairLog("Cache Purge of %s: %s\n", name.c_str(), deleted ? "success" : "failed");
    if (!deleted) return false;
    std::uint8_t md5[16];
    std::memcpy(md5, h->entry.md5, 16);
    FileRef* found = nullptr;
    if (RklFileOpenFileEx(name.c_str(), md5, ownerHandle, kFileOpenAfterHandle, &found) != 1) return false;
    *ref = *found;
    RklFileCloseFile(found);
    (*ref)->repaired = true;
    return true;
}

}  // namespace

bool RepairAfterReadFailure(FileRef* ref)
{
    FileHandle* h = ref ? ref->get() : nullptr;
    if (!h || GetGlobalConfig().repairOnDemandOff) return false;
    if (!h->chainValid) {
        if (h->archive)
            RepairLog("Repair of %s # %s: failed due to incomplete patch chain.\n", h->archive->path.c_str(),
                      h->name.c_str());
        else
            RepairLog("Repair of %s: failed due to incomplete patch chain.\n", h->name.c_str());
        return false;
    }
    if (!h->archive) return false;
    return RepairFileData(ref) || CachePurge(ref);
}

namespace {

constexpr const char* kChunkRepair = "Corvane::Rikkal::RklRepairOnDemandErrorHandler::HandleMD5BlockError";
constexpr const char* kTableRepair = "Corvane::Rikkal::RklRepairOnDemandErrorHandler::HandleLoadAndVerify";

std::string Describe(const FileHandle* f)
{
    if (!f) return "<invalid handle>";
    return f->archive ? f->archive->path + " # " + f->name : f->name;
}

// Gives [data position + offset, + length) of the handle's stored bytes up
// for fetching again (or takes them from the repair source).
bool MarkOffsetRemote(FileHandle* f, std::uint32_t length, std::uint64_t offset)
{
    Archive* a = f->archive;
    const std::string file = Describe(f);
    const auto at = static_cast<long long>((a ? a->archiveStart : 0) + f->entry.position + offset);
    if (!a || !a->stream || !RepairRange(a, f->entry.position + offset, length)) {
        RepairLog("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n", file.c_str(), at,
                  static_cast<int>(length));
        SetArchiveError(1006, "%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote",
                        "MarkOffsetRemote", file.c_str(), at, static_cast<int>(length));
        return false;
    }
    RepairLog("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n", file.c_str(), at,
              static_cast<int>(length));
    return true;
}

}  // namespace

// A chunk whose digest differs: the chunk and then its digest are given up
// and read again; the caller checks the one against the other.
bool RklRepairOnDemandErrorHandler::HandleMD5BlockError(FileHandle* f, std::uint8_t* chunk, std::uint64_t dataSize,
                                                        std::uint32_t index, std::uint32_t chunkSize,
                                                        std::uint32_t length, std::uint8_t* digest)
{
    const std::string file = Describe(f);
    RepairLog("Detected corruption in %s for MD5 block #%d, amount = %d\n", file.c_str(), static_cast<int>(index),
              static_cast<int>(length));
    ReportDetected("MD5block_corrupted", index, length);
    if (!f || !f->handler || !f->archive || !f->archive->stream) return false;
    const std::uint64_t offset = std::uint64_t{index} * chunkSize;
    char key[260];
    std::snprintf(key, sizeof key, "M-A-%s;F-%s;", f->archive->path.c_str(), f->name.c_str());
    if (!MarkOffsetRemote(f, length, offset)) {
        RepairLog("MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, amount = %d)\n",
                  file.c_str(), static_cast<int>(index), static_cast<int>(length));
        ReportFailed(key, index, length, "make_remote_error");
        SetArchiveError(1006, "%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)", kChunkRepair,
                        file.c_str(), static_cast<int>(index), static_cast<int>(length));
        return false;
    }
    if (!f->handler->ReadRaw(chunk, offset, length)) {
        RepairLog("Failed to re-read data (file = %s, offset = %lld, length = %u)\n", file.c_str(),
                  static_cast<long long>(offset), length);
        ReportFailed(key, offset, length, "read_data_error");
        SetArchiveError(1006, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)", kChunkRepair,
                        file.c_str(), static_cast<long long>(offset), length);
        return false;
    }
    RepairLog("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n", file.c_str(),
              static_cast<long long>(offset), length);
    ReportRepaired(key, index, length);
    const std::uint64_t at = dataSize + 16ull * index;
    if (!MarkOffsetRemote(f, 16, at)) {
        RepairLog("MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)\n",
                  file.c_str(), static_cast<int>(index), 16);
        ReportFailed(key, index, 16, "make_remote_error");
        SetArchiveError(1006, "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)", kChunkRepair,
                        file.c_str(), static_cast<int>(index), 16);
        return false;
    }
    if (!f->handler->ReadRaw(digest, at, 16)) {
        RepairLog("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n", file.c_str(),
                  static_cast<long long>(at), 16u);
        ReportFailed(key, at, 16, "read_md5_error");
        SetArchiveError(1006, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)", kChunkRepair,
                        file.c_str(), static_cast<long long>(at), 16u);
        return false;
    }
    RepairLog("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n", file.c_str(),
              static_cast<long long>(at), 16u);
    ReportRepaired("MD5block_repaired", index, 16);
    return true;
}

bool RepairChunk(Archive* a, std::uint32_t length, std::uint64_t position)
{
    const char* file = a ? a->path.c_str() : "";
    RepairLog("Detected bad section: file = %s, offset = %lld, length = %d\n", file, static_cast<long long>(position),
              static_cast<int>(length));
    ReportDetected("Section_corrupted", position, length);
    // The archive's own stream is a file outside any archive: its key names no archive.
    char key[260];
    std::snprintf(key, sizeof key, "S-A-%s;F-%s;", "", file);
    if (!a || !RepairRange(a, position, length)) {
        RepairLog("Failed to repair bad section: file = %s, offset = %lld, length = %d\n", file,
                  static_cast<long long>(position), static_cast<int>(length));
        ReportFailed(key, position, length, "make_remote_error");
        SetArchiveError(1006, "%s - Failed to repair bad section: file = %s, offset = %lld, length = %d", "RepairChunk",
                        file, static_cast<long long>(position), static_cast<int>(length));
        return false;
    }
    RepairLog("Repaired bad section: file = %s, offset = %lld, length = %d\n", file, static_cast<long long>(position),
              static_cast<int>(length));
    ReportRepaired(key, position, length);
    return true;
}

bool HandleLoadAndVerify(Archive* a, std::uint8_t* buffer, std::uint64_t position, std::uint32_t length,
                         const std::uint8_t expected[16])
{
    const char* file = a ? a->path.c_str() : "";
    RepairLog("Detected Rikkal B/H table error: file = %s, offset = %lld, length = %d\n", file,
              static_cast<long long>(position), static_cast<int>(length));
    if (!a || !a->stream) {
        RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", file);
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!RepairChunk(a, length, position)) return false;
        if (File::ReadAtExact(a->stream, buffer, a->archiveStart + position, length)) {
            std::uint8_t digest[16];
            MD5::Digest(digest, buffer, length);
            if (std::memcmp(digest, expected, 16) == 0) {
                RepairLog("Successfully re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
                          file, static_cast<long long>(position), static_cast<int>(length));
                return true;
            }
            char want[33], got[33];
            MD5::ToHex(expected, want);
            MD5::ToHex(digest, got);
            SetArchiveError(1006, "%s - fail md5 verification %s %s", kTableRepair, want, got);
        }
        RepairLog("Failed to re-read and verify the bad section: file = %s, offset = %lld, length = %d\n", file,
                  static_cast<long long>(position), static_cast<int>(length));
    }
    return false;
}

void ReportDetected(const char* kind, std::uint64_t position, std::uint32_t length)
{
    if (auto hook = Hooks().detected) hook(kind, position, length);
}

void ReportRepaired(const char* key, std::uint64_t position, std::uint32_t length)
{
    if (auto hook = Hooks().repaired) hook(key, position, length);
}

void ReportFailed(const char* key, std::uint64_t position, std::uint32_t length, const char* reason)
{
    if (auto hook = Hooks().failed) hook(key, position, length, reason);
}

}  // namespace Corvane::Rikkal
