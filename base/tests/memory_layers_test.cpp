/*
 * Tests the allocator as a stack of layers, where a Request enters at the top and each layer may
 * act before or after passing it down. The MemoryStack fixture builds a private stack whose bottom
 * heap inspects blocks as they are freed. Later tests use the process-wide stack, standard
 * containers on top of it, and the resizable buffers. The shutdown test runs in a child process,
 * because the process-wide stack cannot be used afterwards.
 */
#include <base/memory/memory.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Corvane::Memory;

Request Make(Op op, void* pointer = nullptr, std::int64_t size = 0, std::uint32_t flags = 0) {
    Request r;
    r.op = op;
    r.pointer = pointer;
    r.size = size;
    r.flags = flags;
    return r;
}

bool AllBytes(const void* p, std::size_t n, unsigned char value) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != value) return false;
    return true;
}

// A heap at the bottom that checks what the fill layer left in a block
// before it is given back.
std::vector<bool> g_freedFilled;
bool CheckingHeapFree(Layer*, Request& r) {
    // The size header sits in front: 16 bytes, then the caller's block.
    if (r.pointer) {
        // The bottom layer gets the start of the whole block, not the caller's pointer. The size
        // stored there tells how many of the caller's bytes to inspect.
        const std::int64_t size = *static_cast<std::int64_t*>(r.pointer);
        g_freedFilled.push_back(AllBytes(static_cast<char*>(r.pointer) + 16, static_cast<std::size_t>(size), 0xBB));
    }
    std::free(r.pointer);
    // Not the answer the caller sees: the header layer above reports the size it stored, so
    // freeing 10 bytes gives 10.
    r.oldSize = -1;
    return true;
}

// Its Allocate and Free hide the process-wide functions of the same name, so tests of this fixture
// go through head_, while plain tests below reach the real process stack.
class MemoryStack : public testing::Test {
protected:
    void SetUp() override {
        checkingHeap_ = kHeapLayer;
        checkingHeap_.handlers[static_cast<int>(Op::Free)] = &CheckingHeapFree;
        // Pushed from the bottom up, since each push goes on top and takes over handlers it lacks
        // from the layer below. The lock ends up outermost and the heap innermost.
        ASSERT_TRUE(PushLayer(&head_, checkingHeap_));
        ASSERT_TRUE(PushLayer(&head_, kSizeHeaderLayer));
        ASSERT_TRUE(PushLayer(&head_, kFillLayer));
        ASSERT_TRUE(PushLayer(&head_, kLockLayer));
        g_freedFilled.clear();
    }
    void TearDown() override { DestroyStack(head_); }

    void* Allocate(std::int64_t size, std::uint32_t flags = 0) {
        Request r = Make(Op::Allocate, nullptr, size, flags);
        EXPECT_TRUE(Dispatch(head_, r));
        return r.pointer;
    }
    std::int64_t QuerySize(void* p) {
        Request r = Make(Op::QuerySize, p);
        Dispatch(head_, r);
        return r.size;
    }
    std::int64_t Free(void* p, std::uint32_t flags = 0) {
        Request r = Make(Op::Free, p, 0, flags);
        EXPECT_TRUE(Dispatch(head_, r));
        return r.oldSize;
    }

    Layer checkingHeap_;
    Layer* head_ = nullptr;
};

// The fill layer has no size query of its own and takes the header layer's. The heap's shutdown
// handler is passed up through the layers in between.
TEST_F(MemoryStack, LayersInheritEmptySlotsFromBelow) {
    EXPECT_EQ(head_->id, &kLockLayer);
    Layer* fill = head_->next;
    Layer* header = fill->next;
    EXPECT_EQ(fill->id, &kFillLayer);
    EXPECT_EQ(fill->handlers[static_cast<int>(Op::QuerySize)], header->handlers[static_cast<int>(Op::QuerySize)]);
    EXPECT_EQ(fill->handlers[static_cast<int>(Op::Shutdown)], kHeapLayer.handlers[static_cast<int>(Op::Shutdown)]);
    Request shutdown = Make(Op::Shutdown);
    EXPECT_TRUE(Dispatch(head_, shutdown)) << "ends in the heap layer, which succeeds";
}

