#pragma once
// Archive objects, their process-wide handle table, the opener and creator,
// table loading and the name look-ups.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/rkl_format.h"
#include "base/hash/md5.h"

namespace Corvane::File {
struct StreamRecord;
}

namespace platform::file {
class ExclusiveLock;
class SharedLock;
}

namespace Corvane::Rikkal {

class PackedBlockTable;
class HashEntryTable;

// Archive open flags.
enum : std::uint32_t {
    RKLFILE_OPEN_WRITE = 0x10,
    RKLFILE_OPEN_KEEP_MD5 = 0x40,
    RKLFILE_OPEN_KEEP_CRC = 0x80,
    RKLFILE_OPEN_KEEP_TIME = 0x100,
    RKLFILE_OPEN_BLOCK_MARKS = 0x200,
    RKLFILE_OPEN_COMPACT_TABLES = 0x400,
    RKLFILE_OPEN_KEEP_DELTA = 0x1000,
    RKLFILE_OPEN_RAW_PATCHES = 0x2000,
    RKLFILE_OPEN_REMOVE_WITHOUT_PREPARE = 0x10000,
    RKLFILE_OPEN_CHECK_LOCAL = 0x20000,
};

struct RklHashEntry {
    std::uint32_t hashA = 0;
    std::uint32_t hashB = 0;
    std::uint16_t locale = 0;
    std::uint8_t platform = 0;
    std::uint8_t zero = 0;
    std::uint32_t blockIndex = kSlotEmpty;
};

struct BlockEntry {
    std::uint64_t position = 0;
    std::uint64_t storedSize = 0;
    std::uint64_t fileSize = 0;
    std::uint32_t flags = 0;
    std::uint64_t fileTime = 0;
    std::uint32_t crc32 = 0;
    std::uint8_t md5[16] = {};
    std::uint8_t mark = 0;
    std::uint8_t delta = 0;
    // Removed in this write session: the committed tables still point at its
    // bytes, so they become a gap only after the next commit. Kept in memory only.
    bool heldUntilCommit = false;
};

struct NameItem {
    std::string name;
    std::uint32_t blockIndex = 0;
};

// One block of a name store's pool: zero-filled bytes, used from the front.
struct NamePoolBlock {
    std::unique_ptr<char[]> data;
    std::uint32_t capacity = 0;
    std::uint32_t freeBytes = 0;
    std::unique_ptr<NamePoolBlock> next;
};

// The names of an archive's "(listfile)" and those added since, in order.
// Their bytes live in the pool: one block holds a loaded listfile's whole
// text, each further block holds kNamePoolBlockSize bytes of added names.
struct ListfileNames {
    std::vector<const char*> names;
    std::unique_ptr<NamePoolBlock> pool;
    ListfileNames() = default;
    ListfileNames(const ListfileNames&) = delete;
    ListfileNames& operator=(const ListfileNames&) = delete;
    ~ListfileNames();
};
inline constexpr std::uint32_t kNamePoolBlockSize = 260000;

// Free space of an archive being written: the data end and the gaps below it.
struct SpaceState {
    std::recursive_mutex lock;
    std::uint64_t dataEnd = 0;
    // The data end the session started from: what lies below it the
    // committed tables may still point at.
    std::uint64_t committedEnd = 0;
    std::uint64_t reserved = 0;
    // Bytes a gap occupies -> the block entry (exists bit clear) describing it.
    std::multimap<std::uint64_t, std::uint32_t> gaps;
    bool started = false;
    // A sector file claims the data end from its placement to its finish, as
    // its size is known only then; other placements wait for the claim.
    std::mutex claimLock;
    std::condition_variable claimFree;
    bool claimed = false;
    std::thread::id claimOwner;
};

// Where a half-verified file stopped: its next open goes on from there.
struct ResumeRecord {
    std::uint32_t blockIndex = 0;
    std::uint64_t fed = 0;
    MD5 md5{};
    std::uint32_t crc = 0;
};

// File names to 16-byte values (expected digests), open addressing over a
// power-of-two capacity; a zero key marks an empty slot.
class NameDigestTable {
public:
    static std::uint64_t Key(const char* name);
    // Sized for count names at most half full.
    void Reserve(std::uint32_t count);
    bool Insert(const char* name, const std::uint8_t value[16]);
    bool Lookup(const char* name, std::uint8_t value[16]) const;
    bool Empty() const { return used_ == 0; }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::uint8_t value[16] = {};
    };
    std::vector<Slot> slots_;
    std::uint32_t used_ = 0;
};

