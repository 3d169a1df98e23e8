/*
 * Checks the formatting engine's exact output, its returned length and its handling of formats it
 * refuses. Most tests go through a helper that returns only the text; those about cuts and
 * failures call Format directly, because the count matters there. Where the syntax agrees with
 * printf, the expected text comes from snprintf, and the engine's own forms are compared with
 * literals.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/text/format.h"

namespace S = Corvane::String;

namespace {
// The buffer is filled with 0x7f, so a missing terminator shows up as stray bytes in the result.
// Reading through c_str() still stops in time, as std::string keeps a terminator behind its last
// character.
template <typename... A>
std::string F(std::size_t size, const char* format, A... args) {
  std::string buf(size, '\x7f');
  S::Format(buf.data(), size, format, args...);
  return std::string(buf.c_str());
}
}  // namespace

// The count is what was stored, without the terminator, and not the length the full text would
// have had as with snprintf. "abcdef-5" needs eight characters, so an eight-byte buffer takes
// seven and returns 7.
TEST(TextFormat, CutsAtTheBufferEnd) {
  char buf[8];
  EXPECT_EQ(S::Format(buf, sizeof buf, "%s-%d", "abcdef", 5), 7u);
  EXPECT_STREQ(buf, "abcdef-");
  EXPECT_EQ(S::Format(buf, sizeof buf, "%s-%d", "abcdefghij", 5), 7u);
  EXPECT_STREQ(buf, "abcdefg");
  // A size of 1 has room for the terminator alone, and a size of 0 or a null buffer also gives 0.
  EXPECT_EQ(S::Format(buf, 1, "%s", "x"), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(S::Format(buf, 0, "%s", "x"), 0u);
  EXPECT_EQ(S::Format(nullptr, 8, "%s", "x"), 0u);
  EXPECT_EQ(S::Format(buf, sizeof buf, nullptr), 0u);
  EXPECT_STREQ(buf, "");
}

TEST(TextFormat, FailuresGiveTheEmptyText) {
  // The list mixes length modifiers, a star width, a lone percent sign and unknown letters with
  // bad positions. "%2$s" leaves position 1 without a type, "%1$d %1$s" gives one position two
  // types, and 0 and 65 lie outside 1 to 64.
  const char* bad[] = {"%ld", "%hd", "%*d", "x%", "%2$s", "%n", "%zu", "%Lf", "%a", "%I32d", "%lf",
                       "%0$d", "%65$d", "%1$d %1$s", "%q"};
  for (const char* format : bad) {
    // The text set beforehand must be gone after a failure, and so must the "x" that "x%" could
    // have written before its error.
    char buf[32] = "unchanged";
    EXPECT_EQ(S::Format(buf, sizeof buf, format, 1, 2), 0u) << format;
    EXPECT_STREQ(buf, "") << format;
  }
  // A conversion of 64 bytes or more.
  std::string longSpec = "%" + std::string(62, '-') + "d";
  char buf[128];
  EXPECT_EQ(S::Format(buf, sizeof buf, longSpec.c_str(), 1), 0u);
  // With 61 dashes the conversion is 63 bytes long, percent sign and letter included, and prints
  // "1"; one dash more reaches 64 and is refused.
  std::string justFits = "%" + std::string(61, '-') + "d";
  EXPECT_EQ(S::Format(buf, sizeof buf, justFits.c_str(), 1), 1u);
}

TEST(TextFormat, PositionsAndWidths) {
  EXPECT_EQ(F(32, "%2$s %1$s", "a", "b"), "b a");
  // Values are taken by position, not by order in the format: "ab" is second but printed first,
  // padded on the right to 4, and 42 is padded on the left to 5.
  EXPECT_EQ(F(32, "%2$-4s|%1$5d|", 42, "ab"), "ab  |   42|");
  EXPECT_EQ(F(32, "100%%"), "100%");
  EXPECT_EQ(F(32, "%lld %I64d", 1LL << 40, 1LL << 40), "1099511627776 1099511627776");
  // The cast turns the largest unsigned value into -1, and all 64 bits must come out as sixteen f
  // digits.
  EXPECT_EQ(F(32, "%I64x", static_cast<long long>(UINT64_MAX)), "ffffffffffffffff");
  EXPECT_EQ(F(32, "%d|%u|%x|%X|%o", -1, 4000000000u, 255, 255, 8), "-1|4000000000|ff|FF|10");
  EXPECT_EQ(F(32, "%D %U %O", -5, 5u, 8), "-5 5 10");
  EXPECT_EQ(F(32, "%08.3f|%e", 3.14159, 1e10), "0003.142|1.000000e+10");
  EXPECT_EQ(F(32, "%+d|% d|%#x", 5, 5, 255), "+5| 5|0xff");
  EXPECT_EQ(F(32, "%c%c", 'o', 'k'), "ok");
  EXPECT_EQ(F(32, "%.2s", "abcdef"), "ab");
  EXPECT_EQ(F(32, "%s", static_cast<const char*>(nullptr)), "(null)");
}

TEST(TextFormat, PointersAndTextsTakeTheirFullWidth) {
  // A pointer between two integers: reading it as 4 bytes would shift the
  // second integer.
  const void* p = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(0x123456789ABCDEF0ULL));
  // Pointers print as 16 uppercase digits without a prefix, and null keeps the same width as
  // zeros.
  EXPECT_EQ(F(64, "%d %p %d", 7, p, 9), "7 123456789ABCDEF0 9");
  EXPECT_EQ(F(64, "%P", static_cast<const void*>(nullptr)), "0000000000000000");
  const char* texts[] = {"one", "two", "three"};
  EXPECT_EQ(F(64, "%s %d %s %lld %s", texts[0], 1, texts[1], 1LL << 33, texts[2]), "one 1 two 8589934592 three");
  EXPECT_EQ(F(64, "%3$s%2$s%1$s", texts[0], texts[1], texts[2]), "threetwoone");
}

TEST(TextFormat, WideTextsAreConvertedToUtf8) {
  const char16_t* wide = u"caf\u00e9 \U0001F600";
  EXPECT_EQ(F(64, "[%S]", wide), "[caf\xC3\xA9 \xF0\x9F\x98\x80]");
  EXPECT_EQ(F(64, "[%8S]", u"ab"), "[      ab]");
  EXPECT_EQ(F(64, "[%-4S]", u"ab"), "[ab  ]");
  // %C takes a single UTF-16 unit passed as an int; 0x20AC becomes three bytes.
  EXPECT_EQ(F(64, "[%C]", static_cast<int>(u'\u20ac')), "[\xE2\x82\xAC]");
  // A cut never splits a character.
  EXPECT_EQ(F(6, "ab%S", u"\u00e9\u00e9"), "ab\xC3\xA9");
  // Here four bytes are usable and exactly filled, so nothing of "xyz" follows.
  EXPECT_EQ(F(5, "ab%Sxyz", u"\u00e9\u00e9"), "ab\xC3\xA9");
}

TEST(TextFormat, SixtyFourConversionsAndNoMore) {
  std::string format64;
  for (int i = 0; i < 64; ++i) format64 += "%d";
  std::string format65 = format64 + "%d";
  char buf[256];
  // The engine reads only as many values as the format names, all ints here.
  EXPECT_EQ(S::Format(buf, sizeof buf, format64.c_str(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1,
                      2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3,
                      4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4),
            64u);
  EXPECT_EQ(std::string(buf).substr(0, 12), "123456789012");
  EXPECT_EQ(S::Format(buf, sizeof buf, format65.c_str(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1,
                      2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3,
                      4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5),
            0u);
  // 65 escaped percent signs would print as 65 characters and fit easily, so the refusal shows
  // that "%%" counts towards the limit of 64 too.
  std::string percents(65 * 2, '%');
  EXPECT_EQ(S::Format(buf, sizeof buf, percents.c_str()), 0u);
}

TEST(TextFormat, SingleConversionsMatchTheCLibrary) {
  struct Row {
    const char* format;
    int value;
  };
  // The rows include the corners of integer printing: INT_MIN has no positive counterpart in an
  // int, and zero with precision 0 prints no digit, so "%+.0d" gives just "+".
  const Row rows[] = {{"%d", INT_MIN}, {"%5d", 42}, {"%-5d|", 42}, {"%05d", -42}, {"%x", -1},
                      {"%#o", 8},      {"%.3d", 7}, {"%+.0d", 0},  {"%10.4X", 48879}};
  for (const Row& r : rows) {
    char expected[64];
    std::snprintf(expected, sizeof expected, r.format, r.value);
    EXPECT_EQ(F(64, r.format, r.value), expected) << r.format;
  }
}

TEST(TextFormat, TextAndDoubleConversionsMatchTheCLibrary) {
  const char* textFormats[] = {"%s", "%10s|", "%-10s|", "%.3s", "%8.2s|", "%-3.1s|"};
  for (const char* f : textFormats) {
    char expected[64];
    std::snprintf(expected, sizeof expected, f, "abcdef");
    EXPECT_EQ(F(64, f, "abcdef"), expected) << f;
  }
  const char* doubleFormats[] = {"%f", "%.0f", "%10.3e", "%-12g|", "%+G", "%#.0f", "%E", "% .2f", "%012.4f"};
  const double values[] = {0.0, -1.5, 3.14159265358979, 1e300, 6.02e23, -0.000123};
  for (const char* f : doubleFormats) {
    for (double v : values) {
      // 1e300 under "%f" has 301 digits before the point and six after it, which a 64-byte buffer
      // would cut.
      char expected[400];
      std::snprintf(expected, sizeof expected, f, v);
      EXPECT_EQ(F(400, f, v), expected) << f << " " << v;
    }
  }
  const char* int64Formats[] = {"%lld", "%llu", "%llx", "%20lld|", "%-20llX|", "%I64u", "%I64o"};
  const long long big[] = {0, -1, 1LL << 62, -(1LL << 62) - 5};
  for (const char* f : int64Formats) {
    std::string cf = f;
    // I64 is not a standard C length, so snprintf gets "ll" in its place while the engine still
    // receives the original spelling.
    if (cf.find("I64") != std::string::npos) cf.replace(cf.find("I64"), 3, "ll");
    for (long long v : big) {
      char expected[64];
      std::snprintf(expected, sizeof expected, cf.c_str(), v);
      EXPECT_EQ(F(64, f, v), expected) << f << " " << v;
    }
  }
}
