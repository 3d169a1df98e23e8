#pragma once
// The streaming manager: the manifest of streamed files and the servers that
// host them, the path index that turns local paths into dense file ids, the
// storage tracker and the server list of the URL client.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/misc/refcount.h"
#include "streaming/url_client.h"

namespace Corvane::Storage {
class StorageTracker;
}

namespace Corvane::Streaming {

namespace Manifests {

class ManifestItem {
public:
    virtual bool SetValue(const char* key, const char* value) { return false; }
    virtual void Dump(char* buffer, std::size_t size) {}
    virtual ~ManifestItem() = default;
    std::string name;
};

struct TimeSlot {
    std::int64_t start = 0;  // ns from 2000-01-01 00:00 to that time of day on that date
    std::int32_t weight = 100;
};

class ServerItem : public ManifestItem {
public:
    ServerItem();
    ServerItem(const ServerItem& other);
    bool SetValue(const char* key, const char* value) override;
    void Dump(char* buffer, std::size_t size) override;
    // The weight at a time of day (same scale as the slot starts).
    std::int32_t WeightAt(std::int64_t timeOfDay) const;

    std::string location;
    std::vector<std::string> timeSlotIds;
    std::vector<TimeSlot> timeSlots;
    std::atomic<std::uint32_t> picks{0};
    std::int32_t canDeactivate = 0;
    std::int32_t maxRetry = 10;
    // Only ever goes from set to clear, from any downloading thread.
    std::atomic<std::uint8_t> active{1};
};

class BlockLayoutItem : public ManifestItem {
public:
    std::int32_t blockSize = 16384;
    std::int32_t pieceSize = 0;
};

class FileEntry : public ManifestItem {
public:
    std::string remoteName;
    std::string remoteFolder;
    std::string localPath;  // absolute, with backslashes
    std::uint64_t size = 0;
    const BlockLayoutItem* blockLayout = nullptr;
    bool valid = false;
    std::int32_t contentTag = 0;
    std::vector<std::string> serverNames;
};

// "H:M" as a time of day.
std::int64_t ParseTimeOfDay(const char* text);

}  // namespace Manifests

class ManifestRandomNumberGenerator {
public:
    virtual ~ManifestRandomNumberGenerator() = default;
    virtual std::uint32_t Next(std::uint32_t n);
};

class ManifestInfo : public Lock::RefCounted {
public:
    ManifestInfo();
    ~ManifestInfo() override;

    std::int32_t GetPathId(const char* path);
    const Manifests::FileEntry* FindFile(std::int32_t fileId) const;
    const Manifests::FileEntry* FindFileByPath(const char* path);
    std::string PickServer(const std::vector<std::string>& names);
    std::string GetFileUrl(std::int32_t fileId);
    void DeactivateServer(const std::string& url, std::int32_t fileId);
    std::int32_t GetMaxRetry(const std::string& url, std::int32_t fileId) const;
    std::vector<std::string> ListFiles(const char* directory);
    std::vector<std::string> ListSubdirectories(const char* directory);

    // Filled by a loader before streaming starts; read without a lock after.
    std::map<std::string, Manifests::ServerItem> servers;
    std::map<std::string, Manifests::BlockLayoutItem> blockLayouts;
    std::map<std::int32_t, Manifests::FileEntry> files;

    URL::ServerList* GetServerList() const { return m_serverList.Get(); }
    Storage::StorageTracker& GetStorageTracker() { return *m_tracker; }
    // The time of day used by PickServer (tests fix it).
    void SetClock(std::int64_t (*timeOfDay)()) { m_timeOfDay = timeOfDay; }

private:
    bool PrepareDirectory(const char* directory, std::string* out);

    Lock::RefPtr<URL::ServerList> m_serverList;
    std::mutex m_indexLock;
    std::map<std::uint64_t, std::uint64_t> m_rawToNormalized;
    std::map<std::uint64_t, std::int32_t> m_normalizedToId;
    std::unique_ptr<Storage::StorageTracker> m_tracker;
    std::unique_ptr<ManifestRandomNumberGenerator> m_random;
    std::int64_t (*m_timeOfDay)() = nullptr;
};

// The process-wide manager, built on first use; ReleaseStreamingManager drops
// the process's reference (the streaming shut-down).
ManifestInfo* GetStreamingManager();
void ReleaseStreamingManager();

}  // namespace Corvane::Streaming
