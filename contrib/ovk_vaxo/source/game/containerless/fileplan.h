#pragma once
// The plan of one run or check pass: which manifest entries it works on, which
// are present and correct already, and what it expects to transfer and need on disk.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "game/vaxo/error.h"
#include "game/vaxo/key.h"

namespace platform::rooted {
class Folder;
}

namespace vaxo {

class ClientPatchManifest;
class EncodingTable;
class InstallManifest;
struct InstallEntry;

// Digests of present files and the entries accepted on their size alone. Each
// update has its own, so two updates side by side never share or clear them.
struct HashCache {
    std::map<std::string, Key> digests;  // path + modification time in seconds
    std::map<std::string, const InstallEntry*> deferred;
    const std::atomic<bool>* cancel = nullptr;
    // The install folder of the run: files below it are read through its
    // descriptor, and a link there is no file. May be null.
    std::shared_ptr<const platform::rooted::Folder> folder;

    // The MD5 of the file at path, through the cache.
    Error HashFile(const std::string& path, Key* digest);
    bool IsCached(const std::string& path);
};

class ContainerlessWork {
public:
    ContainerlessWork(HashCache& cache, bool earlyCleanup, bool checkPresent, bool quickVerify, bool trustOldManifest);

    // The entries the tags select under folder; false when the selection cannot be made.
    bool Collect(const std::string& folder, const InstallManifest& manifest, const std::string& tags,
                 bool withoutVolatile);
    void AddOldManifest(const InstallManifest& old);
    void FinishSpaceEstimate();
    // A present file of the entry's size, with its content (unless deferred).
    bool MatchesEntry(const std::string& path, const InstallEntry& entry, bool deferHash);

    std::vector<const InstallEntry*> entries;
    std::vector<std::string> paths;  // joined path of each entry
    uint64_t doneBytes = 0;
    uint64_t totalBytes = 0;
    uint64_t transferBytes = 0;
    uint64_t diskBytes = 0;
    uint64_t downloadedBytes = 0;
    uint32_t filesDone = 0;
    uint64_t freedBytes = 0;
    const ClientPatchManifest* patchManifest = nullptr;
    EncodingTable* oldEncoding = nullptr;
    std::string folder;

private:
    void OnEntry(const std::string& path, const InstallEntry& entry);
    uint64_t EstimateTransferSize(const std::string& path, const InstallEntry& entry);

    HashCache& m_cache;
    uint64_t m_headroom = 0;
    uint64_t m_reserve = 0;
    bool m_earlyCleanup;
    bool m_checkPresent;
    bool m_quickVerify;
    bool m_trustOldManifest;
    std::map<std::string, Key> m_oldKeys;
};

// The tags text without the word "Volatile" (whole words only).
std::string RemoveVolatileWord(const std::string& tags);

// Whether the folder's file system tells names apart by letter case, probed
// with a file of its own; a probe that cannot be made answers false and is
// made again next time, an answer is kept in the state.
struct CaseProbe {
    bool made = false;
    bool caseSensitive = false;
};
bool IsCaseSensitiveFileSystem(const platform::rooted::Folder& folder, CaseProbe& state);
bool IsCaseSensitiveFileSystem(const std::string& folder, CaseProbe& state);
// The same, once per process.
bool IsCaseSensitiveFileSystem(const platform::rooted::Folder& folder);
// Removes a probe file that a process killed while probing left behind.
void RemoveCaseProbeLeftover(const std::string& folder);

// Orders entry names as the file system tells them apart: byte for byte, or
// without regard to ASCII letter case. Names are equal when neither is less.
using NameLess = bool (*)(const std::string& a, const std::string& b);
NameLess GetNameLess(bool caseSensitive);

}  // namespace vaxo