struct Archive {
    std::recursive_mutex lock;
    std::uint64_t handle = 0;
    File::StreamRecord* stream = nullptr;
    // When set, the tables live in that archive and every table operation is
    // carried out there; this archive holds one reference on it until its close.
    std::uint64_t baseArchive = 0;
    // Kept by the opener: a search passes over an archive that is not
    // available (below 1) or is blocked (above 0).
    std::atomic<std::int32_t> availability{0};
    std::atomic<std::int32_t> blocking{0};
    RklHeader header;
    std::uint64_t archiveStart = 0;
    std::uint64_t archiveEnd = 0;
    std::uint32_t openFlags = 0;
    std::uint32_t stateFlags = 0;
    std::uint32_t sectorSize = 4096;
    bool tablesCompressed = false;
    // The archive file is extended to at least this end (a file offset) when
    // changes are written.
    bool preallocate = false;
    std::uint64_t preallocatedEnd = 0;
    std::string path;
    // Put in front of every name looked up here; shown after the path.
    std::string namePrefix;
    std::uint32_t attributesPresent = 0;
    std::vector<BlockEntry> blockTable;
    std::vector<RklHashEntry> hashTable;
    std::unique_ptr<PackedBlockTable> packedBlockTable;
    std::unique_ptr<HashEntryTable> hashEntryTable;
    // Held while the archive is open for writing: a second writer is refused.
    std::unique_ptr<platform::file::ExclusiveLock> writerLock;
    // Held while the archive is open for reading: no writer comes beside it.
    std::unique_ptr<platform::file::SharedLock> readerLock;
    bool tablesInitialized = false;
    bool emptyTables = false;
    std::uint16_t locale = 0;
    std::uint8_t platform = 0;
    bool writerSet = false;  // the on-close writer: WriteArchiveChanges
    // Names: the store is made at the first acquire and kept to the end.
    std::unique_ptr<ListfileNames> listfileNames;
    std::vector<NameItem> nameList;
    bool listfileComplete = false;
    int listfileAcquires = 0;
    SpaceState space;
    std::vector<ResumeRecord> resumeList;
    NameDigestTable nameDigests;

    // Out of line: the compact tables and the lock are complete only there.
    Archive();
    ~Archive();
};

// Handle table.
Archive* GetArchivePtr(bool addReference, std::uint64_t handle);
std::int32_t AddRefArchive(Archive* archive);
bool ReleaseArchive(Archive* archive);
std::uint32_t ListArchiveHandles(std::uint64_t handles[256]);

// Copies the archive's path; false for a handle that is not open.
bool GetArchivePath(std::uint64_t handle, char* buffer, std::size_t size);
// The archive's path, or "%s#%s" of path and name prefix, or the prefix alone.
bool GetArchiveDisplayName(std::uint64_t handle, char* buffer, std::size_t size);
std::string ArchiveDisplayName(std::uint64_t handle);

// Scoped reference and lock on an archive.
class ArchiveLock {
public:
    explicit ArchiveLock(std::uint64_t handle, bool takeLock = true);
    ~ArchiveLock();
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;
    Archive* get() const { return archive_; }
    explicit operator bool() const { return archive_ != nullptr; }
    // Lets the archive held go and takes another, locked when the first was.
    void Retarget(std::uint64_t handle);

private:
    Archive* archive_ = nullptr;
    bool locked_ = false;
    bool takeLock_ = true;
};

enum class OpenResult { kOk, kOpenFailed, kBadHeader, kBackupPending, kBackupBroken, kTableLimits, kLocked };

// Opens an archive file. A header wiped by an interrupted write is restored
// from the write-cache backup beside it; a backup left by a finished write is
// discarded. Either only when no writer holds the archive: while one does, a
// wiped header gives kBackupPending. Readers and a writer never hold one
// archive file at once, in any processes: an open that would meet the other
// kind gives kLocked. The archive enters the handle table with count 1.
OpenResult OpenArchive(const char* path, std::uint32_t openFlags, std::uint64_t* handle);
// Creates a new empty archive file (fails when it exists), opened for writing.
bool CreateArchive(const char* path, std::uint16_t version, std::uint32_t sectorSize, std::int32_t rawChunkSize,
                   std::uint32_t openFlags, std::uint64_t* handle);
// Copies a backup's header and tail back into the archive; true when done.
bool RestoreCacheBackup(const char* archivePath);

// Table loading.
bool InitializeTables(Archive* archive);
void ResetToEmptyTables(Archive* archive);
bool GetBlockEntry(const Archive* archive, std::uint32_t index, BlockEntry* out);
// The run-time mark: set for every block at load (verification pending),
// cleared once a file's whole-file check has run.
void ClearBlockMark(Archive* archive, std::uint32_t index);
void SetBlockMarks(Archive* archive);

// Resume records of partly verified files.
void PushResumeRecord(std::uint64_t handle, const ResumeRecord& record);
bool TakeResumeRecord(Archive* archive, std::uint32_t blockIndex, ResumeRecord* out);
std::uint32_t BlockCount(const Archive* archive);
// Block index of a name in whichever table form the archive holds; kSlotEmpty when absent.
std::uint32_t FindBlockIndex(const Archive* archive, const char* name);
bool ReadAttributes(Archive* archive);
std::uint64_t FindSpecialFilePosition(Archive* archive, const char* name);
std::uint64_t LowestSpecialFilePosition(Archive* archive);

