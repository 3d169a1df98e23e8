/*
 * Ties the columns of the CDN, version and installation tables to entry fields through m_reader,
 * and turns the servers or hosts of an entry into full URLs with one shared check. The
 * installation table also tracks which branch is active and stamps it with a UTC time. Lookups
 * there return pointers into m_entries, so a later SetEntry or Append may leave them dangling.
 */
#include "game/vaxo/info.h"

#include <cstdio>

#include "net/url.h"
#include "util/log.h"

namespace vaxo {

namespace {

// Hosts are only a fallback: a single usable server is enough for them to be ignored. Bad entries
// are logged and skipped, so the result is empty when nothing passes, and callers must expect
// that.
std::vector<std::string> ServerURLs(const std::vector<std::string>& servers, const std::vector<std::string>& hosts,
                                    const std::string& name, const char* category)
{
    std::vector<std::string> urls;
    for (const std::string& text : servers) {
        // A server needs at least a scheme and a host to be reached.
        const ovk::URL url(text);
        if (url.IsEmpty() || !url.Scheme() || !*url.Scheme() || !url.Host() || !*url.Host()) {
            VAXO_LOGA(LOG_WARNING, category, "invalid CDN server '%s' in CDN info entry for branch '%s'", text, name);
            continue;
        }
        urls.push_back(url.ToString(ovk::URL::ALL));
    }
    if (!urls.empty())
        return urls;
    for (const std::string& host : hosts) {
        // A bracketed IP literal such as [::1] is not a registered name, so it skips the
        // IsValidRegName test below and has to pass only the URL check.
        const bool literal = host.size() > 2 && host.front() == '[' && host.back() == ']';
        const ovk::URL url("http", nullptr, host.c_str(), 0, nullptr, nullptr, nullptr);
        if (host.empty() || url.IsEmpty() || (!literal && !ovk::IsValidRegName(host.data(), host.size()))) {
            VAXO_LOGA(LOG_WARNING, category, "invalid CDN host '%s' in CDN info entry for branch '%s'", host, name);
            continue;
        }
        urls.push_back(url.ToString(ovk::URL::ALL));
    }
    return urls;
}

}  // namespace

std::vector<std::string> CDNInfoEntry::GetServerURLs() const
{
    return ServerURLs(servers, hosts, name, "CDNInfo");
}

std::vector<std::string> InstallInfoEntry::GetServerURLs() const
{
    return ServerURLs(cdnServers, cdnHosts, branch, "InstallationInfo");
}

void CDNInfo::DefineColumns()
{
    m_reader.AddField("Name", &CDNInfoEntry::name, PSV_FIELD_REQUIRED);
    m_reader.AddField("Path", &CDNInfoEntry::path, PSV_FIELD_REQUIRED);
    m_reader.AddField("Hosts", &CDNInfoEntry::hosts, PSV_FIELD_REQUIRED);
    m_reader.AddField("Servers", &CDNInfoEntry::servers, 0);
    m_reader.AddField("ConfigPath", &CDNInfoEntry::configPath, 0);
}

void VersionInfo::DefineColumns()
{
    m_reader.AddField("Region", &VersionInfoEntry::region, PSV_FIELD_REQUIRED);
    m_reader.AddField("BuildConfig", &VersionInfoEntry::buildConfig, PSV_FIELD_REQUIRED);
    m_reader.AddField("CDNConfig", &VersionInfoEntry::cdnConfig, PSV_FIELD_REQUIRED);
    m_reader.AddField("BuildId", &VersionInfoEntry::buildId, 0);
    m_reader.AddField("VersionsName", &VersionInfoEntry::versionsName, 0);
    m_reader.AddField("KeyRing", &VersionInfoEntry::keyRing, 0);
    m_reader.AddField("ProductConfig", &VersionInfoEntry::productConfig, 0);
}

void InstallationInfo::DefineColumns()
{
    m_reader.AddField("Branch", &InstallInfoEntry::branch, PSV_FIELD_REQUIRED);
    m_reader.AddField("Active", &InstallInfoEntry::active, PSV_FIELD_ALWAYS_FORMAT);
    m_reader.AddField("Build Key", &InstallInfoEntry::buildKey, PSV_FIELD_REQUIRED);
    m_reader.AddField("CDN Key", &InstallInfoEntry::cdnKey, PSV_FIELD_REQUIRED);
    m_reader.AddField("Install Key", &InstallInfoEntry::installKey, PSV_FIELD_REQUIRED_COLUMN);
    m_reader.AddField("CDN Path", &InstallInfoEntry::cdnPath, PSV_FIELD_REQUIRED_COLUMN);
    m_reader.AddField("CDN Hosts", &InstallInfoEntry::cdnHosts, 0);
    m_reader.AddField("CDN Servers", &InstallInfoEntry::cdnServers, 0);
    m_reader.AddField("Tags", &InstallInfoEntry::tags, PSV_FIELD_REQUIRED_COLUMN);
    m_reader.AddField("Kestrel", &InstallInfoEntry::kestrel, PSV_FIELD_REQUIRED_COLUMN);
    m_reader.AddField("Last Activated", &InstallInfoEntry::lastActivated, PSV_FIELD_REQUIRED_COLUMN);
    m_reader.AddField("Version", &InstallInfoEntry::version, PSV_FIELD_REQUIRED_COLUMN);
    m_reader.AddField("Keyring", &InstallInfoEntry::keyRing, PSV_FIELD_REQUIRED_COLUMN);
    m_reader.AddField("KeyService", &InstallInfoEntry::keyService, PSV_FIELD_REQUIRED_COLUMN);
}

// A null or empty name asks for the active branch, and the result is null when no entry is active.
const InstallInfoEntry* InstallationInfo::Find(const char* branch) const
{
    if (!branch || !*branch)
        return FindActive();
    return SimpleManifest::Find(branch);
}

const InstallInfoEntry* InstallationInfo::FindActive() const
{
    // With several active entries, the first in table order wins.
    for (const InstallInfoEntry& e : m_entries)
        if (e.active)
            return &e;
    return nullptr;
}

// Clears the flag on every entry that does not match, so an unknown name leaves no branch active.
// Entries that lose the flag keep their old lastActivated.
void InstallationInfo::MarkBranchActive(const std::string& branch)
{
    // Read once, so that entries sharing the branch name get the same stamp.
    const time_t now = m_clock ? m_clock() : std::time(nullptr);
    for (InstallInfoEntry& e : m_entries) {
        e.active = e.branch == branch;
        if (e.active)
            e.lastActivated = FormatUtcStamp(now);
    }
}

// Replaces the first entry of the same branch as a whole, including its active flag. An empty
// branch name identifies nothing, so such an entry is added each time.
bool InstallationInfo::SetEntry(const InstallInfoEntry& entry)
{
    if (!entry.branch.empty()) {
        for (InstallInfoEntry& e : m_entries) {
            if (e.branch == entry.branch) {
                e = entry;
                return true;
            }
        }
    }
    m_entries.push_back(entry);
    return true;
}

// Unlike SetEntry, makes no search for the branch, so duplicates can arise; SetEntry then updates
// only the first of them.
bool InstallationInfo::Append(const InstallInfoEntry& entry)
{
    m_entries.push_back(entry);
    return true;
}

std::string FormatUtcStamp(time_t t)
{
    struct tm utc {};
    gmtime_r(&t, &utc);
    char buf[96];
    // tm_year counts from 1900 and tm_mon from 0, so time 0 has 70 and 0 and gives
    // 1970-01-01T00:00:00Z. Six ints of at most 11 characters, six separators and the terminator
    // need 73 bytes, which fit in buf.
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buf;
}

}  // namespace vaxo
