// The archive's space: the bytes data takes with its chunk digests, the data
// end that follows files of the write session back when they go (and never
// goes below what the committed tables point at), and the limit of positions.

#include <gtest/gtest.h>

#include "archive_test_support.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

namespace {

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 / 7);
    return b;
}

}  // namespace

TEST(ArchiveSpace, DigestArithmetic)
{
    // 16 digest bytes per chunk of k data bytes, the last chunk counted whole.
    struct Case {
        std::int32_t chunk;
        std::uint64_t data, occupied;
    };
    const Case cases[] = {
        {0, 4096, 4096}, {4096, 0, 0}, {4096, 1, 17}, {4096, 4096, 4112}, {4096, 4097, 4129}, {16384, 40000, 40048},
    };
    Archive a;
    for (const Case& c : cases) {
        a.header.rawChunkSize = c.chunk;
        EXPECT_EQ(WithDigests(&a, c.data), c.occupied) << c.chunk << " " << c.data;
        std::uint64_t overhead = 0;
        EXPECT_TRUE(SplitDigests(&a, c.occupied, &overhead)) << c.chunk << " " << c.occupied;
        EXPECT_EQ(c.occupied - overhead, c.data) << c.chunk << " " << c.occupied;
    }
    // 4113 occupied bytes: 4097 data bytes would take 4129, 4096 only 4112.
    a.header.rawChunkSize = 4096;
    std::uint64_t overhead = 0;
    EXPECT_FALSE(SplitDigests(&a, 4113, &overhead));
}

TEST(ArchiveSpace, DataEndFollowsOnlyFilesOfTheSession)
{
    GetGlobalConfig().repairOnDemandOff = true;
    const auto dir = TempDir("space");
    const auto path = dir / "a.rkl";
    std::uint64_t handle = 0;
    CreateOptions plain;
    plain.pairs.clear();
    ASSERT_TRUE(CreateArchive(path.c_str(), 3, 4096, 4096, 0, &handle));
    ASSERT_TRUE(WriteArchiveFile(handle, "committed", Bytes(5000, 1), plain));
    Close(handle);

    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
    const BlockEntry committed = EntryOf(handle, "committed");
    // The last file of the data, but committed: its bytes stay untouched in
    // this session, so an interrupted write leaves it whole.
    ASSERT_EQ(RklFileDeleteFile("committed", handle), 1);
    ASSERT_TRUE(WriteArchiveFile(handle, "next", Bytes(3000, 2), plain));
    const BlockEntry next = EntryOf(handle, "next");
    EXPECT_GE(next.position, committed.position + WithDigests(GetArchivePtr(false, handle), committed.storedSize));
    // A file of this session that goes gives its room back at once.
    ASSERT_TRUE(WriteArchiveFile(handle, "gone", Bytes(7000, 3), CreateOptions{}));
    const BlockEntry gone = EntryOf(handle, "gone");
    ASSERT_EQ(RklFileDeleteFile("gone", handle), 1);
    ASSERT_TRUE(WriteArchiveFile(handle, "after", Bytes(2000, 4), CreateOptions{}));
    EXPECT_EQ(EntryOf(handle, "after").position, gone.position);
    Close(handle);

    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    std::vector<std::uint8_t> back;
    ScopedVerification verification;
    ASSERT_TRUE(ReadArchiveFile(handle, "next", &back)) << LastError();
    EXPECT_EQ(back, Bytes(3000, 2));
    ASSERT_TRUE(ReadArchiveFile(handle, "after", &back)) << LastError();
    EXPECT_EQ(back, Bytes(2000, 4));
    EXPECT_FALSE(ReadArchiveFile(handle, "gone", &back));
    Close(handle);
    std::filesystem::remove_all(dir);
}

// Version 0 keeps 32-bit positions: the space left stays below 4 GiB, less a
// 64 KiB margin, and a file that would not fit is refused at its creation.
TEST(ArchiveSpace, VersionZeroLimit)
{
    const auto dir = TempDir("space_limit");
    std::uint64_t small = 0, large = 0;
    ASSERT_TRUE(CreateArchive((dir / "v0.rkl").c_str(), 0, 4096, 0, 0, &small));
    ASSERT_TRUE(CreateArchive((dir / "v3.rkl").c_str(), 3, 4096, 0, 0, &large));
    CreateOptions plain;
    plain.pairs.clear();
    ASSERT_TRUE(WriteArchiveFile(small, "f", Bytes(100, 5), plain));
    ASSERT_TRUE(WriteArchiveFile(large, "f", Bytes(100, 5), plain));
    Archive* a = GetArchivePtr(false, small);
    EXPECT_LE(FreeSpaceLeft(a), 0xFFFFFFFFull - 65536 - a->space.dataEnd);
    EXPECT_GT(FreeSpaceLeft(GetArchivePtr(false, large)), 1ull << 40);
    FileRef* f = nullptr;
    EXPECT_FALSE(RklFileCreateFileEx("huge", 0xFFFFFF00u, small, plain, &f));
    EXPECT_TRUE(RklFileCreateFileEx("huge", 0xFFFFFF00u, large, plain, &f));
    if (f) RklFileCloseFile(f);
    // A created file's size counts until its first write places it: two of
    // 2.25 GiB do not fit below 4 GiB together, one after the other placed
    // and cut to 100 bytes does.
    FileRef* first = nullptr;
    FileRef* second = nullptr;
    ASSERT_TRUE(RklFileCreateFileEx("first", 0x90000000u, small, plain, &first));
    EXPECT_FALSE(RklFileCreateFileEx("second", 0x90000000u, small, plain, &second));
    const std::vector<std::uint8_t> bytes = Bytes(100, 6);
    ASSERT_TRUE(RklFileWriteFile(first, bytes.data(), 100));
    ASSERT_TRUE(RklFileCloseFile(first));
    EXPECT_TRUE(RklFileCreateFileEx("second", 0x90000000u, small, plain, &second));
    if (second) RklFileCloseFile(second);
    Close(small);
    Close(large);
    std::filesystem::remove_all(dir);
}

// Archives whose live entry claims bytes past the end of the file (the table
// fuzz target's own seeds): a write session takes no data end from the claim
// (the new file went gigabytes out, and the commit said it succeeded) but
// reports the damage, and the file stays as it was.
TEST(ArchiveSpace, EntryPastTheFileIsDamageNotADataEnd)
{
    GetGlobalConfig().repairOnDemandOff = true;
    const auto dir = TempDir("space_damaged");
    for (const char* seed : {"unit_stated_larger_than_its_bytes", "sector_table_past_stored_size"}) {
        const auto shipped = std::filesystem::path(CRV_REPO_ROOT) / "archive/tests/corpus/tables" / seed;
        const auto before = ReadBytes(shipped);
        ASSERT_FALSE(before.empty()) << shipped;
        const auto path = dir / seed;
        WriteBytes(path, before);
        std::uint64_t handle = 0;
        ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk) << seed;
        EXPECT_FALSE(WriteArchiveFile(handle, "new", Bytes(100, 1), CreateOptions{})) << seed;
        EXPECT_NE(LastError().find("past the archive file's end"), std::string::npos) << seed << ": " << LastError();
        Close(handle);
        // A grown file is sparse, but never read whole here.
        ASSERT_EQ(std::filesystem::file_size(path), before.size()) << seed;
        EXPECT_EQ(ReadBytes(path), before) << seed;
        EXPECT_FALSE(std::filesystem::exists(path.string() + ".writeCacheBackup")) << seed;
    }
    std::filesystem::remove_all(dir);
}
