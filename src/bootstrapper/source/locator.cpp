/*
 * Works out, while being constructed, where the program runs, where the platform, agent and setup
 * folders lie, and which locale and region to start with. Command-line options take precedence,
 * followed by folder probing, settings and other fallbacks. Build() runs its steps in a fixed
 * order because later ones read what earlier ones stored. Several getters compute their value on
 * first use and keep it, so inputs changed afterwards have no effect on them. System lookups such
 * as the module path or registry locale go through replaceable functions in Sources.
 */
#include "bootstrapper/locator.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <system_error>

#include "base/file/file.h"
#include "base/registry/registry.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/geoip.h"
#include "bootstrapper/log.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/string_table.h"
#include "bootstrapper/versioned_executable_finder.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace Bootstrapper {

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// Splits at the last separator: the folder keeps its trailing separator.
void SplitAtLastSeparator(const std::string& path, std::string* folder, std::string* name)
{
    const std::size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos) {
        folder->clear();
        *name = path;
        return;
    }
    *folder = path.substr(0, cut + 1);
    *name = path.substr(cut + 1);
}

// The error_code overload makes an unreadable or missing path count as false instead of throwing.
bool IsFile(const std::string& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool IsDirectory(const std::string& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

// Finds the last occurrence of the needle, ignoring case.
std::size_t FindLastNoCase(const std::string& haystack, const std::string& needle)
{
    if (needle.size() > haystack.size()) {
        return std::string::npos;
    }
    // Starts one past the last possible position and decrements inside the test, so index 0 is
    // still tried and the unsigned counter cannot wrap into the body. With 5 and 3 characters it
    // tries 2, 1 and 0.
    for (std::size_t at = haystack.size() - needle.size() + 1; at-- > 0;) {
        bool same = true;
        for (std::size_t i = 0; i < needle.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(haystack[at + i])) ==
                   std::tolower(static_cast<unsigned char>(needle[i]));
        }
        if (same) {
            return at;
        }
    }
    return std::string::npos;
}

std::string ReadLauncherDbLocale(const std::string& path)
{
    if (!IsFile(path)) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    // Asks for one byte more than a locale tag has, so a longer file shows itself. "enUS" alone is
    // accepted; the same text with a newline reads five bytes and is refused.
    char buffer[5] = {};
    in.read(buffer, 5);
    // Exactly four bytes.
    return in.gcount() == 4 ? std::string(buffer, 4) : std::string();
}

}  // namespace

// Accepts two or three ASCII letters: "us" passes, "u1" and "euro" do not. GetPatchUrl() relies on
// this, as the region becomes part of a host name.
bool IsValidRegion(const std::string& region)
{
    if (region.size() < 2 || region.size() > 3) {
        return false;
    }
    for (char c : region) {
        // What isalpha accepts depends on the C locale, so the second test keeps out letters
        // beyond ASCII.
        if (!std::isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) > 0x7F) {
            return false;
        }
    }
    return true;
}

// Drops leading separators from the name and adds one after the folder only if it has none: "C:/a"
// and "/b" give "C:/a/b". An empty folder yields the bare relative name, not a path from the root.
std::string JoinPath(const std::string& folder, const std::string& name)
{
    std::size_t skip = 0;
    while (skip < name.size() && IsSeparator(name[skip])) {
        ++skip;
    }
    if (folder.empty()) {
        return name.substr(skip);
    }
    std::string out = folder;
    if (!IsSeparator(out.back())) {
        out += '/';
    }
    return out + name.substr(skip);
}

Locator::Sources Locator::DefaultSources()
{
    Sources s;
    s.modulePath = [] { return platform::process::ModulePath(); };
    s.commonAppData = [] { return platform::GetCommonAppDataFolder(); };
    s.fileVersion = [](const std::string& path) { return GetFileVersion(path); };
    s.geoIpRegion = [] { return GetGeoIpLocation().region; };
    s.registryLocale = [] {
        char data[512] = {};
        std::uint32_t type = 0;
        std::uint32_t size = 0;
        // The size passed is one less than the buffer, which is zero-filled, so the last byte
        // remains a terminator.
        if (!Corvane::Registry::ReadUserValue("Launcher", "Locale", &type, data, 511, &size)) {
            return std::string();
        }
        return std::string(data, strnlen(data, sizeof data));
    };
    return s;
}

Locator::Locator() : Locator(DefaultSources()) {}

Locator::Locator(Sources sources) : sources_(std::move(sources))
{
    Build();
}

