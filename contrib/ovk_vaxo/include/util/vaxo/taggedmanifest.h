/*
 * Keeps a list of manifest entries together with a tag set whose bitmaps are indexed by entry
 * position. LoadPSV drives the text route: it parses line by line, and the header hook set in the
 * constructor calls OnHeader, which builds the tags and, if a count was declared, creates the
 * entries that the rows fill. SetEntryTags turns tag words into bits, while GetEntryTagsText and
 * QueryEntries read those bits back. Ordinals must match positions, so reordering or erasing
 * entries breaks the link to their tags.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "game/vaxo/key.h"
#include "game/vaxo/psvreaderwriter.h"
#include "util/vaxo/tags.h"

namespace vaxo {

struct InstallEntry {
    // Stays at the highest uint32_t until Resize or LoadPSV assigns a position, so an unplaced
    // entry fails the range check in SetEntryTags.
    uint32_t ordinal = ~uint32_t{0};
    Key CKey;
    uint64_t CSize = 0;
    Key EKey;
    uint64_t ESize = 0;
    std::string name;
};

class TaggedManifestBase {
public:
    virtual ~TaggedManifestBase() = default;
    virtual bool Resize(uint32_t count) = 0;

    const TagSet& GetTags() const { return m_tags; }
    uint32_t GetNumEntries() const { return m_numEntries; }

protected:
    TagSet m_tags;
    // Kept apart from the count in m_tags: LoadPSV raises only this one, so the two can differ
    // when the header declares no count.
    uint32_t m_numEntries = 0;
};

// Entries with a tag set; the entry's ordinal is its bit in every tag bitmap.
template <class Entry>
class TaggedManifest : public TaggedManifestBase {
public:
    TaggedManifest()
    {
        // The hook captures this, so the manifest must stay at the address where it was
        // constructed.
        m_reader.AddPostHeaderHook([this](const PSVHeader& h) { return OnHeader(h); });
    }

    bool Resize(uint32_t count) override
    {
        if (!m_entries.empty())
            return false;
        if (!ReserveEntries(count))
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            m_entries.emplace_back();
            m_entries.back().ordinal = i;
        }
        m_numEntries = count;
        return m_tags.SetNumEntries(count);
    }

    bool ReserveEntries(uint32_t count)
    {
        // The count can come straight from a file header, so it is capped before it sizes the
        // entry list and one bitmap per tag; a failed allocation of the list becomes false as
        // well.
        if (count > TagSet::MAX_ENTRIES)
            return false;
        try {
            m_entries.reserve(count);
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (Tag& t : m_tags.GetTags())
            if (!t.Reserve(count))
                return false;
        return true;
    }

    // The entries selected by a tag query, one bit per ordinal.
    bool QueryEntries(std::vector<uint8_t>& result, const std::string& query) const;

    std::string GetEntryTagsText(const Entry& entry) const;
    bool SetEntryTags(Entry& entry, const std::string& text);

    // The PSV form: rows fill the entries made from the header's entry count.
    bool LoadPSV(std::istream& in);

    const std::vector<Entry>& Entries() const { return m_entries; }
    std::vector<Entry>& Entries() { return m_entries; }

protected:
    bool OnHeader(const PSVHeader& header);

    std::vector<Entry> m_entries;
    PSVReaderWriter<Entry> m_reader;
};

class InstallManifest : public TaggedManifest<InstallEntry> {
public:
    InstallManifest() { DefineColumns(); }
    // Bytes used, 0 when the data is not a valid binary install manifest.
    size_t Parse(const uint8_t* data, size_t size);

private:
    void DefineColumns();
};

namespace internal {
// Callers pass text for a format with %s, and nullptr plus value for one with %d.
void LogTaggedManifest(int level, const char* category, const char* format, const std::string* text, uint32_t value);
}

template <class Entry>
bool TaggedManifest<Entry>::QueryEntries(std::vector<uint8_t>& result, const std::string& query) const
{
    TagQuery q;
    if (!m_tags.ParseQuery(query, q)) {
        internal::LogTaggedManifest(3, "InstallManifest", "invalid tag in tag query '%s'", &query, 0);
        return false;
    }
    const uint32_t n = m_tags.GetNumEntries();
    // One bit per entry, rounded up to whole bytes: 10 entries give (10 + 7) / 8 = 2 bytes. An
    // invalid query returns earlier and leaves result as it was.
    result.assign((static_cast<size_t>(n) + 7) / 8, 0);
    m_tags.Evaluate(q, result.data(), n);
    return true;
}

template <class Entry>
std::string TaggedManifest<Entry>::GetEntryTagsText(const Entry& entry) const
{
    std::vector<uint32_t> ids(m_tags.GetTags().size());
    size_t n = m_tags.GetEntryTags(entry.ordinal, ids.data(), ids.size());
    n = m_tags.RemoveCompleteGroups(ids.data(), n);
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        if (!text.empty())
            text += ' ';
        text += m_tags.GetTags()[ids[i]].name;
    }
    return text;
}

// Without an entry count the text is accepted unread. Otherwise all words are looked up before any
// bit is set, so an unknown tag leaves the bitmaps unchanged. Bits are only added here; tags the
// entry already had stay set.
template <class Entry>
bool TaggedManifest<Entry>::SetEntryTags(Entry& entry, const std::string& text)
{
    if (!m_tags.HasNumEntries())
        return true;
    std::vector<uint32_t> ids;
    size_t p = 0;
    while (p < text.size()) {
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
            ++p;
        const size_t start = p;
        while (p < text.size() && text[p] != ' ' && text[p] != '\t')
            ++p;
        if (p == start)
            continue;
        const std::string word = text.substr(start, p - start);
        const int id = m_tags.FindTag(word);
        if (id < 0) {
            internal::LogTaggedManifest(4, "TaggedManifest", "invalid tag '%s' in tagged manifest", &word, 0);
            return false;
        }
        ids.push_back(static_cast<uint32_t>(id));
    }
    if (!m_tags.IsInitialized())
        return true;
    if (entry.ordinal >= m_tags.GetNumEntries()) {
        internal::LogTaggedManifest(4, "TaggedManifest", "too many entries in PSV manifest (declared size is %d)",
                                    nullptr, m_tags.GetNumEntries());
        return false;
    }
    // Repeated words collapse here: ids 2, 0, 2 become 0, 2, so GetImpliedTags gets each id once
    // and in ascending order.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // One slot per tag is the room offered to GetImpliedTags; its return value then trims the list
    // to the ids really written.
    std::vector<uint32_t> implied(m_tags.GetTags().size());
    implied.resize(m_tags.GetImpliedTags(ids.data(), ids.size(), implied.data()));
    ids.insert(ids.end(), implied.begin(), implied.end());
    for (uint32_t id : ids)
        m_tags.GetTags()[id].Set(entry.ordinal, true);
    return true;
}

template <class Entry>
bool TaggedManifest<Entry>::OnHeader(const PSVHeader& header)
{
    if (m_tags.IsInitialized())
        return true;
    if (!m_tags.InitFromPSVHeader(header)) {
        internal::LogTaggedManifest(4, "TaggedManifest", "invalid tag definitions in PSV Header", nullptr, 0);
        return false;
    }
    // With a declared count the entries exist before the rows are read; without one, LoadPSV
    // appends them as they come.
    if (m_entries.empty() && m_tags.HasNumEntries())
        return Resize(m_tags.GetNumEntries());
    return true;
}

template <class Entry>
bool TaggedManifest<Entry>::LoadPSV(std::istream& in)
{
    std::string line;
    uint32_t row = 0;
    while (internal::ReadPSVLine(in, line)) {
        Entry spare{};
        spare.ordinal = row;
        Entry& target = row < m_entries.size() ? m_entries[row] : spare;
        const int r = m_reader.ParseLine(line, target);
        // Result 2 aborts the load and 0 marks a finished row. Other results use up no ordinal, so
        // such lines leave no gap in the numbering.
        if (r == 2)
            return false;
        if (r == 0) {
            target.ordinal = row;
            if (row >= m_entries.size())
                m_entries.push_back(target);
            ++row;
        }
    }
    if (!m_reader.RunHooksAtEnd())
        return false;
    // The count only grows: 3 declared entries with 2 rows stay 3, the last keeping its default
    // fields.
    if (m_numEntries < m_entries.size())
        m_numEntries = static_cast<uint32_t>(m_entries.size());
    return true;
}

}  // namespace vaxo
