// Outside texts made fit for a log line and a screen: escapes that keep one
// value on one line, and cuts that keep whole UTF-8 characters.
#include <gtest/gtest.h>

#include <string>

#include "base/text/printable.h"

namespace {

using Corvane::String::Printable;
using Corvane::String::ShortenMiddle;

TEST(Printable, ControlBytesAreEscaped)
{
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain C:\\Games", "plain C:\\Games"},
        {"a\nE 2026 fake", "a\\nE 2026 fake"},
        {"cr\rtab\t", "cr\\rtab\\t"},
        {std::string("nul\0end", 7), "nul\\0end"},
        // A terminal escape, a bell and DEL.
        {"\x1b[31mred\x07\x7f", "\\x1b[31mred\\x07\\x7f"},
        // UTF-8 passes as it is.
        {"Gr\xc3\xbc\xc3\x9f" "e", "Gr\xc3\xbc\xc3\x9f" "e"},
    };
    for (const Case& c : cases) EXPECT_EQ(Printable(c.text), c.shown) << c.shown;
}

TEST(Printable, LongValuesKeepTheirEndsAndSayTheirLength)
{
    EXPECT_EQ(Printable(std::string(16, 'a'), 16), std::string(16, 'a'));
    // 3/4 of 16 bytes from the start, the rest from the end.
    EXPECT_EQ(Printable(std::string(12, 'a') + "bbbbbb" + std::string(4, 'c'), 16),
              std::string(12, 'a') + "..." + std::string(4, 'c') + " (22 bytes)");
    // Two-byte characters (U+00FC) are never cut in half: the start keeps
    // 6 of them (12 bytes), the end 2 (4 bytes).
    std::string umlauts;
    for (int i = 0; i < 20; ++i) umlauts += "\xc3\xbc";
    std::string start, end;
    for (int i = 0; i < 6; ++i) start += "\xc3\xbc";
    for (int i = 0; i < 2; ++i) end += "\xc3\xbc";
    EXPECT_EQ(Printable(umlauts, 17), start + "..." + end + " (40 bytes)");
    // The cut happens before escaping: a line break near the end is still escaped.
    EXPECT_EQ(Printable(std::string(20, 'x') + "\n", 8), "xxxxxx...x\\n (21 bytes)");
}

TEST(ShortenMiddle, CountsCharactersNotBytes)
{
    EXPECT_EQ(ShortenMiddle("abcdefghij", 2, 2), "ab...ij");
    EXPECT_EQ(ShortenMiddle("abcdefg", 2, 2), "abcdefg");
    EXPECT_EQ(ShortenMiddle("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 1, 1),
              "\xc3\xa9...\xc3\xa9");
}

}  // namespace
