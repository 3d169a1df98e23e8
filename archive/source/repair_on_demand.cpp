// Repair on demand: a damaged byte range of an archive in streamed storage
// is given up, so the storage fetches it again, and the read is tried once
// more; a file that cannot be mended that way is purged from a cache archive
// and looked for in the archives after it. Every step goes to the repair log
// and to the hooks a host may install.

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "archive/file_api.h"
#include "archive/io_handlers.h"
#include "base/channellog/channel_log.h"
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
    if (h->handler) h->handler->DropCachedState();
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
