/*
 * Drives the conversions between UTF-8 and UTF-16, and a bounded copy into UTF-8, with
 * well-formed, malformed and truncated text. Tables pair an input with the expected return code
 * and output, and several buffer sizes sit just below or exactly at what the text needs. The last
 * test looks at where a converted string is stored.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/utf.h"

namespace S = Corvane::String;

TEST(TextUtf, Utf8ToUtf16Table) {
  struct Row {
    const char* utf8;
    std::u16string expected;
  };
  const Row rows[] = {
      {"abc", u"abc"},
      {"\xC3\xA9\xE2\x82\xAC", u"\u00e9\u20ac"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      // A stray continuation byte keeps its value.
      {"a\x80z", std::u16string(u"a") + char16_t(0x80) + u"z"},
      // Five- and six-byte forms and code points above U+10FFFF give U+FFFD.
      {"\xF8\x88\x80\x80\x80", u"\uFFFD"},
      {"\xFD\xBF\xBF\xBF\xBF\xBF", u"\uFFFD"},
      {"\xF4\x90\x80\x80", u"\uFFFD"},
      // A sequence cut by the terminator stops there.
      {"a\xE2\x82", u"a\uFFFD"},
      {"\xF0", u"\uFFFD"},
  };
  for (const Row& r : rows) {
    char16_t buf[16];
    ASSERT_EQ(S::Utf8ToUtf16(buf, 16, r.utf8), 0) << r.utf8;
    EXPECT_EQ(std::u16string(buf), r.expected) << r.utf8;
  }
  // The character takes two UTF-16 units plus a terminator, so sizes 1 and 2 return 1 and size 3
  // returns 0.
  char16_t one[1];
  EXPECT_EQ(S::Utf8ToUtf16(one, 1, "\xF0\x9F\x98\x80"), 1);
  char16_t two[2];
  EXPECT_EQ(S::Utf8ToUtf16(two, 2, "\xF0\x9F\x98\x80"), 1);  // the pair fits, the terminator does not
  char16_t three[3];
  EXPECT_EQ(S::Utf8ToUtf16(three, 3, "\xF0\x9F\x98\x80"), 0);
}

TEST(TextUtf, Utf16ToUtf8Results) {
  struct Row {
    std::u16string source;
    std::ptrdiff_t length;  // -1: up to the terminator
    std::size_t size;
    int result;
    std::size_t written;
    std::string text;  // compared on result 0
  };
  const std::u16string loneHigh = std::u16string(1, char16_t(0xD800));
  // When a character does not fit, the result is the bytes it needs: at size 3 the first character
  // uses 2, the next needs 3, so the result is 3 with 2 written. The terminator counts as one
  // byte, hence 1 at size 5. A length that runs out before a terminator gives -1, and a surrogate
  // pair cut by it writes nothing.
  const Row rows[] = {
      {u"\u00e9\u20ac", -1, 3, 3, 2, ""},
      {u"\u00e9\u20ac", -1, 6, 0, 6, "\xC3\xA9\xE2\x82\xAC"},
      {u"\u00e9\u20ac", -1, 5, 1, 5, ""},
      {u"a", -1, 1, 1, 1, ""},
      {u"a", -1, 0, 1, 0, ""},
      {u"\U0001F600", -1, 3, 4, 0, ""},
      {u"\U0001F600", -1, 4, 1, 4, ""},
      {u"\U0001F600", -1, 5, 0, 5, "\xF0\x9F\x98\x80"},
      {u"ab", 2, 16, -1, 2, ""},
      {u"\U0001F600", 1, 16, -1, 0, ""},
      {loneHigh + u"x", -1, 16, 0, 5, "\xED\xA0\x80x"},
      {std::u16string(1, char16_t(0xDC00)), -1, 16, 0, 4, "\xED\xB0\x80"},
  };
  for (const Row& r : rows) {
    std::vector<char> buf(r.size + 1, '\x7f');
    // Starts at a value no row expects, so a call that leaves the count unset is noticed.
    std::size_t written = 99;
    EXPECT_EQ(S::Utf16ToUtf8(buf.data(), r.size, r.source.c_str(), r.length, &written), r.result);
    EXPECT_EQ(written, r.written);
    EXPECT_EQ(buf[r.size], '\x7f');  // nothing past the buffer
    if (r.result == 0) {
      EXPECT_EQ(std::string(buf.data()), r.text);
    }
  }
}

TEST(TextUtf, AnsiCopyReplacesInvalidBytesAndStaysTerminated) {
  char buf[32];
  S::AnsiToUtf8(buf, sizeof buf, "ok\xC3\xA9");
  EXPECT_STREQ(buf, "ok\xC3\xA9");
  // The literals are split because a hex escape would swallow the b or c after it. Bad bytes are
  // replaced one by one: C0 80 gives two replacement characters, ED A0 80 three.
  S::AnsiToUtf8(buf, sizeof buf, "a\xFF" "b\xC0\x80" "c\xED\xA0\x80");
  EXPECT_STREQ(buf, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  char small[4];
  // The full text needs 5 bytes with its terminator, so the two-byte character is dropped whole,
  // not split.
  S::AnsiToUtf8(small, sizeof small, "ab\xC3\xA9");
  EXPECT_STREQ(small, "ab");
  S::AnsiToUtf8(small, sizeof small, nullptr);
  EXPECT_STREQ(small, "");
}

TEST(TextUtf, WideCopyUsesTheHeapOnlyForLongTexts) {
  S::WideFromUtf8 shortText("h\xC3\xA9llo");
  EXPECT_EQ(shortText.data, shortText.inlineUnits);
  EXPECT_EQ(std::u16string(shortText.c_str()), u"h\u00e9llo");
  const std::string longUtf8(299, 'x');
  S::WideFromUtf8 atLimit(longUtf8.c_str());
  EXPECT_EQ(atLimit.data, atLimit.inlineUnits);
  const std::string longer(300, 'y');
  S::WideFromUtf8 onHeap(longer.c_str());
  EXPECT_NE(onHeap.data, onHeap.inlineUnits);
  EXPECT_EQ(std::u16string(onHeap.c_str()), std::u16string(300, u'y'));
  S::WideFromUtf8 none(nullptr);
  EXPECT_EQ(none.c_str()[0], 0);
}
