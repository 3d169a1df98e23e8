// Archive indexes and their group merge from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <ovk/base/md5.h>

#include "game/vaxo/staticarchiveindex.h"
#include "game/vaxo/staticarchiveindexgroup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The key that names the index: MD5 of its checksum and footer, as a publisher computes it.
    if (size < 20)
        return 0;
    const size_t tail = 20 + (data[size - 13] <= size - 20 ? data[size - 13] : 0);
    uint8_t digest[16];
    ovk::Md5Digest(digest, data + size - tail, tail);
    const vaxo::Key archiveKey(digest, 16);
    auto buffer = std::make_shared<std::vector<uint8_t>>(data, data + size);
    vaxo::StaticArchiveIndexPtr index(new vaxo::StaticArchiveIndex());
    if (index->OpenFromMemory(buffer, archiveKey) != vaxo::E_SUCCESS)
        return 0;
    const vaxo::IndexLayout& layout = index->Layout();
    std::vector<vaxo::Span> spans;
    std::vector<vaxo::Key> keys;
    for (uint32_t b = 0; b < layout.numBlocks && b < 64; ++b)
        index->ReadBlockEntries(b, &spans, &keys);
    vaxo::Span span;
    vaxo::Key full;
    index->Find(&span, vaxo::Key(data, size < 16 ? size : 16), &full);
    if (!keys.empty())
        index->Find(&span, keys.front(), &full);
    // The index as the only archive of a group merged in memory.
    vaxo::StaticArchiveIndex* raw = index.get();
    vaxo::StaticArchiveIndexGroupPtr group;
    vaxo::StaticArchiveIndexGroup::Create(&group, archiveKey, &archiveKey, 1, &raw);
    return 0;
}