TEST_F(MemoryStack, SizeHeaderAnswersAndReportsTheSizeAndKeepsBlocksAligned) {
    void* p = Allocate(10);
    EXPECT_EQ(QuerySize(p), 10);
    EXPECT_EQ(Free(p), 10);
    for (std::int64_t size : {1, 3, 8, 17, 100, 4099}) {
        void* q = Allocate(size);
        // The 16 bytes of header in front must not spoil the alignment that the heap gave.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % alignof(std::max_align_t), 0u) << size;
        std::memset(q, 1, static_cast<std::size_t>(size));
        EXPECT_EQ(Free(q), size);
    }
    // A size above 32 bits is kept whole. The bottom layer here only pretends
    // to have that much: the header writes nothing past its own word.
    static unsigned char pretend[64];
    // A copy of the heap layer with only its allocation replaced, giving out a static buffer.
    Layer fakeHeap = kHeapLayer;
    fakeHeap.handlers[static_cast<int>(Op::Allocate)] = [](Layer*, Request& r) {
        r.pointer = pretend;
        return true;
    };
    Layer* bigStack = nullptr;
    ASSERT_TRUE(PushLayer(&bigStack, fakeHeap));
    ASSERT_TRUE(PushLayer(&bigStack, kSizeHeaderLayer));
    // Needs more than 32 bits: cut to 32 it would read back as 705032704.
    Request big = Make(Op::Allocate, nullptr, 5'000'000'000);
    ASSERT_TRUE(Dispatch(bigStack, big));
    Request query = Make(Op::QuerySize, big.pointer);
    ASSERT_TRUE(Dispatch(bigStack, query));
    EXPECT_EQ(query.size, 5'000'000'000);
    // Only the stack is destroyed. The block is not freed, because it is static memory that the
    // heap never handed out.
    DestroyStack(bigStack);
    Request negative = Make(Op::Allocate, nullptr, -1);
    EXPECT_FALSE(Dispatch(head_, negative));
}

// New bytes get 0xDD and freed ones 0xBB, but only when the request carries the fill flag. Growing
// from 8 to 12 bytes keeps the first 8 and fills just the last 4, so the layer has to know the old
// size.
TEST_F(MemoryStack, FillPatternsForNewGrownAndFreedBytes) {
    auto* p = static_cast<unsigned char*>(Allocate(8, kFlagFill));
    EXPECT_TRUE(AllBytes(p, 8, 0xDD));
    std::memcpy(p, "abcdefgh", 8);

    Request grow = Make(Op::Reallocate, p, 12, kFlagFill);
    ASSERT_TRUE(Dispatch(head_, grow));
    p = static_cast<unsigned char*>(grow.pointer);
    EXPECT_EQ(grow.oldSize, 8);
    EXPECT_EQ(std::memcmp(p, "abcdefgh", 8), 0);
    EXPECT_TRUE(AllBytes(p + 8, 4, 0xDD));

    Request zeroGrow = Make(Op::Reallocate, p, 20, kFlagZero);
    ASSERT_TRUE(Dispatch(head_, zeroGrow));
    p = static_cast<unsigned char*>(zeroGrow.pointer);
    EXPECT_TRUE(AllBytes(p + 12, 8, 0));

    EXPECT_EQ(Free(p, kFlagFill), 20);
    // One entry, although the block was resized twice before: reallocation does not pass through
    // the bottom Free handler.
    ASSERT_EQ(g_freedFilled.size(), 1u);
    EXPECT_TRUE(g_freedFilled[0]);

    auto* z = static_cast<unsigned char*>(Allocate(32, kFlagZero | kFlagFill));
    EXPECT_TRUE(AllBytes(z, 32, 0)) << "zeros win over the pattern";
    Free(z);
    EXPECT_FALSE(g_freedFilled.back()) << "no pattern without the flag";
}

// The old size is reported as 0 and the new block can be queried and freed like any other.
TEST_F(MemoryStack, ReallocateOfNullAllocates) {
    Request r = Make(Op::Reallocate, nullptr, 6);
    ASSERT_TRUE(Dispatch(head_, r));
    EXPECT_EQ(r.oldSize, 0);
    EXPECT_EQ(QuerySize(r.pointer), 6);
    Free(r.pointer);
}

TEST(Memory, ProcessStackAndStandardContainers) {
    void* p = Allocate(24);
    ASSERT_NE(p, nullptr);
    Request q;
    q.op = Op::QuerySize;
    q.pointer = p;
    ASSERT_TRUE(Send(q));
    EXPECT_EQ(q.size, 24);
    Free(p);
    Free(nullptr);
    DefaultFree(nullptr);

    std::vector<double, AllocSTL<double>> values(100, 1.5);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % alignof(double), 0u);
    // 200 characters are too long for the string's inline room, so the text really comes from the
    // allocator.
    std::basic_string<char, std::char_traits<char>, AllocSTL<char>> text(200, 'x');
    text += "tail";
    EXPECT_EQ(text.size(), 204u);
}

// Runs only in the child of the death test, and the exit code names the step that failed: 2 for no
// memory before shutdown, 3 for memory handed out after it. std::_Exit skips static destructors
// and exit handlers.
void ShutdownChild() {
    void* p = Allocate(16);
    if (!p) std::_Exit(2);
    Free(p);
    Shutdown();
    if (Allocate(16) != nullptr) std::_Exit(3);
    // The address belongs to no block, so passing it on to a real heap would most likely crash the
    // child.
    Free(reinterpret_cast<void*>(0x1000));  // nothing: the stack is gone
    Shutdown();
    std::_Exit(0);
}

TEST(MemoryDeathTest, NothingIsHandedOutAfterShutdown) {
    // This style starts the test binary again for the child instead of going on from a plain fork,
    // so it does not inherit threads or locks in mid-use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ShutdownChild(), testing::ExitedWithCode(0), "");
}

// Contents must survive each move: 4096 inline bytes go to the heap at 5000, and the first 100
// come back inline when the size shrinks.
TEST(MemoryBuffers, InlineArrayMovesBetweenInlineRoomAndHeap) {
    Corvane::InlineArray<std::uint8_t, 4096> a;
    EXPECT_EQ(a.count, 4096u);
    EXPECT_TRUE(a.IsInline());
    for (std::size_t i = 0; i < a.count; ++i) a.data[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(a.Resize(5000));
    EXPECT_FALSE(a.IsInline());
    for (std::size_t i = 0; i < 4096; ++i) ASSERT_EQ(a.data[i], static_cast<std::uint8_t>(i));
    ASSERT_TRUE(a.Resize(100));
    EXPECT_TRUE(a.IsInline());
    EXPECT_EQ(a.count, 100u);
    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(a.data[i], static_cast<std::uint8_t>(i));
    ASSERT_TRUE(a.Resize(50));
    EXPECT_EQ(a.count, 50u);

    // This one starts with a count of 0, while the array of 4096 above starts full, so callers
    // have to check the count or resize first.
    Corvane::InlineArray<std::uint8_t, 1024> b;
    EXPECT_EQ(b.count, 0u);
    ASSERT_TRUE(b.Resize(20000));
    ASSERT_TRUE(b.Resize(30000));  // heap to a larger heap block
    EXPECT_FALSE(b.IsInline());
}

TEST(MemoryBuffers, DynArrayKeepsThePrefixAndFreesAtZero) {
    Corvane::DynArray<std::uint8_t> a;
    ASSERT_TRUE(a.Resize(4));
    std::memcpy(a.data, "abcd", 4);
    ASSERT_TRUE(a.Resize(2));
    EXPECT_EQ(std::memcmp(a.data, "ab", 2), 0);
    ASSERT_TRUE(a.Resize(1000));
    EXPECT_EQ(std::memcmp(a.data, "ab", 2), 0);
    ASSERT_TRUE(a.Resize(0));
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.count, 0u);
    // On a 64-bit platform this is the largest value that still fits a signed 64-bit size. It is
    // refused for its amount and not as a negative size, and the array keeps its count of 3.
    const std::size_t huge = SIZE_MAX / 2;
    ASSERT_TRUE(a.Resize(3));
    EXPECT_FALSE(a.Resize(huge)) << "out of memory";
    EXPECT_EQ(a.count, 3u);
}

TEST(MemoryProcess, ModuleDirectoryEndsWithASeparatorAndIsCut) {
    char dir[4096];
    ASSERT_TRUE(Corvane::Process::GetModuleDirectory(dir, sizeof dir));
    const std::string d = dir;
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back(), '/');
    EXPECT_NE(d.find("base"), std::string::npos) << d;  // the test binary lives in the build's base folder
    // Room for five characters and the terminator. A path that does not fit is cut, and the call
    // still reports success, so a caller cannot tell a cut path from the result.
    char small[6];
    ASSERT_TRUE(Corvane::Process::GetModuleDirectory(small, sizeof small));
    EXPECT_EQ(std::string(small), d.substr(0, 5));
}

}  // namespace
