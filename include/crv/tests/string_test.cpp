/*
 * Table-driven checks of three bounded buffer writers that return the full length they needed,
 * even when the buffer was too small. Callers can therefore detect a cut by comparing the result
 * with the size. Each case starts from a freshly filled buffer, so leftovers cannot hide a wrong
 * write.
 */
#include <crv/string.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CrvString, StrlcpyCutsAndAlwaysTerminates) {
    struct Case {
        const char* src;
        std::size_t size;
        std::string expected;
        std::size_t result;
    } cases[] = {
        {"abcdef", 4, "abc", 6},
        {"abc", 4, "abc", 3},
        {"", 4, "", 0},
        {"abcdef", 1, "", 6},
    };
    for (const Case& c : cases) {
        char buf[8];
        // The filler makes a missing terminator or a stray write visible; sizes stay below 8, so
        // buf[c.size] is in range.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(crv::strlcpy(buf, c.size, c.src), c.result) << c.src;
        EXPECT_EQ(std::string(buf), c.expected) << c.src;
        EXPECT_EQ(buf[c.size], 'x') << "wrote past the size";
    }
    // With size 0 not even a terminator may be written, yet the source length is still returned.
    char untouched = 'x';
    EXPECT_EQ(crv::strlcpy(&untouched, 0, "abc"), 3u);
    EXPECT_EQ(untouched, 'x');
}

TEST(CrvString, StrlcatAppendsWhatFits) {
    struct Case {
        const char* dst;
        const char* src;
        std::size_t size;
        std::string expected;
        std::size_t result;
    } cases[] = {
        {"ab", "cd", 8, "abcd", 4},
        {"ab", "cdefgh", 5, "abcd", 8},
        {"abc", "de", 4, "abc", 5},  // full: nothing written, sum returned
        {"", "abc", 2, "a", 3},
    };
    for (const Case& c : cases) {
        char buf[9];
        std::memset(buf, 'x', sizeof buf);
        std::strcpy(buf, c.dst);
        EXPECT_EQ(crv::strlcat(buf, c.size, c.src), c.result) << c.dst << "+" << c.src;
        EXPECT_EQ(std::string(buf), c.expected);
    }
    // A destination with no terminator inside its size is neither read past nor written.
    char raw[4] = {'a', 'b', 'c', 'd'};
    // With no terminator found, the size counts as the destination length: 4 + 2 = 6.
    EXPECT_EQ(crv::strlcat(raw, sizeof raw, "xy"), 6u);
    EXPECT_EQ(std::string(raw, 4), "abcd");
}

TEST(CrvString, FormatU32WritesOnlyWhenAllDigitsFit) {
    struct Case {
        std::uint32_t value;
        std::size_t size;
        std::string expected;
        std::size_t result;
    } cases[] = {
        {0, 1, "0", 1},
        {7, 10, "7", 1},
        {42, 2, "42", 2},
        {100, 3, "100", 3},
        {1000000000, 9, "", 10},
        {1000000000, 10, "1000000000", 10},
        {4294967295u, 10, "4294967295", 10},
        {12345, 0, "", 5},
    };
    for (const Case& c : cases) {
        // Zeroed because digits may fill the whole size, as 42 does in 2 bytes, leaving the
        // terminator to the buffer.
        char buf[12] = {};
        EXPECT_EQ(crv::format_u32(buf, c.size, c.value), c.result) << c.value;
        EXPECT_EQ(std::string(buf), c.expected) << c.value;
    }
}

}  // namespace
