/*
 * Checks the building blocks of the archive format on plain buffers, without opening an archive:
 * name hashes, the block cipher and the header. Hash and cipher results are held to exact numbers,
 * which the Python fixture builder must print as well. Headers are serialized from a struct and
 * parsed back, then damaged one byte at a time to see which error the parser gives. The tests keep
 * their data in local variables and do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive/rkl_format.h"
#include "archive_test_support.h"

using namespace Corvane::Rikkal;

// Frozen values of the chosen constants; the fixture builder derives the same
// from the seed on its own (checked below), so a change to either shows here.
TEST(ArchiveConstants, GoldenValues)
{
    EXPECT_EQ(RklHashName("(listfile)", kHashTableIndex), 1159700421u);
    EXPECT_EQ(RklHashName("(listfile)", kHashCheckA), 2427050457u);
    EXPECT_EQ(RklHashName("(listfile)", kHashCheckB), 4166502328u);
    EXPECT_EQ(RklHashName("(listfile)", kHashFileKey), 2388305235u);
    EXPECT_EQ(kHashTableKey, 259554362u);
    EXPECT_EQ(kBlockTableKey, 2770372841u);
    std::uint8_t buffer[64];
    for (int i = 0; i < 64; ++i) buffer[i] = static_cast<std::uint8_t>(i);
    RklEncryptBlock(buffer, sizeof buffer, 0x12345678);
    char hex[129];
    // Each call writes two digits and a null that the next call overwrites, so 64 bytes need 128
    // characters and one final null.
    for (int i = 0; i < 64; ++i) std::snprintf(hex + 2 * i, 3, "%02x", buffer[i]);
    EXPECT_STREQ(hex,
                 "f2353f152036fb011a6b428dd5339e10e2649a0353c57ef9f73560d7f0e12fde"
                 "65b33e83857ac34e19a98579debb96e17303e013706cf03f0d3b85876a5ba35c");
    EXPECT_NE(kRkl.multiplier % 2, 0u);
    EXPECT_NE(kRkl.addend, 0u);
}

TEST(ArchiveConstants, FixtureBuilderAgrees)
{
    const std::string out = archive_test::Run("python3 " + archive_test::Fixture() + " constants");
    // The four numbers must appear in the order table index, check A, check B, file key, as in the
    // test above.
    EXPECT_NE(out.find("\"listfile\": [1159700421, 2427050457, 4166502328, 2388305235]"), std::string::npos) << out;
    // These 16 digits are the first eight bytes of the full cipher result above.
    EXPECT_NE(out.find("f2353f152036fb01"), std::string::npos) << out;
}

TEST(ArchiveNameHash, FoldsCaseAndSlashesOnly)
{
    for (std::uint32_t type = 0; type < 4; ++type) {
        EXPECT_EQ(RklHashName("dir/File.txt", type), RklHashName("DIR\\FILE.TXT", type));
        // The names differ only in their last letter, so that letter must reach the hash for each
        // type.
        EXPECT_NE(RklHashName("dir/File.txt", type), RklHashName("dir/File.txu", type));
        EXPECT_EQ(RklHashName("", type), kRkl.hashSeed1);
    }
    // The four rows are independent: one name hashes differently per type.
    EXPECT_NE(RklHashName("a", kHashCheckA), RklHashName("a", kHashCheckB));
}

TEST(ArchiveCipher, RoundTripLeavesTrailingBytes)
{
    std::uint8_t plain[23], data[23];
    for (int i = 0; i < 23; ++i) plain[i] = static_cast<std::uint8_t>(i * 37);
    std::memcpy(data, plain, sizeof data);
    RklEncryptBlock(data, sizeof data, 77);
    // The cipher works on whole 4-byte words: 23 bytes hold five words, so 20 bytes change and the
    // last 3 stay as they were.
    EXPECT_NE(std::memcmp(data, plain, 20), 0);
    EXPECT_EQ(std::memcmp(data + 20, plain + 20, 3), 0);
    RklDecryptBlock(data, sizeof data, 77);
    EXPECT_EQ(std::memcmp(data, plain, sizeof data), 0);
}

TEST(ArchiveHeader, SizesShiftsAndRoundTrip)
{
    // The shift counts doublings of 512: 512 << 3 is 4096, so 4096 gives 3 and 512 gives 0.
    EXPECT_EQ(SectorShiftFromSize(4096), 3);
    EXPECT_EQ(SectorShiftFromSize(512), 0);
    EXPECT_EQ(SectorShiftFromSize(1024), 1);
    EXPECT_EQ(SignificantBits(0), 0u);
    // Bit 40 is the highest one set, and counting from bit 0 makes that 41 bits.
    EXPECT_EQ(SignificantBits(1ull << 40), 41u);
    for (std::uint16_t version = 0; version < 4; ++version) {
        RklHeader h;
        h.version = version;
        h.sectorShift = 3;
        h.hashTablePos = 1000;
        h.blockTablePos = 2000;
        h.hashTableCount = 16;
        h.blockTableCount = 9;
        // Both size fields get the same number, so ArchiveSize() must give 3000 whichever field a
        // version reads.
        h.archiveSize32 = 3000;
        h.archiveSize64 = 3000;
        const auto bytes = SerializeHeader(h);
        ASSERT_EQ(bytes.size(), HeaderSizeForVersion(version));
        EXPECT_EQ(std::memcmp(bytes.data(), "RKL\x1A", 4), 0);
        EXPECT_EQ(Get16(bytes.data() + 14), 3);
        RklHeader back;
        ASSERT_EQ(ParseHeader(bytes.data(), bytes.size(), &back), HeaderError::kNone) << version;
        EXPECT_EQ(back.blockTableCount, 9u);
        EXPECT_EQ(back.ArchiveSize(), 3000u);
        EXPECT_EQ(back.SectorSize(), 4096u);
    }
}

TEST(ArchiveHeader, DamageTable)
{
    RklHeader h;
    // Version 3 is used because the digest cases need a header that carries one.
    h.version = 3;
    h.hashTableCount = 4;
    const auto good = SerializeHeader(h);
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
        // The length told to the parser. The buffer itself stays whole, so 100 and 31 test the
        // length check alone.
        std::size_t size;
        HeaderError expected;
    };
    // The signature, size, version and shift rows expect their own error although the changed byte
    // also breaks the digest, so those checks must come before the digest check. The short rows
    // write the R that is already there, leaving the length as the only fault.
    const Case cases[] = {
        {"signature", 1, 'X', 208, HeaderError::kSignature},
        {"header size", 4, 44, 208, HeaderError::kHeaderSize},
        {"version", 12, 9, 208, HeaderError::kVersion},
        {"sector shift", 14, 40, 208, HeaderError::kSectorShift},
        {"digested field", 100, 1, 208, HeaderError::kDigest},
        {"digest itself", 200, 0x55, 208, HeaderError::kDigest},
        {"short", 0, 'R', 100, HeaderError::kShort},
        {"shorter than any", 0, 'R', 31, HeaderError::kShort},
    };
    for (const Case& c : cases) {
        auto bytes = good;
        bytes[c.offset] = c.value;
        RklHeader out;
        EXPECT_EQ(ParseHeader(bytes.data(), c.size, &out), c.expected) << c.what;
    }
    // Every single-byte flip of a digested header is refused.
    for (std::size_t i = 0; i < good.size(); ++i) {
        // The flips also cover the stored digest. Which error comes back depends on the byte hit,
        // so the test asks only that there is one.
        auto bytes = good;
        bytes[i] ^= 0x01;
        RklHeader out;
        EXPECT_NE(ParseHeader(bytes.data(), bytes.size(), &out), HeaderError::kNone) << i;
    }
}
