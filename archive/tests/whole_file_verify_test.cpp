// Whole-file verification of marked files: the MD5 is checked once the last
// byte has passed in order, a mismatch is reported to the hook with the
// computed digest and where the file lives, and a half-read file resumes.

#include <gtest/gtest.h>

#include "archive_test_support.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

namespace {

int g_reports = 0;
std::string g_name;
std::string g_report;

void OnMismatch(const char* name, const char* report)
{
    ++g_reports;
    g_name = name;
    g_report = report;
}

std::vector<std::uint8_t> Content(std::size_t n)
{
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 7));
    return b;
}

class WholeFileVerify : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = TempDir("verify");
        GetGlobalConfig().repairOnDemandOff = true;
        GetGlobalConfig().checksumHook = &g_reports;
        GetGlobalConfig().verificationFailureHook = &OnMismatch;
        g_reports = 0;
        path_ = dir_ / "v.rkl";
        std::uint64_t handle = 0;
        ASSERT_TRUE(CreateArchive(path_.c_str(), 1, 4096, 0, 0, &handle));
        CreateOptions plain;
        plain.pairs.clear();
        ASSERT_TRUE(WriteArchiveFile(handle, "big.bin", Content(kSize), plain));
        Close(handle);
        ASSERT_EQ(OpenArchive(path_.c_str(), 0, &handle), OpenResult::kOk);
        Archive* a = GetArchivePtr(false, handle);
        ASSERT_TRUE(InitializeTables(a));
        entry_ = a->blockTable[a->hashTable[FindHashEntry(a, "big.bin", true)].blockIndex];
        Close(handle);
    }
    void TearDown() override
    {
        GetGlobalConfig().checksumHook = nullptr;
        GetGlobalConfig().verificationFailureHook = nullptr;
        std::filesystem::remove_all(dir_);
    }
    // Flips one byte of the stored file, so only its whole-file MD5 can tell.
    void Damage()
    {
        auto bytes = ReadBytes(path_);
        bytes[entry_.position + 5000] ^= 0x10;
        WriteBytes(path_, bytes);
    }
    bool Mark(std::uint64_t handle)
    {
        Archive* a = GetArchivePtr(false, handle);
        BlockEntry e;
        return GetBlockEntry(a, a->hashTable[FindHashEntry(a, "big.bin", true)].blockIndex, &e) && e.mark;
    }
    // Reads [from, to) in pieces of step bytes; false when a read fails.
    static bool ReadRange(FileRef* f, std::uint64_t from, std::uint64_t to, std::uint32_t step)
    {
        std::vector<std::uint8_t> buffer(step);
        RklFileSetFilePointer(f, static_cast<std::int64_t>(from));
        for (std::uint64_t at = from; at < to;) {
            std::uint32_t got = 0;
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(step, to - at));
            if (!RklFileReadFile(f, buffer.data(), n, &got) || got != n) return false;
            at += n;
        }
        return true;
    }
    static constexpr std::size_t kSize = 40000;
    std::filesystem::path dir_, path_;
    BlockEntry entry_;
};

}  // namespace

TEST_F(WholeFileVerify, OneReadChecksAtItsEnd)
{
    Damage();
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(path_.c_str(), 0, &handle), OpenResult::kOk);
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("big.bin", handle, 0, &f), 1);
    EXPECT_FALSE(ReadRange(f, 0, kSize, kSize));
    // A first whole pass that fails is not reported and keeps the mark.
    EXPECT_EQ(g_reports, 0);
    EXPECT_TRUE(Mark(handle));
    RklFileCloseFile(f);
    Close(handle);
}

TEST_F(WholeFileVerify, PiecewiseMismatchIsReported)
{
    Damage();
    auto damaged = ReadBytes(path_);
    const std::vector<std::uint8_t> stored(damaged.begin() + static_cast<std::ptrdiff_t>(entry_.position),
                                           damaged.begin() + static_cast<std::ptrdiff_t>(entry_.position + kSize));
    WriteBytes(dir_ / "stored.bin", stored);
    // The digest the report must name comes from another tool.
    std::string hex = archive_test::Run("md5sum " + (dir_ / "stored.bin").string()).substr(0, 32);
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(path_.c_str(), 0, &handle), OpenResult::kOk);
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("big.bin", handle, 0, &f), 1);
    EXPECT_FALSE(ReadRange(f, 0, kSize, 7000));
    EXPECT_EQ(g_reports, 1);
    EXPECT_EQ(g_name, "big.bin");
    EXPECT_EQ(g_report, hex + " 40000 0\n" + path_.string() + "\n");
    EXPECT_FALSE(Mark(handle));
    RklFileCloseFile(f);
    Close(handle);
}

TEST_F(WholeFileVerify, GapsAndResume)
{
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(path_.c_str(), 0, &handle), OpenResult::kOk);
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("big.bin", handle, 0, &f), 1);
    // Starting far into the file (more than 1,024 bytes and a tenth) checks nothing.
    ASSERT_TRUE(ReadRange(f, 20000, kSize, 4000));
    EXPECT_TRUE(Mark(handle));
    // A small gap is read and fed, so this pass from 900 on is checked.
    ASSERT_TRUE(ReadRange(f, 900, kSize, 4000));
    EXPECT_FALSE(Mark(handle));
    RklFileCloseFile(f);
    Close(handle);

    // Half read, closed, opened again: the second half alone completes the check.
    ASSERT_EQ(OpenArchive(path_.c_str(), 0, &handle), OpenResult::kOk);
    ASSERT_EQ(RklFileOpenFile("big.bin", handle, 0, &f), 1);
    ASSERT_TRUE(ReadRange(f, 0, kSize / 2, 3000));
    RklFileCloseFile(f);
    EXPECT_TRUE(Mark(handle));
    ASSERT_EQ(RklFileOpenFile("big.bin", handle, 0, &f), 1);
    ASSERT_TRUE(ReadRange(f, kSize / 2, kSize, 3000));
    EXPECT_FALSE(Mark(handle));
    RklFileCloseFile(f);
    Close(handle);
}
