// The process-wide table of open archives: 256 slots picked by the low byte
// of a handle, counts changed only atomically.

#include <algorithm>
#include <cstdio>

#include "archive/archive.h"
#include "archive/compact_tables.h"
#include "platform/file_lock.h"
#include "base/file/file.h"

namespace Corvane::Rikkal {
namespace {

constexpr std::int32_t kClosing = static_cast<std::int32_t>(0xDEAD8000u);

struct Slot {
    std::atomic<std::uint64_t> handle{0};
    std::atomic<Archive*> archive{nullptr};
    std::atomic<std::int32_t> count{0};
};

Slot g_slots[256];
std::atomic<std::uint64_t> g_serial{1};
thread_local int t_closeDepth = 0;

void InvalidHandle() { File::SetErrorMessage(6, "GetArchivePtr - RKLFILE_ERROR_INVALID_HANDLE", 4); }

}  // namespace

// Enters a new archive with count 1; 0 when every slot is taken.
std::uint64_t EnterArchive(Archive* archive)
{
    for (int attempt = 0; attempt < 256; ++attempt) {
        const std::uint64_t serial = g_serial.fetch_add(1);
        Slot& slot = g_slots[serial & 0xFF];
        Archive* expected = nullptr;
        if (slot.handle.load() != 0) continue;
        if (!slot.archive.compare_exchange_strong(expected, archive)) continue;
        const std::uint64_t handle = (serial << 8) | (serial & 0xFF);
        slot.count.store(1);
        slot.handle.store(handle);
        archive->handle = handle;
        return handle;
    }
    return 0;
}

Archive* GetArchivePtr(bool addReference, std::uint64_t handle)
{
    if (handle == 0) return nullptr;
    Slot& slot = g_slots[handle & 0xFF];
    if (slot.handle.load() != handle) {
        InvalidHandle();
        return nullptr;
    }
    Archive* archive = slot.archive.load();
    if (!addReference) {
        if (slot.count.load() < 0 && t_closeDepth == 0) {
            InvalidHandle();
            return nullptr;
        }
        return archive;
    }
    const std::int32_t count = slot.count.fetch_add(1) + 1;
    if (count > 0) {
        if (slot.handle.load() != handle || slot.archive.load() != archive) {
            slot.count.fetch_sub(1);
            InvalidHandle();
            return nullptr;
        }
        return archive;
    }
    if (count < 0 && t_closeDepth != 0) return archive;
    slot.count.fetch_sub(1);
    InvalidHandle();
    return nullptr;
}

std::int32_t AddRefArchive(Archive* archive) { return g_slots[archive->handle & 0xFF].count.fetch_add(1) + 1; }

bool ReleaseArchive(Archive* archive)
{
    if (!archive) return false;
    Slot& slot = g_slots[archive->handle & 0xFF];
    for (;;) {
        std::int32_t count = slot.count.load();
        if (count < 0) {
            if (t_closeDepth == 0) return false;
            slot.count.fetch_sub(1);
            return true;
        }
        if (count > 1) {
            if (slot.count.compare_exchange_weak(count, count - 1)) return true;
            continue;
        }
        if (!slot.count.compare_exchange_weak(count, kClosing)) continue;
        ++t_closeDepth;
        bool result = true;
        if (archive->writerSet) result = WriteArchiveChanges(archive);
        // The reference this archive held on its base goes with it.
        if (archive->baseArchive) {
            Archive* base = GetArchivePtr(false, archive->baseArchive);
            result = (base && ReleaseArchive(base)) && result;
        }
        --t_closeDepth;
        slot.archive.store(nullptr);
        const bool wrote = archive->writerSet;
        const std::string path = archive->path;
        // The writer lock outlives the archive until its backup is gone, so no
        // other opener finds a backup that still looks live.
        const auto writerLock = std::move(archive->writerLock);
        delete archive;
        // The backup goes only once the tables it protects are written.
        if (wrote && result) DeleteCacheBackup(path.c_str());
        slot.count.store(0);
        slot.handle.store(0);
        return result;
    }
}

std::uint32_t ListArchiveHandles(std::uint64_t handles[256])
{
    std::uint32_t n = 0;
    for (auto& slot : g_slots) {
        const std::uint64_t h = slot.handle.load();
        if (h) handles[n++] = h;
    }
    std::sort(handles, handles + n);
    return n;
}

ArchiveLock::ArchiveLock(std::uint64_t handle, bool takeLock) : takeLock_(takeLock) { Retarget(handle); }

ArchiveLock::~ArchiveLock() { Retarget(0); }

void ArchiveLock::Retarget(std::uint64_t handle)
{
    // The new archive is held before the old one goes: the old may be what keeps it open.
    Archive* next = GetArchivePtr(true, handle);
    if (archive_) {
        if (locked_) archive_->lock.unlock();
        ReleaseArchive(archive_);
    }
    archive_ = next;
    locked_ = archive_ && takeLock_;
    if (locked_) archive_->lock.lock();
}

Archive::Archive() = default;

Archive::~Archive()
{
    if (stream) File::Close(stream);
}

namespace {

// Copies what the archive of the handle gives; false for a handle that is not open.
template <typename Text>
bool CopyArchiveText(std::uint64_t handle, char* buffer, std::size_t size, Text text)
{
    ArchiveLock a(handle, false);
    if (!a) return false;
    std::snprintf(buffer, size, "%s", text(*a.get()).c_str());
    return true;
}

}  // namespace

bool GetArchivePath(std::uint64_t handle, char* buffer, std::size_t size)
{
    return CopyArchiveText(handle, buffer, size, [](const Archive& a) { return a.path; });
}

bool GetArchiveDisplayName(std::uint64_t handle, char* buffer, std::size_t size)
{
    return CopyArchiveText(handle, buffer, size, [](const Archive& a) {
        if (a.path.empty()) return a.namePrefix;
        return a.namePrefix.empty() ? a.path : a.path + "#" + a.namePrefix;
    });
}

std::string ArchiveDisplayName(std::uint64_t handle)
{
    char name[260];
    return GetArchiveDisplayName(handle, name, sizeof name) ? name : "";
}

}  // namespace Corvane::Rikkal
