#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <crv/atomic_ref_count_base.h>
#include <crv/intrusive_ptr.h>

#include "game/vaxo/key.h"
#include "game/vaxo/queryhandler.h"

namespace vaxo {

// Patches from files of older builds to files of this build, by target content key.
class ClientPatchManifest : public crv::atomic_ref_count_base<ClientPatchManifest> {
public:
    struct PatchEntry {
        Key sourceKey;
        uint64_t sourceSize = 0;
        Key patchKey;
        uint64_t patchSize = 0;
        uint8_t extra = 0;
    };
    struct RecordSet {
        Key targetCKey;
        uint64_t targetSize = 0;
        std::vector<PatchEntry> patches;
    };

    // Walks the record sets block by block; each block is checked against its
    // MD5 before anything in it is handed out.
    class RecordSetIterator {
    public:
        RecordSetIterator(const ClientPatchManifest* manifest, uint32_t block);
        bool AtEnd() const { return m_block >= m_manifest->m_blocks.size(); }
        const RecordSet& Current() const { return m_sets[m_index]; }
        void Next();

    private:
        bool LoadBlock();

        const ClientPatchManifest* m_manifest;
        uint32_t m_block;
        size_t m_index = 0;
        std::vector<RecordSet> m_sets;
    };

    // Null on any failure (logged); a stored manifest that fails a check is dropped from the handler.
    static crv::intrusive_ptr<ClientPatchManifest> Load(IQueryHandler* handler, const Key& key);

    RecordSetIterator begin() const { return RecordSetIterator(this, 0); }
    // The patches that turn sourceKey into the file with targetCKey.
    bool FindPatch(const Key& targetCKey, const Key& sourceKey, PatchEntry* out) const;

    uint32_t BlockCount() const { return static_cast<uint32_t>(m_blocks.size()); }
    bool PlainData() const { return m_plainData; }

private:
    struct Block {
        uint8_t firstKey[16];
        uint8_t md5[16];
        uint32_t offset;
    };
    ClientPatchManifest() = default;

    IQueryHandler* m_handler = nullptr;
    Key m_key;
    Key m_extCKey;
    Key m_extOKey;
    uint32_t m_extValue1 = 0;
    uint32_t m_extValue2 = 0;
    std::string m_extText;
    std::vector<Block> m_blocks;
    uint32_t m_cKeySize = 0;
    uint32_t m_patchKeySize = 0;
    uint32_t m_blockSize = 0;
    bool m_plainData = false;
};

}  // namespace vaxo
