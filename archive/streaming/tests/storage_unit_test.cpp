// Storage units over a real partial cache file. The remote side is an
// in-memory source here: these cases are about the slot pool and the fetch
// planner, which a server could not be made to show on demand.
#include <chrono>
#include <cstring>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "crv_testing/peers.h"
#include "streaming/storage_tracker.h"
#include "streaming_fixture.h"

namespace Corvane::Storage {
namespace {

using crv_testing::TempDir;
// Checks how a storage unit serves reads out of a remote source and a partial cache file, and how
// the shared slot pool and write completions behave. The fixture gives the unit a fresh partial
// file and a memory-backed remote. A read of absent data goes to that remote, and the fetched
// blocks are then written to the partial file, normally in the background through pool slots. The
// cases therefore wait for the pool to empty before they ask which ranges are present.
constexpr std::uint64_t kBlock = 16384;

class MemorySource final : public StorageSource {
public:
    explicit MemorySource(std::string bytes) : m_bytes(std::move(bytes)) {}
    bool Read(void* buffer, std::uint64_t offset, std::uint64_t count) override {
        // Counted before the bounds check, so a refused read also shows up in the count.
        ++reads;
        lastLength = count;
        if (offset + count > m_bytes.size()) return false;
        std::memcpy(buffer, m_bytes.data() + offset, count);
        return true;
    }
    bool SkipPresent(StorageRange&) override { return false; }
    bool MeasureMissingRun(StorageRange&) override { return false; }
    std::int32_t AlignToBlocks(StorageRange&) override { return 0; }
    int reads = 0;
    std::uint64_t lastLength = 0;

private:
    std::string m_bytes;
};

TEST(BufferSlotPool, RunsAndHandles) {
    BufferSlotPool pool;
    const std::uint32_t a = pool.AllocateExact(127);
    // Zero means no run was available. A run starting at slot 0 still has a nonzero handle,
    // because the count is stored above the low 7 bits: 127 slots from slot 0 give 127 << 7 =
    // 16256.
    ASSERT_NE(a, 0u);
    EXPECT_EQ(BufferSlotPool::First(a), 0u);
    EXPECT_EQ(BufferSlotPool::Count(a), 127u);
    // The one slot left is the last: a run may end there.
    const std::uint32_t b = pool.AllocateExact(1);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(BufferSlotPool::First(b), 127u);
    EXPECT_EQ(pool.AllocateExact(1), 0u);
    EXPECT_EQ(pool.AllocateUpTo(4), 0u);
    pool.Release(a);
    const std::uint32_t held = pool.AddRef(b, 1);  // a second holder of slot 127
    pool.Release(b);
    EXPECT_EQ(pool.SlotsInUse(), 1u);
    pool.Release(held);
    EXPECT_EQ(pool.SlotsInUse(), 0u);
    const std::uint32_t four = pool.AllocateUpTo(4);
    EXPECT_EQ(BufferSlotPool::Count(four), 4u);
    EXPECT_EQ(BufferSlotPool::Handle(3, 2), 3u | (2u << 7));
}

class StorageUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 163940 bytes: ten full blocks and an eleventh of 100 bytes, so the end of the file is
        // not block-aligned.
        content = streaming_test::RandomBytes(10 * kBlock + 100, 3);
        auto store = PartialFile::Create(File::GetProvidersBelowStreaming(), dir.File("unit.bin"), content.size(), 9,
                                         nullptr);
        ASSERT_TRUE(store);
        auto remote = std::make_unique<MemorySource>(content);
        // Taken before ownership moves into the unit; the raw pointer is valid only while the unit
        // keeps its sources.
        source = remote.get();
        unit = tracker.GetUnit(1);
        unit->SetSources(content.size(), std::move(store), std::make_unique<CacheSource>(), std::move(remote));
    }
    bool Drained() {
        // Polls for about 2.5 seconds at most. Slots stay in use until their background writes are
        // done, so an empty pool means the blocks have been written.
        for (int i = 0; i < 500 && tracker.Pool().SlotsInUse() != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return tracker.Pool().SlotsInUse() == 0;
    }
    // Declared first and so destroyed last, after the unit reference and the tracker that use
    // files inside it.
    TempDir dir{"crv-unit"};
    StorageTracker tracker;
    StorageUnitRef unit;
    MemorySource* source = nullptr;
    std::string content;
};

TEST_F(StorageUnitTest, UnalignedReadFetchesTheWholeBlock) {
    std::string out(10, '\0');
    std::uint64_t count = 10;
    // Offset 16484 lies in block 1, bytes 16384 to 32767. The ten bytes asked for cost a remote
    // read of that whole block, and block 0 stays absent.
    ASSERT_TRUE(unit->FetchData(kBlock + 100, &count, out.data()));
    EXPECT_EQ(out, content.substr(kBlock + 100, 10));
    EXPECT_EQ(source->lastLength, kBlock);
    ASSERT_TRUE(Drained());
    EXPECT_TRUE(unit->IsRangePresent(kBlock, kBlock));
    EXPECT_FALSE(unit->IsRangePresent(0, 1));
}

TEST_F(StorageUnitTest, AlignedReadGoesStraightToTheReader) {
    std::string out(2 * kBlock, '\0');
    std::uint64_t count = out.size();
    ASSERT_TRUE(unit->FetchData(4 * kBlock, &count, out.data()));
    EXPECT_EQ(out, content.substr(4 * kBlock, 2 * kBlock));
    EXPECT_EQ(source->reads, 1);
    EXPECT_EQ(source->lastLength, 2 * kBlock);
    ASSERT_TRUE(Drained());
    EXPECT_TRUE(unit->IsRangePresent(4 * kBlock, 2 * kBlock));
    // Now local: no further remote read.
    ASSERT_TRUE(unit->FetchData(4 * kBlock, &count, out.data()));
    EXPECT_EQ(source->reads, 1);
}

TEST_F(StorageUnitTest, EndsOfTheFile) {
    std::string out(1000, '\0');
    std::uint64_t count = 1000;
    // Starts at 163930 of 163940 bytes, so 10 of the 1000 bytes exist; the count is both input and
    // output. Starting exactly at the size is a failure, not an empty success.
    ASSERT_TRUE(unit->FetchData(content.size() - 10, &count, out.data()));
    EXPECT_EQ(count, 10u) << "shortened to the end";
    EXPECT_EQ(out.substr(0, 10), content.substr(content.size() - 10));
    count = 1;
    EXPECT_FALSE(unit->FetchData(content.size(), &count, out.data()));
}

TEST_F(StorageUnitTest, FullPoolWritesAlignedChunksAtOnceAndFailsUnaligned) {
    // Together the two runs take all 128 slots, so the unit finds no buffer for the reads below.
    const std::uint32_t all = tracker.Pool().AllocateExact(127);
    const std::uint32_t last = tracker.Pool().AllocateExact(1);
    ASSERT_NE(all, 0u);
    ASSERT_NE(last, 0u);
    std::string out(kBlock, '\0');
    std::uint64_t count = kBlock;
    ASSERT_TRUE(unit->FetchData(0, &count, out.data()));
    // No wait for the pool here: it stays full until the releases below, so the block must be
    // present as soon as the fetch returns.
    EXPECT_TRUE(unit->IsRangePresent(0, kBlock)) << "written synchronously";
    count = 10;
    // An unaligned read needs a slot to hold the whole block, as the caller's ten bytes cannot, so
    // without one it fails.
    EXPECT_FALSE(unit->FetchData(3 * kBlock + 5, &count, out.data()));
    EXPECT_NE(std::string(File::GetLastErrorMessage()).find("fail to fetch remote unaligned data"), std::string::npos);
    tracker.Pool().Release(all);
    tracker.Pool().Release(last);
}

TEST_F(StorageUnitTest, CompletionWaitsForEveryWrite) {
    auto* completion = new WriteCompletion(unit, 0, kBlock);
    for (int i = 0; i < 2; ++i) {
        // Each pretended write gets its own reference and its own outstanding count; the creator's
        // reference is let go at the end.
        completion->AddRef();
        completion->AddOutstanding();
    }
    completion->Complete(false);
    EXPECT_FALSE(completion->Wait(0)) << "one of two writes still outstanding";
    // Puts the block into the cache file directly, so the final state can follow from what is
    // present and not from the failed first write.
    ASSERT_TRUE(unit->BackingStore()->WriteBlocks(content.data(), 0, kBlock));
    completion->Complete(true);
    EXPECT_TRUE(completion->Wait(0));
    EXPECT_EQ(completion->State(), WriteCompletion::kPresent) << "the range is present although a write failed";
    completion->Release();
}

TEST_F(StorageUnitTest, QueuedWritesCarryTheirCompletion) {
    auto* completion = new WriteCompletion(unit, 2 * kBlock, kBlock);
    const std::uint32_t slot = tracker.Pool().AllocateExact(1);
    ASSERT_NE(slot, 0u);
    std::memcpy(tracker.Pool().Data(slot), content.data() + 2 * kBlock, kBlock);
    unit->QueueWrite(completion, 2 * kBlock, static_cast<std::int64_t>(kBlock), slot);
    // The queue must hold its own reference to the slot, since the caller's is gone before the
    // write need have happened.
    tracker.Pool().Release(slot);
    EXPECT_TRUE(completion->Wait(5000));
    EXPECT_EQ(completion->State(), WriteCompletion::kPresent);
    completion->Release();
    EXPECT_TRUE(Drained());
}

}  // namespace
}  // namespace Corvane::Storage
