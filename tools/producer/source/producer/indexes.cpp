/*
 * Turns lists of keyed spans into the bytes of an archive index, or of one merged index for a
 * group of archives. Both writers sort their entries, serialise them to one fixed width and hand
 * the raw records to Assemble, which cuts them into checksummed blocks and adds the table of
 * contents and the footer. Assemble keeps the order it is given, so the sorting has to come first.
 * IndexKey then names the result by hashing its tail.
 */
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "producer/formats.h"

namespace producer {

namespace {

struct GroupEntry {
    Md5Key key;
    uint64_t size;
    uint64_t offset;
};

// Blocks, table of contents, its checksum and the footer, from sorted raw entries.
Bytes Assemble(const std::vector<Bytes>& entries, uint32_t entrySize, const IndexWidths& w)
{
    // With the default widths an entry takes 24 bytes, so a 4096-byte block holds 170 of them and
    // its last 16 bytes stay zero; 400 entries need 3 blocks.
    const uint32_t blockSize = w.blockSizeKb * 1024;
    const uint32_t perBlock = blockSize / entrySize;
    const size_t numBlocks = (entries.size() + perBlock - 1) / perBlock;
    Bytes out;
    Bytes tocKeys;
    Bytes tocSums;
    for (size_t b = 0; b < numBlocks; ++b) {
        Bytes block(blockSize, 0);
        const size_t first = b * perBlock;
        const size_t last = std::min(entries.size(), first + perBlock);
        for (size_t i = first; i < last; ++i)
            std::memcpy(block.data() + (i - first) * entrySize, entries[i].data(), entrySize);
        // The table lists the last key of each block, so the first block whose listed key is not
        // below a wanted key is the one to search.
        Append(tocKeys, entries[last - 1].data(), w.keyBytes);
        // The sum includes the zero fill, so a reader has to hash the full block.
        const Md5Key sum = Md5(block);
        Append(tocSums, sum.data(), w.checksumBytes);
        Append(out, block);
    }
    Bytes toc = tocKeys;
    Append(toc, tocSums);
    Append(out, toc);
    const Md5Key tocSum = Md5(toc);
    Append(out, tocSum.data(), w.checksumBytes);
    uint8_t footer[20] = {};
    footer[0] = 1;
    footer[3] = static_cast<uint8_t>(w.blockSizeKb);
    footer[4] = static_cast<uint8_t>(w.offsetBytes);
    footer[5] = static_cast<uint8_t>(w.sizeBytes);
    footer[6] = static_cast<uint8_t>(w.keyBytes);
    footer[7] = static_cast<uint8_t>(w.checksumBytes);
    const uint32_t count = static_cast<uint32_t>(entries.size());
    for (int i = 0; i < 4; ++i)
        footer[8 + i] = static_cast<uint8_t>(count >> (8 * i));
    // The checksum field is still zero while the footer is hashed; a reader must clear those 8
    // bytes before repeating the sum. The field takes 8 bytes whatever checksumBytes says.
    const Md5Key footerSum = Md5(footer, sizeof(footer));
    std::memcpy(footer + 12, footerSum.data(), 8);
    Append(out, footer, sizeof(footer));
    return out;
}

}  // namespace

Bytes WriteArchiveIndex(std::vector<IndexEntry> entries, const IndexWidths& w)
{
    if (entries.empty())
        throw std::runtime_error("an archive index needs at least one entry");
    std::stable_sort(entries.begin(), entries.end(),
                     [](const IndexEntry& a, const IndexEntry& b) { return a.key < b.key; });
    const uint32_t entrySize = w.keyBytes + w.sizeBytes + w.offsetBytes;
    std::vector<Bytes> raw;
    raw.reserve(entries.size());
    for (const IndexEntry& e : entries) {
        Bytes r(e.key.begin(), e.key.begin() + w.keyBytes);
        PutBE(r, e.size, static_cast<int>(w.sizeBytes));
        PutBE(r, e.offset, static_cast<int>(w.offsetBytes));
        raw.push_back(std::move(r));
    }
    return Assemble(raw, entrySize, w);
}

Md5Key IndexKey(const Bytes& index, uint32_t checksumBytes)
{
    // These bytes are the table's checksum and the footer. The table holds a checksum of every
    // block, so the key depends on the whole index. checksumBytes must be the width the index was
    // written with.
    const size_t n = checksumBytes + 20;
    return Md5(index.data() + index.size() - n, n);
}

Bytes WriteGroupIndex(const std::vector<ArchiveContents>& archives)
{
    if (archives.empty())
        throw std::runtime_error("a group needs at least one archive");
    uint32_t maxOffset = 0;
    uint32_t maxSize = 0;
    for (const ArchiveContents& a : archives) {
        maxOffset = std::max(maxOffset, a.widths.offsetBytes);
        maxSize = std::max(maxSize, a.widths.sizeBytes);
    }
    IndexWidths w;
    w.keyBytes = archives[0].widths.keyBytes;
    w.sizeBytes = maxSize;
    // One extra byte can number archives 0 to 255; a larger group needs two.
    w.offsetBytes = maxOffset + (archives.size() <= 256 ? 1 : 2);
    w.checksumBytes = 8;
    w.blockSizeKb = 4;
    struct Tagged {
        Md5Key key;
        size_t archive;
        uint64_t size;
        uint64_t offset;
    };
    std::vector<Tagged> all;
    for (size_t a = 0; a < archives.size(); ++a) {
        std::vector<IndexEntry> sorted = archives[a].entries;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const IndexEntry& x, const IndexEntry& y) { return x.key < y.key; });
        for (const IndexEntry& e : sorted)
            all.push_back({e.key, a, e.size, e.offset});
    }
    // Equal keys: the lower archive number first.
    std::stable_sort(all.begin(), all.end(), [](const Tagged& x, const Tagged& y) {
        return x.key != y.key ? x.key < y.key : x.archive < y.archive;
    });
    const uint32_t entrySize = w.keyBytes + w.sizeBytes + w.offsetBytes;
    std::vector<Bytes> raw;
    raw.reserve(all.size());
    for (const Tagged& t : all) {
        Bytes r(t.key.begin(), t.key.begin() + w.keyBytes);
        PutBE(r, t.size, static_cast<int>(w.sizeBytes));
        // The archive number sits above the widest offset of the group: archive 3 with offset
        // 0x1000 and 4 offset bytes gives 03 00 00 10 00.
        PutBE(r, (uint64_t{t.archive} << (8 * maxOffset)) | t.offset, static_cast<int>(w.offsetBytes));
        raw.push_back(std::move(r));
    }
    return Assemble(raw, entrySize, w);
}

}  // namespace producer
