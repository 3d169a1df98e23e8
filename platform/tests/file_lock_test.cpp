/*
 * Checks the platform's file locks and low-level file calls against real files. The lock tests
 * hold several lock objects on one path inside a single process, so a refusal must work between
 * holders in the same process too. The other two open a file by handle, for unbuffered access and
 * for giving back part of its storage.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "platform/file.h"
#include "platform/file_lock.h"

namespace pf = platform::file;

namespace {

std::filesystem::path TempFile(const std::filesystem::path& dir)
{
    auto path = dir / ("lock_" + std::to_string(std::random_device{}()));
    // The temporary stream closes at the end of this statement, so no handle of it is left open
    // when a test locks or reopens the file.
    std::ofstream(path) << "x";
    return path;
}

}  // namespace

TEST(FileLock, SecondHolderIsRefusedUntilRelease)
{
    const auto path = TempFile(std::filesystem::temp_directory_path());
    pf::ExclusiveLock first, second;
    ASSERT_TRUE(first.Acquire(path.c_str()));
    EXPECT_FALSE(second.Acquire(path.c_str()));
    EXPECT_EQ(pf::GetLastError(), pf::kErrorSharingViolation);
    first.Release();
    EXPECT_TRUE(second.Acquire(path.c_str()));
    std::filesystem::remove(path);
}

TEST(FileLock, SharedHoldersExcludeOnlyTheExclusiveOne)
{
    const auto path = TempFile(std::filesystem::temp_directory_path());
    pf::SharedLock first, second;
    pf::ExclusiveLock exclusive;
    ASSERT_TRUE(first.Acquire(path.c_str()));
    ASSERT_TRUE(second.Acquire(path.c_str()));
    EXPECT_FALSE(exclusive.Acquire(path.c_str()));
    EXPECT_EQ(pf::GetLastError(), pf::kErrorSharingViolation);
    first.Release();
    // One shared holder is left, and it alone must keep the exclusive lock out.
    EXPECT_FALSE(exclusive.Acquire(path.c_str()));
    second.Release();
    ASSERT_TRUE(exclusive.Acquire(path.c_str()));
    EXPECT_FALSE(first.Acquire(path.c_str()));
    EXPECT_EQ(pf::GetLastError(), pf::kErrorSharingViolation);
    exclusive.Release();
    EXPECT_TRUE(first.Acquire(path.c_str()));
    std::filesystem::remove(path);
}

// /tmp here is a disk file system; tmpfs refuses direct I/O on older kernels
// only, so there the open must work either way.
TEST(FileLock, UnbufferedOpenWorksWithOrWithoutDirectIo)
{
    struct Case {
        std::filesystem::path dir;
        bool mustBeDirect;
    };
    for (const Case& c : {Case{std::filesystem::temp_directory_path(), true}, Case{"/dev/shm", false}}) {
        if (!std::filesystem::exists(c.dir)) continue;
        const auto path = TempFile(c.dir);
        pf::OpenMode mode;
        mode.read = mode.write = true;
        mode.disposition = pf::Disposition::OpenExisting;
        bool direct = false;
        const pf::Handle h = pf::OpenUnbuffered(path.c_str(), mode, &direct);
        ASSERT_NE(h, pf::kInvalidHandle) << c.dir;
        if (c.mustBeDirect) {
            EXPECT_TRUE(direct) << c.dir;
        }
        const std::uint32_t sector = pf::GetSectorSize(path.c_str());
        EXPECT_GT(sector, 0u);
        // A power of two has a single bit set: 4096 & 4095 is 0, while 1536 & 1535 leaves 1024.
        // Zero would pass too, hence the check before.
        EXPECT_EQ(sector & (sector - 1), 0u) << sector;
        pf::Close(h);
        std::filesystem::remove(path);
    }
}

TEST(FileLock, PunchedRangeIsNoLongerAllocated)
{
    const auto path = TempFile(std::filesystem::temp_directory_path());
    pf::OpenMode mode;
    mode.read = mode.write = true;
    const pf::Handle h = pf::Open(path.c_str(), mode);
    ASSERT_NE(h, pf::kInvalidHandle);
    std::vector<char> data(4 << 20, 'a');
    std::uint32_t done = 0;
    ASSERT_TRUE(pf::Write(h, data.data(), static_cast<std::uint32_t>(data.size()), 0, &done));
    // File systems may put off allocating blocks until data is written out, so the size taken next
    // could be too small without this.
    pf::Flush(h);
    std::uint64_t before = 0, after = 0;
    ASSERT_TRUE(pf::GetAllocatedSize(h, &before));
    ASSERT_TRUE(pf::ZeroRange(h, 0, 3 << 20));
    ASSERT_TRUE(pf::GetAllocatedSize(h, &after));
    EXPECT_GE(before, 4u << 20);
    // 3 of the 4 MiB are punched but only 2 must come back, which leaves 1 MiB of slack.
    EXPECT_LE(after, before - (2u << 20));
    pf::Close(h);
    std::filesystem::remove(path);
}
