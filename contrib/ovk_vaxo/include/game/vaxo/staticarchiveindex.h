#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <crv/atomic_ref_count_base.h>
#include <crv/intrusive_ptr.h>

#include "game/vaxo/error.h"
#include "game/vaxo/ifile.h"
#include "game/vaxo/checkedpages.h"
#include "game/vaxo/key.h"

namespace vaxo {

struct IndexLayout {
    uint32_t offsetBytes = 0;
    uint32_t sizeBytes = 0;
    uint32_t keyBytes = 0;
    uint32_t checksumBytes = 0;
    uint32_t blockSizeKb = 0;
    uint32_t elementCount = 0;
    uint32_t blockSize = 0;      // B
    uint32_t entrySize = 0;      // E
    uint32_t entriesPerBlock = 0;  // P
    uint32_t numBlocks = 0;      // N
};

inline constexpr size_t kIndexFooterSize = 20;

// An archive index: sorted (key, size, offset) entries in checksummed blocks,
// with a table of contents and a self-checked footer.
class StaticArchiveIndex : public crv::atomic_ref_count_base<StaticArchiveIndex> {
public:
    using Buffer = std::shared_ptr<const std::vector<uint8_t>>;

    StaticArchiveIndex() = default;
    ~StaticArchiveIndex() override { Close(); }

    // Opens "<folder>/<hex key>.index".
    Error Open(const char* folder, const Key& key);
    Error OpenFromMemory(Buffer buffer, const Key& key);
    void Close();

    // key: 9 to 16 bytes, a prefix of the stored keys is enough.
    Error Find(Span* span, const Key& key, Key* fullKey = nullptr);
    // All entries of one block in order; 0 when the block cannot be read.
    size_t ReadBlockEntries(uint32_t block, std::vector<Span>* spans, std::vector<Key>* keys);

    bool IsOpen() const { return static_cast<bool>(m_file); }
    const IndexLayout& Layout() const { return m_layout; }

    // Checks of a footer on their own (used before trusting any width).
    static Error ParseFooter(const uint8_t footer[kIndexFooterSize], IndexLayout* layout);

private:
    Error Load(const Key& expected);
    uint32_t FindBlock(const uint8_t* key, size_t length) const;
    Error LoadBlock(uint32_t block, uint8_t* buffer);
    uint32_t EntriesInBlock(uint32_t block) const;

    Buffer m_buffer;
    FilePtr m_file;
    IndexLayout m_layout;
    std::mutex m_lock;
    std::vector<uint8_t> m_toc;
    CheckedPages m_checked;
};

using StaticArchiveIndexPtr = crv::intrusive_ptr<StaticArchiveIndex>;

}  // namespace vaxo