// Fills the members in dependency order. The process folder has to be known before the platform
// folder search and the locale lookup, and the platform folder before the agent and setup
// defaults.
void Locator::Build()
{
    const auto& options = GetInstallerCommandLine();
    setupPath = sources_.modulePath();
    std::string folder;
    SplitAtLastSeparator(setupPath, &folder, &setupFileName);
    // The split leaves a trailing separator on the folder; it is stripped here together with
    // blanks. processFolder below keeps its separator, which JoinPath() tolerates.
    while (!folder.empty() && (folder.back() == ' ' || folder.back() == '\t' || folder.back() == '\\' ||
                               folder.back() == '/')) {
        folder.pop_back();
    }
    runningFolder = folder;

    patchUrlBase = options.patchurl;
    processPath = options.processpath;
    if (!processPath.empty()) {
        SplitAtLastSeparator(processPath, &processFolder, &processFileName);
        hasProcessPath = true;
    }

    platformFolder = options.ostrdir;
    // An explicit folder skips the search, so platformFolderLocated is set to true only when the
    // search itself succeeded.
    if (platformFolder.empty()) {
        platformFolderLocated = FindAppsPlatformFolder(&platformFolder);
        if (!platformFolderLocated) {
            platformFolder = JoinPath(sources_.commonAppData(), "Ostrana");
        }
    }
    agentFolder = options.agentdir.empty() ? JoinPath(platformFolder, "Agent") : options.agentdir;
    setupFolder = options.setupdir.empty() ? JoinPath(platformFolder, "Setup") : options.setupdir;
    agentExecutablePath = JoinPath(agentFolder, "Agent.exe");

    const std::string locale = DetermineLocale();
    if (!locale.empty()) {
        foundLocale = StringTable::Instance().FindLocale(locale).tag;
    }
    region = DetermineRegion();
    // Keeps the initial choice, because GetRegion() may later overwrite region with a detected
    // one.
    startRegion = region;
}

// Searches from the launching process's folder, or from the running folder if there is none.
// Backslashes are unified first so that the tail can match.
bool Locator::FindAppsPlatformFolder(std::string* result) const
{
    std::string start = processFolder.empty() ? runningFolder : processFolder;
    for (char& c : start) {
        if (c == '\\') {
            c = '/';
        }
    }
    static const std::string kTail = "/Apps/Ostrana";
    const std::size_t at = FindLastNoCase(start, kTail);
    // From "D:/Apps/Ostrana/Agent/" the cut is "D:/Apps/Ostrana" and the marker is "D:/.agent.db".
    // If neither exists the search ends here, without trying the subfolder below.
    if (at != std::string::npos) {
        const std::string cut = start.substr(0, at + kTail.size());
        const std::string marker = start.substr(0, at + 1) + ".agent.db";
        if (IsFile(marker)) {
            *result = cut;
            return true;
        }
        // Without the marker the cut folder itself is taken when it exists.
        if (IsDirectory(cut)) {
            *result = cut;
            return true;
        }
        return false;
    }
    const std::string candidate = JoinPath(start, "Apps/Ostrana");
    if (IsDirectory(candidate)) {
        *result = candidate;
        return true;
    }
    return false;
}

// The first non-empty source wins: command line, Launcher.db, settings, then registry. A registry
// value that is not four characters long is treated as absent.
std::string Locator::DetermineLocale() const
{
    const auto& options = GetInstallerCommandLine();
    if (!options.language.empty()) {
        return options.language;
    }
    const std::string db = ReadLauncherDbLocale(
        JoinPath(processFolder.empty() ? runningFolder : processFolder, "Launcher.db"));
    if (!db.empty()) {
        return db;
    }
    if (!GetSettings().DefaultLocale.empty()) {
        return GetSettings().DefaultLocale;
    }
    std::string stored = sources_.registryLocale ? sources_.registryLocale() : std::string();
    return stored.size() == 4 ? stored : std::string();
}

std::string Locator::DetermineRegion() const
{
    const auto& options = GetInstallerCommandLine();
    if (!options.region.empty()) {
        return options.region;
    }
    if (!GetSettings().DefaultRegion.empty()) {
        return GetSettings().DefaultRegion;
    }
    // The language implies a region only when a process path was given and cmdver is below 1.
    // Otherwise the region stays empty and GetRegion() asks for a detected one when first called.
    if (!options.language.empty() && hasProcessPath && options.cmdver < 1) {
        return StringTable::Instance().FindLocale(options.language).region;
    }
    return {};
}

std::string Locator::GetProductSetupFolder()
{
    if (productSetupFolder.empty()) {
        // Product code "ABC" with own version 12 gives the folder name "abc_12".
        productSetupFolder = JoinPath(setupFolder, Lower(GetSettings().ProductCode) + "_" +
                                                       std::to_string(GetInstallerCommandLine().ownVersion));
    }
    return productSetupFolder;
}

std::string Locator::GetSetupExecutablePath()
{
    if (setupExecutablePath.empty()) {
        setupExecutablePath = JoinPath(GetProductSetupFolder(), GetSettings().BaseSetupName + ".exe");
    }
    return setupExecutablePath;
}

std::int32_t Locator::GetSetupVersion()
{
    // -1 marks a version not read yet. A negative fourth part is stored as 0, so the file is not
    // read again on each call.
    if (setupVersion == -1) {
        const FileVersion version = sources_.fileVersion(GetSetupExecutablePath());
        setupVersion = version.parts[3] < 0 ? 0 : version.parts[3];
    }
    return setupVersion;
}

