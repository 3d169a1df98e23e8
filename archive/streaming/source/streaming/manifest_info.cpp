/*
 * Turns file paths into integer ids and answers questions about the manifest's files and servers.
 * GetPathId comes first; its id keys FindFile, and the server names of that entry go to
 * PickServer, which draws one by its weight for the time of day. DeactivateServer acts on later
 * draws by clearing a server's active flag. In these methods m_indexLock guards the two path maps
 * alone, so entries of files and servers must not be added or removed while other threads use
 * them. One shared manager is built on first use and dropped by ReleaseStreamingManager.
 */
#include "streaming/manifest_info.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/file/file.h"
#include "base/hash/hash.h"
#include "base/text/string.h"
#include "base/time/time.h"
#include "streaming/storage_tracker.h"
#include "../storage/storage_io.h"

namespace Corvane::Streaming {

namespace Manifests {

// Results all lie on 1 January 2000, so two of them compare by time of day alone. Null text or a
// missing number counts as 0:00, and the rest is clamped: "25:70" gives 23:59, "7" gives 0:00.
std::int64_t ParseTimeOfDay(const char* text) {
    int hour = 0, minute = 0;
    if (!text || std::sscanf(text, "%d:%d", &hour, &minute) != 2) hour = minute = 0;
    Time::CalendarTime calendar;
    calendar.year = 2000;
    calendar.month = 1;
    calendar.day = 1;
    calendar.hour = std::clamp(hour, 0, 23);
    calendar.minute = std::clamp(minute, 0, 59);
    return Time::FromCalendarTime(calendar);
}

ServerItem::ServerItem() { timeSlots.push_back({ParseTimeOfDay("0:00"), 100}); }

// Written out by hand because the atomics picks and active can't be copied; their values are
// loaded instead. A new field must be added here too, or copies lose it.
ServerItem::ServerItem(const ServerItem& other)
    : ManifestItem(other), location(other.location), timeSlotIds(other.timeSlotIds), timeSlots(other.timeSlots),
      picks(other.picks.load()), canDeactivate(other.canDeactivate), maxRetry(other.maxRetry),
      active(other.active.load()) {}

bool ServerItem::SetValue(const char* key, const char* value) {
    if (!key || !value) return false;
    if (String::EqualsNoCase(key, "location")) {
        location = value;
    } else if (String::EqualsNoCase(key, "timeslotid")) {
        timeSlotIds.emplace_back(value);
    } else if (String::EqualsNoCase(key, "maxretry")) {
        maxRetry = std::atoi(value);
    } else if (String::EqualsNoCase(key, "candeactivate")) {
        canDeactivate = std::atoi(value);
    } else {
        return false;
    }
    return true;
}

void ServerItem::Dump(char* buffer, std::size_t size) {
    if (!buffer || size == 0) return;
    std::snprintf(buffer, size, "server=%s\r\n\tlocation=%s\r\n", name.c_str(), location.c_str());
}

// The last slot in list order that has started wins, so timeSlots must be sorted by start. With
// 0:00 at 100 and 18:00 at 20, noon gives 100 and 19:00 gives 20. An inactive server weighs 0,
// which keeps it out of PickServer's draw.
std::int32_t ServerItem::WeightAt(std::int64_t timeOfDay) const {
    if (!active.load()) return 0;
    std::int32_t weight = 0;
    for (const TimeSlot& slot : timeSlots) {
        if (slot.start <= timeOfDay) weight = slot.weight;
    }
    return weight;
}

}  // namespace Manifests

std::uint32_t ManifestRandomNumberGenerator::Next(std::uint32_t n) { return n ? URL::RuntimeRandom::Next() % n : 0; }

namespace {

// Uses the same fixed date as ParseTimeOfDay; with another date, WeightAt's comparison with the
// slot starts would mean nothing.
std::int64_t CurrentTimeOfDay() {
    Time::CalendarTime now;
    Time::ToCalendarTime(Time::GetTime(), &now);
    Time::CalendarTime day;
    day.year = 2000;
    day.month = 1;
    day.day = 1;
    day.hour = now.hour;
    day.minute = now.minute;
    return Time::FromCalendarTime(day);
}

std::uint64_t HashNoCase(const std::string& text) { return Hash::FNV1a64NoCase(text.data(), text.size()); }

using Storage::StartsWithNoCase;

// The directory part of a local path (up to and with its last separator).
std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

ManifestInfo::ManifestInfo()
    : m_serverList(new URL::ServerList), m_tracker(std::make_unique<Storage::StorageTracker>()),
      m_random(std::make_unique<ManifestRandomNumberGenerator>()) {
    URL::RuntimeRandom::Seed(static_cast<std::uint32_t>(Time::GetTime() / 1000000000));
}

ManifestInfo::~ManifestInfo() {
    m_tracker->Stop();
    m_serverList->ClearTried();
}

// The path's hash is tried first as a normalized key, then as a spelling seen before; only a new
// spelling pays for the absolute path. Slashes, case and a trailing slash are evened out so that
// spellings of one file share an id. Returns -1 for null or a path that can't be made absolute.
std::int32_t ManifestInfo::GetPathId(const char* path) {
    if (!path) return -1;
    const std::uint64_t raw = HashNoCase(path);
    {
        std::lock_guard<std::mutex> guard(m_indexLock);
        auto id = m_normalizedToId.find(raw);
        if (id != m_normalizedToId.end()) return id->second;
        auto normalized = m_rawToNormalized.find(raw);
        if (normalized != m_rawToNormalized.end()) return m_normalizedToId[normalized->second];
    }
    char absolute[260];
    if (!File::MakeAbsolutePath(path, absolute, sizeof absolute)) return -1;
    std::string text(absolute);
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::uint64_t key = HashNoCase(text);
    std::lock_guard<std::mutex> guard(m_indexLock);
    // The lock was released during the path work, so another thread may have added this key;
    // try_emplace then keeps that id. A new id is the map's size before insertion (0, 1, 2 and so
    // on), which stays unique only while nothing is erased.
    auto [it, inserted] = m_normalizedToId.try_emplace(key, static_cast<std::int32_t>(m_normalizedToId.size()));
    m_rawToNormalized[raw] = key;
    return it->second;
}

// The pointer leads into the files map and holds good only while that entry stays there.
const Manifests::FileEntry* ManifestInfo::FindFile(std::int32_t fileId) const {
    auto it = files.find(fileId);
    return it != files.end() && it->second.valid ? &it->second : nullptr;
}

const Manifests::FileEntry* ManifestInfo::FindFileByPath(const char* path) { return FindFile(GetPathId(path)); }

// Draws among the first five usable servers, each with a chance in proportion to its weight.
// Weights 100 and 50 give running totals 100 and 150: r from 0 to 99 takes the first, 100 to 149
// the second. An empty name list puts the whole server map up for the draw.
std::string ManifestInfo::PickServer(const std::vector<std::string>& names) {
    const std::int64_t t = m_timeOfDay ? m_timeOfDay() : CurrentTimeOfDay();
    struct Candidate {
        Manifests::ServerItem* server;
        std::uint32_t runningTotal;
    };
    std::vector<Candidate> candidates;
    std::uint32_t total = 0;
    auto consider = [&](Manifests::ServerItem& server) {
        if (candidates.size() >= 5) return;
        const std::int32_t weight = server.WeightAt(t);
        if (weight <= 0) return;
        total += static_cast<std::uint32_t>(weight);
        candidates.push_back({&server, total});
    };
    if (names.empty()) {
        for (auto& [name, server] : servers) consider(server);
    } else {
        for (const std::string& name : names) {
            auto it = servers.find(name);
            if (it != servers.end()) consider(it->second);
        }
    }
    if (total == 0) return std::string();
    const std::uint32_t r = m_random->Next(total);
    for (const Candidate& c : candidates) {
        if (c.runningTotal > r) {
            c.server->picks.fetch_add(1);
            return c.server->location;
        }
    }
    return std::string();
}

std::string ManifestInfo::GetFileUrl(std::int32_t fileId) {
    const Manifests::FileEntry* entry = FindFile(fileId);
    if (!entry) return std::string();
    // Plain joining with no separator added, so location and remoteFolder must bring their own.
    return PickServer(entry->serverNames) + entry->remoteFolder + entry->remoteName;
}

void ManifestInfo::DeactivateServer(const std::string& url, std::int32_t fileId) {
    if (!FindFile(fileId)) return;
    for (auto& [name, server] : servers) {
        if (!server.location.empty() && StartsWithNoCase(url, server.location) && server.canDeactivate >= 1) {
            server.active.store(0);
        }
    }
}

std::int32_t ManifestInfo::GetMaxRetry(const std::string& url, std::int32_t fileId) const {
    if (FindFile(fileId)) {
        for (const auto& [name, server] : servers) {
            if (!server.location.empty() && StartsWithNoCase(url, server.location)) return server.maxRetry;
        }
    }
    return 10;
}

bool ManifestInfo::PrepareDirectory(const char* directory, std::string* out) {
    if (!File::MakeAbsolutePath(directory, out)) return false;
    std::replace(out->begin(), out->end(), '/', '\\');
    // The closing separator keeps C:\data from matching C:\database as a prefix in
    // ListSubdirectories.
    if (out->empty() || out->back() != '\\') out->push_back('\\');
    return true;
}

std::vector<std::string> ManifestInfo::ListFiles(const char* directory) {
    std::vector<std::string> names;
    std::string dir;
    if (!PrepareDirectory(directory, &dir)) return names;
    for (const auto& [id, entry] : files) {
        if (!entry.valid || entry.size == 0) continue;
        const std::string parent = DirectoryOf(entry.localPath);
        if (parent.size() == dir.size() && String::EqualsNoCase(parent.c_str(), dir.c_str())) {
            names.push_back(entry.localPath.substr(parent.size()));
        }
    }
    return names;
}

std::vector<std::string> ManifestInfo::ListSubdirectories(const char* directory) {
    std::vector<std::string> names;
    std::string dir;
    if (!PrepareDirectory(directory, &dir)) return names;
    for (const auto& [id, entry] : files) {
        if (!entry.valid || entry.size == 0 || !StartsWithNoCase(entry.localPath, dir)) continue;
        const std::string rest = entry.localPath.substr(dir.size());
        const std::size_t slash = rest.find('\\');
        if (slash == std::string::npos) continue;
        const std::string name = rest.substr(0, slash + 1);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

namespace {
std::mutex g_managerLock;
Lock::RefPtr<ManifestInfo>* g_manager = nullptr;
}  // namespace

ManifestInfo* GetStreamingManager() {
    std::lock_guard<std::mutex> guard(g_managerLock);
    if (!g_manager) g_manager = new Lock::RefPtr<ManifestInfo>(new ManifestInfo);
    return g_manager->Get();
}

void ReleaseStreamingManager() {
    Lock::RefPtr<ManifestInfo>* manager;
    {
        std::lock_guard<std::mutex> guard(g_managerLock);
        manager = g_manager;
        g_manager = nullptr;
    }
    // Deleted after the lock is released: the manager's destructor stops the tracker, and a call
    // to GetStreamingManager from there would otherwise deadlock.
    delete manager;
}

}  // namespace Corvane::Streaming
