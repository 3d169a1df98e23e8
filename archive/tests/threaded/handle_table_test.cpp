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
                    if (t == 0 && i == 100) {
                        // The opener's reference: the last holder closes the archive.
                        ReleaseArchive(GetArchivePtr(false, handle));
                    }
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_GT(reads.load(), 0);
        EXPECT_EQ(GetArchivePtr(false, handle), nullptr);
    }
    std::filesystem::remove_all(dir);
}
