// Locality answers from a range test that reports some archive bytes missing,
// as a streamed archive file would.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "archive/locality.h"
#include "archive_test_support.h"
#include "patch_test_writer.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

namespace {

struct Missing {
    std::string path;
    std::uint64_t position = 0;
    std::uint64_t length = 0;
};

class Locality : public ::testing::Test {
protected:
    void SetUp() override
    {
        GetGlobalConfig().repairOnDemandOff = true;
        dir_ = TempDir("locality");
        SetRangeTest([this](const std::string& path, std::uint64_t at, std::uint64_t n) {
            for (const Missing& m : missing_)
                if (m.path == path && at < m.position + m.length && m.position < at + n) return 0;
            return 1;
        });
    }
    void TearDown() override
    {
        SetRangeTest(nullptr);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::vector<Missing> missing_;
};

}  // namespace

TEST_F(Locality, RangesMapToStoredSectorsAndDigests)
{
    const auto path = dir_ / "a.rkl";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 3, 4096, 4096, 0, &handle));
    std::vector<std::uint8_t> data(5 * 4096);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 % 256);
    ASSERT_TRUE(WriteArchiveFile(handle, "f", data, CreateOptions{}));
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("f", handle, 0, &f), 1);
    std::vector<std::uint8_t> sink(10);
    std::uint32_t got = 0;
    ASSERT_TRUE(RklFileReadFile(f, sink.data(), 10, &got));  // the sector table is read
    EXPECT_TRUE(IsLogicalLocal(nullptr, 0, 10));
    EXPECT_TRUE(IsLogicalLocal(f, 0, data.size()));
    EXPECT_EQ(IsFileLocal(f), 1u);
    // The stored bytes of the last sector go missing.
    const BlockEntry e = (*f)->entry;
    missing_.push_back({path.string(), e.position + e.storedSize - 10, 5});
    // The five sectors code to about 1,600 bytes, all in the first 4096-byte
    // chunk: a checked read of any of them fetches that whole chunk.
    EXPECT_FALSE(IsLogicalLocal(f, 0, 4096));
    EXPECT_FALSE(IsLogicalLocal(f, 4 * 4096, 100));
    EXPECT_FALSE(IsLogicalLocal(f, 0, data.size()));
    EXPECT_EQ(IsFileLocal(f), 0u);
    // A digest of the first chunk missing makes a range of the first sector not local.
    missing_.clear();
    missing_.push_back({path.string(), e.position + e.storedSize, 1});
    EXPECT_FALSE(IsLogicalLocal(f, 0, 100));
    RklFileCloseFile(f);
    Close(handle);
}

// A range of one sector is local only when every chunk holding its stored
// bytes is: a checked read fetches the whole chunk, so a missing byte of the
// previous sector in a shared chunk counts too.
TEST_F(Locality, SectorRangesWidenToWholeChunks)
{
    const auto path = dir_ / "chunks.rkl";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 3, 4096, 1024, 0, &handle));
    // Noise does not compress: every sector is stored at its full 4096 bytes.
    std::vector<std::uint8_t> data(5 * 4096);
    std::uint32_t x = 7;
    for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    ASSERT_TRUE(WriteArchiveFile(handle, "f", data, CreateOptions{}));
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("f", handle, 0, &f), 1);
    const BlockEntry e = (*f)->entry;
    // Sector 1's stored bytes start where the offset table on disk says:
    // behind the 7-entry table and sector 0, i.e. 28 + 4096 = 4124, inside
    // the chunk [4096, 5120) that sector 0's tail shares.
    const auto bytes = ReadBytes(path);
    const std::uint8_t* table = bytes.data() + e.position;
    const std::uint32_t sector1 = table[4] | table[5] << 8 | table[6] << 16 | static_cast<std::uint32_t>(table[7]) << 24;
    ASSERT_EQ(sector1, 28u + 4096u);
    missing_.push_back({path.string(), e.position + 4096, 1});
    EXPECT_FALSE(IsLogicalLocal(f, 4096, 100));
    EXPECT_FALSE(IsLogicalLocal(f, 0, 100));
    // Sector 2 lies in chunks [8192, 12288) and [12288, 13312): all present.
    EXPECT_TRUE(IsLogicalLocal(f, 2 * 4096, 100));
    RklFileCloseFile(f);
    Close(handle);
}

TEST_F(Locality, PatchChains)
{
    std::vector<std::uint8_t> v0(10000, 'a'), v1(10000, 'b');
    const auto diff = patch_writer::Bsdiff(v0, v1, {{10000, 0, 0}});
    const auto patch = patch_writer::V2("BSDP", v0, v1, diff);
    std::uint64_t top = 0, base = 0;
    const auto topPath = dir_ / "top.rkl", basePath = dir_ / "base.rkl";
    ASSERT_TRUE(CreateArchive(topPath.c_str(), 1, 4096, 0, 0, &top));
    CreateOptions options;
    options.pairs.clear();
    options.patch = true;
    ASSERT_TRUE(WriteArchiveFile(top, "p", patch, options));
    Close(top);
    ASSERT_EQ(OpenArchive(topPath.c_str(), 0, &top), OpenResult::kOk);
    EXPECT_EQ(IsDeltaChainLocal(top, "p"), -1);  // no base yet
    ASSERT_TRUE(CreateArchive(basePath.c_str(), 1, 4096, 0, 0, &base));
    ASSERT_TRUE(WriteArchiveFile(base, "p", v0, CreateOptions{}));
    Close(base);
    ASSERT_EQ(OpenArchive(basePath.c_str(), 0, &base), OpenResult::kOk);
    EXPECT_EQ(IsDeltaChainLocal(top, "p"), 1);
    EXPECT_EQ(IsDeltaChainLocal(top, "missing"), -1);
    missing_.push_back({basePath.string(), 100, 1});
    EXPECT_EQ(IsDeltaChainLocal(top, "p"), 0);
    Close(base);
    Close(top);
}

// A file outside any archive answers from its own stream: an ordinary file
// on disk holds every byte, a file with no stream at all cannot say it holds
// the whole of itself, though any part of it counts as present.
TEST_F(Locality, FilesOutsideAnArchive)
{
    const auto path = dir_ / "loose.bin";
    WriteBytes(path.string(), std::vector<std::uint8_t>(5000, 7));
    FileRef* f = nullptr;
    ASSERT_TRUE(OpenDiskFile("loose.bin", path.c_str(), 0, &f));
    EXPECT_TRUE(IsLogicalLocal(f, 0, 5000));
    EXPECT_TRUE(IsLogicalLocal(f, 100, 50));
    EXPECT_TRUE(IsLogicalLocal(f, 6000, 10));
    EXPECT_EQ(IsFileLocal(f), 1u);
    RklFileCloseFile(f);

    FileRef* m = nullptr;
    ASSERT_TRUE(OpenMemoryFile(nullptr, 0, &m));
    const std::uint64_t size = (*m)->entry.fileSize;
    EXPECT_FALSE(IsLogicalLocal(m, 0, size));
    EXPECT_TRUE(IsLogicalLocal(m, size + 10, 5));
    RklFileCloseFile(m);
}
