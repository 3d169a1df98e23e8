// Threads asking for the same new stack at once end with one shared entry,
// and the lock layer serialises writers of one memory file.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "archive/file_api.h"
#include "archive/file_stack.h"
#include "base/memory/memory.h"

using namespace Corvane::Rikkal;
using namespace System_Rikkal;

TEST(FileStackThreads, OneEntryPerFlagValue)
{
    for (std::uint32_t round = 0; round < 20; ++round) {
        const std::uint32_t flags = 0x10000000u | round;
        const std::uint32_t before = IOStackManager::EntryCount();
        std::vector<StackNode*> heads(6);
        std::vector<std::thread> threads;
        for (auto& h : heads) threads.emplace_back([&h, flags] { h = IOStackManager::GetStack(flags); });
        for (auto& t : threads) t.join();
        for (StackNode* h : heads) EXPECT_EQ(h, heads[0]);
        EXPECT_EQ(IOStackManager::EntryCount(), before + 1);
    }
}

TEST(FileStackThreads, LockLayerSerialisesWriters)
{
    Corvane::DynArray<std::uint8_t> array;
    FileRef* f = nullptr;
    ASSERT_TRUE(OpenMemoryFile(&array, kFileOpenSerialised, &f));
    std::vector<std::thread> threads;
    // Each writer grows the array: unserialised, the reallocations would race.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([f, t] {
            std::uint8_t block[64];
            std::fill(std::begin(block), std::end(block), static_cast<std::uint8_t>(t + 1));
            for (int i = 0; i < 200; ++i) f->Write(block, static_cast<std::uint64_t>((i * 4 + t) * 64), 64);
        });
    for (auto& th : threads) th.join();
    RklFileCloseFile(f);
    ASSERT_EQ(array.count, 200u * 4 * 64);
    for (std::size_t i = 0; i < array.count; ++i) ASSERT_EQ(array.data[i], (i / 64) % 4 + 1) << i;
}
