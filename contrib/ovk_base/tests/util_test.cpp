/*
 * Pins down the promises of the base helpers: number and hex conversion, decimal parsing,
 * case-blind comparison, block allocation and the socket resource guard. The tests are
 * independent, and each builds its own inputs. The conversion tests read results by the returned
 * length and treat 0 as refusal, so a change to a return value or to what is written on failure
 * shows up here. Buffers and output variables are prefilled with odd values where an untouched one
 * must be told from a written one.
 */
#include <ovk/base/util.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

TEST(OvkConversions, NumbersToText) {
    char buf[32];
    struct Case {
        std::uint64_t value;
        const char* decimal;
        const char* hex;
    } cases[] = {
        {0, "0", "0"},
        {255, "255", "ff"},
        {1000, "1000", "3e8"},
        {UINT64_MAX, "18446744073709551615", "ffffffffffffffff"},
    };
    for (const Case& c : cases) {
        std::uint32_t n = ovk::UInt64ToDecimal(buf, c.value);
        EXPECT_EQ(std::string(buf, n), c.decimal);
        n = ovk::UInt64ToHex(buf, c.value);
        EXPECT_EQ(std::string(buf, n), c.hex);
        // The end pointer leaves room for exactly the digits, so 255 gets 3 characters in decimal
        // and 2 in hex. Success here means the bounded forms need no space for a terminator.
        n = ovk::UInt64ToDecimalBounded(buf, buf + std::strlen(c.decimal), c.value);
        EXPECT_EQ(std::string(buf, n), c.decimal) << "exact room";
        n = ovk::UInt64ToHexBounded(buf, buf + std::strlen(c.hex), c.value);
        EXPECT_EQ(std::string(buf, n), c.hex) << "exact room";
    }
    // The fill makes a partial write visible. 1000 needs four digits and gets three, 16 is "10" in
    // hex and gets one, and after the refusals the first byte must still be '#'.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(ovk::UInt64ToDecimalBounded(buf, buf + 3, 1000), 0u);
    EXPECT_EQ(ovk::UInt64ToHexBounded(buf, buf + 1, 16), 0u);
    EXPECT_EQ(ovk::UInt64ToDecimalBounded(buf, buf, 0), 0u) << "no room even for one digit";
    EXPECT_EQ(buf[0], '#');
}

TEST(OvkConversions, HexText) {
    // 'g' and '/' sit just outside the ranges of valid digits: '/' comes right before '0' in ASCII
    // and 'g' right after 'f'.
    for (auto [c, v] : {std::pair{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {'\0', -1}})
        EXPECT_EQ(ovk::HexDigitValue(c), v) << c;

    const std::uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x7f};
    // Eight digits plus one zero byte from the initialiser, which the string comparison needs as
    // terminator.
    char text[9] = {};
    EXPECT_EQ(ovk::BytesToHex(bytes, 4, text), 8u);
    EXPECT_STREQ(text, "000aff7f");

    auto isHex = [](const char* s) { return ovk::IsHexString(s, s + std::strlen(s)); };
    EXPECT_TRUE(isHex(""));
    EXPECT_TRUE(isHex("0123456789abcdefABCDEF"));
    EXPECT_FALSE(isHex("12g4"));

    std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    auto toBytes = [&out](const char* s) { return ovk::HexToBytes(s, s + std::strlen(s), out); };
    EXPECT_EQ(toBytes("0aFf"), 2u);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(toBytes("0g"), 0u);
    EXPECT_EQ(toBytes("abc"), 0u) << "odd length";
}

TEST(OvkConversions, ParseDecimalRejectsOverflow) {
    struct Case {
        const char* text;
        std::uint32_t read;
        std::uint64_t value;
    } cases[] = {
        {"8080/path", 4, 8080},
        {"", 0, 0},
        {"x12", 0, 0},
        {"-1", 0, 0},
        {"007", 3, 7},
        {"18446744073709551615", 20, UINT64_MAX},
        {"18446744073709551616", 0, 0},
        {"99999999999999999999999", 0, 0},
    };
    for (const Case& c : cases) {
        // A start value that no case expects: where 0 is expected, the parser must have written
        // it, even though it read nothing.
        std::uint64_t v = 12345;
        EXPECT_EQ(ovk::ParseDecimal(&v, c.text), c.read) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
    std::uint64_t v = 0;
    // The count limits the parse to "123" although more digits follow.
    EXPECT_EQ(ovk::ParseDecimalN(&v, "12345", 3), 3u);
    EXPECT_EQ(v, 123u);
}

TEST(OvkCompare, AsciiCaseIsIgnored) {
    EXPECT_EQ(ovk::CompareNoCase("content-length", "Content-Length"), 0);
    EXPECT_LT(ovk::CompareNoCase("abc", "ABD"), 0);
    EXPECT_GT(ovk::CompareNoCase("abd", "ABC"), 0);
    EXPECT_LT(ovk::CompareNoCase("ab", "abc"), 0);
    EXPECT_GT(ovk::CompareNoCase("abc", ""), 0);
    EXPECT_EQ(ovk::CompareNoCaseN("abcX", "ABCY", 3), 0);
    EXPECT_NE(ovk::CompareNoCaseN("abcX", "ABCY", 4), 0);
    EXPECT_EQ(ovk::CompareNoCaseN("ab", "AB", 10), 0) << "stops at the terminator";
    // '[' is 0x5B and '{' is 0x7B, the same 0x20 apart as an upper and a lower case letter.
    // Folding by that bit alone would make them equal.
    EXPECT_NE(ovk::CompareNoCase("[", "{"), 0) << "only letters fold";
}

TEST(OvkMemory, BlocksAreWholeWords) {
    for (std::size_t n : {0, 1, 7, 8, 9, 1000}) {
        void* p = ovk::AllocateBlock(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);
        // For 9 bytes this clears (9 + 7) / 8 * 8 = 16; for 0 it clears none, yet the pointer must
        // still be non-null.
        std::memset(p, 0, (n + 7) / 8 * 8);  // the rounded size is usable
        ovk::FreeBlock(p);
    }
}

TEST(OvkSocketResources, WritingToAGonePeerIsAnErrorNotASignal) {
    // Must exist before the write: by default SIGPIPE ends the process when a pipe has no reader,
    // and the test would never reach its checks.
    ovk::SocketResources resources;
    EXPECT_TRUE(resources.IsValid());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

}  // namespace
