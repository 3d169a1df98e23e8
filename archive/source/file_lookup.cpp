// Finding a file by name: loose files beside the program (the base folder)
// and in the open archives, with each archive's name prefix.

#include <cstring>

#include "archive/file_api.h"
#include "base/file/file.h"
#include "base/text/string.h"

namespace Corvane::Rikkal {
namespace {

bool IsLooseFile(const std::string& candidate, std::string* path)
{
    std::string absolute;
    if (!File::MakeAbsolutePath(candidate.c_str(), &absolute)) return false;
    // Only a file counts; a folder of that name is no match. The path is written on success alone,
    // so a failed test leaves the caller's string as it was.
    if (File::Exists(absolute.c_str()) != File::kKindFile) return false;
    *path = absolute;
    return true;
}

std::string Joined(const std::string& folder, const char* name)
{
    char joined[520];
    String::JoinPath(joined, sizeof joined, folder.c_str(), name);
    return joined;
}

}  // namespace

bool DiskLookup(const char* name, std::uint32_t flags, std::string* path)
{
    if (!name || !*name) return false;
    std::string folder;
    {
        // The lock covers just the copy of the folder name, so no file system call below runs
        // while it is held.
        std::lock_guard guard(GetGlobalLock());
        folder = GetGlobalConfig().baseFolder;
    }
    // Tried first, with the folders of the name dropped: "maps/a.dat" is looked for as "a.dat"
    // directly in the base folder.
    if ((flags & kFileOpenLooseFileName) && !folder.empty() && IsLooseFile(Joined(folder, String::GetFileName(name)), path))
        return true;
    if (flags & kFileOpenLooseFile) {
        // An absolute path is tested as it stands and its answer is final; the base folder is not
        // tried after it.
        if (File::IsAbsolutePath(name)) return IsLooseFile(name, path);
        if (!folder.empty() && IsLooseFile(Joined(folder, name), path)) return true;
    }
    return false;
}

// Returns 1 to go on with the archive's tables, 2 for a loose file of an archive without a stream,
// 3 for a loose file that goes before the archive's own, and 0 for nothing found. The caller sets
// force when the name carries an archive prefix.
int ProbeDisk(Archive* a, const char* name, bool force, std::uint32_t options, LookUpState* state)
{
    std::string path;
    if (!a->stream) {
        // Without a prefix the path is the same for each archive, so one failed disk search serves
        // the whole look-up. A prefixed name differs from archive to archive and is searched each
        // time.
        if (state->diskSearched && !force) return 0;
        if (DiskLookup(name, kFileOpenLooseFile, &path)) {
            state->archive = a;
            state->diskPath = path;
            return 2;
        }
        if (!force) state->diskSearched = true;
        return 0;
    }
    if (force && (options & kFileOpenLooseFile) && DiskLookup(name, kFileOpenLooseFile, &path)) {
        state->diskPath = path;
        return 3;
    }
    return 1;
}

int FindFileInArchive(Archive* a, const char* name, const std::uint8_t* expectedMd5, std::int64_t expectedSize,
                      std::uint32_t openFlags, LookUpState* state)
{
    // An archive that is not available or is being blocked counts as not having the file, unless
    // the caller asks to ignore that.
    if (!(openFlags & kFileOpenIgnoreAvailability) && (a->availability.load() < 1 || a->blocking.load() > 0)) return 0;
    std::string full = name ? name : "";
    const bool prefixed = !a->namePrefix.empty();
    if (prefixed) full = Joined(a->namePrefix, full.c_str()).substr(0, 260);
    if (name && state->blockIndex == kSlotEmpty) {
        const int probed = ProbeDisk(a, full.c_str(), prefixed, openFlags, state);
        if (probed != 1) return probed;
    }
    // An archive over a base has no tables of its own: the name is looked up there.
    ArchiveLock base(a->baseArchive);
    if (a->baseArchive) {
        if (!base) return 0;
        a = base.get();
    }
    std::lock_guard guard(a->lock);
    InitializeTables(a);
    const std::uint32_t index = FindBlockIndex(a, full.c_str());
    BlockEntry e;
    if (!GetBlockEntry(a, index, &e) || !(e.flags & RKLFILE_BLOCK_EXISTS)) return 0;
    static const std::uint8_t kZero[16] = {};
    // An expected MD5 of sixteen zero bytes is treated as none given.
    if (expectedMd5 && std::memcmp(expectedMd5, kZero, 16) != 0 && std::memcmp(expectedMd5, e.md5, 16) != 0) return 0;
    // Compared with the stored size, not the file size: a file of 1000 bytes stored in 600 matches
    // only 600. A negative value turns the test off.
    if (expectedSize >= 0 && static_cast<std::uint64_t>(expectedSize) != e.storedSize) return 0;
    // After the switch above this is the base archive, while the owner handle the caller reports
    // remains that of the archive it asked.
    state->archive = a;
    state->blockIndex = index;
    return (e.flags & kBlockDeletionMarker) ? 4 : 1;
}

int GetFileBlockEntry(const char* name, const std::uint8_t* expectedMd5, std::uint64_t archiveHandle,
                      std::uint32_t openFlags, std::uint64_t* ownerHandle, Archive** archive, std::uint32_t* blockIndex,
                      std::string* diskPath, std::int64_t expectedSize)
{
    // The outputs are cleared first, so after a failure callers see no archive and an empty slot
    // instead of old values.
    if (ownerHandle) *ownerHandle = 0;
    if (archive) *archive = nullptr;
    if (blockIndex) *blockIndex = kSlotEmpty;
    if (diskPath) diskPath->clear();
    Archive* given = nullptr;
    if (archiveHandle) {
        given = GetArchivePtr(true, archiveHandle);
        if (!given) {
            SetArchiveError(0, "%s - Null archive handle", "GetFileBlockEntry");
            return 0;
        }
    }
    // Look-ups in an archive being written see its tables whole.
    std::unique_lock<std::recursive_mutex> writing;
    // FindFileInArchive takes the same lock again when it searches this archive, which works
    // because the mutex is recursive.
    if (given && (given->openFlags & RKLFILE_OPEN_WRITE)) writing = std::unique_lock(given->lock);
    LookUpState state;
    int result = 0;
    std::uint64_t owner = 0;
    // Loose files go before the archives when the flags ask for them; a hit here skips the archive
    // search altogether.
    if ((openFlags & (kFileOpenLooseFile | kFileOpenLooseFileName)) && DiskLookup(name, openFlags, &state.diskPath))
        result = 3;
    // The look-up's reference on the archive the search ended in.
    Archive* held = nullptr;
    if (result == 0 && !(openFlags & kFileOpenNoArchives)) {
        if (given && !(openFlags & kFileOpenAfterHandle)) {
            result = FindFileInArchive(given, name, expectedMd5, expectedSize, openFlags, &state);
            owner = archiveHandle;
        } else {
            std::uint64_t handles[256];
            const std::uint32_t n = ListArchiveHandles(handles);
            std::uint32_t start = 0;
            if (archiveHandle) {
                // A handle that is not in the list leaves start at n, so nothing is searched. With
                // handles 7, 9 and 12 and 9 given, start becomes 2 and only 12 is looked at.
                start = n;
                for (std::uint32_t i = 0; i < n; ++i)
                    if (handles[i] == archiveHandle) start = i + 1;
            }
            for (std::uint32_t i = start; i < n; ++i) {
                Archive* a = GetArchivePtr(true, handles[i]);
                if (!a) continue;
                result = FindFileInArchive(a, name, expectedMd5, expectedSize, openFlags, &state);
                // Any nonzero result ends the search, 4 included: a deletion marker hides files of
                // that name in the archives further down the list.
                if (result) {
                    owner = handles[i];
                    held = a;
                    break;
                }
                ReleaseArchive(a);
            }
        }
    }
    if (result == 1 || result == 2 || result == 4) {
        // This extra reference belongs to the caller, who must release it. It is taken before held
        // is released below, so the archive stays referenced in between. Result 3 hands out
        // neither archive nor owner.
        if (archive && state.archive) {
            AddRefArchive(state.archive);
            *archive = state.archive;
        }
        if (ownerHandle) *ownerHandle = owner;
        if (result == 1 && blockIndex) *blockIndex = state.blockIndex;
    }
    if (held) ReleaseArchive(held);
    if ((result == 2 || result == 3) && diskPath) *diskPath = state.diskPath;
    // Unlocked before the release, since the mutex lies inside the archive and must not be touched
    // once the reference is gone.
    if (writing) writing.unlock();
    if (given) ReleaseArchive(given);
    return result;
}

int RklFileLocateFile(const char* name, std::uint64_t archiveHandle)
{
    const int result = GetFileBlockEntry(name, nullptr, archiveHandle, kFileOpenIgnoreAvailability, nullptr, nullptr,
                                         nullptr, nullptr, -1);
    // A deletion marker is reported as not found; the other results keep their meaning of 1 for an
    // archive and 2 or 3 for disk.
    return result == 4 ? 0 : result;
}

// Succeeds only for a file in an archive; loose files and deletion markers give false. On success
// the archive reference passes to the caller if archive is given and is released here if not.
// After a false result ownerHandle may still be set, so it is no sign of success.
bool GetFileBlockInfo(const char* name, const std::uint8_t* expectedMd5, std::uint64_t archiveHandle,
                      std::uint32_t openFlags, std::uint64_t* ownerHandle, Archive** archive, BlockEntry* entry)
{
    Archive* found = nullptr;
    std::uint32_t index = kSlotEmpty;
    const int result =
        GetFileBlockEntry(name, expectedMd5, archiveHandle, openFlags, ownerHandle, &found, &index, nullptr, -1);
    if (result == 1 && found && GetBlockEntry(found, index, entry)) {
        if (archive)
            *archive = found;
        else
            ReleaseArchive(found);
        return true;
    }
    if (found) ReleaseArchive(found);
    if (archive) *archive = nullptr;
    return false;
}

}  // namespace Corvane::Rikkal
