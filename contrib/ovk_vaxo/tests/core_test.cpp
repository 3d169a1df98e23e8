/*
 * Pins down small value types and helpers with fixed inputs and exact results, mostly at their
 * edges: clamped spans, refused hex text, short buffers, half-open bit ranges and pool blocks
 * coming and going. Each test builds its own objects. The option masks are the exception:
 * registration numbers them in order of arrival, so the exact values need a process in which
 * nothing else has registered an option before.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/vaxo/bitarray.h"
#include "game/vaxo/error.h"
#include "game/vaxo/fileoptions.h"
#include "game/vaxo/freelist.h"
#include "game/vaxo/key.h"

using namespace vaxo;

TEST(ErrorNames, DenseTableAndOutsideValues)
{
    // -2 and 28 lie just outside the two ends of the named range. Casting from int lets numbers
    // without an enumerator reach the lookup.
    const struct {
        int value;
        const char* name;
    } rows[] = {{-1, "E_CANCEL"},          {0, "E_SUCCESS"},     {11, "E_END"},
                {19, "E_INVALID_KESTRELKEY"}, {27, "E_BUSY"},     {28, "<invalid>"},
                {-2, "<invalid>"},         {1000, "<invalid>"}};
    for (const auto& r : rows)
        EXPECT_STREQ(GetErrorName(static_cast<Error>(r.value)), r.name) << r.value;
}

TEST(Span, ClampAndText)
{
    EXPECT_EQ((Span{10, 5}.ClampTo(12).size), 2u);
    // The limit 9 lies before offset 10, so the size must become 0; an unsigned 9 - 10 would wrap
    // to a huge value.
    const Span past = Span{10, 5}.ClampTo(9);
    EXPECT_EQ(past.offset, 10u);
    EXPECT_EQ(past.size, 0u);
    EXPECT_EQ((Span{10, 5}.ClampTo(100).size), 5u);
    char buf[64];
    // Longest possible text: 8 + 20 + 6 + 20 + 1 = 55 characters, leaving space for the terminator
    // in 64 bytes.
    const size_t n = FormatSpan(buf, sizeof(buf), Span{~0ull, ~0ull});
    EXPECT_EQ(n, 55u);
    EXPECT_STREQ(buf, "{offset=18446744073709551615,size=18446744073709551615}");
}

TEST(Key, ParseHexTable)
{
    // Parsing stops at the first non-hex character. An odd digit count, an empty text or 48 digits
    // is refused with 0, while 46 digits, or 23 bytes, still fit.
    const struct {
        std::string text;
        size_t used;
        std::string hex;
    } rows[] = {
        {"0A1b", 4, "0a1b"},
        {"abcd|1234", 4, "abcd"},
        {"abc", 0, "ff"},
        {"", 0, "ff"},
        {std::string(48, 'a'), 0, "ff"},
        {std::string(46, 'c'), 46, std::string(46, 'c')},
    };
    for (const auto& r : rows) {
        Key key;
        // A known earlier value shows that a refused parse leaves the key unchanged.
        key.ParseHex("ff", 2);
        EXPECT_EQ(key.ParseHex(r.text.data(), r.text.size()), r.used) << r.text;
        EXPECT_EQ(key.ToString(), r.hex) << r.text;
    }
    Key k;
    EXPECT_EQ(k.ParseHex("0a1b", 2), 2u);  // the count bounds the run
    EXPECT_EQ(k.ToString(), "0a");
}

TEST(Key, OrderAndEquality)
{
    // Bytes decide first and length only breaks ties: ab < ab00 < ac, although ac is shorter than
    // ab00.
    const uint8_t ab[] = {0xab}, ab00[] = {0xab, 0x00}, ac[] = {0xac};
    EXPECT_TRUE(Key(ab, 1) < Key(ab00, 2));
    EXPECT_TRUE(Key(ab00, 2) < Key(ac, 1));
    EXPECT_FALSE(Key(ac, 1) < Key(ab00, 2));
    EXPECT_EQ(Key(), Key());
    EXPECT_NE(Key(ab, 1), Key(ab00, 2));
    EXPECT_FALSE(Key() < Key());
}

TEST(Key, CdnPathForms)
{
    char buf[128];
    EXPECT_EQ(Key().FormatCdnPath(buf, sizeof(buf)), 6u);
    EXPECT_STREQ(buf, "00/00/");
    const uint8_t one[] = {0x7f};
    EXPECT_EQ(Key(one, 1).FormatCdnPath(buf, sizeof(buf)), 8u);
    EXPECT_STREQ(buf, "7f/00/7f");
    const uint8_t three[] = {0x01, 0x23, 0x45};
    Key(three, 3).FormatCdnPath(buf, sizeof(buf));
    EXPECT_STREQ(buf, "01/23/012345");

    uint8_t sixteen[16] = {0x01, 0x23};
    char small[10];
    std::memset(small, 'x', sizeof(small));
    // The result is the full length, 6 for the prefix plus 32 hex digits, even when the text is
    // cut. Nine characters would fit here, but hex is written in whole pairs, so the text stops at
    // 8.
    EXPECT_EQ(Key(sixteen, 16).FormatCdnPath(small, sizeof(small)), 38u);
    EXPECT_STREQ(small, "01/23/01");
    // Too small for the prefix: an empty text, never a write past the buffer.
    for (size_t size = 1; size <= 6; ++size) {
        char tiny[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
        Key(sixteen, 16).FormatCdnPath(tiny, size);
        EXPECT_EQ(tiny[0], '\0') << size;
    }
}

TEST(BitArray, RangesAndSearch)
{
    uint8_t bits[3] = {};
    // Ranges are half-open and bit 0 is the top bit of byte 0: bits 5 to 18 give 07 FF E0, and bit
    // 19 stays clear.
    SetBitRange(bits, 5, 19, true);
    EXPECT_EQ(bits[0], 0x07);
    EXPECT_EQ(bits[1], 0xFF);
    EXPECT_EQ(bits[2], 0xE0);
    SetBitRange(bits, 6, 18, false);
    EXPECT_EQ(bits[0], 0x04);
    EXPECT_EQ(bits[1], 0x00);
    EXPECT_EQ(bits[2], 0x20);

    uint8_t one[4] = {};
    SetBit(one, 15, true);
    EXPECT_EQ(FindBit(one, 3, 20, true), 15u);
    // The end is excluded, so this 15 means "not found", whereas the search up to 20 really hit
    // bit 15.
    EXPECT_EQ(FindBit(one, 3, 15, true), 15u);
    uint8_t zero[4] = {};
    EXPECT_EQ(FindBit(zero, 3, 30, false), 3u);
    uint8_t full[4] = {0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(FindBit(full, 0, 32, false), 31u);
    EXPECT_EQ(FindBit(full, 0, 31, false), 31u);
    const uint8_t bytes[] = {7, 7, 9};
    EXPECT_EQ(FindByteNotEqual(bytes, 7, 3), bytes + 2);
    EXPECT_EQ(FindByteNotEqual(bytes, 7, 2), nullptr);
}

TEST(FileOptions, BuiltInMasksAndExhaustion)
{
    EXPECT_EQ(FILE_OPTION_RANDOM_ACCESS, 2u);
    EXPECT_EQ(FILE_OPTION_SHORT_READ, 4u);
    EXPECT_EQ(FILE_OPTION_RESIDENT_ONLY, 8u);
    EXPECT_EQ(RegisterFileOption("random-access"), 2u);
    uint64_t last = 1;
    // Bits 1 to 3 belong to the built-in options, so new names get bits 4 to 63 and the next one
    // gets 0. A name already registered still returns its mask when the table is full.
    for (int i = 4; i <= 64; ++i) {
        last = RegisterFileOption(("test-option-" + std::to_string(i)).c_str());
        if (i < 64) {
            EXPECT_EQ(last, uint64_t{1} << i) << i;
        }
    }
    EXPECT_EQ(last, 0u);  // index 64
    EXPECT_EQ(RegisterFileOption("test-option-63"), uint64_t{1} << 63);
}

namespace {
struct Item {
    char payload[40];
};
}  // namespace

TEST(ObjectPool, BlocksReturnToHeapWhenEmpty)
{
    // With four slots per block, the fifth object opens a second block and is alone in it, so
    // freeing it gives that block back at once.
    ObjectPool<sizeof(Item), 4, false> pool;
    std::vector<void*> items;
    for (int i = 0; i < 5; ++i)
        items.push_back(pool.Allocate());
    EXPECT_EQ(pool.HeapBlocks(), 2u);
    pool.Free(items[4]);
    EXPECT_EQ(pool.HeapBlocks(), 1u);
    for (int i = 0; i < 4; ++i)
        pool.Free(items[i]);
    EXPECT_EQ(pool.HeapBlocks(), 0u);
    // Reuse after a block went away still hands out distinct slots.
    void* a = pool.Allocate();
    void* b = pool.Allocate();
    EXPECT_NE(a, b);
    pool.Free(a);
    pool.Free(b);
}

TEST(ObjectPool, InlineSlotsNeverTouchTheHeap)
{
    // Here the first four slots live in the pool object itself. Freeing them does not release the
    // heap block that the fifth object still occupies.
    ObjectPool<sizeof(Item), 4, true> pool;
    void* slots[4];
    for (auto& s : slots)
        s = pool.Allocate();
    EXPECT_EQ(pool.HeapBlocks(), 0u);
    void* fifth = pool.Allocate();
    EXPECT_EQ(pool.HeapBlocks(), 1u);
    for (auto& s : slots)
        pool.Free(s);
    EXPECT_EQ(pool.HeapBlocks(), 1u);
    pool.Free(fifth);
    EXPECT_EQ(pool.HeapBlocks(), 0u);
    for (auto& s : slots)
        s = pool.Allocate();
    EXPECT_EQ(pool.HeapBlocks(), 0u);
    for (auto& s : slots)
        pool.Free(s);
}
