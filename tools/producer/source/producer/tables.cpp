/*
 * Serialises the encoding table, the install manifest and the patch manifest. The encoding and
 * patch writers sort their records by content key, group equal keys and pack the results into
 * pages or blocks, so that a reader can pick one by its first key and check it by its MD5. Packing
 * comes before the header is written, because the header carries the page or block counts. The
 * install manifest keeps files and tags in the caller's order, since each tag's bitmap refers to
 * files by position.
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "producer/formats.h"

namespace producer {

namespace {

struct Page {
    Bytes data;
    Md5Key firstKey{};
};

// Packs records into pages of pageSize bytes; padding fills the rest.
std::vector<Page> Paginate(const std::vector<std::pair<Md5Key, Bytes>>& records, size_t pageSize, uint8_t pad)
{
    // A record is not split between pages. With 1 KB pages and 38-byte records, 26 fit and the
    // remaining 36 bytes are padding.
    std::vector<Page> pages;
    Page current;
    auto flush = [&]() {
        current.data.resize(pageSize, pad);
        pages.push_back(std::move(current));
        current = Page{};
    };
    for (const auto& [key, record] : records) {
        // Without this check, flush would cut the record off at the page size.
        if (record.size() > pageSize)
            throw std::runtime_error("an encoding record does not fit a page");
        if (current.data.size() + record.size() > pageSize)
            flush();
        if (current.data.empty())
            current.firstKey = key;
        Append(current.data, record);
    }
    // An empty record list still gives one page, all padding, with a zero first key.
    if (!current.data.empty() || pages.empty())
        flush();
    return pages;
}

Bytes PageIndex(const std::vector<Page>& pages)
{
    Bytes out;
    for (const Page& p : pages) {
        Append(out, p.firstKey.data(), p.firstKey.size());
        // The MD5 is taken over the padded page, so each index entry is 32 bytes and checks the
        // page exactly as stored.
        const Md5Key sum = Md5(p.data);
        Append(out, sum.data(), sum.size());
    }
    return out;
}

}  // namespace

Bytes WriteEncodingTable(std::vector<EncodingRecord> records, uint32_t cePageKb, uint32_t ePageKb,
                         const std::string& ownESpec)
{
    // Sorting puts equal content keys next to each other, which the merge below depends on, and
    // gives the key order of the pages. As the sort is stable, the record given first supplies the
    // merged size.
    std::stable_sort(records.begin(), records.end(),
                     [](const EncodingRecord& a, const EncodingRecord& b) { return a.cKey < b.cKey; });
    // One record per content key: files with equal content share it, and every
    // encoded form of that content stays listed under it.
    std::vector<EncodingRecord> merged;
    for (EncodingRecord& r : records) {
        if (merged.empty() || merged.back().cKey != r.cKey) {
            merged.push_back(std::move(r));
            continue;
        }
        EncodingRecord& m = merged.back();
        // eKeys, eSizes and eSpecs run in parallel and must have equal lengths. An encoded key
        // that is already listed keeps its first size and spec.
        for (size_t i = 0; i < r.eKeys.size(); ++i) {
            if (std::find(m.eKeys.begin(), m.eKeys.end(), r.eKeys[i]) != m.eKeys.end())
                continue;
            m.eKeys.push_back(r.eKeys[i]);
            m.eSizes.push_back(r.eSizes[i]);
            m.eSpecs.push_back(r.eSpecs[i]);
        }
    }
    records = std::move(merged);
    std::vector<std::string> specs;
    std::map<std::string, uint32_t> specIndex;
    std::map<Md5Key, std::pair<uint32_t, uint64_t>> eRecords;
    std::vector<std::pair<Md5Key, Bytes>> ceRaw;
    for (const EncodingRecord& r : records) {
        // The count is stored in a single byte, and it is checked after merging because merging
        // can raise it.
        if (r.eKeys.empty() || r.eKeys.size() > 255)
            throw std::runtime_error("a content key needs 1 to 255 encoded keys");
        Bytes rec;
        rec.push_back(static_cast<uint8_t>(r.eKeys.size()));
        PutBE(rec, r.cSize, 5);
        Append(rec, r.cKey.data(), r.cKey.size());
        for (size_t i = 0; i < r.eKeys.size(); ++i) {
            Append(rec, r.eKeys[i].data(), r.eKeys[i].size());
            // An empty spec is stored as "n". Each distinct text goes into the table once,
            // numbered in order of first use, and the encoded-key records refer to that number.
            const std::string& spec = r.eSpecs[i].empty() ? std::string("n") : r.eSpecs[i];
            auto it = specIndex.find(spec);
            if (it == specIndex.end()) {
                it = specIndex.emplace(spec, static_cast<uint32_t>(specs.size())).first;
                specs.push_back(spec);
            }
            // An encoded key listed under several content keys gets one record here, with the
            // values of the last one. The map also keeps the keys sorted for the pages.
            eRecords[r.eKeys[i]] = {it->second, r.eSizes[i]};
        }
        ceRaw.emplace_back(r.cKey, std::move(rec));
    }
    if (specs.empty())
        specs.push_back("n");
    std::vector<std::pair<Md5Key, Bytes>> eRaw;
    for (const auto& [key, value] : eRecords) {
        Bytes rec(key.begin(), key.end());
        PutBE(rec, value.first, 4);
        PutBE(rec, value.second, 5);
        eRaw.emplace_back(key, std::move(rec));
    }
    // A content record with one encoded key takes 38 bytes; each encoded-key record takes 25. The
    // two kinds of pages differ in fill byte: 0x00 and 0xFF.
    const std::vector<Page> cePages = Paginate(ceRaw, cePageKb * 1024u, 0x00);
    const std::vector<Page> ePages = Paginate(eRaw, ePageKb * 1024u, 0xFF);
    Bytes specTable;
    for (const std::string& s : specs) {
        Append(specTable, s.data(), s.size());
        specTable.push_back(0);
    }
    Bytes out;
    Append(out, "EN", 2);
    out.push_back(1);
    out.push_back(16);
    out.push_back(16);
    PutBE(out, cePageKb, 2);
    PutBE(out, ePageKb, 2);
    PutBE(out, cePages.size(), 4);
    PutBE(out, ePages.size(), 4);
    out.push_back(0);
    // The fixed header is 22 bytes long. This size tells a reader where the spec texts end and the
    // first page index starts.
    PutBE(out, specTable.size(), 4);
    Append(out, specTable);
    Append(out, PageIndex(cePages));
    for (const Page& p : cePages)
        Append(out, p.data);
    Append(out, PageIndex(ePages));
    for (const Page& p : ePages)
        Append(out, p.data);
    // The table's own spec has no length or end mark; it is simply what follows the last page.
    Append(out, ownESpec.data(), ownESpec.size());
    return out;
}

Bytes WriteInstallManifest(const std::vector<ManifestFile>& files, const std::vector<ManifestTag>& tags)
{
    if (files.empty() || tags.empty())
        throw std::runtime_error("an install manifest needs at least one file and one tag");
    Bytes out;
    Append(out, "IN", 2);
    out.push_back(1);
    out.push_back(16);
    PutBE(out, tags.size(), 2);
    PutBE(out, files.size(), 4);
    // One bit per file, rounded up to whole bytes: 10 files take 2 bytes per tag.
    const size_t bitmapSize = (files.size() + 7) / 8;
    for (const ManifestTag& t : tags) {
        Append(out, t.name.data(), t.name.size());
        out.push_back(0);
        PutBE(out, t.group, 2);
        Bytes bitmap(bitmapSize, 0);
        // The highest bit comes first: file 10 is bit 0x20 of byte 1. Files beyond the end of bits
        // count as untagged, and surplus bits are ignored.
        for (size_t i = 0; i < files.size() && i < t.bits.size(); ++i)
            if (t.bits[i])
                bitmap[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        Append(out, bitmap);
    }
    for (const ManifestFile& f : files) {
        Append(out, f.name.data(), f.name.size());
        out.push_back(0);
        Append(out, f.cKey.data(), f.cKey.size());
        PutBE(out, f.size, 4);
    }
    return out;
}

// Sets headerSize on success only; the pointer must be valid. The caller needs it to hash the
// header, as that hash is the manifest's key.
Bytes WritePatchManifest(std::vector<PatchRecord> records, uint32_t blockExponent, size_t* headerSize)
{
    if (records.empty())
        throw std::runtime_error("a patch manifest needs at least one patch");
    std::stable_sort(records.begin(), records.end(),
                     [](const PatchRecord& a, const PatchRecord& b) { return a.targetCKey < b.targetCKey; });
    const size_t blockSize = size_t{1} << blockExponent;
    // One record set per target, with every patch for it.
    std::vector<std::pair<Md5Key, Bytes>> sets;
    for (size_t i = 0; i < records.size();) {
        // A set takes at most 16 patches. A target with 20 gets two sets in a row, of 16 and 4,
        // each repeating the target key and size.
        size_t j = i;
        while (j < records.size() && records[j].targetCKey == records[i].targetCKey && j - i < 16)
            ++j;
        Bytes set;
        set.push_back(static_cast<uint8_t>(j - i));
        Append(set, records[i].targetCKey.data(), 16);
        PutBE(set, records[i].targetSize, 5);
        for (size_t k = i; k < j; ++k) {
            Append(set, records[k].sourceEKey.data(), 16);
            PutBE(set, records[k].sourceSize, 5);
            Append(set, records[k].patchKey.data(), 16);
            PutBE(set, records[k].patchSize, 4);
            set.push_back(0);
        }
        sets.emplace_back(records[i].targetCKey, std::move(set));
        i = j;
    }
    std::vector<std::pair<Md5Key, Bytes>> blocks;
    for (auto& [key, set] : sets) {
        // A set with n patches takes 22 + 42n bytes, so 694 for 16. The extra byte leaves room for
        // the zero that ends a block.
        if (set.size() + 1 > blockSize)
            throw std::runtime_error("a patch record set does not fit a block");
        // A set may fill a block to its last byte, in which case no ending zero is added. The
        // block is listed under the key of its first set.
        if (blocks.empty() || blocks.back().second.size() + set.size() > blockSize)
            blocks.emplace_back(key, Bytes());
        Append(blocks.back().second, set);
    }
    // A zero byte ends each block that its record sets do not fill.
    for (auto& b : blocks)
        if (b.second.size() < blockSize)
            b.second.push_back(0);
    // 10 fixed bytes, then 36 per block: first key, MD5 and offset. The limit of 65536 allows 1820
    // blocks.
    const size_t header = 10 + blocks.size() * (16 + 20);
    if (header > 65536 || blocks.size() > 0xFFFF)
        throw std::runtime_error("the patch manifest header is too large");
    Bytes out;
    Append(out, "PA", 2);
    out.push_back(2);
    out.push_back(16);
    out.push_back(16);
    out.push_back(16);
    out.push_back(static_cast<uint8_t>(blockExponent));
    PutBE(out, blocks.size(), 2);
    out.push_back(0);
    uint64_t offset = header;
    std::vector<uint64_t> offsets;
    for (size_t i = 0; i < blocks.size(); ++i) {
        offsets.push_back(offset);
        // Every block but the last fills its whole block size on disk.
        offset += blockSize;
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        Append(out, blocks[i].first.data(), 16);
        // Covers the record sets and the ending zero, but not the fill that is added when the
        // block is written out below.
        const Md5Key sum = Md5(blocks[i].second);
        Append(out, sum.data(), 16);
        PutBE(out, offsets[i], 4);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        Bytes data = blocks[i].second;
        // The offsets assume full-size blocks, so each block with another after it is filled up.
        // The last one keeps its real length.
        if (i + 1 < blocks.size())
            data.resize(blockSize, 0);
        Append(out, data);
    }
    *headerSize = header;
    return out;
}

}  // namespace producer