// An invalid region, whether empty or given on the command line, is replaced by the detected one
// if that is valid. If not, the result is empty and the next call detects again.
std::string Locator::GetRegion()
{
    if (!IsValidRegion(region)) {
        std::string detected = sources_.geoIpRegion ? sources_.geoIpRegion() : std::string();
        region = IsValidRegion(detected) ? detected : std::string();
    }
    return region;
}

std::string Locator::PatchServiceDomain()
{
    const char* configured = std::getenv("CRV_PATCH_DOMAIN");
    return configured && *configured ? configured : "localhost";
}

std::string Locator::GetPatchUrl(const std::string& productCode)
{
    // A base from the command line is used unchanged. Otherwise it is built once, with region "EU"
    // and no configured domain giving host "eu.localhost", and later region changes no longer
    // affect it.
    if (patchUrlBase.empty()) {
        // Only letters reach the host name; without a region the default one.
        std::string host = Lower(GetRegion());
        if (host.empty()) {
            host = "us";
        }
        patchUrlBase = "http://" + host + "." + PatchServiceDomain() + ":1119";
    }
    return patchUrlBase + "/" + productCode;
}

std::string Locator::GetProductUid()
{
    if (productUid.empty()) {
        std::string uid = GetSettings().ProductUid;
        // installLocale must be set before the first call, as the result is cached. "App" with
        // "enUS" becomes "app_enus".
        if (GetSettings().HasLocaleSpecificUid) {
            uid += "_" + installLocale;
        }
        productUid = Lower(uid);
    }
    return productUid;
}

// Returns -1 when the agent executable does not exist, and 0 when it does but the finder reports
// no version.
std::int32_t Locator::FindHighestExecutableVersion(std::int32_t channelMask) const
{
    if (Corvane::File::Exists(agentExecutablePath.c_str()) == Corvane::File::kKindNone) {
        return -1;
    }
    VersionedExecutableFinder finder(static_cast<std::uint32_t>(channelMask));
    finder.ScanVersionedExecutables(agentExecutablePath.c_str());
    return finder.BestVersion() < 0 ? 0 : finder.BestVersion();
}

std::vector<Locator::CheckPath> Locator::GetPermissionCheckPaths() const
{
    std::vector<CheckPath> out;
    try {
        // Throws if the platform folder does not exist. The handler below logs that, keeps the
        // entries gathered so far, and the check after it still runs.
        const fs::path p = fs::canonical(platformFolder);
        if (fs::is_directory(p)) {
            if (fs::is_directory(p / "Setup")) {
                out.push_back({(p / "Setup").string(), -1});
            }
            if (fs::is_directory(p / "Agent")) {
                out.push_back({(p / "Agent").string(), 1});
            }
            // Matches whole names such as "Agent.1234" but not "Agent.12a"; the plain "Agent"
            // folder was added above.
            static const std::regex kAgentFolder("^Agent\\.(\\d+)$");
            for (const auto& entry : fs::directory_iterator(p)) {
                std::error_code error;
                // Links are skipped, so a folder reached only through a link is not listed. The
                // error_code overloads keep one unreadable entry from ending the scan.
                if (!entry.is_symlink(error) && entry.is_directory(error) &&
                    std::regex_match(entry.path().filename().string(), kAgentFolder)) {
                    out.push_back({entry.path().string(), 1});
                }
            }
        }
    } catch (const fs::filesystem_error& e) {
        LogMain(LOG_ERROR, std::string("Path error: ") + e.what());
    }
    const std::string maker = JoinPath(sources_.commonAppData(), "Corvane Entertainment");
    std::error_code error;
    // Examines the entry itself without following it, so a link whose target is gone still counts.
    if (fs::exists(fs::symlink_status(maker, error))) {
        out.push_back({maker, 2});
    }
    return out;
}

// Searches for the 20-byte note header and reads the four numbers behind it. A file that cannot be
// opened, has no note or ends too early yields a default FileVersion.
FileVersion GetFileVersion(const std::string& path)
{
    FileVersion version;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return version;
    }
    // Small executables only: the note sits in the first part of the file.
    std::string bytes(1 << 20, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    static const char kOwner[] = "Corvane";
    // A note: namesz 8, descsz 16, type 1, "Corvane\0", then four numbers.
    const unsigned char header[12] = {8, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0};
    std::string pattern(reinterpret_cast<const char*>(header), 12);
    pattern.append(kOwner, 8);
    const std::size_t at = bytes.find(pattern);
    // The 16 bytes of numbers must lie fully inside what was read; this also covers a note cut off
    // by the size limit.
    if (at == std::string::npos || at + pattern.size() + 16 > bytes.size()) {
        return version;
    }
    for (int i = 0; i < 4; ++i) {
        std::uint32_t value = 0;
        // Copied bytewise because the note can start at any offset, where a direct 32-bit read
        // might be misaligned.
        std::memcpy(&value, bytes.data() + at + pattern.size() + 4 * i, 4);
        version.parts[i] = static_cast<std::int32_t>(value);
    }
    return version;
}

}  // namespace Bootstrapper
