/*
 * Checks opening URLs, copying and searching paths, formatting into a fixed buffer, and reference
 * counts. The URL tests run a real child process: the fixture puts a script ahead of the system
 * opener on PATH, the script appends what it was given to a text file, and the test reads that
 * file back. The other tests call the functions directly and compare the returned text, pointers
 * or counts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "base/misc/browser.h"
#include "base/misc/refcount.h"
#include "base/text/format.h"
#include "base/text/string.h"

namespace fs = boost::filesystem;

namespace {

// A stand-in opener first on PATH: records each argument on its own line. The
// real opener would start a desktop browser, which gives nothing back to read.
class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("opener-%%%%-%%%%");
    fs::create_directories(dir_);
    record_ = (dir_ / "argv.txt").string();
    const std::string script = (dir_ / "xdg-open").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before it is made executable and run. The script reads FAKE_OPENER_EXIT from its
    // environment, so a test can choose the exit code later without rewriting it.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record_
                          << "'; done\nprintf 'argc=%s\\n' \"$#\" >> '" << record_ << "'\nexit ${FAKE_OPENER_EXIT:-0}\n";
    ::chmod(script.c_str(), 0755);
    // Kept for TearDown. PATH belongs to the whole process, so a value left behind would reach
    // later tests.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("FAKE_OPENER_EXIT");
    fs::remove_all(dir_);
  }
  // If the opener never ran there is no file; the stream then fails to open and the result is an
  // empty string, which the refusal test relies on.
  std::string Recorded() {
    std::ifstream in(record_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The script appends, so without this each row would also read the records of the rows before
  // it.
  void Forget() { fs::remove(record_); }

  fs::path dir_;
  std::string record_;
  std::string oldPath_;
};

}  // namespace

TEST_F(FakeOpener, WebAndFileUrlsReachTheOpenerAsOneArgument) {
  struct Row {
    const char* url;
    const char* started;  // what the opener receives
  };
  const Row rows[] = {
      {"https://example.test/setup?a=1&b=\"x y\" --flag", "https://example.test/setup?a=1&b=\"x y\" --flag"},
      {"HTTP://example.test/$(touch pwned)", "HTTP://example.test/$(touch pwned)"},
      {"file:///tmp/My%20Games/readme.html", "file:///tmp/My Games/readme.html"},
      {"file:///tmp/a%2fb%", "file:///tmp/a/b"},
      {"file:///tmp/%zzq", "file:///tmp/\x00q"},  // non-hex digits count as 0: the text ends there
  };
  for (const Row& r : rows) {
    Forget();
    ASSERT_TRUE(Corvane::URL::OpenInBrowser(r.url)) << r.url;
    // The argc line proves that spaces, quotes and "--flag" did not split the URL into several
    // arguments.
    EXPECT_EQ(Recorded(), std::string(r.started, std::strlen(r.started)) + "\nargc=1\n") << r.url;
  }
  // A shell that expanded the second row would have run touch and left this file in the working
  // directory.
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(FakeOpener, OtherTextsAreRefused) {
  const char* refused[] = {"/usr/bin/xterm", "--help", "javascript:alert(1)", "ftp://host/x", "",
                           "https://a.test/\nsecond", "file:///tmp/a%0Ab"};
  for (const char* url : refused) EXPECT_FALSE(Corvane::URL::OpenInBrowser(url)) << url;
  EXPECT_FALSE(Corvane::URL::OpenInBrowser(nullptr));
  // One check covers all the calls above, since a single started opener would have left an argc
  // line.
  EXPECT_EQ(Recorded(), "");
}

TEST_F(FakeOpener, AFailingOpenerIsReported) {
  ::setenv("FAKE_OPENER_EXIT", "3", 1);
  // The URL itself is acceptable, so the false can only come from the opener's exit code 3.
  EXPECT_FALSE(Corvane::URL::OpenInBrowser("https://example.test/"));
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(Corvane::URL::OpenInBrowser("https://example.test/"));
}

TEST(PathText, SeparatorCopiesAndMarkers) {
  char buf[8];
  // The source has nine characters and the buffer eight bytes, so seven characters and the
  // terminator fit and the rest is cut.
  Corvane::String::CopyWithForwardSlashes("a\\b\\c\\d\\e", buf, sizeof buf);
  EXPECT_STREQ(buf, "a/b/c/d");
  char same[] = "x/y/z";
  // Source and destination are the same buffer, so the copy has to work in place.
  Corvane::String::CopyWithBackslashes(same, same, sizeof same);
  EXPECT_STREQ(same, "x\\y\\z");
  Corvane::String::CopyWithBackslashes(nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "");

  const char* p = "C:/x\\y/z";
  // The limit of 100 lies far past the end of the text, so the search has to stop at the
  // terminator. With a limit of 5 only indexes 0 to 4 count, and the backslash at 4 is found.
  EXPECT_EQ(Corvane::String::FindLastSlash(p, 100), p + 6);
  EXPECT_EQ(Corvane::String::FindLastSlash(p, 5), p + 4);
  EXPECT_EQ(Corvane::String::FindLastSlash("abc", 3), nullptr);

  const char* twice = "/home/u/apps/ostrana/x/Apps/Ostrana/y";
  // The lower-case folder at offset 7 matches too, so case is ignored; the second match starts at
  // 22.
  EXPECT_EQ(Corvane::String::FindOstranaAppsPath(twice), twice + 7);
  EXPECT_EQ(Corvane::String::FindLastOstranaAppsPath(twice), twice + 22);
  EXPECT_EQ(Corvane::String::FindOstranaAppsPath("/Apps/Ostrana"), nullptr);  // needs the trailing slash
  EXPECT_EQ(Corvane::String::FindLastOstranaAppsPath("/Apps/Ostran"), nullptr);
  const char* exact = "/Apps/Ostrana";
  // Unlike the search for the first match, this one accepts the marker at the very end of the
  // text.
  EXPECT_EQ(Corvane::String::FindLastOstranaAppsPath(exact), exact);

  char out[Corvane::String::kFormatBufferSize];
  const std::string big(3000, 'q');
  EXPECT_EQ(std::strlen(Corvane::String::FormatToBuffer(out, "%s-%d", big.c_str(), 1)), 1023u);
  EXPECT_STREQ(Corvane::String::FormatToBuffer(out, "n=%d", 7), "n=7");
}

namespace {
struct Counted : Corvane::Lock::RefCounted {
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  // Counts destructions in a variable of the test, which has to outlive the object.
  ~Counted() override { ++*destroyed_; }
  int* destroyed_;
};
}  // namespace

TEST(RefCount, LastReleaseDestroysOnce) {
  int destroyed = 0;
  auto* object = new Counted(&destroyed);
  {
    // A new object starts at zero references, so the first RefPtr brings the count to 1.
    Corvane::Lock::RefPtr<Counted> a(object);
    EXPECT_EQ(object->Count(), 1);
    a.Assign(object);  // the same object: no change
    EXPECT_EQ(object->Count(), 1);
    Corvane::Lock::RefPtr<Counted> b = a;
    EXPECT_EQ(object->Count(), 2);
    b.Assign(nullptr);
    EXPECT_EQ(object->Count(), 1);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
  auto* direct = new Counted(&destroyed);
  direct->AddRef();
  direct->AddRef();
  EXPECT_EQ(direct->Release(), 1);
  // This release deletes the object, so the pointer must not be used afterwards.
  EXPECT_EQ(direct->Release(), 0);
  EXPECT_EQ(destroyed, 2);
}
