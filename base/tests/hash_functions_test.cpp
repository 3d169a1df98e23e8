/*
 * Pins the hash functions to fixed known values, so that a change in seeding, byte order or tail
 * handling shows up as a failed comparison. The lookup3, CRC-32 and FNV-1a groups share no state
 * and can run in any order. Beyond the known values they check properties: independence from
 * alignment, continuation over split input, and case folding limited to ASCII letters.
 */
#include <base/hash/hash.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Corvane::Hash;

const char kFourScore[] = "Four score and seven years ago";

// Both seeds are also the outputs. For empty text the secondary result is 0xdeadbeef plus the
// primary seed, and the primary result adds the secondary seed to that, modulo 2^32: seeds 0 and
// 0xdeadbeef give 0xbd5b7dde and 0xdeadbeef.
TEST(HashLookup3, MatchesTheReferenceSelfTest) {
    struct Case {
        const char* text;
        std::uint32_t seedPrimary, seedSecondary, primary, secondary;
    } cases[] = {
        {"", 0, 0, 0xdeadbeefu, 0xdeadbeefu},
        {"", 0, 0xdeadbeefu, 0xbd5b7ddeu, 0xdeadbeefu},
        {"", 0xdeadbeefu, 0xdeadbeefu, 0x9c093ccdu, 0xbd5b7ddeu},
        {kFourScore, 0, 0, 0x17770551u, 0xce7226e6u},
        {kFourScore, 0, 1, 0xe3607caeu, 0xbd371de4u},
        {kFourScore, 1, 0, 0xcd628161u, 0x6cbea4b3u},
    };
    for (const Case& c : cases) {
        std::uint32_t p = c.seedPrimary, s = c.seedSecondary;
        HashLittle2(c.text, std::strlen(c.text), &p, &s);
        EXPECT_EQ(p, c.primary) << c.text << " " << c.seedPrimary << "/" << c.seedSecondary;
        EXPECT_EQ(s, c.secondary) << c.text << " " << c.seedPrimary << "/" << c.seedSecondary;
    }
    EXPECT_EQ(Lookup3Hash64(nullptr, 0), 0xDEADBEF1DEADBEF2ull);
}

TEST(HashLookup3, IndependentOfAlignmentAndUsesEveryTailByte) {
    std::vector<std::uint8_t> storage(64 + 8);
    // Lookup3 works in 12-byte blocks, so lengths up to 40 cover every tail length after none, one
    // and two full blocks.
    for (std::size_t length = 0; length <= 40; ++length) {
        std::uint64_t first = 0;
        for (std::size_t offset = 0; offset < 8; ++offset) {
            std::uint8_t* p = storage.data() + offset;
            // Written afresh for each offset, because the previous round left its last byte
            // flipped.
            for (std::size_t i = 0; i < length; ++i) p[i] = static_cast<std::uint8_t>(i * 29 + 1);
            const std::uint64_t h = Lookup3Hash64(p, length);
            if (offset == 0) first = h;
            EXPECT_EQ(h, first) << length << " at offset " << offset;
            if (length > 0) {
                p[length - 1] ^= 1;
                EXPECT_NE(Lookup3Hash64(p, length), h) << "last byte ignored at length " << length;
            }
        }
    }
}

TEST(HashCrc32, CheckValueAndContinuation) {
    EXPECT_EQ(CRC32("123456789", 9, 0), 0xCBF43926u);
    // The CRC of the first part is passed as the start value of the second, which must equal one
    // pass over the whole.
    EXPECT_EQ(CRC32("6789", 4, CRC32("12345", 5, 0)), 0xCBF43926u);
    EXPECT_EQ(CRC32(nullptr, 9, 0), 0u);
    EXPECT_EQ(CRC32("", 0, 0), 0u);
}

TEST(HashFnv1a, PublicVectorsAndCaseFreeForm) {
    EXPECT_EQ(FNV1a32(""), 0x811C9DC5u);
    EXPECT_EQ(FNV1a32("a"), 0xE40C292Cu);
    EXPECT_EQ(FNV1a32("foobar"), 0xBF9CF968u);
    EXPECT_EQ(FNV1a32(nullptr), 0x811C9DC5u);
    EXPECT_EQ(FNV1a64("", 0), 0xCBF29CE484222325ull);
    EXPECT_EQ(FNV1a64("a", 1), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(FNV1a64("foobar", 6), 0x85944171F73967E8ull);
    EXPECT_EQ(FNV1a64NoCase("abc", 3), FNV1a64("ABC", 3));
    // The signs chosen sit right beside the letter ranges in ASCII, where a range check that is
    // off by one would change them.
    EXPECT_EQ(FNV1a64NoCase("MiXeD-{}@[`", 11), FNV1a64("MIXED-{}@[`", 11)) << "only letters change";
    EXPECT_NE(FNV1a64NoCase("abc", 3), FNV1a64("abc", 3));
    const char high[] = "\xe9t\xc9";
    EXPECT_EQ(FNV1a64NoCase(high, 3), FNV1a64("\xe9T\xc9", 3)) << "bytes above 127 stay as they are";
    EXPECT_EQ(FNV1a64NoCase(nullptr, 0), 0xCBF29CE484222325ull);
}

}  // namespace
