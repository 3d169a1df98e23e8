/*
 * Exercises the compact pair of archive tables, first in memory and then through archives on disk.
 * A PackedBlockTable packs block entries into bit fields whose widths are set before any entry is
 * stored; a HashEntryTable leads from a name to an index in it, so Insert and Find take the block
 * table too. Both are serialized, parsed back and damaged one field at a time. The last test opens
 * archives with and without the compact flag, then breaks a stored table to force the classic
 * ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "archive/compact_tables.h"
#include "archive_test_support.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

TEST(CompactTables, SlotCountsAndEmptyTable)
{
    EXPECT_EQ(HashEntryTable(4, 64).SlotCount(), 5u);
    EXPECT_EQ(HashEntryTable(3, 64).SlotCount(), 4u);
    HashEntryTable empty(0, 64);
    PackedBlockTable none(0, 0);
    // With no slots there is nowhere to probe, so a lookup must end as not found and an insert
    // must be refused.
    EXPECT_EQ(empty.SlotCount(), 0u);
    EXPECT_EQ(empty.Find(HashEntryTable::HashName("a"), &none), kSlotEmpty);
    EXPECT_FALSE(empty.Insert("a", 0, &none));
}

TEST(CompactTables, FlagValuesAndWidths)
{
    // The widths just hold the values: 4000 fits 12 bits (below 4096), and 200 and 100 fit 8 bits.
    // With a single flag value there is nothing to choose between, so field 3 gets no width here.
    PackedBlockTable one(3, 0);
    one.flagValues = {0x80000000u};
    one.SetFieldWidth(0, 12);
    one.SetFieldWidth(1, 8);
    one.SetFieldWidth(2, 8);
    BlockEntry e;
    e.position = 4000;
    e.fileSize = 200;
    e.storedSize = 100;
    e.flags = 0x80000000u;
    for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(one.SetEntry(i, e));
    BlockEntry back;
    ASSERT_TRUE(one.GetEntry(2, &back));
    EXPECT_EQ(back.flags, 0x80000000u);
    EXPECT_EQ(back.position, 4000u);
    e.flags = 0x80000200u;
    EXPECT_FALSE(one.SetEntry(1, e));  // not among the flag values
    // A value wider than its field is cut, never written past the array.
    e.flags = 0x80000000u;
    e.position = 1ull << 40;
    ASSERT_TRUE(one.SetEntry(2, e));
    // Entry 1 is read, not the entry just written: the oversized position must not have spilled
    // into its neighbour.
    ASSERT_TRUE(one.GetEntry(1, &back));
    EXPECT_EQ(back.position, 4000u);
    EXPECT_FALSE(one.GetEntry(3, &back));
}

TEST(CompactTables, SerializeParseAndDamagedHeads)
{
    PackedBlockTable packed(4, 0);
    packed.flagValues = {0x80000000u, 0x84000200u};
    // 70000 lies between 65536 and 131072, so it takes 17 bits. The largest position stored below,
    // 73000, still fits that width.
    packed.SetFieldWidth(0, SignificantBits(70000));
    packed.SetFieldWidth(1, 17);
    packed.SetFieldWidth(2, 17);
    packed.SetFieldWidth(3, SignificantBits32(2));
    for (std::uint32_t i = 0; i < 4; ++i) {
        BlockEntry e;
        e.position = 1000 * i + 70000;
        e.fileSize = 100 * i;
        e.storedSize = 50 * i;
        e.flags = packed.flagValues[i % 2];
        ASSERT_TRUE(packed.SetEntry(i, e));
    }
    HashEntryTable het(4, 64);
    // Matches the 64-bit hashes of the table above and comes before the first Insert, which is
    // handed this block table.
    packed.SetNameHashWidth(64);
    const char* names[] = {"a", "b/c", "D", "e"};
    for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(het.Insert(names[i], i, &packed));
    EXPECT_FALSE(het.Insert("B\\C", 3, &packed));  // the same name folded
    std::vector<std::uint8_t> bet(packed.SerializedSize()), hetBytes(het.SerializedSize());
    ASSERT_TRUE(packed.Serialize(bet.data(), bet.size()));
    ASSERT_TRUE(het.Serialize(hetBytes.data(), hetBytes.size()));
    auto packed2 = PackedBlockTable::Parse(bet.data(), bet.size(), 0);
    auto het2 = HashEntryTable::Parse(hetBytes.data(), hetBytes.size());
    ASSERT_TRUE(packed2 && het2);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(het2->Find(HashEntryTable::HashName(names[i]), packed2.get()), i);
        BlockEntry e;
        ASSERT_TRUE(packed2->GetEntry(i, &e));
        EXPECT_EQ(e.position, 1000 * i + 70000);
        EXPECT_EQ(e.flags, packed.flagValues[i % 2]);
    }
    EXPECT_EQ(het2->Find(HashEntryTable::HashName("zz"), packed2.get()), kSlotEmpty);
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint32_t value;
        bool bet;
    };
    // Each row overwrites one 32-bit field, at a byte offset from the start of a serialized table,
    // with a value that contradicts the rest: 5 entries where 4 were stored, a 65-bit field, or 9
    // slots where 4 names get 5.
    const Case cases[] = {
        {"total past the data", 0, 100000, true}, {"entry count", 4, 5, true},       {"field width", 36, 65, true},
        {"field offset", 20, 3, true},            {"flag count", 72, 1000, true},    {"name-hash size", 68, 1, true},
        {"het total", 0, 100000, false},          {"het slot count", 8, 9, false},   {"het width", 12, 8, false},
        {"het index width", 24, 30, false},       {"het index bytes", 28, 1, false},
    };
    for (const Case& c : cases) {
        // A fresh copy for each row, so a refusal can come only from that row's field.
        auto bytes = c.bet ? bet : hetBytes;
        Put32(bytes.data() + c.offset, c.value);
        if (c.bet) {
            EXPECT_EQ(PackedBlockTable::Parse(bytes.data(), bytes.size(), 0), nullptr) << c.what;
        } else {
            EXPECT_EQ(HashEntryTable::Parse(bytes.data(), bytes.size()), nullptr) << c.what;
        }
    }
    // The cut at 75 ends inside the flag count, which fills bytes 72 to 75; the last one drops
    // just the final byte.
    for (std::size_t cut : {std::size_t{0}, std::size_t{31}, std::size_t{75}, bet.size() - 1})
        EXPECT_EQ(PackedBlockTable::Parse(bet.data(), std::min(cut, bet.size()), 0), nullptr) << cut;
    EXPECT_EQ(HashEntryTable::Parse(hetBytes.data(), hetBytes.size() - 1), nullptr);
}

TEST(CompactTables, ArchivesLoadThemOrConvert)
{
    GetGlobalConfig().repairOnDemandOff = true;
    const auto dir = TempDir("compact");
    struct Case {
        std::uint16_t version;
        std::uint32_t flags;
        bool compactExpected;
    };
    // Version 1 must also end up with compact tables when the flag asks for them, while version 2
    // without the flag must keep its classic hash table.
    for (Case c : {Case{2, RKLFILE_OPEN_COMPACT_TABLES, true}, Case{3, RKLFILE_OPEN_COMPACT_TABLES | RKLFILE_OPEN_KEEP_MD5, true},
                   Case{1, RKLFILE_OPEN_COMPACT_TABLES, true}, Case{2, 0, false}}) {
        const auto path = dir / ("c" + std::to_string(c.version) + "_" + std::to_string(c.flags) + ".rkl");
        std::uint64_t handle = 0;
        ASSERT_TRUE(CreateArchive(path.c_str(), c.version, 4096, c.version == 3 ? 4096 : 0, 0, &handle));
        // File i holds 100 * i bytes, so f0 is empty and f49, at 4900 bytes, is longer than one
        // 4096-byte chunk of the version 3 archive.
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(WriteArchiveFile(handle, "d/f" + std::to_string(i), std::vector<std::uint8_t>(100 * i, 'x'),
                                         CreateOptions{}));
        Close(handle);
        ASSERT_EQ(OpenArchive(path.c_str(), c.flags, &handle), OpenResult::kOk);
        Archive* a = GetArchivePtr(false, handle);
        ASSERT_TRUE(InitializeTables(a));
        EXPECT_EQ(a->packedBlockTable != nullptr && a->hashTable.empty(), c.compactExpected) << c.version;
        if (c.version >= 2) {
            EXPECT_NE(a->header.hashEntryTablePos, 0u);
        }
        for (int i = 0; i < 50; ++i) {
            std::vector<std::uint8_t> data;
            // Written as d/f and read as D\F, so the lookup must fold case and slashes whichever
            // tables are loaded.
            ASSERT_TRUE(ReadArchiveFile(handle, "D\\F" + std::to_string(i), &data)) << i << LastError();
            EXPECT_EQ(data, std::vector<std::uint8_t>(100 * i, 'x'));
        }
        if (c.flags & RKLFILE_OPEN_KEEP_MD5) {
            BlockEntry e;
            ASSERT_TRUE(GetBlockEntry(a, FindBlockIndex(a, "d/f3"), &e));
            EXPECT_NE(e.md5[0] | e.md5[1] | e.md5[2], 0);
        }
        Close(handle);
    }
    // A damaged compact table falls back to the classic ones.
    const auto path = dir / "c2_1024.rkl";
    // The name is built from version and flags above, so this is the version 2 archive opened with
    // the compact flag.
    auto bytes = ReadBytes(path);
    std::uint64_t handle = 0;
    // Opened without the compact flag, only to learn from the header where the packed block table
    // starts.
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    const std::uint64_t bet = GetArchivePtr(false, handle)->header.packedBlockTablePos;
    Close(handle);
    bytes[bet] = 'X';
    WriteBytes(path, bytes);
    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_COMPACT_TABLES, &handle), OpenResult::kOk);
    std::vector<std::uint8_t> data;
    EXPECT_TRUE(ReadArchiveFile(handle, "d/f7", &data));
    // File 7 was written with 7 * 100 bytes.
    EXPECT_EQ(data.size(), 700u);
    Close(handle);
    std::filesystem::remove_all(dir);
}
