/*
 * Calls the allocator, the per-thread counter and the tracking lists from several threads at once.
 * Blocks are filled and freed by the thread that requested them, the counter is compared across
 * two threads, and the list addresses gathered by eight threads must agree.
 */
#include <base/memory/memory.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(MemoryThreads, ConcurrentRequestsThroughTheProcessStack) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            std::vector<void*> blocks;
            for (int i = 0; i < 2000; ++i) {
                // Sizes run from 1 to 300 and differ between threads: for t = 2, i = 43 gives 1 +
                // 303 % 300 = 4.
                const std::size_t size = static_cast<std::size_t>(1 + (i * 7 + t) % 300);
                void* p = Corvane::Memory::Allocate(size);
                ASSERT_NE(p, nullptr);
                std::memset(p, t, size);
                blocks.push_back(p);
                // At most 16 blocks stay live between rounds. The oldest goes first, so frees do
                // not mirror the order of requests.
                if (blocks.size() > 16) {
                    Corvane::Memory::Free(blocks.front(), Corvane::Memory::kFlagFill);
                    blocks.erase(blocks.begin());
                }
            }
            for (void* p : blocks) Corvane::Memory::Free(p);
        });
    for (auto& t : threads) t.join();
}

TEST(MemoryThreads, EachThreadHasItsOwnCounterStartingAtZero) {
    Corvane::ThreadLocalStorage::GetThreadCounter() = 7;
    std::uint32_t seen = 99;
    std::thread other([&seen] {
        seen = Corvane::ThreadLocalStorage::GetThreadCounter();
        // Raises this thread's counter from 0 to 1; the 7 set by the main thread must survive it.
        ++Corvane::ThreadLocalStorage::GetThreadCounter();
    });
    other.join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(Corvane::ThreadLocalStorage::GetThreadCounter(), 7u);
}

TEST(MemoryThreads, TrackingListsAreBuiltOnceUnderConcurrentFirstUse) {
    std::vector<std::thread> threads;
    std::vector<void*> lists(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &lists] {
            auto& files = Corvane::File::GetOpenFileList();
            std::lock_guard<Corvane::Lock::CriticalSection> hold(files.lock);
            // Each thread writes its own element of a vector sized beforehand, so the results need
            // no lock of their own.
            lists[t] = &files;
        });
    for (auto& t : threads) t.join();
    for (void* l : lists) EXPECT_EQ(l, &Corvane::File::GetOpenFileList());
    EXPECT_EQ(&Corvane::Thread::GetThreadList(), &Corvane::Thread::GetThreadList());
}

}  // namespace
