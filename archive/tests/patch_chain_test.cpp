// Files stored as patches across archives: a base and a chain of three
// patches, each in its own archive, made with the base library's patch format.

#include <gtest/gtest.h>

#include <string>

#include "archive_test_support.h"
#include "patch_test_writer.h"

using namespace Corvane::Rikkal;
using namespace archive_test;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes Version(int v)
{
    Bytes b(20000 + 3000 * v);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>((i * (v + 3)) % 251);
    return b;
}

Bytes PatchFrom(const Bytes& from, const Bytes& to)
{
    const auto common = static_cast<std::int64_t>(std::min(from.size(), to.size()));
    const Bytes diff = patch_writer::Bsdiff(from, to, {{common, static_cast<std::int64_t>(to.size()) - common, 0}});
    return patch_writer::V2("BSDP", from, to, diff);
}

class PatchChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        GetGlobalConfig().repairOnDemandOff = true;
        dir_ = TempDir("patch");
        // The newest patch is opened first: a source is looked for in the archives after it.
        for (int level = 3; level >= 0; --level) {
            const auto path = dir_ / ("a" + std::to_string(level) + ".rkl");
            std::uint64_t handle = 0;
            ASSERT_TRUE(CreateArchive(path.c_str(), 1, 4096, 0, 0, &handle));
            CreateOptions options;
            if (level > 0) {
                options.pairs.clear();
                options.patch = true;
            }
            const Bytes data = level == 0 ? Version(0) : PatchFrom(Version(level - 1), Version(level));
            ASSERT_TRUE(WriteArchiveFile(handle, "data.bin", data, options)) << level;
            Close(handle);
            ASSERT_EQ(OpenArchive(path.c_str(), 0, &handles_[level]), OpenResult::kOk);
        }
    }
    void TearDown() override
    {
        for (auto h : handles_)
            if (h) Close(h);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::uint64_t handles_[4] = {};
};

}  // namespace

TEST_F(PatchChain, ReadsThroughEveryLevel)
{
    for (int level = 3; level >= 0; --level) {
        Bytes data;
        ASSERT_TRUE(ReadArchiveFile(handles_[level], "data.bin", &data)) << level << LastError();
        EXPECT_EQ(data, Version(level)) << level;
    }
    // Partial reads build the patched content once and serve from it.
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("data.bin", handles_[3], 0, &f), 1);
    EXPECT_EQ(RklFileGetFileSize(f), Version(3).size());
    Bytes part(1000);
    std::uint32_t got = 0;
    RklFileSetFilePointer(f, 12345);
    ASSERT_TRUE(RklFileReadFile(f, part.data(), 1000, &got));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), Version(3).begin() + 12345));
    RklFileSetFilePointer(f, 28000);
    ASSERT_TRUE(RklFileReadFile(f, part.data(), 1000, &got));
    EXPECT_EQ(got, 1000u);
    RklFileCloseFile(f);
}

TEST_F(PatchChain, StoredRecordAndRawReads)
{
    const Bytes patch = PatchFrom(Version(2), Version(3));
    Archive* a = GetArchivePtr(false, handles_[3]);
    ASSERT_TRUE(InitializeTables(a));
    BlockEntry e;
    ASSERT_TRUE(GetBlockEntry(a, FindBlockIndex(a, "data.bin"), &e));
    EXPECT_EQ(e.fileSize, Version(3).size());
    EXPECT_EQ(e.storedSize, patch.size() + 28);
    const Bytes bytes = ReadBytes(dir_ / "a3.rkl");
    const Bytes head(bytes.begin() + static_cast<std::ptrdiff_t>(e.position),
                     bytes.begin() + static_cast<std::ptrdiff_t>(e.position) + 8);
    EXPECT_EQ(head, (Bytes{0x1C, 0, 0, 0, 0, 0, 0, 0x80}));
    // Opened for raw patches, the file reads as its patch data.
    std::uint64_t raw = 0;
    ASSERT_EQ(OpenArchive((dir_ / "a3.rkl").c_str(), RKLFILE_OPEN_RAW_PATCHES, &raw), OpenResult::kOk);
    Bytes data;
    ASSERT_TRUE(ReadArchiveFile(raw, "data.bin", &data));
    EXPECT_EQ(data, patch);
    Close(raw);
}

TEST_F(PatchChain, BrokenChainsAndDamagedPatches)
{
    // Without the base the chain is broken: opening works, reading fails.
    Close(handles_[0]);
    handles_[0] = 0;
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("data.bin", handles_[3], 0, &f), 1);
    EXPECT_FALSE((*f)->chainValid);
    Bytes out(10);
    std::uint32_t got = 0;
    EXPECT_FALSE(RklFileReadFile(f, out.data(), 10, &got));
    RklFileCloseFile(f);

    // A flipped byte of patch data fails its digest.
    const auto path = dir_ / "a2.rkl";
    Close(handles_[2]);
    Bytes bytes = ReadBytes(path);
    bytes[44 + 28 + 100] ^= 0x40;
    WriteBytes(path, bytes);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handles_[2]), OpenResult::kOk);
    Bytes data;
    EXPECT_FALSE(ReadArchiveFile(handles_[2], "data.bin", &data));

    // Equal digests before and after: the patch cannot be opened.
    const auto same = dir_ / "same.rkl";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(same.c_str(), 1, 4096, 0, 0, &handle));
    CreateOptions options;
    options.pairs.clear();
    options.patch = true;
    ASSERT_TRUE(WriteArchiveFile(handle, "x", patch_writer::V2("COPY", Version(1), Version(1), Version(1)), options));
    Close(handle);
    ASSERT_EQ(OpenArchive(same.c_str(), 0, &handle), OpenResult::kOk);
    EXPECT_EQ(RklFileOpenFile("x", handle, 0, &f), 0);
    Close(handle);
}
