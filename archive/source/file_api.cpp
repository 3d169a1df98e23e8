#include "archive/file_api.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "archive/io_handlers.h"
#include "base/file/file.h"
#include "base/hash/hash.h"
#include "base/hash/md5.h"
#include "base/text/string.h"

namespace Corvane::Rikkal {

struct FileHandle::WholeFileCheck {
    std::uint64_t fed = 0;
    std::uint32_t crc = 0;
    MD5 md5{};
    bool broken = false;
};

FileHandle::~FileHandle() = default;

namespace {

bool HasZeroMd5(const std::uint8_t* md5)
{
    if (!md5) return true;
    for (int i = 0; i < 16; ++i)
        if (md5[i]) return false;
    return true;
}

std::unique_ptr<RklErrorHandler> MakeErrorHandler()
{
    if (GetGlobalConfig().repairOnDemandOff) return std::make_unique<RklErrorHandler>();
    return std::make_unique<RklRepairOnDemandErrorHandler>();
}

std::string Backslashed(const char* name)
{
    std::string s(name);
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// 0 not found, 1 found (archive referenced), 4 deletion marker.
int FindInArchive(Archive* a, const char* name, const std::uint8_t* md5, std::uint32_t* index)
{
    std::lock_guard guard(a->lock);
    InitializeTables(a);
    const std::uint32_t b = FindBlockIndex(a, name);
    BlockEntry e;
    if (!GetBlockEntry(a, b, &e)) return 0;
    if (!(e.flags & RKLFILE_BLOCK_EXISTS)) return 0;
    if (!HasZeroMd5(md5) && std::memcmp(md5, e.md5, 16) != 0) return 0;
    *index = b;
    return (e.flags & 0x02000000) ? 4 : 1;
}

}  // namespace

int RklFileOpenFileEx(const char* name, const std::uint8_t* expectedMd5, std::uint64_t archiveHandle,
                      std::uint32_t openFlags, FileHandle** out)
{
    *out = nullptr;
    std::uint64_t handles[256];
    std::uint32_t n = 0;
    if (archiveHandle && !(openFlags & kFileOpenAfterHandle)) {
        handles[n++] = archiveHandle;
    } else {
        n = ListArchiveHandles(handles);
        if (archiveHandle) {
            std::uint32_t keep = 0;
            for (std::uint32_t i = 0; i < n; ++i)
                if (handles[i] > archiveHandle) handles[keep++] = handles[i];
            n = keep;
        }
    }
    std::uint32_t code = 2;
    for (std::uint32_t i = 0; i < n; ++i) {
        Archive* a = GetArchivePtr(true, handles[i]);
        if (!a) continue;
        std::uint32_t index = 0;
        const int found = FindInArchive(a, name, expectedMd5, &index);
        if (found != 1) {
            ReleaseArchive(a);
            if (found == 4) break;
            continue;
        }
        BlockEntry entry;
        GetBlockEntry(a, index, &entry);
        const bool raw = (openFlags & kFileOpenRaw) != 0;
        if ((entry.flags & 0x001FFF00) == 0 && entry.storedSize != entry.fileSize) {
            ReleaseArchive(a);
            code = 1006;
            break;
        }
        auto file = std::make_unique<FileHandle>();
        file->entry = entry;
        if (raw) file->entry.fileSize = entry.storedSize;
        file->blockIndex = index;
        file->name = name;
        file->archive = a;
        file->ownerHandle = a->handle;
        file->errorHandler = MakeErrorHandler();
        if ((entry.flags & kBlockCompressionMask) && !raw)
            file->handler = std::make_unique<System_Rikkal::SectorReadHandler>(file.get());
        else
            file->handler = std::make_unique<System_Rikkal::RikkalReadHandler>(file.get());
        if ((entry.flags & 0x00F00000) && !raw && !InitializeDelta(file.get(), openFlags & ~kFileOpenAfterHandle)) {
            RklFileCloseFile(file.release());
            code = 131;
            break;
        }
        if ((openFlags & kFileOpenVerifyWhole) && !file->delta) {
            file->check = std::make_unique<FileHandle::WholeFileCheck>();
            MD5::Init(file->check->md5);
        }
        *out = file.release();
        return 1;
    }
    if (name && *name) SetArchiveError(code, "RklFileOpenFileEx - %s", name);
    return 0;
}

int RklFileOpenFile(const char* name, std::uint64_t archiveHandle, std::uint32_t openFlags, FileHandle** out)
{
    return RklFileOpenFileEx(name, nullptr, archiveHandle, openFlags, out);
}

std::uint64_t RklFileGetFileSize(FileHandle* file)
{
    if (!file) return ~0ull;
    return file->delta ? file->delta->targetSize : file->entry.fileSize;
}

std::int64_t RklFileSetFilePointer(FileHandle* file, std::int64_t position)
{
    if (position < 0) position = 0;
    file->position = position;
    if (file->check && static_cast<std::uint64_t>(position) != file->check->fed) file->check->broken = true;
    return position;
}

namespace {

// Feeds a sequential read to the whole-file check; false on a mismatch at the end.
bool FeedWholeFile(FileHandle* file, const std::uint8_t* data, std::uint32_t n)
{
    auto& c = *file->check;
    if (c.broken) return true;
    c.crc = Hash::CRC32(data, n, c.crc);
    MD5::Update(c.md5, data, n);
    c.fed += n;
    if (c.fed < file->entry.fileSize) return true;
    std::uint8_t digest[16];
    MD5 copy = c.md5;
    MD5::Final(copy, digest);
    const bool crcOk = file->entry.crc32 == 0 || file->entry.crc32 == c.crc;
    const bool md5Ok = HasZeroMd5(file->entry.md5) || std::memcmp(digest, file->entry.md5, 16) == 0;
    return crcOk && md5Ok;
}

}  // namespace

bool RklFileReadFile(FileHandle* file, void* buffer, std::uint32_t count, std::uint32_t* read)
{
    if (read) *read = 0;
    if (!file) return false;
    const std::uint64_t size = RklFileGetFileSize(file);
    const auto position = static_cast<std::uint64_t>(file->position);
    if (position >= size) return read != nullptr;
    std::uint32_t got = count;
    if (file->delta) {
        const bool patched = DeltaRead(file, static_cast<std::uint8_t*>(buffer), position, &got);
        if (patched) file->position += got;
        if (read) *read = patched ? got : 0;
        if (!patched) SetArchiveError(0, "RklFileReadFile - %s - %s", file->archive->path.c_str(), file->name.c_str());
        return patched;
    }
    bool ok = file->handler->ReadData(static_cast<std::uint8_t*>(buffer), file->position, &got);
    if (!ok && !GetGlobalConfig().repairOnDemandOff) {
        static constexpr int kDelays[] = {100, 200, 500, 1000, 1000};
        for (int delay : kDelays) {
            if (!file->errorHandler->HandleReadRKLFileError(file)) break;
            got = count;
            ok = file->handler->ReadData(static_cast<std::uint8_t*>(buffer), file->position, &got);
            if (ok) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        }
    }
    if (ok && file->check && !FeedWholeFile(file, static_cast<std::uint8_t*>(buffer), got)) {
        SetArchiveError(1006, "%s - whole-file checksum mismatch of '%s'", "System_Rikkal::FileChecker::Read",
                        file->name.c_str());
        ok = false;
        // Repaired stored bytes are read again from the start.
        if (!GetGlobalConfig().repairOnDemandOff && file->archive &&
            RepairRange(file->archive, file->entry.position, file->entry.storedSize)) {
            file->check = std::make_unique<FileHandle::WholeFileCheck>();
            MD5::Init(file->check->md5);
            std::vector<std::uint8_t> all(size);
            std::uint32_t n = static_cast<std::uint32_t>(size);
            if (file->handler->ReadData(all.data(), 0, &n) && n == size && FeedWholeFile(file, all.data(), n)) {
                std::memcpy(buffer, all.data() + position, got);
                file->repaired = true;
                ok = true;
            }
        }
    }
    if (ok) file->position += got;
    if (read) *read = ok ? got : 0;
    if (!ok) {
        if (file->archive)
            SetArchiveError(0, "RklFileReadFile - %s - %s", file->archive->path.c_str(), file->name.c_str());
        else
            SetArchiveError(0, "RklFileReadFile - %s", file->name.c_str());
    }
    return ok;
}

bool RklFileCloseFile(FileHandle* file)
{
    if (!file) return true;
    bool ok = true;
    Archive* a = file->archive;
    if (file->blockIndex != kSlotDeleted && a && a->writerSet && !(file->entry.flags & RKLFILE_BLOCK_EXISTS) &&
        file->handler) {
        std::lock_guard guard(a->lock);
        ok = file->handler->FinishWrite();
        if (file->blockIndex < a->blockTable.size()) {
            if (ok) {
                a->blockTable[file->blockIndex] = file->entry;
            } else {
                // A failed file is taken out again, so the archive stays consistent.
                BlockEntry& e = a->blockTable[file->blockIndex];
                e.flags &= ~RKLFILE_BLOCK_EXISTS;
                e.storedSize = 0;
                e.fileSize = 0;
                RemoveFileEntry(a, file->name.c_str());
            }
        }
    }
    CloseDelta(file);
    file->handler.reset();
    delete file;
    if (a) ReleaseArchive(a);
    return ok;
}

bool RklFileCreateFile(const char* name, std::uint32_t fileSize, std::uint64_t archiveHandle, FileHandle** out)
{
    return RklFileCreateFileEx(name, fileSize, archiveHandle, CreateOptions{}, out);
}

bool RklFileCreateFileEx(const char* name, std::uint32_t fileSize, std::uint64_t archiveHandle,
                         const CreateOptions& options, FileHandle** out)
{
    *out = nullptr;
    if (!name || std::strpbrk(name, "\r\n")) return false;
    ArchiveLock lock(archiveHandle);
    Archive* a = lock.get();
    if (!a || !PrepareArchiveForWriting(a)) return false;
    const std::string stored = Backslashed(name);
    if (FindHashEntry(a, stored.c_str(), false) != kSlotEmpty) return false;
    if (!ReserveSpace(a, fileSize)) return false;
    BlockEntry entry;
    entry.position = ~0ull;
    entry.fileSize = fileSize;
    entry.flags = options.pairs.empty() ? (options.patch ? kBlockPatch : 0) : (kBlockCompressSComp | kBlockSectorChecksums);
    entry.fileTime = options.fileTime;
    std::uint32_t index = 0;
    if (!InsertHashEntry(a, stored.c_str(), entry, &index)) {
        a->space.reserved -= std::min<std::uint64_t>(a->space.reserved, fileSize);
        return false;
    }
    auto file = std::make_unique<FileHandle>();
    file->entry = entry;
    file->blockIndex = index;
    file->name = stored;
    file->archive = a;
    file->ownerHandle = a->handle;
    file->errorHandler = MakeErrorHandler();
    if (options.pairs.empty())
        file->handler = std::make_unique<System_Rikkal::RikkalReadWriteHandler>(file.get(), options.patch);
    else
        file->handler = std::make_unique<System_Rikkal::SectorReadWriteHandler>(file.get(), options.pairs);
    a->space.reserved -= std::min<std::uint64_t>(a->space.reserved, fileSize);
    a->nameList.push_back({stored, index});
    AddRefArchive(a);
    *out = file.release();
    return true;
}

bool RklFileWriteFile(FileHandle* file, const void* buffer, std::uint32_t count)
{
    if (!file || !file->handler) return false;
    if (!file->handler->WriteData(static_cast<const std::uint8_t*>(buffer), file->position, count)) return false;
    file->position += count;
    return true;
}

int RklFileDeleteFile(const char* name, std::uint64_t archiveHandle)
{
    if (archiveHandle == 0) return 0;
    ArchiveLock lock(archiveHandle);
    Archive* a = lock.get();
    if (!a) return 0;
    InitializeTables(a);
    const std::string stored = Backslashed(name);
    if (FindHashEntry(a, stored.c_str(), true) == kSlotEmpty) return 0;
    if (!(a->openFlags & RKLFILE_OPEN_REMOVE_WITHOUT_PREPARE) && !PrepareArchiveForWriting(a)) return 0;
    return RemoveFileEntry(a, stored.c_str()) ? 1 : 0;
}

bool RemoveFileEntry(Archive* a, const char* name)
{
    std::lock_guard guard(a->lock);
    const std::uint32_t slot = FindHashEntry(a, name, true);
    if (slot == kSlotEmpty) return false;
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
    const bool nextEmpty = a->hashTable[(slot + 1) & (count - 1)].blockIndex == kSlotEmpty;
    a->hashTable[slot].blockIndex = nextEmpty ? kSlotEmpty : kSlotDeleted;
    if (index < a->blockTable.size()) {
        BlockEntry& e = a->blockTable[index];
        if ((e.flags & RKLFILE_BLOCK_EXISTS) && e.storedSize)
            ReleaseSpace(a, e.position, e.storedSize + ChunkDigestSize(e.storedSize, a->header.rawChunkSize));
        e.flags &= ~RKLFILE_BLOCK_EXISTS;
        e.storedSize = 0;
        e.fileSize = 0;
    }
    return true;
}

}  // namespace Corvane::Rikkal
