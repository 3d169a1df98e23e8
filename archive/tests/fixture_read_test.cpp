// Archives laid out by the independent builder, read by the library.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <string>

#include "archive_test_support.h"
#include "base/hash/md5.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

namespace {

std::vector<std::uint8_t> Fill(std::uint8_t byte, std::size_t n) { return std::vector<std::uint8_t>(n, byte); }

std::vector<std::uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

class FixtureRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = TempDir("fixture");
        GetGlobalConfig().repairOnDemandOff = true;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // A read of a file whose entry states more than its bytes can hold must
    // fail; returns how much the peak resident size grew meanwhile, in KiB.
    long PeakGrowthOfRefusedRead(std::uint64_t handle, const char* name, std::uint64_t statedSize)
    {
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        FileRef* f = nullptr;
        EXPECT_EQ(RklFileOpenFile(name, handle, 0, &f), 1) << name;
        if (!f) return -1;
        EXPECT_EQ(RklFileGetFileSize(f), statedSize) << name;
        std::vector<std::uint8_t> buffer(3000);
        std::uint32_t got = 0;
        EXPECT_FALSE(RklFileReadFile(f, buffer.data(), 3000, &got)) << name;
        RklFileCloseFile(f);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        return after.ru_maxrss - before.ru_maxrss;
    }
    std::filesystem::path dir_;
};

}  // namespace

TEST_F(FixtureRead, EveryStorageForm)
{
    const std::string files = R"([
        {"name": "plain.txt", "text": "hello archive"},
        {"name": "empty", "text": ""},
        {"name": "dir/zlib.bin", "fill": [65, 20000], "mode": "zlib"},
        {"name": "sparse.bin", "fill": [0, 9000], "mode": "sparse", "checksums": true},
        {"name": "stored.bin", "fill": [7, 5000], "mode": "stored_sectors"},
        {"name": "secret.bin", "fill": [66, 10000], "mode": "zlib", "encrypt": true},
        {"name": "secret2.bin", "fill": [67, 9000], "mode": "zlib", "encrypt": true, "adjust_key": true, "checksums": true},
        {"name": "one.bin", "fill": [68, 100], "mode": "zlib", "encrypt": true},
        {"name": "imploded", "hex": "00048224258f807f", "size": 13, "mode": "implode_raw"}
    ])";
    struct Case {
        const char* what;
        std::string options;
    };
    const Case cases[] = {
        {"version 0", R"("version": 0)"},
        {"version 1, 512-byte sectors", R"("version": 1, "sector_size": 512)"},
        {"compressed tables", R"("version": 1, "compress_tables": true)"},
        {"version 3 with digests", R"("version": 3, "raw_chunk_size": 4096)"},
        {"file past 4 GiB", R"("version": 1, "high_offset": 5368709120)"},
    };
    for (const Case& c : cases) {
        const std::string name = std::string("a") + std::to_string(&c - cases) + ".rkl";
        ASSERT_TRUE(BuildFixture(dir_, "{" + c.options + ", \"files\": " + files + "}", name)) << c.what;
        std::uint64_t handle = 0;
        ASSERT_EQ(OpenArchive((dir_ / name).c_str(), 0, &handle), OpenResult::kOk) << c.what;
        std::vector<std::uint8_t> data;
        EXPECT_TRUE(ReadArchiveFile(handle, "plain.txt", &data)) << c.what << LastError();
        EXPECT_EQ(data, Text("hello archive")) << c.what;
        EXPECT_TRUE(ReadArchiveFile(handle, "empty", &data)) << c.what;
        EXPECT_TRUE(data.empty());
        EXPECT_TRUE(ReadArchiveFile(handle, "DIR\\ZLIB.BIN", &data)) << c.what << LastError();
        EXPECT_EQ(data, Fill(65, 20000)) << c.what;
        EXPECT_TRUE(ReadArchiveFile(handle, "sparse.bin", &data)) << c.what << LastError();
        EXPECT_EQ(data, Fill(0, 9000)) << c.what;
        EXPECT_TRUE(ReadArchiveFile(handle, "stored.bin", &data)) << c.what << LastError();
        EXPECT_EQ(data, Fill(7, 5000)) << c.what;
        EXPECT_TRUE(ReadArchiveFile(handle, "secret.bin", &data)) << c.what << LastError();
        EXPECT_EQ(data, Fill(66, 10000)) << c.what;
        EXPECT_TRUE(ReadArchiveFile(handle, "secret2.bin", &data)) << c.what << LastError();
        EXPECT_EQ(data, Fill(67, 9000)) << c.what;
        EXPECT_TRUE(ReadArchiveFile(handle, "one.bin", &data)) << c.what << LastError();
        EXPECT_EQ(data, Fill(68, 100)) << c.what;
        EXPECT_TRUE(ReadArchiveFile(handle, "imploded", &data)) << c.what << LastError();
        EXPECT_EQ(data, Text("AIAIAIAIAIAIA")) << c.what;
        EXPECT_FALSE(ReadArchiveFile(handle, "missing", &data));
        // The listfile names them all, and the name list matches every block.
        Archive* a = GetArchivePtr(false, handle);
        EXPECT_TRUE(AcquireListfile(a)) << c.what;
        ReleaseListfile(a);
        Close(handle);
    }
}

