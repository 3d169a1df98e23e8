/*
 * Models tags over the entries of a manifest: groups hold names and ids, a flat tag list holds one
 * bitmap per tag, and each tag points back to its group by index. A TagSet is filled from binary
 * data, from a PSV header or group by group. Queries take two steps, ParseQuery from text to
 * numbers and Evaluate from numbers to an entry bitmap.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo {

class PSVHeader;

enum TagGroupType { TG_NONE = 0, TG_INCLUSION = 1, TG_EXCLUSION = 2 };

constexpr uint32_t c_tagInclusionMax = 0x3FFF;
constexpr uint32_t c_tagExclusionMax = 0x7FFF;

TagGroupType TagGroupIdToType(uint32_t id);
bool IsValidTagName(std::string_view name);

class TagGroup {
public:
    bool SetType(TagGroupType type);
    bool SetName(const std::string& name);
    bool SetTags(const std::string* names, size_t count);
    bool AddTags(const std::string* names, size_t count);
    bool SetId(uint32_t id);

    TagGroupType GetType() const { return m_type; }
    const std::string& GetName() const { return m_name; }
    const std::vector<std::string>& GetTagNames() const { return m_names; }
    const std::vector<uint32_t>& GetTagIds() const { return m_tagIds; }
    uint32_t GetId() const { return m_groupId; }

private:
    // TagSet can reach the private fields directly; no public method here accepts values for
    // m_tagIds.
    friend class TagSet;
    TagGroupType m_type = TG_NONE;
    std::string m_name;
    std::vector<std::string> m_names;  // sorted, no duplicates
    std::vector<uint32_t> m_tagIds;    // one per name, in name order
    uint32_t m_groupId = 0;
};

struct Tag {
    std::string name;
    uint32_t id = 0;
    // An index survives growth of the group vector, where a pointer would not, but reordering or
    // erasing groups would make it wrong.
    size_t group = 0;  // index into the set's groups
    uint32_t numEntries = 0;
    uint32_t numAllocated = 0;
    std::vector<uint8_t> bitmap;

    bool Test(uint32_t i) const;
    void Set(uint32_t i, bool value);
    bool Reserve(uint32_t n);
};

// Holds numbers and no names, so a query belongs with the set that parsed it. Evaluate takes it as
// const, so it can be used again without parsing.
struct TagQuery {
    std::vector<std::vector<uint32_t>> terms;
};

// Tag groups, tags and one bitmap per tag over a manifest's entries.
class TagSet {
public:
    // Entry counts above this are refused: every tag keeps a bitmap of them.
    static constexpr uint32_t MAX_ENTRIES = 1u << 24;

    size_t InitFromBinary(const uint8_t* data, size_t size, uint32_t tagCount, uint32_t entryCount);
    bool InitFromPSVHeader(const PSVHeader& header);
    // Groups are stored by value in a vector, so a pointer to one of them does not survive a
    // reallocation of that vector.
    TagGroup* AddGroup(TagGroupType type, const std::string& name);
    bool AllocateTagIds();
    bool SetNumEntries(uint32_t n);

    // The manifest code uses these ids as subscripts into GetTags(), like the result of FindTag.
    size_t GetEntryTags(uint32_t entry, uint32_t* ids, size_t capacity) const;
    // There is no capacity argument: out needs room for the result, and SetEntryTags provides one
    // slot per tag.
    size_t GetImpliedTags(const uint32_t* ids, size_t count, uint32_t* out) const;
    // Works in place; only the first returned number of ids count afterwards.
    size_t RemoveCompleteGroups(uint32_t* ids, size_t count) const;
    bool ParseQuery(const std::string& text, TagQuery& query) const;
    void Evaluate(const TagQuery& query, uint8_t* result, uint32_t entryCount) const;

    bool IsInitialized() const { return m_initialized; }
    bool HasNumEntries() const { return m_hasNumEntries; }
    uint32_t GetNumEntries() const { return m_numEntries; }
    const std::vector<TagGroup>& GetGroups() const { return m_groups; }
    const std::vector<Tag>& GetTags() const { return m_tags; }
    std::vector<Tag>& GetTags() { return m_tags; }
    // The tag of that exact name, or -1.
    int FindTag(std::string_view name) const;

private:
    std::vector<TagGroup> m_groups;
    std::vector<Tag> m_tags;
    uint32_t m_numEntries = 0;
    // Tells an undeclared count from a declared 0, which m_numEntries alone could not.
    bool m_hasNumEntries = false;
    bool m_initialized = false;
};

}  // namespace vaxo
