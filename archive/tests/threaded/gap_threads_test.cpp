// Threads writing plain files into the gaps of one archive while others
// create files (which grows the block table the gaps live in) and write
// sector files at the data end.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "archive_test_support.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

namespace {

// The seed depends only on the two numbers, so the check after reopening can rebuild the same
// bytes instead of keeping them. Seeds stay distinct while index is below 100: thread 2, file 5
// gives 205. Sizes run from 200 to 6199 bytes.
std::vector<std::uint8_t> Content(int thread, int index)
{
    std::mt19937 rng(static_cast<unsigned>(thread * 100 + index));
    std::vector<std::uint8_t> b(200 + rng() % 6000);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

std::string Name(int thread, int index) { return "t" + std::to_string(thread) + "/" + std::to_string(index); }

class ArchiveGapThreads : public RepairOffTest {
protected:
    // An empty pair list makes a file one plain run without sectors, the kind that may go into a
    // gap.
    ArchiveGapThreads() : RepairOffTest("gap_threads") { plain_.pairs.clear(); }
    CreateOptions plain_;
};

}  // namespace

TEST_F(ArchiveGapThreads, PlainFilesTakeGapsWhileOthersWrite)
{
    const auto path = dir_ / "a.rkl";
    const CreateOptions& plain = plain_;
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 3, 4096, 4096, 0, &handle));
    // Every other file goes, leaving gaps of 4 KiB and more for the next session.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(WriteArchiveFile(handle, "old" + std::to_string(i), std::vector<std::uint8_t>(4096 + 512 * i, 1),
                                     plain));
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
    // The odd files stay between the deleted ones, so the gaps cannot merge: old0 leaves 4096
    // bytes, old38 leaves 23552.
    for (int i = 0; i < 40; i += 2) ASSERT_EQ(RklFileDeleteFile(("old" + std::to_string(i)).c_str(), handle), 1);
    Close(handle);

    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
    constexpr int kThreads = 4, kFiles = 12;
    // A thread writes only its own element, and the main thread reads them after the joins, so no
    // lock is needed.
    bool ok[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // A failed write clears the flag for good but does not stop the thread's remaining
            // files.
            ok[t] = true;
            for (int i = 0; i < kFiles; ++i)
                ok[t] &= WriteArchiveFile(handle, Name(t, i), Content(t, i), t == 0 ? CreateOptions{} : plain);
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << t;
    Close(handle);

    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kFiles; ++i) {
            std::vector<std::uint8_t> back;
            ASSERT_TRUE(ReadArchiveFile(handle, Name(t, i), &back)) << Name(t, i) << " " << LastError();
            EXPECT_EQ(back, Content(t, i)) << Name(t, i);
        }
    // The surviving neighbours of the gaps must be unchanged; a write running past its gap would
    // show here.
    for (int i = 1; i < 40; i += 2) {
        std::vector<std::uint8_t> back;
        ASSERT_TRUE(ReadArchiveFile(handle, "old" + std::to_string(i), &back)) << i;
        EXPECT_EQ(back, std::vector<std::uint8_t>(4096 + 512 * i, 1)) << i;
    }
    Close(handle);
    // Overlaps are looked for by the independent reader, and its error output is kept for the
    // failure message.
    const std::string layout = archive_test::Run("python3 " + Fixture() + " layout " + path.string() + " 2>&1");
    EXPECT_NE(layout.find("\"overlaps\": []"), std::string::npos) << layout;
}