// Reads that start and end inside sectors go through the one-sector cache.
TEST_F(FixtureRead, UnalignedReads)
{
    ASSERT_TRUE(BuildFixture(dir_, R"({"version": 1, "sector_size": 512, "files": [
        {"name": "f", "hex": ")" + [] {
        std::string hex;
        for (int i = 0; i < 3000; ++i) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", (i * 7) & 0xFF);
            hex += b;
        }
        return hex;
    }() + R"(", "mode": "zlib", "checksums": true}]})",
                             "u.rkl"));
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive((dir_ / "u.rkl").c_str(), 0, &handle), OpenResult::kOk);
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("f", handle, 0, &f), 1);
    const std::pair<std::int64_t, std::uint32_t> reads[] = {{0, 1}, {100, 1000}, {511, 2}, {512, 512}, {2999, 10},
                                                             {1000, 2000}, {3000, 5}, {7, 2993}};
    for (auto [at, n] : reads) {
        std::vector<std::uint8_t> out(n);
        std::uint32_t got = 0;
        RklFileSetFilePointer(f, at);
        ASSERT_TRUE(RklFileReadFile(f, out.data(), n, &got)) << at;
        ASSERT_EQ(got, std::min<std::uint32_t>(n, static_cast<std::uint32_t>(std::max<std::int64_t>(0, 3000 - at))));
        for (std::uint32_t i = 0; i < got; ++i) ASSERT_EQ(out[i], ((at + i) * 7) & 0xFF) << at << "+" << i;
    }
    RklFileCloseFile(f);
    Close(handle);
}

// Block entries are outside bytes too: one stating 4,026,531,840 bytes in
// 512-byte sectors needs a 7,864,320-entry offset table (31,457,288 bytes)
// that a 5 KB archive cannot hold, so opening its sectors fails before a
// buffer of that size is made, and the archive's other files still read.
TEST_F(FixtureRead, SectorTableLargerThanTheArchiveFailsWithoutSizingForIt)
{
    ASSERT_TRUE(BuildFixture(dir_, R"({"version": 1, "sector_size": 512, "files": [
        {"name": "huge", "fill": [66, 2000], "mode": "zlib", "stated_stored": 4026531840, "stated_size": 4026531840},
        {"name": "fine", "fill": [67, 2000], "mode": "zlib"}]})",
                             "table.rkl"));
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive((dir_ / "table.rkl").c_str(), 0, &handle), OpenResult::kOk);
    const long grown = PeakGrowthOfRefusedRead(handle, "huge", 4026531840u);
    EXPECT_GE(grown, 0);
    EXPECT_LT(grown, 8 * 1024) << "peak KiB grew";
    std::vector<std::uint8_t> data;
    EXPECT_TRUE(ReadArchiveFile(handle, "fine", &data)) << LastError();
    EXPECT_EQ(data, Fill(67, 2000));
    Close(handle);
}

// A unit's stated size comes from the block table; eight imploded bytes can
// give at most 8 x 8 x 518 = 33,152 bytes (a flag bit per token, at most 518
// bytes a copy), so stating 3,000,000,000 marks the entry damaged: the read
// fails without a buffer of that size being made.
TEST_F(FixtureRead, UnitStatedLargerThanItsBytesCanDecodeFailsWithoutSizingForIt)
{
    ASSERT_TRUE(BuildFixture(dir_, R"({"version": 1, "files": [
        {"name": "bomb", "hex": "00048224258f807f", "size": 3000000000, "mode": "implode_raw"},
        {"name": "fine", "hex": "00048224258f807f", "size": 13, "mode": "implode_raw"}]})",
                             "stated.rkl"));
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive((dir_ / "stated.rkl").c_str(), 0, &handle), OpenResult::kOk);
    const long grown = PeakGrowthOfRefusedRead(handle, "bomb", 3000000000u);
    EXPECT_GE(grown, 0);
    EXPECT_LT(grown, 64 * 1024) << "peak KiB grew";
    std::vector<std::uint8_t> data;
    EXPECT_TRUE(ReadArchiveFile(handle, "fine", &data)) << LastError();
    EXPECT_EQ(data, Text("AIAIAIAIAIAIA"));
    Close(handle);
}
