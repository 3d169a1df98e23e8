/*
 * Checks the bounded text calls, the path helpers, the overlapping move and the duplicating
 * allocation with the inputs most likely to break them: null pointers, exact fits, cuts and
 * buffers too small for the text. Expected values pin down returned counts and pointers as well as
 * contents, since callers can build on either.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/text/string.h"

namespace S = Corvane::String;

TEST(TextBounded, CopyAndAppendStayInTheBuffer) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // The result is the number of characters stored, 7, and not the source's length of 10.
  EXPECT_EQ(S::Copy(buf, "abcdefghij", sizeof buf), 7u);
  EXPECT_STREQ(buf, "abcdefg");
  // A null source empties the buffer, whereas appending null below leaves the text and returns its
  // present length.
  EXPECT_EQ(S::Copy(buf, nullptr, sizeof buf), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(S::Copy(buf, "a", 0), 0u);
  EXPECT_EQ(S::Copy(nullptr, "a", 4), 0u);

  S::Copy(buf, "abc", sizeof buf);
  EXPECT_EQ(S::Append(buf, "defghij", sizeof buf), 7u);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(S::Append(buf, nullptr, sizeof buf), 7u);
  // No terminator within the size: nothing written, the size returned.
  char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(S::Append(full, "x", sizeof full), 4u);
  EXPECT_EQ(std::memcmp(full, "abcd", 4), 0);
}

TEST(TextBounded, ComparisonsTolerateNull) {
  EXPECT_TRUE(S::Equals("a", "a"));
  // Two nulls are not equal, so a true result means that both texts exist.
  EXPECT_FALSE(S::Equals(nullptr, nullptr));
  EXPECT_FALSE(S::Equals("a", nullptr));
  EXPECT_TRUE(S::EqualsN("abcX", "abcY", 3));
  EXPECT_TRUE(S::EqualsNoCase("Ostrana-Setup", "OSTRANA-setup"));
  EXPECT_FALSE(S::EqualsNoCase("a", nullptr));
  EXPECT_TRUE(S::EqualsNoCaseN("ABCx", "abcy", 3));
  // Bytes above ASCII are compared as they are, whatever the locale.
  EXPECT_FALSE(S::EqualsNoCase("\xC3\x89", "\xC3\xA9"));
  const char* same = "q";
  EXPECT_EQ(S::CompareNoCase(same, same), 0);
  // Null sorts before text with exactly -1 or 1; for two real texts that differ, just the sign is
  // checked.
  EXPECT_EQ(S::CompareNoCase(nullptr, "a"), -1);
  EXPECT_EQ(S::CompareNoCase("a", nullptr), 1);
  EXPECT_LT(S::CompareNoCase("Apple", "banana"), 0);
  EXPECT_GT(S::CompareNoCase("b", "A"), 0);
  char lower[] = "MiXeD 123";
  S::ToLower(lower);
  EXPECT_STREQ(lower, "mixed 123");
  EXPECT_EQ(S::Length(nullptr), 0u);
}

TEST(TextBounded, Searches) {
  const char* text = "one two three";
  EXPECT_EQ(S::Find(text, "two", 100), text + 4);
  EXPECT_EQ(S::Find(text, "", 100), text);
  EXPECT_EQ(S::Find("", "a", 100), nullptr);
  // The limit covers the whole match and not just its start: "two" sits at 4 to 6, so it needs a
  // limit of 7.
  EXPECT_EQ(S::Find(text, "two", 6), nullptr);  // only positions 0..3 are tried
  EXPECT_EQ(S::Find(text, "two", 7), text + 4);
  EXPECT_EQ(S::Find(text, "threes", 100), nullptr);
  EXPECT_EQ(S::Find(static_cast<const char*>(nullptr), "a", 5), nullptr);
  EXPECT_EQ(S::FindChar(text, 't'), text + 4);
  // The terminator is not a findable character here, unlike with strchr.
  EXPECT_EQ(S::FindChar(text, 0), nullptr);
  EXPECT_EQ(S::FindChar(nullptr, 'a'), nullptr);
  EXPECT_EQ(S::FindAnyOf(text, "wx", 100), text + 5);
  EXPECT_EQ(S::FindAnyOf(text, "w", 5), nullptr);
  EXPECT_EQ(S::FindAnyOf(text, "", 100), nullptr);
  EXPECT_EQ(S::FindAnyOf(text, "o", 0), nullptr);
}

TEST(TextPath, Pieces) {
  EXPECT_STREQ(S::GetFileName("a/b\\c.txt"), "c.txt");
  EXPECT_STREQ(S::GetFileName("plain"), "plain");
  EXPECT_STREQ(S::GetFileName(nullptr), "");
  // A dot in a folder name is no extension; the search stays within the last path part.
  EXPECT_STREQ(S::GetExtension("dir.x/file", 0), "");
  EXPECT_STREQ(S::GetExtension("f.tar.gz", 0), ".gz");
  // The second argument skips characters counted from the dot, so 1 drops the dot itself. A skip
  // past the end, as in the next case, gives the empty text.
  EXPECT_STREQ(S::GetExtension("f.tar.gz", 1), "gz");
  EXPECT_STREQ(S::GetExtension("f.", 5), "");
  EXPECT_STREQ(S::GetExtension(nullptr, 0), "");

  char dir[8], name[8];
  // The folder part keeps its separator and takes seven characters plus the terminator, an exact
  // fit, while "file.txt" is one too long and loses its last letter.
  S::SplitPath("C:\\dir\\file.txt", dir, sizeof dir, name, sizeof name);
  EXPECT_STREQ(dir, "C:\\dir\\");
  EXPECT_STREQ(name, "file.tx");
  S::SplitPath("longfolder/x", dir, sizeof dir, nullptr, 0);
  EXPECT_STREQ(dir, "longfol");
  S::SplitPath(nullptr, dir, sizeof dir, name, sizeof name);
  // Both buffers still held text from the earlier calls, so a null path must clear them.
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(name, "");

  char p[] = "a/b/";
  // The result is 4, the length before the slash is removed, while three characters remain.
  EXPECT_EQ(S::RemoveTrailingSlash(p), 4u);
  EXPECT_STREQ(p, "a/b");
}

TEST(TextPath, TrailingSeparatorTable) {
  struct Row {
    const char* path;
    std::size_t size;
    char separator;
    const char* expected;
  };
  // With no separator given, the first one in the path decides, and a backslash is used if there
  // is none. So "a/b\" has its ending replaced. In a full buffer the last character gives way
  // ("abc" in 4 bytes becomes "ab\"), and a size smaller than the text changes nothing.
  const Row rows[] = {
      {"a/b\\", 16, 0, "a/b/"},  {"abc", 4, 0, "ab\\"},   {"", 16, 0, "\\"},    {"a/b", 16, 0, "a/b/"},
      {"a\\b", 16, 0, "a\\b\\"}, {"a/b/", 16, 0, "a/b/"}, {"ab", 16, '/', "ab/"}, {"ab", 1, 0, "ab"},
  };
  for (const Row& r : rows) {
    char buf[16] = {};
    std::strcpy(buf, r.path);
    S::EnsureTrailingSeparator(buf, r.size, r.separator);
    EXPECT_STREQ(buf, r.expected) << r.path;
  }
}

TEST(TextPath, JoinAndNormalize) {
  struct Row {
    const char* dir;
    const char* name;
    const char* expected;
  };
  // The folder's first separator sets the style for the whole result, so "/sub/file" turns to
  // backslashes after "C:\dir". Leading separators of the name are dropped, which keeps "/x/y"
  // relative when the folder is empty.
  const Row rows[] = {
      {"C:\\dir", "/sub/file", "C:\\dir\\sub\\file"},
      {"", "/x/y", "x/y"},
      {"a/b", "c\\d", "a/b/c/d"},
      {nullptr, "n", "n"},
      {"d", nullptr, "d\\"},
  };
  for (const Row& r : rows) {
    char buf[64];
    EXPECT_STREQ(S::JoinPath(buf, sizeof buf, r.dir, r.name), r.expected);
  }
  char small[6];
  EXPECT_STREQ(S::JoinPath(small, sizeof small, "abc", "defgh"), "abc\\d");

  char out[5];
  EXPECT_STREQ(S::NormalizeSeparators("a\\b/c/d", out, sizeof out), "a\\b\\");
  char same[] = "x/y\\z";
  // Source and destination may be the same buffer, as separators are swapped one for one and the
  // length stays the same.
  EXPECT_STREQ(S::NormalizeSeparators(same, same, sizeof same), "x/y/z");
  EXPECT_EQ(S::NormalizeSeparators("a", nullptr, 4), nullptr);
  EXPECT_EQ(S::NormalizeSeparators("a", out, 0), nullptr);
}

TEST(TextMemory, MoveHandlesOverlap) {
  char buf[] = "abcdef";
  // Source and target share three bytes. Copying front to back would read bytes already
  // overwritten and give "aaaaaf".
  Corvane::Memory::Move(buf + 1, buf, 4);
  EXPECT_STREQ(buf, "aabcdf");
}

#include "base/memory/memory.h"

TEST(TextDuplicate, CopiesThroughTheBaseAllocator) {
  char* copy = S::Duplicate("hello");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "hello");
  // The copy belongs to the caller and goes back through Memory::Free. A copy of the empty text is
  // a real allocation too and must be freed, while null gives null.
  Corvane::Memory::Free(copy);
  EXPECT_EQ(S::Duplicate(nullptr), nullptr);
  char* empty = S::Duplicate("");
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  Corvane::Memory::Free(empty);
}
