/*
 * Checks the index readers against indexes made by the producer library. The helpers derive keys,
 * sizes and offsets from a number, so each test can compute the result it expects. The
 * single-index tests cover look-ups, damage in each region and field widths; the group tests
 * compare the reader's merge with the producer's, both from memory and from files. Several tests
 * rely on the layout of 170 entries of 24 bytes per 4096-byte block to know which block a look-up
 * reads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <ovk/base/md5.h>

#include "fixture.h"
#include "game/vaxo/staticarchiveindex.h"
#include "game/vaxo/staticarchiveindexgroup.h"
#include "producer/formats.h"
#include "util/vaxo/log.h"

using namespace fixture;
using namespace vaxo;

namespace {

// The same number gives the same key on every run. The keys are MD5 sums, so their order has
// nothing to do with the order of the numbers; tests that need a position in the index sort first.
producer::Md5Key KeyN(uint32_t n)
{
    const std::string text = "object-" + std::to_string(n);
    return producer::Md5(text.data(), text.size());
}

Key ToKey(const producer::Md5Key& k) { return Key(k.data(), k.size()); }

// Entry i has size 100 + i and offset 1000 * i, so a look-up that returns the wrong entry shows up
// in both values. Entry 7, for instance, has size 107 and offset 7000.
std::vector<producer::IndexEntry> Entries(uint32_t first, uint32_t count)
{
    std::vector<producer::IndexEntry> out;
    for (uint32_t i = first; i < first + count; ++i)
        out.push_back({KeyN(i), 100 + i, 1000ull * i});
    return out;
}

StaticArchiveIndex::Buffer Share(const Bytes& b) { return std::make_shared<std::vector<uint8_t>>(b); }

TEST(StaticArchiveIndex, FindsEveryEntryAndPrefixesThroughOneBlock)
{
    const Bytes index = producer::WriteArchiveIndex(Entries(0, 1000), {});
    const Key key = ToKey(producer::IndexKey(index, 8));
    StaticArchiveIndexPtr idx(new StaticArchiveIndex());
    ASSERT_EQ(idx->OpenFromMemory(Share(index), key), E_SUCCESS);
    // 4096 / 24 leaves 16 unused bytes per block, and 1000 entries at 170 a block round up to 6
    // blocks.
    EXPECT_EQ(idx->Layout().entriesPerBlock, 4096u / 24u);
    EXPECT_EQ(idx->Layout().numBlocks, (1000u + 169) / 170);
    for (uint32_t i = 0; i < 1000; ++i) {
        Span span;
        Key full;
        ASSERT_EQ(idx->Find(&span, ToKey(KeyN(i)), &full), E_SUCCESS) << i;
        EXPECT_EQ(span.size, 100u + i);
        EXPECT_EQ(span.offset, 1000ull * i);
    }
    Span span;
    Key full;
    // Nine bytes is the shortest prefix a look-up accepts, and the full key comes back with it;
    // eight bytes are refused as a format error, not reported as missing.
    ASSERT_EQ(idx->Find(&span, Key(KeyN(7).data(), 9), &full), E_SUCCESS);
    EXPECT_EQ(full, ToKey(KeyN(7)));
    EXPECT_EQ(idx->Find(&span, Key(KeyN(7).data(), 8)), E_INVALID_KEY_FORMAT);
    // A key above all those in the index, so the search runs past the last block.
    const uint8_t top[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(idx->Find(&span, Key(top, 16)), E_NOT_FOUND);
}

// Every footer byte and every table byte is covered by a checksum; a flipped
// block byte fails only the look-ups that read that block.
TEST(StaticArchiveIndex, EveryCorruptionIsRefused)
{
    const Bytes index = producer::WriteArchiveIndex(Entries(0, 400), {});
    const Key key = ToKey(producer::IndexKey(index, 8));
    // The expected key stays that of the undamaged index. One low bit is flipped at a time, and
    // each copy must already fail to open.
    for (size_t i = index.size() - 20; i < index.size(); ++i) {
        if (i == index.size() - 20 + 1 || i == index.size() - 20 + 2)
            continue;  // two bytes that are written as 0 and not read
        Bytes bad = index;
        bad[i] ^= 0x01;
        StaticArchiveIndexPtr idx(new StaticArchiveIndex());
        EXPECT_EQ(idx->OpenFromMemory(Share(bad), key), E_NOT_AVAILABLE) << "footer byte " << i;
    }
    // 400 entries fill 3 blocks, so the table starts at 4096 * 3. With its own checksum it is 80
    // bytes long, and the step of 7 samples 12 of them.
    for (size_t i = 4096 * 3; i < index.size() - 20; i += 7) {
        Bytes bad = index;
        bad[i] ^= 0x80;
        StaticArchiveIndexPtr idx(new StaticArchiveIndex());
        EXPECT_EQ(idx->OpenFromMemory(Share(bad), key), E_NOT_AVAILABLE) << "table byte " << i;
    }
    Bytes bad = index;
    // Byte 10 lies in the key of the first entry. The table and footer are unchanged, so opening
    // succeeds and the damage only appears when block 0 is read.
    bad[10] ^= 1;  // block 0
    StaticArchiveIndexPtr idx(new StaticArchiveIndex());
    ASSERT_EQ(idx->OpenFromMemory(Share(bad), key), E_SUCCESS);
    std::vector<producer::IndexEntry> sorted = Entries(0, 400);
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.key < b.key; });
    Span span;
    EXPECT_EQ(idx->Find(&span, ToKey(sorted[0].key)), E_DATA_ERROR);
    // Sorted position 399 falls into block 2, which is intact.
    EXPECT_EQ(idx->Find(&span, ToKey(sorted[399].key)), E_SUCCESS);

    // The remaining opens reuse an object that is already open. They try a wrong key, a key of 15
    // bytes and data shorter than the 20-byte footer; after the last failure the object must not
    // answer from its earlier index.
    EXPECT_EQ(idx->OpenFromMemory(Share(index), ToKey(KeyN(1))), E_NOT_AVAILABLE) << "wrong index key";
    EXPECT_EQ(idx->OpenFromMemory(Share(index), Key(key.data(), 15)), E_INVALID_ARGUMENT);
    EXPECT_EQ(idx->OpenFromMemory(Share(Bytes(10, 1)), key), E_NOT_AVAILABLE);
    EXPECT_EQ(idx->Find(&span, key), E_NOT_AVAILABLE) << "closed after a failed open";
}

// A block that passed its check once is not hashed again, but only for the
// index it was read from: a damaged block stays refused on every look-up,
// also after the same object opened undamaged had all its blocks read.
TEST(StaticArchiveIndex, ADamagedBlockStaysRefusedOnEveryLookUp)
{
    const Bytes index = producer::WriteArchiveIndex(Entries(0, 400), {});
    const Key key = ToKey(producer::IndexKey(index, 8));
    std::vector<producer::IndexEntry> sorted = Entries(0, 400);
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.key < b.key; });
    Bytes bad = index;
    // Offset 30 in the block is inside the key of its second entry. The checksum covers the whole
    // block, so look-ups of the other entries there must fail as well.
    bad[4096 + 30] ^= 0x01;  // block 1; 4096 / 24 = 170 entries a block
    StaticArchiveIndexPtr idx(new StaticArchiveIndex());
    ASSERT_EQ(idx->OpenFromMemory(Share(index), key), E_SUCCESS);
    Span span;
    // Reads all three blocks while they are good, so that any record of passed checks is filled
    // before the damaged index is opened in the same object.
    for (const auto& e : sorted)
        ASSERT_EQ(idx->Find(&span, ToKey(e.key)), E_SUCCESS);
    ASSERT_EQ(idx->OpenFromMemory(Share(bad), key), E_SUCCESS);
    // Repeating the look-ups shows that a failed check is not remembered as passed and that good
    // blocks keep working. Positions 170 and 339 are the first and last entries of block 1.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(idx->Find(&span, ToKey(sorted[0].key)), E_SUCCESS) << round;
        EXPECT_EQ(span.size, sorted[0].size);
        EXPECT_EQ(idx->Find(&span, ToKey(sorted[170].key)), E_DATA_ERROR) << round;
        EXPECT_EQ(idx->Find(&span, ToKey(sorted[339].key)), E_DATA_ERROR) << round;
        std::vector<Span> spans;
        std::vector<Key> keys;
        EXPECT_EQ(idx->ReadBlockEntries(1, &spans, &keys), 0u) << round;
        // Blocks 0 and 1 hold 340 entries, which leaves 60 for block 2.
        EXPECT_EQ(idx->ReadBlockEntries(2, &spans, &keys), 400u - 340u) << round;
        EXPECT_EQ(idx->Find(&span, ToKey(sorted[399].key)), E_SUCCESS) << round;
        EXPECT_EQ(span.offset, sorted[399].offset);
    }
}

// Widths read from outside are bounded before they size or copy anything.
TEST(StaticArchiveIndex, OutOfRangeWidthsAreRefused)
{
    struct Case {
        producer::IndexWidths w;
        Error expected;
    } cases[] = {
        {{16, 4, 4, 8, 4}, E_SUCCESS},
        {{9, 1, 1, 1, 1}, E_SUCCESS},
        {{8, 4, 4, 8, 4}, E_NOT_AVAILABLE},   // keys shorter than a look-up prefix
        {{16, 9, 4, 8, 4}, E_NOT_AVAILABLE},  // sizes above 64 bits
        {{16, 4, 9, 8, 4}, E_NOT_AVAILABLE},
        {{16, 4, 4, 8, 0}, E_NOT_AVAILABLE},
    };
    for (const Case& c : cases) {
        std::vector<producer::IndexEntry> e = Entries(0, 3);
        for (auto& x : e) {
            // Makes sizes and offsets fit the one-byte fields of the narrow case.
            x.size &= 0xff;
            x.offset &= 0xff;
        }
        if (c.w.blockSizeKb == 0) {
            // The writer cannot lay out blocks of 0 bytes; patch the footer of a valid index.
            Bytes index = producer::WriteArchiveIndex(e, {});
            uint8_t* footer = index.data() + index.size() - 20;
            footer[3] = 0;
            // The footer is hashed with its checksum field cleared, just as the writer does. With
            // the checksum and the index key both made to match again, the zero block size is the
            // only reason left to refuse.
            std::memset(footer + 12, 0, 8);
            const producer::Md5Key sum = producer::Md5(footer, 20);
            std::memcpy(footer + 12, sum.data(), 8);
            StaticArchiveIndexPtr idx(new StaticArchiveIndex());
            EXPECT_EQ(idx->OpenFromMemory(Share(index), ToKey(producer::IndexKey(index, 8))), c.expected);
            continue;
        }
        const Bytes index = producer::WriteArchiveIndex(e, c.w);
        StaticArchiveIndexPtr idx(new StaticArchiveIndex());
        // The key covers the table checksum, whose length varies by case, so the case's own
        // checksumBytes has to be passed.
        EXPECT_EQ(idx->OpenFromMemory(Share(index), ToKey(producer::IndexKey(index, c.w.checksumBytes))), c.expected)
            << c.w.keyBytes << "/" << c.w.sizeBytes << "/" << c.w.offsetBytes;
    }
}

// A set of archives with their indexes in memory. The constructor only fills contents, so a test
// can still change them before Publish derives the rest. Publish appends to its lists and is meant
// to run once per object. The pointers in raw do not own anything; loaded keeps their objects
// alive.
struct Group {
    std::vector<producer::ArchiveContents> contents;
    std::vector<Bytes> indexes;
    std::vector<Key> keys;
    std::vector<StaticArchiveIndexPtr> loaded;
    std::vector<StaticArchiveIndex*> raw;
    Key groupKey;

    explicit Group(size_t archives, uint32_t perArchive)
    {
        for (size_t a = 0; a < archives; ++a) {
            producer::ArchiveContents c;
            // Each archive gets its own range of numbers: with 300 per archive, archive 4 starts
            // at 1200. No key is shared unless a test adds one.
            c.entries = Entries(static_cast<uint32_t>(a * perArchive), perArchive);
            contents.push_back(c);
        }
    }
    // The group key comes from the producer's own merge, so a reader that merges differently
    // cannot arrive at it.
    void Publish()
    {
        for (const auto& c : contents) {
            indexes.push_back(producer::WriteArchiveIndex(c.entries, c.widths));
            keys.push_back(ToKey(producer::IndexKey(indexes.back(), 8)));
            loaded.emplace_back(new StaticArchiveIndex());
            EXPECT_EQ(loaded.back()->OpenFromMemory(Share(indexes.back()), keys.back()), E_SUCCESS);
            raw.push_back(loaded.back().get());
        }
        groupKey = ToKey(producer::IndexKey(producer::WriteGroupIndex(contents), 8));
    }
};

TEST(StaticArchiveIndexGroup, MergeMatchesThePublishedGroupAndFindsTheLowerArchiveFirst)
{
    Group g(5, 300);
    // The duplicate has offset 4096 and the original 7000, so the offset found below tells which
    // archive answered.
    g.contents[3].entries.push_back({KeyN(7), 55, 0x1000});  // also in archive 0
    g.Publish();
    StaticArchiveIndexGroupPtr group;
    ASSERT_EQ(StaticArchiveIndexGroup::Create(&group, g.groupKey, g.keys.data(), g.keys.size(), g.raw.data()),
              E_SUCCESS);
    EXPECT_EQ(*group->GroupBuffer(), producer::WriteGroupIndex(g.contents)) << "byte for byte";
    Span span;
    Key archive;
    ASSERT_EQ(group->Find(&span, &archive, ToKey(KeyN(7))), E_SUCCESS);
    EXPECT_EQ(archive, g.keys[0]);
    EXPECT_EQ(span.offset, 7000u);
    // Number 1205 lies in the last archive, which shows that the archive number is split from the
    // offset correctly.
    ASSERT_EQ(group->Find(&span, &archive, ToKey(KeyN(4 * 300 + 5))), E_SUCCESS);
    EXPECT_EQ(archive, g.keys[4]);
    EXPECT_EQ(span.size, 100u + 4 * 300 + 5);

    // A key the merge does not produce is refused.
    StaticArchiveIndexGroupPtr other;
    // The first archive's key stands in for the group key: a valid key, but not the one this merge
    // gives. The call after it passes no archives at all.
    EXPECT_EQ(StaticArchiveIndexGroup::Create(&other, g.keys[0], g.keys.data(), g.keys.size(), g.raw.data()),
              E_NOT_AVAILABLE);
    EXPECT_EQ(StaticArchiveIndexGroup::Create(&other, g.groupKey, g.keys.data(), 0, g.raw.data()),
              E_INVALID_ARGUMENT);
}

TEST(StaticArchiveIndexGroup, MoreThan256ArchivesUseATwoByteArchiveNumber)
{
    // The smallest group that needs the wider number: the last archive is 256, which does not fit
    // one byte.
    Group g(257, 2);
    g.Publish();
    StaticArchiveIndexGroupPtr group;
    ASSERT_EQ(StaticArchiveIndexGroup::Create(&group, g.groupKey, g.keys.data(), g.keys.size(), g.raw.data()),
              E_SUCCESS);
    const Bytes& merged = *group->GroupBuffer();
    // Byte 4 of the 20-byte footer is the width of the offset field.
    EXPECT_EQ(merged[merged.size() - 20 + 4], 6) << "offset field: 4 + 2 archive-number bytes";
    Span span;
    Key archive;
    ASSERT_EQ(group->Find(&span, &archive, ToKey(KeyN(256 * 2 + 1))), E_SUCCESS);
    EXPECT_EQ(archive, g.keys[256]);
    // Number 513 is the second entry of archive 256; its offset must come back without the archive
    // number stored above it.
    EXPECT_EQ(span.offset, 1000ull * (256 * 2 + 1));
}

TEST(StaticArchiveIndexGroup, FileModeMergesOnceAndMarksRepairAfterACorruptLookup)
{
    TempDir dir;
    Group g(3, 500);
    g.Publish();
    // File mode gets no loaded indexes, so each one has to be in the folder under its key's name.
    for (size_t a = 0; a < g.keys.size(); ++a)
        Write(dir.path() / (g.keys[a].ToString() + ".index"), g.indexes[a]);
    StaticArchiveIndexGroup::Options options;
    options.folder = dir.path().string();
    options.repairFolder = dir.path().string();
    fs::create_directories(dir.path() / "data");
    StaticArchiveIndexGroupPtr group;
    ASSERT_EQ(StaticArchiveIndexGroup::Create(&group, Key(), g.keys.data(), g.keys.size(), nullptr, options),
              E_SUCCESS);
    EXPECT_EQ(group->GroupKey(), g.groupKey) << "an empty group key takes the merged one";
    const fs::path merged = dir.path() / (g.groupKey.ToString() + ".index");
    ASSERT_TRUE(fs::exists(merged));
    // No file whose name starts with index_group. may remain beside the merged index.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind("index_group.", 0), std::string::npos) << e.path();
    EXPECT_EQ((fs::status(merged).permissions() & fs::perms::others_all), fs::perms::none);
    // Lets go of the group before its file is overwritten.
    group = nullptr;

    // A damaged block of the merged index: the look-up fails and leaves the marker.
    Bytes bytes = Read(merged);
    // Changes a key byte in block 0. Creating the group still succeeds because the table and
    // footer are intact; only a look-up that reads the block finds the damage.
    bytes[5] ^= 0xff;
    Write(merged, bytes);
    ASSERT_EQ(StaticArchiveIndexGroup::Create(&group, g.groupKey, g.keys.data(), g.keys.size(), nullptr, options),
              E_SUCCESS);
    // Sorted by key, the first entry lies in the damaged block. The last is far outside it: merged
    // entries take 25 bytes, so 1500 of them at 163 a block need 10 blocks.
    std::vector<producer::IndexEntry> all;
    for (auto& c : g.contents)
        all.insert(all.end(), c.entries.begin(), c.entries.end());
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.key < b.key; });
    Span span;
    Key archive;
    EXPECT_EQ(group->Find(&span, &archive, ToKey(all[0].key)), E_DATA_ERROR);
    const Bytes marker = Read(dir.path() / "data/KELDRepair.mrk");
    EXPECT_EQ(std::string(marker.begin(), marker.end()), "2");
    EXPECT_EQ(group->Find(&span, &archive, ToKey(all.back().key)), E_SUCCESS);

    // A group key that the indexes do not merge to.
    fs::remove(merged);
    // The merged file was removed, so the archives have to be merged again, and the result does
    // not match the key asked for.
    EXPECT_EQ(StaticArchiveIndexGroup::Create(&group, ToKey(KeyN(999999)), g.keys.data(), g.keys.size(), nullptr,
                                              options),
              E_DATA_ERROR);
    // With one archive index gone, the merge lacks an input and the error is a missing file, not
    // bad data.
    fs::remove(dir.path() / (g.keys[2].ToString() + ".index"));
    EXPECT_EQ(StaticArchiveIndexGroup::Create(&group, g.groupKey, g.keys.data(), g.keys.size(), nullptr, options),
              E_NOT_FOUND);
}

}  // namespace
