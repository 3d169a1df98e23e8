// File stacks: how layers pack into a chain, the shared stacks of the
// manager, and the data layers seen through real files and archives.

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "archive/file_stack.h"
#include "archive_test_support.h"
#include "base/error/error_record.h"
#include "base/memory/memory.h"

using namespace Corvane::Rikkal;
using namespace System_Rikkal;
using namespace archive_test;

namespace {

bool Top(StackNode*, IORequest& r)
{
    r.count = 1;
    return true;
}
bool Lower(StackNode*, IORequest& r)
{
    r.count = 2;
    return true;
}

std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed)
{
    std::vector<std::uint8_t> b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

class FileStack : public ::testing::Test {
protected:
    void SetUp() override { dir_ = TempDir("stack"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

}  // namespace

// A layer that leaves a slot empty, pushed over one that fills it: the lower
// function moves up to the head, the refusing operation follows it once, and
// the bottom node's slot is null.
TEST(FileStackBuilder, PackingMovesLowerFunctionsUp)
{
    StackNode head;
    for (auto& s : head.slots) s = &RefuseOperation;
    LayerTable lower{0x1000, nullptr, {}};
    lower.slots[kIORead] = &Lower;
    lower.slots[kIOWrite] = &Lower;
    LayerTable top{0x2000, nullptr, {}};
    top.slots[kIORead] = &Top;
    ASSERT_TRUE(PushLayer(&head, lower));
    ASSERT_TRUE(PushLayer(&head, top));
    EXPECT_EQ(head.flag, 0x3000u);
    EXPECT_EQ(head.slots[kIORead], &Top);
    EXPECT_EQ(head.next->slots[kIORead], &Lower);
    EXPECT_EQ(head.next->next->slots[kIORead], &RefuseOperation);
    EXPECT_EQ(head.slots[kIOWrite], &Lower);
    EXPECT_EQ(head.next->slots[kIOWrite], &RefuseOperation);
    EXPECT_EQ(head.next->next->slots[kIOWrite], nullptr);
    EXPECT_EQ(head.slots[kIOFlush], &RefuseOperation);
    EXPECT_EQ(head.next->slots[kIOFlush], nullptr);
    // Passing on below the last handler reaches the refusal, never a null slot.
    IORequest r;
    r.operation = kIOWrite;
    EXPECT_TRUE(Dispatch(&head, r));
    EXPECT_FALSE(PassOn(&head, r));
    EXPECT_FALSE(PassOn(head.next->next, r));
    for (StackNode* n = head.next; n;) {
        StackNode* next = n->next;
        Corvane::Memory::Free(n);
        n = next;
    }
}

TEST(FileStackBuilder, ManagerSharesOneStackPerFlagValue)
{
    StackNode* plain = IOStackManager::GetStack(0);
    StackNode* withUnitBit = IOStackManager::GetStack(0x80);
    ASSERT_TRUE(plain && withUnitBit);
    EXPECT_EQ(IOStackManager::GetStack(0), plain);
    // 0x80 selects nothing alone: the same layers under a key of its own.
    EXPECT_NE(plain, withUnitBit);
    EXPECT_EQ(std::memcmp(plain->slots, withUnitBit->slots, sizeof plain->slots), 0);
    // The chunk-digest companion's flags give no base layer: the offset layer,
    // whose size query finds nothing below it, under the chunk-digest layer.
    StackNode* companion = IOStackManager::GetStack(0x4000);
    ASSERT_TRUE(companion);
    EXPECT_NE(companion->slots[kIOGetSize], &RefuseOperation);
    EXPECT_EQ(companion->slots[kIOOpen], kChunkDigestLayer.slots[kIOOpen]);
    EXPECT_EQ(companion->next->slots[kIOOpen], &RefuseOperation);
    FileHandle dummy;
    IORequest r;
    r.operation = kIOGetSize;
    r.file = &dummy;
    EXPECT_FALSE(Dispatch(companion, r));
}

TEST_F(FileStack, MemoryFile)
{
    FileRef* f = nullptr;
    ASSERT_TRUE(OpenMemoryFile(nullptr, 0, &f));
    EXPECT_EQ(f->GetSize(), 32768u);
    const auto data = Pattern(5000, 1);
    ASSERT_TRUE(f->Write(data.data(), 40000, 5000));
    EXPECT_EQ(f->GetSize(), 45000u);
    std::vector<std::uint8_t> back(6000);
    std::uint32_t got = 0;
    ASSERT_TRUE(f->Read(back.data(), 40000, 6000, &got));
    EXPECT_EQ(got, 5000u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_FALSE(f->Read(back.data(), 45001, 1, &got));
    EXPECT_FALSE(f->Write(data.data(), 0xFFFFFFFFull, 2));
    EXPECT_FALSE(f->SetSize(1ull << 32));
    // No layer answers a position request on a memory file.
    IORequest seek;
    seek.operation = kIOSetPosition;
    seek.file = f->get();
    EXPECT_FALSE(Dispatch(f->get()->stack, seek));
    EXPECT_TRUE(RklFileCloseFile(f));

    // A caller's array is used, not copied.
    Corvane::DynArray<std::uint8_t> mine;
    ASSERT_TRUE(OpenMemoryFile(&mine, 0, &f));
    EXPECT_EQ(f->GetSize(), 0u);
    ASSERT_TRUE(f->Write("abc", 2, 3));
    RklFileCloseFile(f);
    ASSERT_EQ(mine.count, 5u);
    EXPECT_EQ(std::memcmp(mine.data + 2, "abc", 3), 0);
}

TEST_F(FileStack, ReferencesCloseOnTheLastRelease)
{
    const auto path = dir_ / "plain.bin";
    FileRef* f = nullptr;
    ASSERT_TRUE(CreateDiskFile(path.c_str(), 0, &f));
    ASSERT_TRUE(f->Write("hello", 0, 5));
    FileRef copy = *f;
    EXPECT_EQ((*f)->references.load(), 2);
    EXPECT_TRUE(RklFileCloseFile(f));
    // Still open through the copy.
    std::uint32_t got = 0;
    char text[8] = {};
    ASSERT_TRUE(copy.Read(text, 0, 8, &got));
    EXPECT_EQ(std::string(text, got), "hello");
    EXPECT_TRUE(copy.Release());
    EXPECT_FALSE(copy);
    EXPECT_EQ(copy.GetSize(), ~0ull);
    // Created new: a second create of the same path fails.
    EXPECT_FALSE(CreateDiskFile(path.c_str(), 0, &f));
    EXPECT_EQ(f, nullptr);
}

TEST_F(FileStack, ArchiveFileLayerRangesAndPositions)
{
    const auto path = dir_ / "a.rkl";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 1, 4096, 0, 0, &handle));
    const auto data = Pattern(10000, 2);
    CreateOptions options;
    FileRef* f = nullptr;
    ASSERT_TRUE(RklFileCreateFileEx("w.bin", 10000, handle, options, &f));
    // The request's position is ignored: writes follow the handle's position.
    ASSERT_TRUE(f->Write(data.data(), 7777, 4000));
    ASSERT_TRUE(f->Write(data.data() + 4000, 0, 6000));
    EXPECT_EQ(f->CurrentPosition(), 10000u);
    EXPECT_TRUE(RklFileCloseFile(f));
    Close(handle);

    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(ReadArchiveFile(handle, "w.bin", &back));
    EXPECT_EQ(back, data);
    ASSERT_EQ(RklFileOpenFile("w.bin", handle, 0, &f), 1);
    std::uint8_t byte = 0;
    std::uint32_t got = 7;
    EXPECT_TRUE(f->Read(&byte, 10000, 1, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(f->Read(&byte, 10001, 1, &got));
    EXPECT_EQ(LastError(), "System_Rikkal::rikkal_read - offset:10001 out of range (0, 10000)");
    EXPECT_EQ(Corvane::File::GetLastErrorRecord()->code, 87u);
    RklFileCloseFile(f);
    Close(handle);
}

// Written in odd pieces through the unit cache and the read-back check; the
// file on disk holds exactly the bytes, its tail not padded to a unit.
TEST_F(FileStack, UnitCacheWithReadBack)
{
    const auto path = dir_ / "units.bin";
    const std::size_t size = 3 * (1u << 20) + 12345;
    const auto data = Pattern(size, 3);
    FileRef* f = nullptr;
    ASSERT_TRUE(OpenDiskFile(path.c_str(), path.c_str(), kFileOpenWrite | kFileOpenReadBack, &f));
    for (std::size_t at = 0; at < size;) {
        const std::size_t n = std::min<std::size_t>(size - at, at % 3 ? 700000 : 2 * (1u << 20) + 1);
        ASSERT_TRUE(f->Write(data.data() + at, at, static_cast<std::uint32_t>(n))) << at;
        at += n;
    }
    EXPECT_EQ(f->GetSize(), size);
    // Read back through the cache before anything was flushed: head, whole units and tail.
    std::vector<std::uint8_t> back(size);
    std::uint32_t got = 0;
    ASSERT_TRUE(f->Read(back.data(), 100, static_cast<std::uint32_t>(size - 100), &got));
    EXPECT_EQ(got, size - 100);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + got, data.begin() + 100));
    EXPECT_FALSE(f->Read(back.data(), size + 1, 1, &got));
    EXPECT_EQ(Corvane::File::GetLastError(), 10u);
    EXPECT_TRUE(RklFileCloseFile(f));
    EXPECT_EQ(ReadBytes(path), data);
}

// A half-unit write that stops before the file's end is refused by the
// read-back layer on its own.
TEST_F(FileStack, ReadBackRefusesPartialUnits)
{
    const auto path = dir_ / "rb.bin";
    WriteBytes(path, Pattern(3 * (1u << 20), 4));
    FileRef* f = nullptr;
    ASSERT_TRUE(OpenDiskFile(path.c_str(), path.c_str(), kFileOpenWrite | kFileOpenReadBack, &f));
    // Straight to the read-back layer, past the unit cache above it.
    StackNode* node = (*f)->stack;
    while (node && node->slots[kIOWrite] != kReadBackLayer.slots[kIOWrite]) node = node->next;
    ASSERT_NE(node, nullptr);
    const auto unit = Pattern(1u << 20, 5);
    auto write = [&](std::uint64_t position, std::uint32_t count) {
        IORequest w;
        w.operation = kIOWrite;
        w.file = f->get();
        w.buffer = const_cast<std::uint8_t*>(unit.data());
        w.position = position;
        w.count = count;
        return node->slots[kIOWrite](node, w);
    };
    EXPECT_FALSE(write(0, 1u << 19));
    EXPECT_FALSE(write(1000, 1u << 20));
    EXPECT_TRUE(write(1u << 20, 1u << 20));
    // Past the end a short tail is fine and moves the size.
    EXPECT_TRUE(write(3u << 20, 10));
    EXPECT_TRUE(RklFileCloseFile(f));
    const auto bytes = ReadBytes(path);
    ASSERT_EQ(bytes.size(), (3u << 20) + 10);
    EXPECT_TRUE(std::equal(unit.begin(), unit.end(), bytes.begin() + (1u << 20)));
}

// Unaligned writes through the unbuffered layer keep the bytes around them,
// and the close cuts the file to its logical size.
TEST_F(FileStack, UnbufferedAlignment)
{
    const auto path = dir_ / "direct.bin";
    auto expected = Pattern(20000, 6);
    WriteBytes(path, expected);
    FileRef* f = nullptr;
    ASSERT_TRUE(OpenDiskFile(path.c_str(), path.c_str(), kFileOpenWrite | kFileOpenUnbuffered, &f));
    EXPECT_EQ(f->GetSize(), 20000u);
    const auto patch = Pattern(3001, 7);
    ASSERT_TRUE(f->Write(patch.data(), 5003, 3001));
    std::copy(patch.begin(), patch.end(), expected.begin() + 5003);
    const auto tail = Pattern(777, 8);
    ASSERT_TRUE(f->Write(tail.data(), 20000, 777));
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(f->GetSize(), expected.size());
    std::vector<std::uint8_t> back(expected.size() + 5000);
    std::uint32_t got = 0;
    ASSERT_TRUE(f->Read(back.data() + 1, 3, static_cast<std::uint32_t>(back.size() - 1), &got));
    EXPECT_EQ(got, expected.size() - 3);
    EXPECT_TRUE(std::equal(expected.begin() + 3, expected.end(), back.begin() + 1));
    EXPECT_TRUE(RklFileCloseFile(f));
    EXPECT_EQ(ReadBytes(path), expected);
}

// A close whose cached units cannot be written (the device is full) reports
// the failure and still closes the file below: no descriptor is left open.
TEST_F(FileStack, CloseThatCannotFlushStillClosesBelow)
{
    auto openDescriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const std::size_t before = openDescriptors();
    FileRef* f = nullptr;
    ASSERT_TRUE(OpenDiskFile("/dev/full", "/dev/full", kFileOpenWrite | kFileOpenReadBack, &f));
    const auto data = Pattern(5000, 9);
    // Kept in a unit of the cache: nothing reaches the device yet.
    ASSERT_TRUE(f->Write(data.data(), 0, static_cast<std::uint32_t>(data.size())));
    EXPECT_EQ(openDescriptors(), before + 1);
    EXPECT_FALSE(RklFileCloseFile(f));
    EXPECT_EQ(openDescriptors(), before);
}