// Look-ups in the classic hash table.
std::uint32_t FindHashEntry(const Archive* archive, const char* name, bool allowNeutral);
bool InsertHashEntry(Archive* archive, const char* name, const BlockEntry& entry, std::uint32_t* blockIndex);

// Listfile and name list.
// Reads "(listfile)" of the archive into a new pool block; true also for an
// empty one, false when it is missing, loose on disk or unreadable.
bool LoadListfile(ListfileNames* store, std::uint64_t archiveHandle);
// Replaces everything the store holds by the names of the text.
bool SetListfileText(ListfileNames* store, const char* text, std::int64_t size);
// Ends each line at its CR or LF (a LF right after it belongs to the same
// end), writing zeros there; text after the last line end is not a name.
void SplitLines(ListfileNames* store, char* text, std::int64_t size);
// The stored copy of the name, also appended to the names; null for a name
// that no pool block can hold.
const char* AddName(ListfileNames* store, const char* name);
void FreePool(std::unique_ptr<NamePoolBlock> first);
bool AcquireListfile(Archive* archive);
void ReleaseListfile(Archive* archive);
void BuildNameList(Archive* archive);
void BuildNameListFromHashEntryTable(Archive* archive);
// A new file's name: into the store (when it is there) and the name list.
void AddListedName(Archive* archive, const char* name, std::uint32_t blockIndex);

// Space allocation.
// The bytes n data bytes occupy with their chunk digests.
std::uint64_t WithDigests(const Archive* archive, std::uint64_t n);
// The digest overhead within t occupied bytes; false when no data size
// occupies exactly t.
bool SplitDigests(const Archive* archive, std::uint64_t t, std::uint64_t* overhead);
// Computes the data end from the live entries, once per write session, and
// the gaps. False, with the error set, when a live entry claims bytes past
// the end of the archive file: that is damage, and no data end is taken from it.
bool InitSpace(Archive* archive);
// Files runs of removed entries that lie next to each other as one gap each;
// entries removed in this session are left out. The caller holds the archive's lock.
void RebuildGapMap(Archive* archive);
std::uint64_t FreeSpaceLeft(Archive* archive);
bool ReserveSpace(Archive* archive, std::uint64_t size);
// Position of size bytes (with their digests unless raw): the smallest gap
// that holds them, split when larger, else the data end. With gaps the
// caller must not hold the space lock without the archive's lock.
std::uint64_t AllocateSpace(Archive* archive, std::uint64_t size, bool useGaps, bool raw);
// Takes bytes off the reserved count (not below 0).
void ReleaseReservation(Archive* archive, std::uint64_t bytes);
// The gap part of it: false when no gap holds need bytes.
bool AllocateFromGap(Archive* archive, std::uint64_t need, std::uint64_t* position);
void CommitSpace(Archive* archive, std::uint64_t position, std::uint64_t size);
// Waits until no other thread's sector file claims the data end; the
// returned lock keeps others from claiming it meanwhile. *own is set when
// this thread holds the claim itself (it cannot wait for itself).
std::unique_lock<std::mutex> WaitForDataEnd(Archive* archive, bool* own);
// Claims the data end for a sector file and returns it; false when this
// thread already holds the claim.
bool ClaimDataEnd(Archive* archive, std::uint64_t* position);
void ReleaseDataEnd(Archive* archive);
// A range at the data end that was placed in this session shrinks (to 0
// when its file goes) and the data end follows it back; sizes are data sizes
// unless raw (then they include the digests).
void ResizeSpace(Archive* archive, std::uint64_t position, std::uint64_t oldSize, std::uint64_t newSize, bool raw);
// Gives a range back (raw size). Only the data end moves: other ranges come
// back as gaps after the next commit, so the committed tables never see them
// reused.
void ReleaseSpace(Archive* archive, std::uint64_t position, std::uint64_t size);

// Writing.
bool PrepareArchiveForWriting(Archive* archive);
bool WriteCacheBackup(Archive* archive);
bool DeleteCacheBackup(const char* archivePath);
bool WriteArchiveChanges(Archive* archive);
bool RehashTable(Archive* archive, std::uint32_t newSize);
bool RemoveFileEntry(Archive* archive, const char* name);

// Debug output of the library (standard error).
void DebugOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Error record with the library's flag.
void SetArchiveError(std::uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Library settings.
struct GlobalConfig {
    bool skipAttributes = false;
    bool noSecondRead = false;
    bool repairOnDemandOff = false;
    // Loose files are looked for beside the program: its folder at creation.
    std::string baseFolder;
    // Non-null switches whole-file verification of marked files on.
    void* checksumHook = nullptr;
    // Told the file's name and a report when a verified file does not match.
    void (*verificationFailureHook)(const char* name, const char* report) = nullptr;
};
GlobalConfig& GetGlobalConfig();
std::mutex& GetGlobalLock();

}  // namespace Corvane::Rikkal

namespace System_Rikkal {
// Process-exit step of the library's module: frees the settings and their
// lock; the next use makes them afresh.
void ShutdownGlobals();
}  // namespace System_Rikkal

