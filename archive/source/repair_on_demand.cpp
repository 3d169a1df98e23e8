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
#include "base/text/string.h"
#include "streaming/streaming_provider.h"

namespace Corvane::Rikkal {
namespace {

std::mutex g_logLock;
std::mutex g_hookLock;
RepairHooks g_hooks;

// Returns a copy taken under the lock, so a hook runs after g_hookLock is free again and may
// itself call SetRepairHooks.
RepairHooks Hooks()
{
    std::lock_guard guard(g_hookLock);
    return g_hooks;
}

}  // namespace

void RepairLog(const char* format, ...)
{
    // The lock spans the channel test and the write, so lines from several threads reach the log
    // one at a time.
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

// Position counts from the start of the archive, while the stream may hold the archive at an
// offset: with archiveStart 512, position 1000 becomes stream offset 1512. A null archive or one
// without a stream gives false, which callers here use as their null check.
bool InvalidateArchiveRange(Archive* a, std::uint64_t position, std::uint64_t length)
{
    if (!a || !a->stream) return false;
    return Streaming::InvalidateStreamRange(a->stream, a->archiveStart + position, length);
}

bool IsStorageReadOnly(File::StreamRecord* stream)
{
    const Storage::StorageUnitRef unit = Streaming::StorageUnitForStream(stream);
    // A stream with no storage unit, or whose unit has no backing store, counts as read-only:
    // there is nowhere to fetch its bytes from again.
    return !unit || !unit->BackingStore();
}

namespace {

// Gives up everything stored for the file as one range, then drops what the handler derived from
// it. h->archive must be set, which RepairAfterReadFailure checks first. Nothing is read here;
// true only means that a new read is worth trying.
bool RepairFileData(FileRef* ref)
{
    FileHandle* h = ref->get();
    Archive* owner = GetArchivePtr(true, ref->OwningArchiveHandle());
    if (!owner) return false;
    Archive* a = h->archive;
    // With a delta the stored bytes start 28 bytes before entry.position, so the range moves back
    // and grows by as much: position 1000 and storedSize 5000 become 972 and 5028, plus what
    // ChunkDigestSize adds.
    const std::uint64_t delta = h->delta ? 28 : 0;
    const std::uint64_t stored = h->entry.storedSize + delta;
    const std::uint64_t position = h->entry.position - delta;
    const std::uint64_t length = stored + ChunkDigestSize(stored, a->header.rawChunkSize);
    const bool ok = InvalidateArchiveRange(a, position, length);
    RepairLog("Repair of %s: %s, %lld, %lld\n", h->name.c_str(), ok ? "success" : "failed",
              static_cast<long long>(position), static_cast<long long>(length));
    ReleaseArchive(owner);
    if (!ok) return false;
    // Set only once the range was given up, so a failed attempt leaves the flag as it was.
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
    // One of these two open flags is needed before the archive may lose the file; without them the
    // purge stops before anything is deleted.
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
    // The search begins after the owning archive and passes the MD5 of the old entry, so that the
    // same content is found and not merely the same name.
    if (RklFileOpenFileEx(name.c_str(), md5, ownerHandle, kFileOpenAfterHandle, &found) != 1) return false;
    *ref = *found;
    // *ref has been assigned from found by now, so found can be closed. The flag below then lands
    // on the new handle, not on h.
    RklFileCloseFile(found);
    (*ref)->repaired = true;
    return true;
}

}  // namespace

// Tries the repair in place first and the purge only when that fails, since the purge deletes the
// file from its archive. After true the caller must take the handle from ref again: CachePurge may
// have put another one there.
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

// Accepts null, which lets the handlers below log a detection before they test the handle.
std::string Describe(const FileHandle* f)
{
    if (!f) return "<invalid handle>";
    return f->archive ? f->archive->path + " # " + f->name : f->name;
}

void LogReadOnly(const Archive* a)
{
    RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", a ? a->path.c_str() : "");
}

// Gives [data position + offset, + length) of the handle's stored bytes up
// for fetching again.
bool MarkOffsetRemote(FileHandle* f, std::uint32_t length, std::uint64_t offset)
{
    Archive* a = f->archive;
    const std::string file = Describe(f);
    // This absolute stream offset serves the messages only. InvalidateArchiveRange gets the
    // archive-relative position, because it adds archiveStart itself.
    const auto at = static_cast<long long>((a ? a->archiveStart : 0) + f->entry.position + offset);
    if (!a || !a->stream || !InvalidateArchiveRange(a, f->entry.position + offset, length)) {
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

// Gives [offset, offset + length) of the file's stored bytes up, and with
// chunk digests the file's whole digest array.
bool MarkFileRangeRemote(FileHandle* f, std::uint64_t offset, std::uint32_t length)
{
    Archive* a = f->archive;
    // A null archive fails here, so a can be dereferenced from the next line on.
    if (!InvalidateArchiveRange(a, f->entry.position + offset, length)) return false;
    const std::int32_t chunk = a->header.rawChunkSize;
    if (chunk <= 0) return true;
    const std::uint64_t d = f->entry.storedSize ? f->entry.storedSize : f->entry.fileSize;
    // Rounds up to whole chunks: 40000 bytes in chunks of 16384 give 56383 / 16384 = 3 digests, 48
    // bytes right behind the data.
    const std::uint64_t chunks = (static_cast<std::uint64_t>(chunk) + d - 1) / static_cast<std::uint64_t>(chunk);
    return InvalidateArchiveRange(a, f->entry.position + d, 16 * chunks);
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
    // The detection is logged and reported by now, even for a null handle. Without a handler or a
    // stream there is nothing to read the chunk from again.
    if (!f || !f->handler || !f->archive || !f->archive->stream) return false;
    if (IsStorageReadOnly(f->archive->stream)) {
        LogReadOnly(f->archive);
        return false;
    }
    // The index is widened before the multiplication, as the product can pass 32 bits: block 70000
    // with chunks of 65536 bytes starts at 4587520000.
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
    // The read has to follow the marking; done earlier, it could return the same bytes that just
    // failed their digest.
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
    // The chunk is reported as repaired as soon as it is read. A failure with its digest further
    // down is reported on top of that and makes the whole call return false.
    ReportRepaired(key, index, length);
    // Digests lie behind the stored data, 16 bytes for each chunk: with dataSize 40000 the digest
    // of chunk 2 is at 40032.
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

// Only gives the section up; it reads and checks nothing, so "repaired" in the log and the hook
// means marked for fetching. HandleLoadAndVerify does the reading and checking after its own
// calls.
bool RepairChunk(Archive* a, std::uint32_t length, std::uint64_t position)
{
    const char* file = a ? a->path.c_str() : "";
    RepairLog("Detected bad section: file = %s, offset = %lld, length = %d\n", file, static_cast<long long>(position),
              static_cast<int>(length));
    ReportDetected("Section_corrupted", position, length);
    // The archive's own stream is a file outside any archive: its key names no archive.
    char key[260];
    std::snprintf(key, sizeof key, "S-A-%s;F-%s;", "", file);
    if (!a || !InvalidateArchiveRange(a, position, length)) {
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

// Runs up to three rounds of giving the table up, reading it into buffer and comparing its MD5
// with expected. Buffer needs room for length bytes. After false it may hold bytes that did not
// match, so its content counts only on true.
bool HandleLoadAndVerify(Archive* a, std::uint8_t* buffer, std::uint64_t position, std::uint32_t length,
                         const std::uint8_t expected[16])
{
    const char* file = a ? a->path.c_str() : "";
    RepairLog("Detected Rikkal B/H table error: file = %s, offset = %lld, length = %d\n", file,
              static_cast<long long>(position), static_cast<int>(length));
    if (!a || !a->stream || IsStorageReadOnly(a->stream)) {
        LogReadOnly(a);
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A failed marking ends the loop at once, as another read would bring nothing new, while a
        // failed read or a wrong digest just uses up a round.
        if (!RepairChunk(a, length, position)) return false;
        // This read goes to the stream directly and needs the absolute offset; RepairChunk took
        // the archive-relative one.
        if (File::ReadAtExact(a->stream, buffer, a->archiveStart + position, length)) {
            std::uint8_t digest[16];
            MD5::Digest(digest, buffer, length);
            if (std::memcmp(digest, expected, 16) == 0) {
                RepairLog("Successfully re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
                          file, static_cast<long long>(position), static_cast<int>(length));
                return true;
            }
            // Room for 32 hex digits and the terminating zero.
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

bool RepairFile(FileHandle* f, std::uint8_t* buffer, std::uint64_t offset, std::uint32_t length)
{
    const std::string file = Describe(f);
    const auto at = static_cast<long long>(offset);
    const int n = static_cast<int>(length);
    RepairLog("Detected corruption of %s in section: offset = %lld, length = %d\n", file.c_str(), at, n);
    ReportDetected("Section_corrupted", offset, length);
    // When the range cannot be given up, the copy in this archive is abandoned and RepairCacheFile
    // looks for another one.
    if (!MarkFileRangeRemote(f, offset, length)) {
        RepairLog("Failed to make remote the section: file = %s, offset = %lld, length = %d\n", file.c_str(), at, n);
        SetArchiveError(1006, "%s - Failed to make remote the section: file = %s, offset = %lld, length = %d",
                        "RepairFile", file.c_str(), at, n);
        return RepairCacheFile(f, buffer, offset, length);
    }
    RepairLog("Successfully made remote the section: file = %s, offset = %lld, length = %d\n", file.c_str(), at, n);
    char key[260];
    // f->archive is set at this point, since MarkFileRangeRemote fails without an archive.
    std::snprintf(key, sizeof key, "S-A-%s;F-%s;", f->archive->path.c_str(), f->name.c_str());
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (f->handler && f->handler->ReadRaw(buffer, offset, length)) {
            RepairLog("Successfully re-read the bad section: file = %s, offset = %lld, length = %d\n", file.c_str(),
                      at, n);
            ReportRepaired(key, offset, length);
            return true;
        }
        SetArchiveError(1006, "%s - Failed to re-read the bad section: file = %s, offset = %lld, length = %d",
                        "RepairFile", file.c_str(), at, n);
        RepairLog("Failed to re-read the bad section: file = %s, offset = %lld, length = %d\n", file.c_str(), at, n);
        // The range is given up once more after a failed read, so that the next round fetches
        // afresh; if even that fails, the remaining rounds are skipped.
        if (!MarkFileRangeRemote(f, offset, length)) break;
    }
    ReportFailed(key, offset, length, "read_error");
    return false;
}

// Deletes the file from its archive, opens it again by name with no archive handle, and reads
// count bytes at position from whatever is found. Only buffer is filled: f itself is not switched
// over to the other copy.
bool RepairCacheFile(FileHandle* f, std::uint8_t* buffer, std::uint64_t position, std::uint32_t count)
{
    if (!f || !f->archive) return false;
    Archive* a = f->archive;
    char key[260];
    std::snprintf(key, sizeof key, "A-%s;F-%s;", a->path.c_str(), f->name.c_str());
    const std::string description = Describe(f);
    // The delete comes before the reopen; otherwise the search by name could find the damaged copy
    // again.
    const bool deleted = RklFileDeleteFile(f->name.c_str(), a->handle) == 1;
    const std::size_t n = f->name.size();
    // The test of n keeps the pointer inside the name: n - 4 must not go below zero, and a name of
    // just ".wav" still passes. A WAV file is not reloaded, so this path returns false even when
    // the delete worked.
    if (n > 3 && String::EqualsNoCase(f->name.c_str() + n - 4, ".wav")) {
        if (deleted)
            RepairLog("Deleted and skipped reloading cached WAV file %s\n", description.c_str());
        else
            SetArchiveError(1006, "%s -  Failed to delete %s", "RepairCacheFile", description.c_str());
        return false;
    }
    if (!deleted) {
        RepairLog("Failed to delete %s\n", description.c_str());
        ReportFailed(key, position, count, "delete_file_error");
        SetArchiveError(1006, "%s -  Error in deleting %s", "RepairCacheFile", description.c_str());
        return false;
    }
    RepairLog("Successfully deleted %s\n", description.c_str());
    FileRef* other = nullptr;
    if (RklFileOpenFile(f->name.c_str(), 0, 0, &other) != 1) {
        RepairLog("Failed to reopen %s\n", description.c_str());
        ReportFailed(key, position, count, "open_file_error");
        return false;
    }
    RklFileSetFilePointer(other, static_cast<std::int64_t>(position));
    std::uint32_t got = 0;
    // A short read counts as a failure: buffer has to be filled to the last byte.
    const bool read = RklFileReadFile(other, buffer, count, &got) && got == count;
    // Closed before the result is looked at, so both outcomes release it.
    RklFileCloseFile(other);
    if (!read) {
        RepairLog("Failed to reload %s\n", description.c_str());
        ReportFailed(key, position, count, "read_file_error");
        return false;
    }
    RepairLog("Successfully reloaded %s\n", description.c_str());
    ReportRepaired(key, position, count);
    return true;
}

// Sector transform errors are not repaired: the answer is false, and neither the log nor the hooks
// hear of it.
bool RklRepairOnDemandErrorHandler::HandleSectorTransformError(FileHandle*, std::uint32_t) { return false; }

bool RklRepairOnDemandErrorHandler::HandleInitSectorTableError(FileHandle* f, std::uint8_t* table,
                                                               std::uint64_t position, std::uint32_t size)
{
    RepairLog("Detected RKL sector table error: file = %s, offset = %lld, length = %d\n", Describe(f).c_str(),
              static_cast<long long>(position), static_cast<int>(size));
    Archive* a = f ? f->archive : nullptr;
    if (!a || !a->stream) return false;
    if (IsStorageReadOnly(a->stream)) {
        LogReadOnly(a);
        return false;
    }
    // With chunk digests a damaged table is caught and mended chunk by chunk.
    if (a->header.rawChunkSize > 0) return false;
    // Without chunk digests the table is fetched again like any other range of the file's stored
    // bytes, with position counted from their start.
    return RepairFile(f, table, position, size);
}

// A file that cannot be mended in place is removed from its archive and read
// from the next archive that holds it.
bool RklRepairOnDemandErrorHandler::HandleNonStreamableFileError(FileHandle* f, std::uint8_t* buffer,
                                                                 std::int64_t position, std::uint32_t size)
{
    return RepairCacheFile(f, buffer, static_cast<std::uint64_t>(position), size);
}

// The hook pointer is copied out first and called without the lock held. With no hook installed
// the call does nothing; the two functions below work the same way.
void ReportDetected(const char* kind, std::uint64_t position, std::uint32_t length)
{
    if (auto hook = Hooks().detected) hook(kind, position, length);
}

void ReportRepaired(const char* key, std::uint64_t position, std::uint32_t length)
{
    if (auto hook = Hooks().repaired) hook(key, position, length);
}

// The reason is a short fixed word for the step that failed, such as make_remote_error or
// read_file_error.
void ReportFailed(const char* key, std::uint64_t position, std::uint32_t length, const char* reason)
{
    if (auto hook = Hooks().failed) hook(key, position, length, reason);
}

}  // namespace Corvane::Rikkal
