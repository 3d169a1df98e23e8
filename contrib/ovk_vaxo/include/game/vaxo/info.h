/*
 * Holds three PSV tables in memory, for CDNs, versions and installed branches, on top of one
 * shared list-and-lookup template. Load hands the stream to the table's reader, which fills a
 * fresh entry for each data row and appends it to the list; lookups then scan that list by the
 * entry's Name(). Each table calls DefineColumns in its constructor, so that runs ahead of any
 * Load.
 */
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <istream>
#include <list>
#include <string>
#include <vector>

#include "game/vaxo/key.h"
#include "game/vaxo/psvreaderwriter.h"

namespace vaxo {

// A PSV table of one entry type.
template <class Entry, class List = std::list<Entry>>
class SimpleManifest {
public:
    // The reader cannot be copied, so neither can a table; pass tables by reference.
    virtual ~SimpleManifest() = default;

    // Rows are added to those already held: a second Load does not clear the first, and rows read
    // before an error stay.
    bool Load(std::istream& in) { return m_reader.Load(in, m_entries); }

    // The first entry whose first member equals name (case-sensitive).
    const Entry* Find(const std::string& name) const
    {
        // A linear scan in file order, so with duplicate names the earliest row wins. The pointer
        // refers into m_entries; with the default std::list later appends leave it valid, with a
        // vector they may not.
        for (const Entry& e : m_entries)
            if (e.Name() == name)
                return &e;
        return nullptr;
    }

    typename List::const_iterator begin() const { return m_entries.begin(); }
    typename List::const_iterator end() const { return m_entries.end(); }
    size_t size() const { return m_entries.size(); }

protected:
    PSVReaderWriter<Entry> m_reader;
    List m_entries;
};

struct CDNInfoEntry {
    std::string name;
    std::string path;
    std::string configPath;
    std::vector<std::string> hosts;
    std::vector<std::string> servers;

    const std::string& Name() const { return name; }
    // The "Servers" URLs that parse, else "http://<host>" for each host.
    std::vector<std::string> GetServerURLs() const;
};

// Rows are looked up by region. A new entry starts with empty keys and build id 0.
struct VersionInfoEntry {
    std::string region;
    Key buildConfig;
    Key cdnConfig;
    Key keyRing;
    Key productConfig;
    uint32_t buildId = 0;
    std::string versionsName;

    const std::string& Name() const { return region; }
};

struct InstallInfoEntry {
    std::string branch;
    bool active = false;
    Key buildKey;
    Key cdnKey;
    Key installKey;
    Key keyRing;
    std::string cdnPath;
    std::vector<std::string> cdnHosts;
    std::vector<std::string> cdnServers;
    std::string tags;
    std::string kestrel;
    std::string lastActivated;
    std::string version;
    std::string keyService;

    const std::string& Name() const { return branch; }
    std::vector<std::string> GetServerURLs() const;
};

class CDNInfo : public SimpleManifest<CDNInfoEntry> {
public:
    CDNInfo() { DefineColumns(); }

private:
    void DefineColumns();
};

class VersionInfo : public SimpleManifest<VersionInfoEntry> {
public:
    VersionInfo() { DefineColumns(); }

private:
    void DefineColumns();
};

// The Find declared here hides the base template's Find, so a call on this type follows the branch
// rules below.
class InstallationInfo : public SimpleManifest<InstallInfoEntry> {
public:
    InstallationInfo() { DefineColumns(); }

    // A null or empty branch means the active entry.
    const InstallInfoEntry* Find(const char* branch) const;
    const InstallInfoEntry* FindActive() const;
    void MarkBranchActive(const std::string& branch);
    bool SetEntry(const InstallInfoEntry& entry);
    bool Append(const InstallInfoEntry& entry);

    // The clock of "Last Activated"; tests put in their own.
    void SetClock(std::function<time_t()> clock) { m_clock = std::move(clock); }

private:
    void DefineColumns();
    std::function<time_t()> m_clock;
};

// "YYYY-MM-DDTHH:MM:SSZ" of a time in seconds since 1970.
std::string FormatUtcStamp(time_t t);

}  // namespace vaxo
