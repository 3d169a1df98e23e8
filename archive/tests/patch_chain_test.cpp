// Files stored as patches across archives: a base and a chain of three
// patches, each in its own archive, made with the base library's patch format.

#include <gtest/gtest.h>

#include <string>

#include "archive_test_support.h"
#include "base/error/error_record.h"
#include "base/hash/md5.h"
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

CreateOptions PatchOptions()
{
    CreateOptions options;
    options.pairs.clear();
    options.patch = true;
    return options;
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
    ASSERT_TRUE(
        WriteArchiveFile(handle, "x", patch_writer::V2("COPY", Version(1), Version(1), Version(1)), PatchOptions()));
    Close(handle);
    ASSERT_EQ(OpenArchive(same.c_str(), 0, &handle), OpenResult::kOk);
    EXPECT_EQ(RklFileOpenFile("x", handle, 0, &f), 0);
    Close(handle);
}

// A patch written through the library: the independent reader sees the
// record laid out by hand in front of the patch data; bytes without a patch
// header are refused at their first write.
TEST_F(PatchChain, WrittenPatchesAndTheirRecord)
{
    const Bytes patch = PatchFrom(Version(2), Version(3));
    Bytes stored = {0x1C, 0, 0, 0, 0, 0, 0, 0x80};
    for (int i = 0; i < 4; ++i) stored.push_back(static_cast<std::uint8_t>(patch.size() >> (8 * i)));
    stored.resize(28);
    Corvane::MD5::Digest(stored.data() + 12, patch.data(), patch.size());
    stored.insert(stored.end(), patch.begin(), patch.end());
    std::uint8_t digest[16];
    Corvane::MD5::Digest(digest, stored.data(), stored.size());
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    const std::string listing = archive_test::Run("python3 " + Fixture() + " list " + (dir_ / "a3.rkl").string());
    EXPECT_NE(listing.find(std::string("\"data.bin\": \"") + hex + "\""), std::string::npos) << listing;

    const auto path = dir_ / "bad.rkl";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 1, 4096, 0, 0, &handle));
    const Bytes noHeader(patch.begin() + 16, patch.end());
    EXPECT_FALSE(WriteArchiveFile(handle, "x", noHeader, PatchOptions()));
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    FileRef* f = nullptr;
    EXPECT_EQ(RklFileOpenFile("x", handle, 0, &f), 0);
    Close(handle);
}

// The record is read through whatever layers sit above; the handle goes on
// through the delta layer. A record that states no patch data fails the open.
TEST_F(PatchChain, ReopenedThroughTheDeltaLayer)
{
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("data.bin", handles_[3], kFileOpenSerialised, &f), 1);
    EXPECT_EQ((*f)->stack->flag & (System_Rikkal::kStackDelta | System_Rikkal::kStackMetadata | System_Rikkal::kStackLock),
              System_Rikkal::kStackDelta | System_Rikkal::kStackLock);
    Bytes data(Version(3).size());
    std::uint32_t got = 0;
    ASSERT_TRUE(RklFileReadFile(f, data.data(), static_cast<std::uint32_t>(data.size()), &got));
    EXPECT_EQ(data, Version(3));
    RklFileCloseFile(f);

    const auto path = dir_ / "a3.rkl";
    Close(handles_[3]);
    handles_[3] = 0;
    Bytes bytes = ReadBytes(path);
    // The one file lies behind the version-1 header: its record's size field at 44 + 8.
    ASSERT_EQ(bytes[44], 0x1C);
    std::fill(bytes.begin() + 44 + 8, bytes.begin() + 44 + 12, 0);
    WriteBytes(path, bytes);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handles_[3]), OpenResult::kOk);
    EXPECT_EQ(RklFileOpenFile("data.bin", handles_[3], 0, &f), 0);
    bool found = false;
    for (const auto* r = Corvane::File::GetLastErrorRecord(); r; r = r->next)
        found |= r->code == 87 && std::string(r->text ? r->text : "") ==
                                      "System_Rikkal::DeltaData::AdjustHandleBlockEntry - m_deltaSize is 0";
    EXPECT_TRUE(found) << LastError();
}
