/*
 * Exercises the heap allocator's alignment, refusal and reallocation rules, then the shared
 * default instance. Each heap test makes its own heap_allocator and gives back the blocks it
 * obtained, so a leak checker can judge the run. Results are checked through the pointers, the
 * reported sizes and the bytes in the blocks.
 */
#include <crv/allocator.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

bool aligned(const void* p, std::size_t a) { return reinterpret_cast<std::uintptr_t>(p) % a == 0; }

TEST(HeapAllocator, BlocksAreAlignedAsAskedAndNeverBelowTheHeapsOwnAlignment) {
    crv::heap_allocator heap;
    for (std::size_t alignment : {0, 1, 2, 4, 8, 16, 32, 64, 128, 4096}) {
        for (std::size_t size : {0, 1, 7, 16, 100, 4097}) {
            void* p = heap.allocate(size, alignment);
            ASSERT_NE(p, nullptr) << alignment << " " << size;
            // Alignment 0 is a valid request, replaced by 1 here because the helper takes a
            // remainder by it.
            EXPECT_TRUE(aligned(p, alignment ? alignment : 1)) << alignment << " " << size;
            EXPECT_TRUE(aligned(p, alignof(std::max_align_t))) << alignment << " " << size;
            void* raw = crv::heap_allocator::raw_address(p);
            EXPECT_LT(raw, p);
            EXPECT_GE(heap.usable_size(p), size);
            std::memset(p, 0xA5, size);  // the sanitizer build catches a block too short
            heap.free(p);
        }
    }
}

TEST(HeapAllocator, RefusesWhatItCannotServe) {
    crv::heap_allocator heap;
    EXPECT_EQ(heap.allocate(16, 3), nullptr);
    // 48 is a multiple of 16 but not a power of two.
    EXPECT_EQ(heap.allocate(16, 48), nullptr);
    // Adding the alignment of 16 to this size would wrap around to 7, so a tiny block could pass
    // for a huge one.
    EXPECT_EQ(heap.allocate(SIZE_MAX - 8, 16), nullptr);
    EXPECT_EQ(heap.usable_size(nullptr), 0u);
    EXPECT_EQ(heap.expand(nullptr, 10), nullptr);
    heap.free(nullptr);
}

TEST(HeapAllocator, ReallocateKeepsTheCommonPrefix) {
    crv::heap_allocator heap;
    auto* p = static_cast<unsigned char*>(heap.reallocate(nullptr, 64, 32));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p, 32));
    for (int i = 0; i < 64; ++i) p[i] = static_cast<unsigned char>(i);

    auto* smaller = static_cast<unsigned char*>(heap.reallocate(p, 10, 32));
    ASSERT_NE(smaller, nullptr);
    EXPECT_TRUE(aligned(smaller, 32));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(smaller[i], i);

    auto* larger = static_cast<unsigned char*>(heap.reallocate(smaller, 5000, 64));
    ASSERT_NE(larger, nullptr);
    EXPECT_TRUE(aligned(larger, 64));
    // Only ten bytes are compared, since the shrink to 10 gave up the rest.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(larger[i], i);
    std::memset(larger, 0, 5000);

    EXPECT_EQ(heap.reallocate(larger, 0, 16), nullptr);  // freed: the leak check sees it
}

TEST(HeapAllocator, FailedReallocateLeavesTheOldBlockValid) {
    crv::heap_allocator heap;
    auto* p = static_cast<char*>(heap.allocate(8, 8));
    // The eighth byte is the terminator that EXPECT_STREQ relies on below.
    std::memcpy(p, "abcdefg", 8);
    EXPECT_EQ(heap.reallocate(p, SIZE_MAX - 4, 8), nullptr);
    EXPECT_STREQ(p, "abcdefg");
    heap.free(p);
}

TEST(DefaultAllocator, OneInstanceEvenUnderConcurrentFirstUse) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own slot without a lock; the joins come
    // before the slots are read.
    std::vector<crv::allocator*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] {
            crv::allocator& a = crv::default_allocator();
            void* p = a.allocate(32, 16);
            a.free(p);
            seen[i] = &a;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<crv::allocator*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0], &crv::default_allocator());
}

}  // namespace
