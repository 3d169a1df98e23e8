#pragma once
// Where the install flow's folders and files are and which locale, region,
// product uid and patch service a run uses. Built once, before the worker
// thread starts; the caches fill on the worker thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Bootstrapper {

// Four numbers of an executable's file version; -1 where unread.
struct FileVersion {
    std::int32_t parts[4] = {-1, -1, -1, -1};
    bool Read() const { return parts[0] >= 0; }
};

class Locator {
public:
    struct CheckPath {
        std::string path;
        std::int32_t depth = 0;
    };
    // Facts the locator reads from outside; tests replace them.
    struct Sources {
        std::function<std::string()> modulePath;
        std::function<std::string()> commonAppData;
        std::function<FileVersion(const std::string&)> fileVersion;
        std::function<std::string()> geoIpRegion;
        std::function<std::string()> registryLocale;
    };
    static Sources DefaultSources();

    Locator();
    explicit Locator(Sources sources);

    std::string GetProductSetupFolder();
    std::string GetSetupExecutablePath();
    std::int32_t GetSetupVersion();
    std::string GetPatchUrl(const std::string& productCode);
    std::string GetProductUid();
    // Two or three letters; anything else from outside counts as no region.
    std::string GetRegion();
    std::int32_t FindHighestExecutableVersion(std::int32_t channelMask) const;
    std::vector<CheckPath> GetPermissionCheckPaths() const;
    // The host part of the regional patch service's name.
    static std::string PatchServiceDomain();

    std::string setupPath;
    std::string runningFolder;
    std::string setupFileName;
    std::string platformFolder;
    std::string agentFolder;
    std::string setupFolder;
    std::string productSetupFolder;
    std::string setupExecutablePath;
    std::int32_t setupVersion = -1;
    std::string installLocale;
    std::string foundLocale;
    std::string region;
    std::string startRegion;
    std::string productUid;
    std::string processPath;
    std::string processFileName;
    std::string processFolder;
    std::string patchUrlBase;
    std::string agentExecutablePath;
    bool hasProcessPath = false;
    bool platformFolderLocated = true;
    std::string perDownloadData;

private:
    void Build();
    bool FindAppsPlatformFolder(std::string* folder) const;
    std::string DetermineLocale() const;
    std::string DetermineRegion() const;

    Sources sources_;
};

// A region text fit to be part of a host name: two or three ASCII letters.
bool IsValidRegion(const std::string& region);
// Joins with one '/' between (either separator counts at the joint).
std::string JoinPath(const std::string& folder, const std::string& name);
// The version note of an executable file (ELF note "Corvane", type 1: four
// little-endian 32-bit numbers).
FileVersion GetFileVersion(const std::string& path);
// The four numbers joined by dots.
std::string FormatFileVersion(const FileVersion& version);

}  // namespace Bootstrapper
