// Threads taking and dropping references while one of them drops the
// opener's reference: the archive closes once, when the last holder lets go.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "archive/file_api.h"

using namespace Corvane::Rikkal;

namespace {

// Four threads take references on the archive and read "x" through it;
// the first lets the openers' references go halfway. The reads that worked.
template <typename LetGo>
int ReadWhileLettingGo(std::uint64_t handle, LetGo letGo)
{
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (Archive* a = GetArchivePtr(true, handle)) {
                    FileRef* file = nullptr;
                    if (RklFileOpenFile("x", handle, 0, &file) == 1) {
                        char buffer[3];
                        std::uint32_t got = 0;
                        if (RklFileReadFile(file, buffer, 3, &got) && got == 3) reads.fetch_add(1);
                        RklFileCloseFile(file);
                    }
                    ReleaseArchive(a);
                }
                if (t == 0 && i == 100) letGo();
            }
        });
    }
    for (auto& th : threads) th.join();
    return reads.load();
}

}  // namespace

TEST(ArchiveHandles, ConcurrentReferencesAndClose)
{
    GetGlobalConfig().repairOnDemandOff = true;
    std::random_device rd;
    const auto dir = std::filesystem::temp_directory_path() / ("rkl_threads_" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    for (int round = 0; round < 20; ++round) {
        const auto path = dir / ("a" + std::to_string(round) + ".rkl");
        std::uint64_t handle = 0;
        ASSERT_TRUE(CreateArchive(path.c_str(), 1, 4096, 0, 0, &handle));
        FileRef* f = nullptr;
        CreateOptions options;
        ASSERT_TRUE(RklFileCreateFileEx("x", 3, handle, options, &f));
        ASSERT_TRUE(RklFileWriteFile(f, "abc", 3));
        ASSERT_TRUE(RklFileCloseFile(f));
        ReleaseArchive(GetArchivePtr(false, handle));
        ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
        // The opener's reference: the last holder closes the archive.
        EXPECT_GT(ReadWhileLettingGo(handle, [&] { ReleaseArchive(GetArchivePtr(false, handle)); }), 0);
        EXPECT_EQ(GetArchivePtr(false, handle), nullptr);
    }
    std::filesystem::remove_all(dir);
}

// The same over an archive put on a base: files found through it hold both,
// and whichever release comes last closes the archive and then its base.
TEST(ArchiveHandles, ArchiveOverABaseClosesOnceWithItsBase)
{
    GetGlobalConfig().repairOnDemandOff = true;
    std::random_device rd;
    const auto dir = std::filesystem::temp_directory_path() / ("rkl_base_threads_" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "base.rkl";
    std::uint64_t base = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 1, 4096, 0, 0, &base));
    FileRef* f = nullptr;
    ASSERT_TRUE(RklFileCreateFileEx("sub\\x", 3, base, CreateOptions{}, &f));
    ASSERT_TRUE(RklFileWriteFile(f, "abc", 3));
    ASSERT_TRUE(RklFileCloseFile(f));
    ReleaseArchive(GetArchivePtr(false, base));
    for (int round = 0; round < 10; ++round) {
        std::uint64_t over = 0;
        ASSERT_EQ(OpenArchive(path.c_str(), 0, &base), OpenResult::kOk);
        ASSERT_EQ(OpenArchive(path.c_str(), 0, &over), OpenResult::kOk);
        Archive* o = GetArchivePtr(false, over);
        o->namePrefix = "sub";
        o->baseArchive = base;
        ASSERT_NE(GetArchivePtr(true, base), nullptr);  // the over archive's reference
        EXPECT_GT(ReadWhileLettingGo(over,
                                     [&] {
                                         ReleaseArchive(GetArchivePtr(false, base));
                                         ReleaseArchive(GetArchivePtr(false, over));
                                     }),
                  0);
        EXPECT_EQ(GetArchivePtr(false, over), nullptr);
        EXPECT_EQ(GetArchivePtr(false, base), nullptr);
    }
    std::filesystem::remove_all(dir);
}
