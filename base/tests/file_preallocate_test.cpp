/*
 * Checks that open flags choose how a stream is preallocated: not at all, by reserving disk space,
 * or by writing zeros in chunks. Tests open a stream, pass parameters to Preallocate, then read
 * the outcome from the return value, the status in the parameters or the last error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file/file.h"
#include "base/file/preallocate.h"
#include "file_test_support.h"

namespace File = Corvane::File;
using crv_test::TempDir;

namespace {

File::StreamRecord* OpenWith(const std::string& path, std::uint32_t extra) {
    File::StreamRecord* s = nullptr;
    EXPECT_TRUE(File::Open(path.c_str(), File::kOpenRead | File::kOpenWrite | extra, &s));
    return s;
}

std::uint64_t SizeOf(const std::string& path) {
    // Zeroed, so a failed stat yields size 0.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

TEST(Preallocate, WayIsChosenByOpenFlags) {
    TempDir dir;
    File::PreallocateParams params;
    params.targetSize = 3000000;
    File::StreamRecord* plain = OpenWith(dir / "plain", 0);
    EXPECT_FALSE(File::Preallocate(plain, &params));
    EXPECT_EQ(params.status, File::PreallocateParams::kUntouched);
    File::Close(plain);

    File::StreamRecord* fast = OpenWith(dir / "fast", File::kOpenPreallocateFast);
    ASSERT_TRUE(File::Preallocate(fast, &params));
    EXPECT_EQ(params.status, File::PreallocateParams::kDoneFast);
    File::Close(fast);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "fast").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 3000000u);
    // st_blocks counts units of 512 bytes: at least 5860 are needed, as 5859 * 512 = 2,999,808
    // falls short.
    EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, 3000000u) << "space is reserved, not sparse";
}

TEST(Preallocate, SlowWayCutsWritesAndCancels) {
    TempDir dir;
    crv_test::WriteFile(dir / "big", std::string(5000, 'x'));
    File::StreamRecord* s = OpenWith(dir / "big", File::kOpenPreallocateSlow);
    File::PreallocateParams params;
    params.targetSize = 100;
    ASSERT_TRUE(File::Preallocate(s, &params));
    EXPECT_EQ(params.status, File::PreallocateParams::kDoneByZeros);
    EXPECT_EQ(SizeOf(dir / "big"), 100u);
    File::Close(s);

    s = OpenWith(dir / "cancel", File::kOpenPreallocateSlow);
    params = File::PreallocateParams{};
    params.targetSize = 2500000;
    int calls = 0;
    params.context = &calls;
    // The first call counts to 1 and returns 1 < 1, false. By then one chunk of 1,000,000 bytes
    // has been written, and cancelling leaves those bytes in the file.
    params.progress = [](std::uint64_t, void* ctx) { return ++*static_cast<int*>(ctx) < 1; };
    EXPECT_FALSE(File::Preallocate(s, &params));
    EXPECT_EQ(params.status, File::PreallocateParams::kCancelled);
    EXPECT_EQ(File::GetLastError(), File::kErrorNotImplemented);
    EXPECT_EQ(SizeOf(dir / "cancel"), 1000000u);
    EXPECT_EQ(calls, 1);
    File::Close(s);

    struct {
        std::int32_t asked;
        std::uint32_t used;
    } chunks[] = {{10, 1000000}, {500000000, 100000000}, {4000000, 4000000}, {-5, 1000000}};
    // Sizes are held between 1,000,000 and 100,000,000. The lower limit must be applied to the
    // signed value: -5 read as unsigned would be 4,294,967,291 and give the upper limit.
    for (auto c : chunks) {
        File::PreallocateParams p;
        p.chunkSize = c.asked;
        EXPECT_EQ(File::PreallocateChunkSize(&p), c.used) << c.asked;
    }
}

TEST(Preallocate, FailedWriteIsReported) {
    File::StreamRecord* s = nullptr;
    ASSERT_TRUE(File::Open("/dev/full", File::kOpenWrite | File::kOpenExisting | File::kOpenPreallocateSlow, &s));
    File::PreallocateParams params;
    params.targetSize = 10;
    // A full disk shows here as the preallocation's own error, not as kErrorDiskFull; the message
    // names the step that failed.
    EXPECT_FALSE(File::Preallocate(s, &params));
    EXPECT_EQ(File::GetLastError(), File::kErrorNotImplemented);
    EXPECT_EQ(std::string(File::GetLastErrorMessage()), "PreallocateSlow - filewrite - \\dev\\full");
    File::Close(s);
}
