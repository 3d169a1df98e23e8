/*
 * Opens, creates, reads, writes, closes and deletes files that lie in an archive, loose on disk or
 * in memory, all behind a FileRef. The open functions turn their option flags into a set of layers
 * and a request, which OpenThroughStack sends down the new handle's stack. Calls that open or
 * delete by name first ask GetFileBlockEntry where the file is, and must release the archive
 * reference it hands out. A file created in an archive gets its table entries first;
 * FinishArchiveFile later commits them or takes them out through RemoveFileEntry.
 */
#include "archive/file_api.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "archive/io_handlers.h"
#include "file_layers.h"
#include "base/file/file.h"
#include "base/hash/hash.h"
#include "base/hash/md5.h"
#include "base/text/string.h"

namespace Corvane::Rikkal {

FileHandle::FileHandle() = default;
FileHandle::~FileHandle() = default;

namespace {

std::string Backslashed(const char* name)
{
    std::string s(name);
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// Sends Open down a new handle's stack; the handle is freed on failure.
bool OpenThroughStack(std::unique_ptr<FileHandle> file, std::uint32_t stackFlags, System_Rikkal::IORequest& request,
                      FileRef** out)
{
    *out = nullptr;
    // The stack is kept in the handle because both the open and the clean-up close below are sent
    // through it.
    file->stack = System_Rikkal::IOStackManager::GetStack(stackFlags);
    if (!file->stack) return false;
    request.operation = System_Rikkal::kIOOpen;
    request.file = file.get();
    if (!System_Rikkal::Dispatch(file->stack, request)) {
        // Every layer's Close undoes whatever part of its Open was done.
        System_Rikkal::IORequest close;
        // A fresh request is used, so nothing the failed open left in the old one reaches the
        // close. The handle must outlive this dispatch; the unique_ptr frees it only on return.
        close.operation = System_Rikkal::kIOClose;
        close.file = file.get();
        System_Rikkal::Dispatch(file->stack, close);
        return false;
    }
    *out = new FileRef(file.release());
    return true;
}

}  // namespace

// The flag of the single open goes before the global setting: a standalone repair open notes bad
// sectors even when repair on demand is off. With neither set, the file gets the repair-on-demand
// handler.
std::unique_ptr<RklErrorHandler> MakeErrorHandler(std::uint32_t openFlags)
{
    if (openFlags & kFileOpenStandaloneRepair) return std::make_unique<RklStandaloneRepairErrorHandler>();
    if (GetGlobalConfig().repairOnDemandOff) return std::make_unique<RklErrorHandler>();
    return std::make_unique<RklRepairOnDemandErrorHandler>();
}

bool OpenFileInArchive(const char* name, Archive* archive, std::uint64_t ownerHandle, const BlockEntry& entry,
                       std::uint32_t blockIndex, std::uint32_t openFlags, FileRef** out)
{
    using namespace System_Rikkal;
    const bool raw = (openFlags & kFileOpenRaw) != 0;
    std::uint32_t stack = kStackArchiveFile;
    if (openFlags & kFileOpenSerialised) stack |= kStackLock;
    // A raw open leaves out both the metadata and the whole-file checksum layer, so the caller
    // gets the data without their work.
    if ((entry.flags & 0x00F00000) && !raw) stack |= kStackMetadata;
    if (entry.mark && GetGlobalConfig().checksumHook && !(openFlags & kFileOpenRaw)) stack |= kStackWholeFileChecksum;
    auto file = std::make_unique<FileHandle>();
    file->archive = archive;
    file->ownerHandle = ownerHandle;
    IORequest r;
    r.name = name;
    r.openFlags = openFlags;
    // Points at the caller's entry, which therefore has to live until the open returns.
    r.blockEntry = &entry;
    r.blockIndex = blockIndex;
    return OpenThroughStack(std::move(file), stack, r, out);
}

bool OpenDiskFile(const char* name, const char* diskPath, std::uint32_t openFlags, FileRef** out)
{
    using namespace System_Rikkal;
    std::uint32_t stack = kStackDiskFile;
    if (openFlags & kFileOpenSerialised) stack |= kStackLock;
    // Unbuffered access brings the unit cache layer with it, and further down the write-through
    // mode for the stream as well.
    if (openFlags & kFileOpenUnbuffered) stack |= kStackUnbuffered | kStackUnitCache;
    if (openFlags & kFileOpenReadBack) stack |= kStackReadBack;
    std::uint32_t mode = File::kOpenRead | File::kOpenShareRead;
    if (openFlags & kFileOpenShareWrite) mode |= File::kOpenShareWrite;
    // Open or create keeps what the file holds.
    mode |= (openFlags & kFileOpenWrite) ? File::kOpenWrite : File::kOpenExisting;
    if (openFlags & kFileOpenUnbuffered) mode |= File::kOpenWriteThrough;
    IORequest r;
    r.name = name;
    r.path = diskPath;
    // The request carries the File:: mode bits built here, not the kFileOpen flags of the caller;
    // DiskOpen hands them to the provider unchanged.
    r.openFlags = mode;
    r.belowStreaming = (openFlags & kFileOpenBelowStreaming) != 0;
    return OpenThroughStack(std::make_unique<FileHandle>(), stack, r, out);
}

bool CreateDiskFileHandle(const char* path, std::uint32_t openFlags, FileRef** out)
{
    using namespace System_Rikkal;
    std::uint32_t stack = kStackDiskFile;
    if (openFlags & kFileOpenSerialised) stack |= kStackLock;
    std::uint32_t mode = File::kOpenRead | File::kOpenWrite | File::kOpenShareRead;
    // Without kFileOpenReplace the file is asked for as a new one; with it, an existing file is
    // emptied and used again.
    mode |= (openFlags & kFileOpenReplace) ? (File::kOpenCreate | File::kOpenTruncate) : File::kOpenCreateNew;
    IORequest r;
    r.path = path;
    r.openFlags = mode;
    r.belowStreaming = (openFlags & kFileOpenBelowStreaming) != 0;
    return OpenThroughStack(std::make_unique<FileHandle>(), stack, r, out);
}

bool CreateDiskFile(const char* path, std::uint32_t openFlags, FileRef** out)
{
    *out = nullptr;
    if (!path) return false;
    // The result is not looked at: if the folder is still not there, the open that follows fails
    // and reports it.
    File::CreateParentDirectory(path);
    return CreateDiskFileHandle(path, openFlags, out);
}

bool OpenMemoryFile(DynArray<std::uint8_t>* array, std::uint32_t openFlags, FileRef** out)
{
    using namespace System_Rikkal;
    std::uint32_t stack = kStackMemoryFile;
    if (openFlags & kFileOpenSerialised) stack |= kStackLock;
    IORequest r;
    // For a memory file the request's buffer field carries the array object itself, not a block of
    // bytes.
    r.buffer = array;
    r.openFlags = openFlags;
    return OpenThroughStack(std::make_unique<FileHandle>(), stack, r, out);
}

// Returns 1 for a file opened in an archive, 2 for one opened on disk and 0 on failure. The
// variable code holds the error for the stage reached so far and is reported only when the result
// is 0 and the name is not empty.
int RklFileOpenFileEx(const char* name, const std::uint8_t* expectedMd5, std::uint64_t archiveHandle,
                      std::uint32_t openFlags, FileRef** out)
{
    *out = nullptr;
    std::uint32_t code = 104;
    std::uint64_t owner = 0;
    Archive* a = nullptr;
    std::uint32_t index = kSlotEmpty;
    std::string diskPath;
    const int found = GetFileBlockEntry(name, expectedMd5, archiveHandle, openFlags, &owner, &a, &index, &diskPath, -1);
    int result = 0;
    // 0 means not found and 4 a deletion marker; both are reported as the same error.
    if (found == 0 || found == 4) {
        code = 2;
    } else if (found == 2 || found == 3) {
        if (OpenDiskFile(name, diskPath.c_str(), openFlags, out)) result = 2;
    } else {
        BlockEntry entry;
        GetBlockEntry(a, index, &entry);
        // An entry with none of the 0x001FFF00 bits must have equal sizes: 900 stored bytes for a
        // file of 1000 are refused here with 1006, before a handle is made.
        if (!(entry.flags & RKLFILE_BLOCK_EXISTS) ||
            ((entry.flags & 0x001FFF00) == 0 && entry.storedSize != entry.fileSize)) {
            code = 1006;
        } else {
            // Set ahead of the open and reported only if that open fails.
            if ((entry.flags & 0x00F00000) && !(openFlags & kFileOpenRaw)) code = 131;
            // kFileOpenAfterHandle only steers the look-up, which is over, so it is not passed to
            // the layers.
            if (OpenFileInArchive(name, a, owner, entry, index, openFlags & ~kFileOpenAfterHandle, out)) result = 1;
        }
    }
    // Gives back the reference from the look-up. If the release reports failure, a file that was
    // just opened is closed again and the whole call fails.
    if (a && !ReleaseArchive(a) && result) {
        RklFileCloseFile(*out);
        *out = nullptr;
        result = 0;
    }
    if (result) return result;
    if (name && *name) SetArchiveError(code, "RklFileOpenFileEx - %s", name);
    return 0;
}

int RklFileOpenFile(const char* name, std::uint64_t archiveHandle, std::uint32_t openFlags, FileRef** out)
{
    return RklFileOpenFileEx(name, nullptr, archiveHandle, openFlags, out);
}

// A null file gives a size with all bits set, which a caller must test for before using it as a
// length.
std::uint64_t RklFileGetFileSize(FileRef* file) { return file ? file->GetSize() : ~0ull; }

std::int64_t RklFileSetFilePointer(FileRef* file, std::int64_t position)
{
    // Negative positions become 0, but there is no upper limit: a position past the end is kept,
    // and the next read finds nothing there. The returned value is the clamped one, even when
    // there is no file to move.
    if (position < 0) position = 0;
    if (file && file->get()) (*file)->position = position;
    return position;
}

bool RklFileReadFile(FileRef* file, void* buffer, std::uint32_t count, std::uint32_t* read)
{
    if (read) *read = 0;
    if (!file || !file->get()) return false;
    const std::uint64_t size = file->GetSize();
    const auto position = static_cast<std::uint64_t>((*file)->position);
    // At or past the end nothing is read. This is a success only if the caller passed read and can
    // see the 0; without it, false is the only sign of the end.
    if (position >= size) return read != nullptr;
    std::uint32_t got = 0;
    bool ok = file->Read(buffer, position, count, &got);
    if (!ok) {
        // Waits in milliseconds after each failed retry. Five repairs that succeed with reads that
        // all fail add up to 100 + 200 + 500 + 1000 + 1000 = 2800 ms of sleep on the calling
        // thread.
        static constexpr int kDelays[] = {100, 200, 500, 1000, 1000};
        bool repaired = false;
        for (int delay : kDelays) {
            // Each retry needs a repair that worked; the first one that does not ends the loop.
            if (!RepairAfterReadFailure(file)) break;
            repaired = true;
            ok = file->Read(buffer, position, count, &got);
            if (ok) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
        // One plain second read, only when no repair was made at all and the configuration does
        // not forbid it.
        if (!ok && !repaired && !GetGlobalConfig().noSecondRead) ok = file->Read(buffer, position, count, &got);
    }
    // Set, not added: the archive-file layer moves the position itself.
    (*file)->position = static_cast<std::int64_t>(position + (ok ? got : 0));
    // A failed read reports 0 bytes, whatever the layers counted, in line with the position, which
    // goes back to where the read began.
    if (read) *read = ok ? got : 0;
    if (!ok) {
        FileHandle* h = file->get();
        if (h->archive)
            SetArchiveError(0, "RklFileReadFile - %s - %s", ArchiveDisplayName(file->OwningArchiveHandle()).c_str(),
                            h->name.c_str());
        else
            SetArchiveError(0, "RklFileReadFile - %s", h->name.c_str());
    }
    return ok;
}

// The reference object is deleted even when Release fails, so the pointer must not be used after
// this call whatever it returns.
bool RklFileCloseFile(FileRef* file)
{
    if (!file) return true;
    const bool ok = file->Release();
    delete file;
    return ok;
}

// Commits a file written in an archive: the finished entry enters the block
// table, a failed one is taken out again so the archive stays consistent.
bool FinishArchiveFile(FileHandle* file)
{
    Archive* a = file->archive;
    // Nothing to commit: the call succeeds without touching the tables. An entry that already has
    // RKLFILE_BLOCK_EXISTS counts as finished, which keeps a commit from running over it.
    if (file->blockIndex == kSlotDeleted || !a || !a->writerSet || (file->entry.flags & RKLFILE_BLOCK_EXISTS) ||
        !file->handler)
        return true;
    std::lock_guard guard(a->lock);
    // Runs before the table is touched, under the archive's lock, so others who take that lock see
    // the entry either before or after the commit.
    const bool ok = file->handler->FinishWrite();
    if (file->blockIndex < a->blockTable.size()) {
        if (ok) {
            a->blockTable[file->blockIndex] = file->entry;
        } else {
            BlockEntry& e = a->blockTable[file->blockIndex];
            // Flag and sizes are cleared before RemoveFileEntry, which then takes the entry for
            // one that is not live and does not resize its space.
            e.flags &= ~RKLFILE_BLOCK_EXISTS;
            e.storedSize = 0;
            e.fileSize = 0;
            RemoveFileEntry(a, file->name.c_str());
        }
    }
    return ok;
}

bool RklFileCreateFile(const char* name, std::uint32_t fileSize, std::uint64_t archiveHandle, FileRef** out)
{
    return RklFileCreateFileEx(name, fileSize, archiveHandle, CreateOptions{}, out);
}

bool RklFileCreateFileEx(const char* name, std::uint32_t fileSize, std::uint64_t archiveHandle,
                         const CreateOptions& options, FileRef** out)
{
    *out = nullptr;
    if (!name || std::strpbrk(name, "\r\n")) return false;
    ArchiveLock lock(archiveHandle);
    Archive* a = lock.get();
    if (!a) return false;
    // The prefix comes from the archive that was asked, so it has to be added before the lock
    // moves on to the base: prefix "data" and name "a/b" give "data\a/b", and later "data\a\b" as
    // the stored name.
    std::string full = name;
    if (!a->namePrefix.empty()) full = a->namePrefix + "\\" + full;
    // The tables an archive over a base refers to are the base's.
    if (a->baseArchive) {
        lock.Retarget(a->baseArchive);
        if (!(a = lock.get())) return false;
    }
    // An archive without a file of its own keeps its files loose on disk.
    if (!a->stream) return CreateDiskFile(full.c_str(), 0, out);
    if (!PrepareArchiveForWriting(a)) return false;
    const std::string stored = Backslashed(full.c_str());
    // A name already in the hash table is refused, not replaced; the caller has to delete it
    // first.
    if (FindHashEntry(a, stored.c_str(), false) != kSlotEmpty) return false;
    if (!ReserveSpace(a, fileSize)) return false;
    BlockEntry entry;
    // Not placed yet. The entry also lacks RKLFILE_BLOCK_EXISTS, which FinishArchiveFile relies on
    // to tell that a commit is still due.
    entry.position = ~0ull;
    entry.fileSize = fileSize;
    // Any pairs in the options decide for compression with sector checksums, and the patch option
    // then has no effect.
    entry.flags = options.pairs.empty() ? (options.patch ? kBlockPatch : 0) : (kBlockCompressSComp | kBlockSectorChecksums);
    entry.fileTime = options.fileTime;
    std::uint32_t index = 0;
    // The reservation holds until the file is placed at the data end or committed.
    auto unreserve = [a, fileSize] { ReleaseReservation(a, WithDigests(a, fileSize)); };
    if (!InsertHashEntry(a, stored.c_str(), entry, &index)) {
        unreserve();
        return false;
    }
    using namespace System_Rikkal;
    std::uint32_t stack = kStackArchiveFile;
    if (entry.flags & kBlockPatch) stack |= kStackDelta;
    auto file = std::make_unique<FileHandle>();
    file->archive = a;
    file->ownerHandle = a->handle;
    IORequest r;
    r.name = stored.c_str();
    r.openFlags = kFileOpenWrite;
    r.blockEntry = &entry;
    r.blockIndex = index;
    // The create options travel in the request's untyped buffer field, which needs the const cast.
    r.buffer = const_cast<CreateOptions*>(&options);
    if (!OpenThroughStack(std::move(file), stack, r, out)) {
        unreserve();
        SetArchiveError(1006, "RklFileCreateFile - RKLFILE_ERROR_FILE_INVALID");
        return false;
    }
    // Listed only after the open has succeeded, so a failed create adds no name to the list.
    AddListedName(a, stored.c_str(), index);
    return true;
}

bool RklFileWriteFile(FileRef* file, const void* buffer, std::uint32_t count)
{
    if (!file || !file->get()) return false;
    const std::int64_t position = (*file)->position;
    // The position moves on by count only after a successful write; a failed one leaves it where
    // it was, so the caller can write there again.
    if (!file->Write(buffer, static_cast<std::uint64_t>(position), count)) return false;
    (*file)->position = position + count;
    return true;
}

// Returns 1 when the file was taken out of an archive, 2 when a loose file was deleted and 0
// otherwise. An archive handle is required, so this never searches all open archives from the
// start.
int RklFileDeleteFile(const char* name, std::uint64_t archiveHandle)
{
    if (archiveHandle == 0 || !name) return 0;
    std::uint64_t owner = 0;
    Archive* found = nullptr;
    std::string diskPath;
    const int where = GetFileBlockEntry(name, nullptr, archiveHandle, 0, &owner, &found, nullptr, &diskPath, -1);
    int result = 0;
    if (where == 1 && found) {
        ArchiveLock lock(owner);
        std::lock_guard guard(found->lock);
        // The name was looked up with the prefix of the archive it was asked of,
        // which is not the found one when that is a base archive.
        const Archive* asked = lock ? lock.get() : found;
        std::string full = name;
        if (!asked->namePrefix.empty()) full = asked->namePrefix + "\\" + full;
        const std::string stored = Backslashed(full.c_str());
        // With this open flag set, the removal goes ahead without preparing the archive for
        // writing.
        if ((found->openFlags & RKLFILE_OPEN_REMOVE_WITHOUT_PREPARE) || PrepareArchiveForWriting(found))
            result = RemoveFileEntry(found, stored.c_str()) ? 1 : 0;
    } else if (where == 2 || where == 3) {
        result = File::Delete(diskPath.c_str()) ? 2 : 0;
    }
    // The look-up also hands out an archive for results 2 and 4, so the release stands outside the
    // branches.
    if (found) ReleaseArchive(found);
    return result;
}

// Takes the name out of the name list and the hash table and marks its block entry as free. The
// block entry stays in its place, so the indexes held by other hash slots remain right. The lock
// is recursive, which lets callers that hold it already come in here.
bool RemoveFileEntry(Archive* a, const char* name)
{
    std::lock_guard guard(a->lock);
    const std::uint32_t slot = FindHashEntry(a, name, true);
    if (slot == kSlotEmpty) return false;
    // Read now, because the slot's blockIndex is overwritten below.
    const std::uint32_t index = a->hashTable[slot].blockIndex;
    for (std::size_t i = 0; i < a->nameList.size();) {
        // The item swapped in is checked again before moving on.
        if (String::EqualsNoCase(a->nameList[i].name.c_str(), name)) {
            a->nameList[i] = std::move(a->nameList.back());
            a->nameList.pop_back();
        } else {
            ++i;
        }
    }
    const auto count = static_cast<std::uint32_t>(a->hashTable.size());
    // A search that probes slot by slot stops at an empty one. If the next slot is empty, no chain
    // runs through this slot and it can become empty too; otherwise it must stay marked as
    // deleted, or names behind it would be lost. The mask needs a power-of-two table size: with
    // 1024 slots, slot 1023 is followed by slot 0.
    const bool nextEmpty = a->hashTable[(slot + 1) & (count - 1)].blockIndex == kSlotEmpty;
    a->hashTable[slot].blockIndex = nextEmpty ? kSlotEmpty : kSlotDeleted;
    if (index < a->blockTable.size()) {
        BlockEntry& e = a->blockTable[index];
        const bool live = (e.flags & RKLFILE_BLOCK_EXISTS) != 0;
        e.flags &= ~RKLFILE_BLOCK_EXISTS;
        if (live && e.storedSize) {
            ResizeSpace(a, e.position, e.storedSize, 0, false);
            // Bytes the data end took back are no gap; others are one after the commit.
            e.heldUntilCommit = a->space.dataEnd != e.position;
        }
        // A held entry keeps its sizes, so the extent of the gap is still known. Example: for a
        // file at 5000, a data end that is now 5000 clears the sizes, while one of 9000 leaves
        // them in place.
        if (!live || !e.heldUntilCommit) {
            e.storedSize = 0;
            e.fileSize = 0;
        }
    }
    return true;
}

}  // namespace Corvane::Rikkal
