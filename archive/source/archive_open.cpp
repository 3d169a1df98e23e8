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

OpenResult OpenArchive(const char* path, std::uint32_t openFlags, std::uint64_t* handle)
{
    *handle = 0;
    const bool write = (openFlags & RKLFILE_OPEN_WRITE) != 0;
    // A writer may extend the file to its preallocated end at the close.
    const std::uint32_t writeMode = File::kOpenWrite | File::kOpenPreallocateFast | File::kOpenPreallocateSlow;
    const std::uint32_t mode = File::kOpenRead | File::kOpenExisting | (write ? writeMode : 0u);
    // A writer shares the file with nobody: two would place files at the same end.
    auto writerLock = std::make_unique<platform::file::ExclusiveLock>();
    if (write && !writerLock->Acquire(path)) return OpenResult::kLocked;
    File::StreamRecord* s = nullptr;
    if (!File::Open(path, mode, &s)) return OpenResult::kOpenFailed;
    std::uint8_t bytes[208] = {};
    std::uint32_t got = sizeof bytes;
    if (!File::ReadAt(s, bytes, 0, &got)) got = 0;
    RklHeader header;
    HeaderError error = ParseHeader(bytes, got, &header);
    const bool backup = File::Exists(BackupPath(path).c_str()) == File::kKindFile;
    // The backup belongs to the writer while one lives: only an opener holding
    // the writer lock may restore or discard it.
    platform::file::ExclusiveLock restoreLock;
    const bool noLiveWriter = backup && (write || restoreLock.Acquire(path));
    if (backup && !noLiveWriter && error == HeaderError::kSignature && got >= 4 && Get32(bytes) == 0) {
        File::Close(s);
        return OpenResult::kBackupPending;
    }
    if (noLiveWriter) {
        if (error == HeaderError::kSignature && got >= 4 && Get32(bytes) == 0) {
            // A write was interrupted: bring back the header and tail it saved.
            File::Close(s);
            if (!RestoreCacheBackup(path)) return OpenResult::kBackupBroken;
            if (!File::Open(path, mode, &s)) return OpenResult::kOpenFailed;
            got = sizeof bytes;
            if (!File::ReadAt(s, bytes, 0, &got)) got = 0;
            error = ParseHeader(bytes, got, &header);
        } else if (error == HeaderError::kNone) {
            // The header is written last: a valid one means the write finished.
            File::Delete(BackupPath(path).c_str());
        }
    }
    if (error != HeaderError::kNone) {
        File::Close(s);
        return OpenResult::kBadHeader;
    }
    File::FileInfo info;
    File::GetStreamInfo(s, &info);
    auto a = std::make_unique<Archive>();
    a->stream = s;
    a->header = header;
    a->path = path;
    a->openFlags = openFlags;
    if (write) a->writerLock = std::move(writerLock);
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
