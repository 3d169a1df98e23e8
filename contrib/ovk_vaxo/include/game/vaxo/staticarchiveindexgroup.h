#pragma once

#include <string>
#include <vector>

#include "game/vaxo/staticarchiveindex.h"

namespace vaxo {

// One merged index over the archive indexes of a CDN configuration; each entry's
// offset field also carries the number of the archive that holds the object.
class StaticArchiveIndexGroup : public crv::atomic_ref_count_base<StaticArchiveIndexGroup> {
public:
    struct Options {
        // Folder of the index files in file mode.
        std::string folder = ".";
        // Storage folder that receives the repair marker after a failed look-up;
        // empty: no marker.
        std::string repairFolder;
    };

    // With loaded (one open index per key, in key order) the group is built and
    // kept in memory, and nothing on disk is touched.
    static Error Create(crv::intrusive_ptr<StaticArchiveIndexGroup>* out, const Key& groupKey, const Key* indexKeys,
                        size_t count, StaticArchiveIndex* const* loaded, const Options& options);
    static Error Create(crv::intrusive_ptr<StaticArchiveIndexGroup>* out, const Key& groupKey, const Key* indexKeys,
                        size_t count, StaticArchiveIndex* const* loaded)
    {
        return Create(out, groupKey, indexKeys, count, loaded, Options{});
    }

    // span: offset inside the archive and size.
    Error Find(Span* span, Key* archiveKey, const Key& key);

    std::string IndexPath(const Key& key) const;
    const Key& GroupKey() const { return m_groupKey; }
    // The merged index as built in memory mode (empty otherwise).
    const StaticArchiveIndex::Buffer& GroupBuffer() const { return m_groupBuffer; }

private:
    StaticArchiveIndexGroup() = default;
    Error LoadGroupIndex();
    // Merge: the sources, the merged index built in named steps, then published.
    Error Merge();
    Error OpenSources(std::vector<StaticArchiveIndexPtr>* opened, std::vector<StaticArchiveIndex*>* sources);
    void DropBrokenSource(size_t index) const;
    Error PublishMerged(const std::string& tempPath, const Key& computed);

    Options m_options;
    Key m_groupKey;
    std::vector<Key> m_indexKeys;
    StaticArchiveIndexPtr m_groupIndex;
    std::vector<StaticArchiveIndex*> m_loaded;
    StaticArchiveIndex::Buffer m_groupBuffer;
    uint32_t m_archiveShift = 0;
};

using StaticArchiveIndexGroupPtr = crv::intrusive_ptr<StaticArchiveIndexGroup>;

}  // namespace vaxo
