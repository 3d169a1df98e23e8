// Threads writing sector files into one archive.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "archive_test_support.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

// Sector files hold the data end from their first write to their finish: a
// second one of the same thread meanwhile is refused, not laid over the
// first; files of other threads wait and follow it.
TEST(ArchiveWriteThreads, SectorFilesInProgressNeverOverlap)
{
    GetGlobalConfig().repairOnDemandOff = true;
    const auto dir = TempDir("write_overlap");
    const auto path = dir / "a.rkl";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 3, 4096, 0, 0, &handle));
    std::vector<std::uint8_t> a(50000), b(30000);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 7 / 5);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 3 / 11 + 1);
    FileRef* first = nullptr;
    FileRef* second = nullptr;
    ASSERT_TRUE(RklFileCreateFileEx("first", static_cast<std::uint32_t>(a.size()), handle, CreateOptions{}, &first));
    ASSERT_TRUE(RklFileWriteFile(first, a.data(), 20000));
    ASSERT_TRUE(RklFileCreateFileEx("second", static_cast<std::uint32_t>(b.size()), handle, CreateOptions{}, &second));
    EXPECT_FALSE(RklFileWriteFile(second, b.data(), 20000)) << "placed over the file in progress";
    EXPECT_FALSE(RklFileCloseFile(second));
    // Another thread's file waits for the first to finish, then follows it.
    bool otherOk = false;
    std::thread other([&] { otherOk = WriteArchiveFile(handle, "other", b, CreateOptions{}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(RklFileWriteFile(first, a.data() + 20000, static_cast<std::uint32_t>(a.size() - 20000)));
    EXPECT_TRUE(RklFileCloseFile(first));
    other.join();
    EXPECT_TRUE(otherOk);
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(ReadArchiveFile(handle, "first", &back)) << LastError();
    EXPECT_EQ(back, a);
    ASSERT_TRUE(ReadArchiveFile(handle, "other", &back)) << LastError();
    EXPECT_EQ(back, b);
    EXPECT_FALSE(ReadArchiveFile(handle, "second", &back));
    Close(handle);
    std::filesystem::remove_all(dir);
}
