// Opening and creating archive files, and restoring one whose write was
// interrupted from its write-cache backup.

#include <algorithm>
#include <cstring>

#include "archive/archive.h"
#include "base/file/file.h"
#include "base/hash/md5.h"
#include "platform/file_lock.h"

namespace Corvane::Rikkal {

std::uint64_t EnterArchive(Archive* archive);

namespace {

std::string BackupPath(const char* path) { return std::string(path) + ".writeCacheBackup"; }

std::vector<std::uint8_t> ReadWholeFile(const char* path, bool* ok)
{
    *ok = false;
    File::StreamRecord* s = nullptr;
    if (!File::Open(path, File::kOpenRead | File::kOpenExisting, &s)) return {};
    File::FileInfo info;
    std::vector<std::uint8_t> data;
    if (File::GetStreamInfo(s, &info) && info.size < (1ull << 32)) {
        data.resize(info.size);
        *ok = info.size == 0 || File::ReadAtExact(s, data.data(), 0, static_cast<std::uint32_t>(info.size));
    }
    File::Close(s);
    return data;
}

}  // namespace

bool RestoreCacheBackup(const char* archivePath)
{
    bool ok = false;
    const std::string path = BackupPath(archivePath);
    const std::vector<std::uint8_t> b = ReadWholeFile(path.c_str(), &ok);
    if (!ok || b.size() < 32 + 16) return false;
    const std::uint64_t start = Get64(b.data());
    const std::uint32_t headerSize = Get32(b.data() + 8);
    const std::uint64_t tail = Get64(b.data() + 16);
    const std::uint32_t tailLength = Get32(b.data() + 24);
    if (headerSize > 208 || std::uint64_t{32} + headerSize + tailLength + 16 != b.size()) return false;
    std::uint8_t digest[16];
    MD5::Digest(digest, b.data(), b.size() - 16);
    if (std::memcmp(digest, b.data() + b.size() - 16, 16) != 0) return false;
    File::StreamRecord* s = nullptr;
    if (!File::Open(archivePath, File::kOpenRead | File::kOpenWrite | File::kOpenExisting, &s)) return false;
    // The saved header and tail were read from the file, which only grew
    // since: a backup that points elsewhere is damaged, not restored.
    File::FileInfo info;
    const bool inside = File::GetStreamInfo(s, &info) && start <= info.size && headerSize <= info.size - start &&
                        tail <= info.size - start && tailLength <= info.size - start - tail;
    if (!inside) {
        File::Close(s);
        return false;
    }
    ok = File::WriteBlock(s, b.data() + 32 + headerSize, start + tail, tailLength) &&
         File::WriteBlock(s, b.data() + 32, start, headerSize) && File::Flush(s);
    File::Close(s);
    if (ok) File::Delete(path.c_str());
    return ok;
}

namespace {

struct HeaderRead {
    File::StreamRecord* stream = nullptr;
    RklHeader header;
    HeaderError error = HeaderError::kSignature;
    // The first word zeroed: a write session began and has not finished.
    bool wiped = false;
};

bool ReadHeader(const char* path, std::uint32_t mode, HeaderRead* r)
{
    *r = HeaderRead{};
    if (!File::Open(path, mode, &r->stream)) return false;
    std::uint8_t bytes[208] = {};
    std::uint32_t got = sizeof bytes;
    if (!File::ReadAt(r->stream, bytes, 0, &got)) got = 0;
    r->error = ParseHeader(bytes, got, &r->header);
    r->wiped = r->error == HeaderError::kSignature && got >= 4 && Get32(bytes) == 0;
    return true;
}

void CloseHeader(HeaderRead* r)
{
    if (r->stream) File::Close(r->stream);
    r->stream = nullptr;
}

// Only with the writer lock held, so no writer lives: a header wiped by an
// interrupted write is brought back from the backup, and the backup of a
// write that finished (the header is written last) is discarded.
OpenResult SettleBackup(const char* path, std::uint32_t mode, HeaderRead* r)
{
    if (File::Exists(BackupPath(path).c_str()) != File::kKindFile) return OpenResult::kOk;
    if (r->wiped) {
        CloseHeader(r);
        if (!RestoreCacheBackup(path)) return OpenResult::kBackupBroken;
        if (!ReadHeader(path, mode, r)) return OpenResult::kOpenFailed;
    } else if (r->error == HeaderError::kNone) {
        File::Delete(BackupPath(path).c_str());
    }
    return OpenResult::kOk;
}

// A reader holds the archive shared for as long as it is open: no write
// session can change the tables it loaded (and hand it another file's bytes
// from a reused place), and it opens no archive that a writer holds. A backup
// left by a writer that is gone is settled first, under the writer lock.
OpenResult OpenForReading(const char* path, std::uint32_t mode, std::unique_ptr<platform::file::SharedLock>* lock,
                          HeaderRead* r)
{
    if (File::Exists(BackupPath(path).c_str()) == File::kKindFile) {
        platform::file::ExclusiveLock restoreLock;
        if (restoreLock.Acquire(path)) {
            if (!ReadHeader(path, File::kOpenRead | File::kOpenExisting, r)) return OpenResult::kOpenFailed;
            const OpenResult settled = SettleBackup(path, File::kOpenRead | File::kOpenExisting, r);
            CloseHeader(r);
            if (settled != OpenResult::kOk) return settled;
        }
    }
    *lock = std::make_unique<platform::file::SharedLock>();
    // A stream of the provider chain without a file of its own on disk has no
    // writer to keep apart.
    if (!(*lock)->Acquire(path) && platform::file::GetLastError() == platform::file::kErrorSharingViolation) {
        // The writer wipes the header while its session runs.
        const bool wiped = ReadHeader(path, mode, r) && r->wiped;
        CloseHeader(r);
        return wiped ? OpenResult::kBackupPending : OpenResult::kLocked;
    }
    if (!ReadHeader(path, mode, r)) return OpenResult::kOpenFailed;
    // A writer that came and died since the backup was looked at.
    if (r->wiped && File::Exists(BackupPath(path).c_str()) == File::kKindFile) {
        CloseHeader(r);
        return OpenResult::kBackupPending;
    }
    return OpenResult::kOk;
}

}  // namespace

OpenResult OpenArchive(const char* path, std::uint32_t openFlags, std::uint64_t* handle)
{
    *handle = 0;
    const bool write = (openFlags & RKLFILE_OPEN_WRITE) != 0;
    // A writer may extend the file to its preallocated end at the close.
    const std::uint32_t writeMode = File::kOpenWrite | File::kOpenPreallocateFast | File::kOpenPreallocateSlow;
    const std::uint32_t mode = File::kOpenRead | File::kOpenExisting | (write ? writeMode : 0u);
    HeaderRead r;
    // A writer shares the file with nobody: two would place files at the same
    // end, and a reader would read by tables the writer changes.
    auto writerLock = std::make_unique<platform::file::ExclusiveLock>();
    std::unique_ptr<platform::file::SharedLock> readerLock;
    if (write) {
        if (!writerLock->Acquire(path)) return OpenResult::kLocked;
        if (!ReadHeader(path, mode, &r)) return OpenResult::kOpenFailed;
        const OpenResult settled = SettleBackup(path, mode, &r);
        if (settled != OpenResult::kOk) {
            CloseHeader(&r);
            return settled;
        }
    } else {
        const OpenResult opened = OpenForReading(path, mode, &readerLock, &r);
        if (opened != OpenResult::kOk) return opened;
    }
    if (r.error != HeaderError::kNone) {
        CloseHeader(&r);
        return OpenResult::kBadHeader;
    }
    File::StreamRecord* s = r.stream;
    const RklHeader& header = r.header;
    File::FileInfo info;
    File::GetStreamInfo(s, &info);
    auto a = std::make_unique<Archive>();
    a->stream = s;
    a->header = header;
    a->path = path;
    a->openFlags = openFlags;
    if (write) a->writerLock = std::move(writerLock);
    a->readerLock = std::move(readerLock);
    a->sectorSize = header.SectorSize();
    a->archiveStart = 0;
    a->archiveEnd = header.ArchiveSize();
    if (header.version < 2) {
        // Only 32 bits of the size are stored: the end lies at or after the last table.
        const std::uint64_t last = std::max(header.BlockTablePosition(), header.extBlockTablePos);
        while (a->archiveEnd < last && a->archiveEnd + (1ull << 32) <= kMaxClassicPosition) a->archiveEnd += 1ull << 32;
    }
    if (a->archiveEnd > info.size || a->archiveEnd < header.headerSize) return OpenResult::kTableLimits;
    // Searchable from the moment it enters the table.
    a->availability = 1;
    a->blocking = 0;
    if (!EnterArchive(a.get())) return OpenResult::kOpenFailed;
    *handle = a->handle;
    a.release();
    return OpenResult::kOk;
}

bool CreateArchive(const char* path, std::uint16_t version, std::uint32_t sectorSize, std::int32_t rawChunkSize,
                   std::uint32_t openFlags, std::uint64_t* handle)
{
    *handle = 0;
    if (HeaderSizeForVersion(version) == 0 || sectorSize < 512 || (sectorSize & (sectorSize - 1)) != 0) return false;
    File::StreamRecord* s = nullptr;
    if (!File::Open(path, File::kOpenRead | File::kOpenWrite | File::kOpenCreateNew, &s)) return false;
    RklHeader h;
    h.version = version;
    h.headerSize = HeaderSizeForVersion(version);
    h.sectorShift = SectorShiftFromSize(sectorSize);
    h.rawChunkSize = version >= 3 ? rawChunkSize : 0;
    // An empty archive: one-slot hash table, no blocks.
    h.hashTableCount = 1;
    h.hashTablePos = h.headerSize;
    h.blockTablePos = h.headerSize + 16;
    h.archiveSize64 = h.headerSize + 16;
    h.archiveSize32 = static_cast<std::uint32_t>(h.archiveSize64);
    std::vector<std::uint8_t> table(16, 0xFF);
    RklEncryptBlock(table.data(), table.size(), kHashTableKey);
    MD5::Digest(h.hashTableMd5, table.data(), table.size());
    h.hashTableSize = 16;
    const std::vector<std::uint8_t> bytes = SerializeHeader(h);
    const bool ok = File::WriteBlock(s, bytes.data(), 0, static_cast<std::uint32_t>(bytes.size())) &&
                    File::WriteBlock(s, table.data(), h.headerSize, 16);
    File::Close(s);
    if (!ok) {
        File::Delete(path);
        return false;
    }
    return OpenArchive(path, openFlags | RKLFILE_OPEN_WRITE, handle) == OpenResult::kOk;
}

}  // namespace Corvane::Rikkal
