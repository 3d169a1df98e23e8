#include "util/vaxo/tags.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "game/vaxo/bitarray.h"
#include "game/vaxo/psvheader.h"
#include "util/log.h"

namespace vaxo {

namespace {

const char kCategory[] = "Tags";

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

size_t BitmapBytes(uint32_t n) { return (static_cast<size_t>(n) + 7) / 8; }

}  // namespace

TagGroupType TagGroupIdToType(uint32_t id)
{
    if (id >= 1 && id <= c_tagInclusionMax)
        return TG_INCLUSION;
    if (id > c_tagInclusionMax && id <= c_tagExclusionMax)
        return TG_EXCLUSION;
    return TG_NONE;
}

bool IsValidTagName(std::string_view name)
{
    if (name.empty() || !(IsLetter(name[0]) || name[0] == '_'))
        return false;
    for (char c : name.substr(1)) {
        if (!(IsLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
            return false;
    }
    return true;
}

bool TagGroup::SetType(TagGroupType type)
{
    if (m_groupId != 0 || type == TG_NONE || m_type != TG_NONE)
        return false;
    m_type = type;
    return true;
}

bool TagGroup::SetName(const std::string& name)
{
    if (m_groupId != 0 || !m_name.empty() || !IsValidTagName(name))
        return false;
    m_name = name;
    return true;
}

bool TagGroup::SetTags(const std::string* names, size_t count)
{
    if (m_groupId != 0)
        return false;
    std::vector<std::string> saved;
    saved.swap(m_names);
    if (!AddTags(names, count)) {
        m_names.swap(saved);
        return false;
    }
    return true;
}

bool TagGroup::AddTags(const std::string* names, size_t count)
{
    if (m_groupId != 0)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (!IsValidTagName(names[i]))
            return false;
    m_names.insert(m_names.end(), names, names + count);
    std::sort(m_names.begin(), m_names.end());
    m_names.erase(std::unique(m_names.begin(), m_names.end()), m_names.end());
    return true;
}

bool TagGroup::SetId(uint32_t id)
{
    if (m_groupId != 0 || id == 0 || id > c_tagExclusionMax || TagGroupIdToType(id) != m_type)
        return false;
    m_groupId = id;
    return true;
}

bool Tag::Test(uint32_t i) const
{
    return i < numEntries && GetBit(bitmap.data(), i);
}

void Tag::Set(uint32_t i, bool value)
{
    if (i < numEntries)
        SetBit(bitmap.data(), i, value);
}

bool Tag::Reserve(uint32_t n)
{
    if (n <= numAllocated)
        return true;
    const size_t bytes = BitmapBytes(n);
    const size_t old = bitmap.size();
    if (bytes > old) {
        try {
            bitmap.resize(bytes, 0xFF);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    // Bits of the last old byte beyond the old allocation count as new.
    if (old > 0 && numAllocated % 8 != 0)
        SetBitRange(bitmap.data(), numAllocated, std::min<size_t>(n, old * 8), true);
    numAllocated = n;
    return true;
}

int TagSet::FindTag(std::string_view name) const
{
    for (const Tag& t : m_tags)
        if (t.name == name)
            return static_cast<int>(t.id);
    return -1;
}

size_t TagSet::InitFromBinary(const uint8_t* data, size_t size, uint32_t tagCount, uint32_t entryCount)
{
    if (m_initialized)
        return 0;
    if (tagCount == 0) {
        m_numEntries = entryCount;
        m_hasNumEntries = true;
        m_initialized = true;
        return 0;
    }
    const size_t bitmapBytes = BitmapBytes(entryCount);
    std::vector<Tag> tags;
    std::vector<uint32_t> groupOf;
    size_t p = 0;
    for (uint32_t i = 0; i < tagCount; ++i) {
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data + p, 0, size - p));
        if (!nul)
            return 0;
        Tag t;
        t.name.assign(reinterpret_cast<const char*>(data + p), static_cast<size_t>(nul - (data + p)));
        p = static_cast<size_t>(nul - data) + 1;
        if (size - p < 2 || size - p - 2 < bitmapBytes)
            return 0;
        groupOf.push_back(uint32_t(data[p]) << 8 | data[p + 1]);
        p += 2;
        t.id = i;
        t.bitmap.assign(data + p, data + p + bitmapBytes);
        t.numEntries = entryCount;
        t.numAllocated = entryCount;
        p += bitmapBytes;
        tags.push_back(std::move(t));
    }
    std::vector<uint32_t> ids = groupOf;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<TagGroup> groups;
    std::vector<bool> named(tags.size(), false);
    for (uint32_t id : ids) {
        const TagGroupType type = TagGroupIdToType(id);
        if (type == TG_NONE)
            return 0;
        TagGroup g;
        g.m_type = type;
        char name[32];
        std::snprintf(name, sizeof(name), type == TG_INCLUSION ? "i-id-%x" : "x-id-%x", id);
        g.m_name = name;
        std::vector<uint32_t> members;
        for (uint32_t t = 0; t < tags.size(); ++t)
            if (groupOf[t] == id)
                members.push_back(t);
        for (uint32_t t : members)
            g.m_names.push_back(tags[t].name);
        std::sort(g.m_names.begin(), g.m_names.end());
        g.m_names.erase(std::unique(g.m_names.begin(), g.m_names.end()), g.m_names.end());
        if (g.m_names.size() < members.size()) {
            VAXO_LOGA(LOG_ERROR, kCategory, "duplicate tag in binary tag set, group 0x%x", id);
            return 0;
        }
        for (const std::string& n : g.m_names) {
            for (uint32_t t : members) {
                if (tags[t].name != n)
                    continue;
                for (uint32_t o = 0; o < tags.size(); ++o) {
                    if (named[o] && tags[o].name == n) {
                        VAXO_LOGA(LOG_ERROR, kCategory, "duplicate tag in binary tag set, tag '%s'", n);
                        return 0;
                    }
                }
                named[t] = true;
                tags[t].group = groups.size();
                g.m_tagIds.push_back(t);
                break;
            }
        }
        g.m_groupId = id;
        groups.push_back(std::move(g));
    }
    m_groups = std::move(groups);
    m_tags = std::move(tags);
    m_numEntries = entryCount;
    m_hasNumEntries = true;
    m_initialized = true;
    return p;
}

TagGroup* TagSet::AddGroup(TagGroupType type, const std::string& name)
{
    if (!m_tags.empty())
        return nullptr;
    for (TagGroup& g : m_groups)
        if (g.m_type == type && g.m_name == name)
            return &g;
    TagGroup g;
    if (!g.SetType(type) || !g.SetName(name))
        return nullptr;
    m_groups.push_back(std::move(g));
    return &m_groups.back();
}

bool TagSet::AllocateTagIds()
{
    if (!m_tags.empty())
        return false;
    bool any = false;
    for (const TagGroup& g : m_groups)
        any = any || !g.m_names.empty();
    if (!any) {
        m_initialized = true;
        return true;
    }
    uint32_t nextInclusion = 1;
    uint32_t nextExclusion = c_tagInclusionMax + 1;
    std::vector<Tag> tags;
    for (size_t gi = 0; gi < m_groups.size(); ++gi) {
        TagGroup& g = m_groups[gi];
        if (g.m_names.empty())
            continue;
        uint32_t& next = g.m_type == TG_INCLUSION ? nextInclusion : nextExclusion;
        const uint32_t max = g.m_type == TG_INCLUSION ? c_tagInclusionMax : c_tagExclusionMax;
        if (next >= max)
            return false;
        g.m_groupId = next++;
        g.m_tagIds.clear();
        for (const std::string& n : g.m_names) {
            for (const Tag& t : tags)
                if (t.name == n)
                    return false;
            Tag t;
            t.name = n;
            t.id = static_cast<uint32_t>(tags.size());
            t.group = gi;
            g.m_tagIds.push_back(t.id);
            tags.push_back(std::move(t));
        }
    }
    m_tags = std::move(tags);
    m_initialized = true;
    return true;
}

bool TagSet::InitFromPSVHeader(const PSVHeader& header)
{
    if (m_initialized)
        return false;
    for (size_t i = 0; i < header.GetDirectiveCount(); ++i) {
        const PSVHeader::Directive& d = header.GetDirective(i);
        if (d.name.compare(0, 4, "tag-") != 0)
            continue;
        const std::string rest = d.name.substr(4);
        const size_t dash = rest.find('-');
        if (dash == std::string::npos) {
            VAXO_LOGA(LOG_ERROR, kCategory, "missing tag group name in tag definition '%s'", d.name);
            return false;
        }
        const std::string word = rest.substr(0, dash);
        const std::string groupName = rest.substr(dash + 1);
        TagGroupType type;
        if (word == "group" || word == "inclusion" || word == "include")
            type = TG_INCLUSION;
        else if (word == "xgroup" || word == "exgroup" || word == "egroup" || word == "exclusion" || word == "exclude")
            type = TG_EXCLUSION;
        else {
            VAXO_LOGA(LOG_ERROR, kCategory, "unrecognized tag group type '%s'", word);
            return false;
        }
        if (!IsValidTagName(groupName)) {
            VAXO_LOGA(LOG_ERROR, kCategory, "invalid tag group name '%s'", groupName);
            return false;
        }
        if (d.values.empty())
            continue;
        TagGroup* g = AddGroup(type, groupName);
        if (!g || !g->AddTags(d.values.data(), d.values.size())) {
            VAXO_LOGA(LOG_ERROR, kCategory, "invalid tags specified for tag group '%s'", groupName);
            return false;
        }
    }
    if (!AllocateTagIds()) {
        VAXO_LOG(LOG_ERROR, kCategory, "error allocating tag IDs");
        return false;
    }
    if (!m_hasNumEntries) {
        const PSVHeader::Directive* n = header.FindDirective("num-entries");
        if (n && !n->values.empty()) {
            const std::string& v = n->values[0];
            uint64_t value = 0;
            bool digits = !v.empty() && v.size() <= 10;
            for (char c : v) {
                if (c < '0' || c > '9') {
                    digits = false;
                    break;
                }
                value = value * 10 + static_cast<uint64_t>(c - '0');
            }
            if (digits && value <= 0xFFFFFFFFull) {
                if (value == 0)
                    VAXO_LOG(LOG_WARNING, kCategory, "value 0 for 'num-entries' in manifest header");
                else if (!SetNumEntries(static_cast<uint32_t>(value)))
                    return false;
            }
        }
    }
    return true;
}

bool TagSet::SetNumEntries(uint32_t n)
{
    if (n > MAX_ENTRIES)
        return false;
    for (Tag& t : m_tags) {
        if (!t.Reserve(n))
            return false;
        if (n > t.numEntries)
            SetBitRange(t.bitmap.data(), t.numEntries, n, false);
        t.numEntries = n;
    }
    m_numEntries = n;
    m_hasNumEntries = true;
    return true;
}

size_t TagSet::GetEntryTags(uint32_t entry, uint32_t* ids, size_t capacity) const
{
    size_t count = 0;
    for (const Tag& t : m_tags) {
        if (t.Test(entry)) {
            if (count < capacity)
                ids[count] = t.id;
            ++count;
        }
    }
    return count;
}

size_t TagSet::GetImpliedTags(const uint32_t* ids, size_t count, uint32_t* out) const
{
    std::vector<bool> named(m_groups.size(), false);
    for (size_t i = 0; i < count; ++i)
        if (ids[i] < m_tags.size())
            named[m_tags[ids[i]].group] = true;
    size_t n = 0;
    for (const Tag& t : m_tags) {
        if (m_groups[t.group].m_type == TG_INCLUSION && !named[t.group]) {
            if (out)
                out[n] = t.id;
            ++n;
        }
    }
    return n;
}

size_t TagSet::RemoveCompleteGroups(uint32_t* ids, size_t count) const
{
    std::sort(ids, ids + count);
    count = static_cast<size_t>(std::unique(ids, ids + count) - ids);
    std::vector<size_t> present(m_groups.size(), 0);
    for (size_t i = 0; i < count; ++i)
        if (ids[i] < m_tags.size())
            ++present[m_tags[ids[i]].group];
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        if (ids[i] < m_tags.size()) {
            const size_t g = m_tags[ids[i]].group;
            if (m_groups[g].m_type == TG_INCLUSION && present[g] == m_groups[g].m_tagIds.size())
                continue;
        }
        ids[kept++] = ids[i];
    }
    return kept;
}

bool TagSet::ParseQuery(const std::string& text, TagQuery& query) const
{
    TagQuery q;
    size_t p = 0;
    while (p <= text.size()) {
        size_t end = text.find(':', p);
        if (end == std::string::npos)
            end = text.size();
        std::vector<uint32_t> term;
        size_t w = p;
        while (w < end) {
            while (w < end && (IsSpace(text[w]) || text[w] == ','))
                ++w;
            const size_t start = w;
            while (w < end && !IsSpace(text[w]) && text[w] != ',')
                ++w;
            if (w == start)
                continue;
            const std::string_view word(text.data() + start, w - start);
            int found = -1;
            std::string_view last;
            size_t a = 0;
            while (a <= word.size()) {
                size_t q2 = word.find('?', a);
                if (q2 == std::string_view::npos)
                    q2 = word.size();
                last = word.substr(a, q2 - a);
                found = FindTag(last);
                if (found >= 0)
                    break;
                a = q2 + 1;
            }
            if (found < 0) {
                VAXO_LOGA(LOG_WARNING, kCategory, "unrecognized tag '%s'", std::string(last));
                return false;
            }
            term.push_back(static_cast<uint32_t>(found));
        }
        std::sort(term.begin(), term.end());
        term.erase(std::unique(term.begin(), term.end()), term.end());
        if (!term.empty())
            q.terms.push_back(std::move(term));
        p = end + 1;
    }
    if (q.terms.empty())
        q.terms.emplace_back();
    query = std::move(q);
    return true;
}

void TagSet::Evaluate(const TagQuery& query, uint8_t* result, uint32_t entryCount) const
{
    const size_t bytes = BitmapBytes(entryCount);
    // No entries: nothing to select, and the result may be a null pointer.
    if (bytes == 0)
        return;
    std::memset(result, 0, bytes);
    std::vector<uint8_t> term(bytes), any(bytes);
    auto bitmapOf = [&](uint32_t id) -> const uint8_t* {
        const Tag& t = m_tags[id];
        return t.bitmap.size() >= bytes ? t.bitmap.data() : nullptr;
    };
    for (const auto& names : query.terms) {
        std::fill(term.begin(), term.end(), 0xFF);
        for (const TagGroup& g : m_groups) {
            bool mentioned = false;
            for (uint32_t id : g.m_tagIds)
                mentioned = mentioned || std::binary_search(names.begin(), names.end(), id);
            if (g.m_type == TG_INCLUSION) {
                if (mentioned) {
                    std::fill(any.begin(), any.end(), 0);
                    for (uint32_t id : g.m_tagIds)
                        if (std::binary_search(names.begin(), names.end(), id))
                            if (const uint8_t* b = bitmapOf(id))
                                OrBytes(any.data(), any.data(), b, bytes);
                    AndBytes(term.data(), term.data(), any.data(), bytes);
                } else {
                    for (uint32_t id : g.m_tagIds) {
                        const uint8_t* b = bitmapOf(id);
                        if (b)
                            AndBytes(term.data(), term.data(), b, bytes);
                        else
                            std::fill(term.begin(), term.end(), 0);
                    }
                }
            } else if (g.m_type == TG_EXCLUSION) {
                for (uint32_t id : g.m_tagIds) {
                    if (std::binary_search(names.begin(), names.end(), id))
                        continue;
                    if (const uint8_t* b = bitmapOf(id))
                        for (size_t k = 0; k < bytes; ++k)
                            term[k] &= static_cast<uint8_t>(~b[k]);
                }
            }
        }
        OrBytes(result, result, term.data(), bytes);
    }
    // Bits past the last entry stay clear.
    if (entryCount % 8)
        result[bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - entryCount % 8));
}

}  // namespace vaxo
