/*
 * Runs the file side of the log against real folders: stamped file names, the line format on disk,
 * the set-up of the global file log, and the clean-up of old files. Each test that touches the
 * disk works in its own TempFolder. The sink registry is global to the process, so the LogFiles
 * fixture shuts the log down after every test. The clean-up tests use a fixed present time and set
 * file times by hand, which makes the age limits exact.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/log/sinks.h"

namespace L = ostr::log;
namespace fs = boost::filesystem;

namespace {

// A folder with a random name, so tests running at the same time do not meet. It goes away with
// its contents at the end of the scope, which comes before the fixture's TearDown.
class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() / fs::unique_path("logtest-%%%%-%%%%-%%%%");
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // The error-code form keeps a failed removal from throwing out of the destructor.
    boost::system::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Binary mode keeps carriage returns visible to the comparisons. A file that cannot be opened
// reads as empty.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p.string(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> Names(const TempFolder& folder) {
  std::set<std::string> names;
  for (fs::directory_iterator it(folder.str()), end; it != end; ++it) names.insert(it->path().filename().string());
  return names;
}

const std::int64_t kNow = 1800000000LL * 10000000LL;  // 100 ns units since 1970
constexpr std::time_t kNowSeconds = 1800000000;
constexpr std::time_t kDay = 86400;

// The temporary stream is closed at the end of its statement, before the time is set; a later
// write would move the time again.
void Touch(const TempFolder& folder, const std::string& name, std::time_t written) {
  std::ofstream(((folder / name)).string()) << "x";
  fs::last_write_time(folder / name, written);
}

// Keeps only the message texts. The vector is borrowed and must live until the sink is removed
// from the registry.
class CaptureSink final : public L::Sink {
 public:
  explicit CaptureSink(std::vector<std::string>* out) : out_(out) {}
  void Write(const L::Entry& e) override { out_->push_back(e.message); }

 private:
  std::vector<std::string>* out_;
};

class LogFiles : public ::testing::Test {
 protected:
  void TearDown() override { L::Shutdown(); }
};

}  // namespace

TEST_F(LogFiles, FileNamesGetTheUtcStamp) {
  // Day 9847 counted from the start of 2000, then 45296 seconds, which is 12:34:56. The 999999999
  // nanoseconds on top must be cut, not rounded up to second 57.
  const Corvane::Time::Time t = (9847LL * 86400 + 45296) * 1000000000LL + 999999999;
  EXPECT_EQ(L::MakeLogFileName("Logs/ostrana-setup.log", t), "Logs/ostrana-setup-20261217T123456.log");
  EXPECT_EQ(L::MakeLogFileName("noext", t), "noext-20261217T123456");
  EXPECT_EQ(L::MakeLogFileName("a.b.log", t), "a.b-20261217T123456.log");
  // The last point of the whole text counts, also inside a folder name.
  EXPECT_EQ(L::MakeLogFileName("dir.v2/name", t), "dir-20261217T123456.v2/name");
}

TEST_F(LogFiles, FileSinkWritesCrLfLinesAndFlushesEach) {
  TempFolder folder;
  const fs::path path = folder / "plain.log";
  L::FileSink sink(path.string());
  ASSERT_TRUE(sink.IsOpen());
  L::Entry e;
  e.source = "Main";
  e.timestamp = "2026-12-17 12:34:56.000042";
  e.thread = "1a2c";
  e.level = 2;
  e.message = "first";
  sink.Log(e);
  // Flushed already: another reader sees the whole line.
  EXPECT_EQ(ReadAll(path), "I 2026-12-17 12:34:56.000042 [Main] {1a2c} first\r\n");
  // A bare line feed inside the message is also turned into CR LF, not just the line end.
  e.message = "two\nparts";
  sink.Log(e);
  EXPECT_NE(ReadAll(path).find("two\r\nparts\r\n"), std::string::npos);

  // Truncate mode starts the file afresh; create-new refuses an existing one.
  L::FileSink again(path.string());
  EXPECT_EQ(ReadAll(path), "");
  // A sink that failed to open is still a usable object: IsOpen tells the failure and Log does
  // nothing.
  L::FileSink fresh(path.string(), L::FileSink::Mode::kCreateNew);
  EXPECT_FALSE(fresh.IsOpen());
  fresh.Log(e);  // dropped
}

TEST_F(LogFiles, SetUpOpensAStampedFileAndNeverTruncatesAnother) {
  TempFolder folder;
  ASSERT_TRUE(L::InitializeFileLog(folder.str(), "ostrana-setup.log"));
  EXPECT_TRUE(L::IsSetUp());
  const std::string first = L::GetLogFilePath();
  const std::string name = fs::path(first).filename().string();
  // The stamp depends on the clock, so only the length, the 14-character prefix and the extension
  // are compared.
  ASSERT_EQ(name.size(), std::string("ostrana-setup-20261217T123456.log").size()) << name;
  EXPECT_EQ(name.substr(0, 14), "ostrana-setup-");
  EXPECT_EQ(name.substr(name.size() - 4), ".log");
  const L::Source main("Main");
  OSTR_LOG(main, L::kInfo) << "hello";
  // Read while the log is still open, so this also relies on the line being flushed at once.
  const std::string text = ReadAll(first);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(0, 2), "I ");
  EXPECT_NE(text.find("[Main] {"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 7), "hello\r\n");

  // A second set-up within the same second (a restarted copy) gets its own file.
  // Make the clash certain by creating every name this second could give.
  L::Shutdown();
  const std::string stamped = L::MakeLogFileName(folder.str() + "/ostrana-launcher.log");
  std::ofstream(stamped) << "parent's lines\r\n";
  ASSERT_TRUE(L::InitializeFileLog(folder.str(), "ostrana-launcher.log"));
  const std::string second = L::GetLogFilePath();
  // Had the clock moved on, the new file would have a free name of its own and there would be no
  // clash to check. Otherwise the number goes before the extension, after the stamp.
  if (second != stamped) {  // the second did not tick over meanwhile
    EXPECT_EQ(ReadAll(stamped), "parent's lines\r\n");
    EXPECT_NE(second.find("-2.log"), std::string::npos) << second;
  }
}

// A missing folder is not created. Set-up returns false and says so on stderr, the path stays
// empty, and later log lines go nowhere without an error.
TEST_F(LogFiles, MissingFolderIsReportedAndTheProgramGoesOn) {
  TempFolder folder;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(L::InitializeFileLog(folder.str() + "/no/such/folder", "ostrana-setup.log"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Log file could not be opened"), std::string::npos);
  EXPECT_EQ(L::GetLogFilePath(), "");
  const L::Source main("Main");
  OSTR_LOG(main, L::kError) << "dropped quietly";
  EXPECT_FALSE(L::RemoveOldLogFiles(folder.str() + "/no/such/folder", {"ostrana-setup"}));
}

// Two rules together: matching files older than 14 days go, then the oldest of the rest go until
// 15 are left for that prefix. With 20 files, 3 of them old, 17 remain after the first rule, so
// two more are removed.
TEST_F(LogFiles, RetentionTable) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::time_t>> files;  // name, age in seconds
    std::set<std::string> removed;
  };
  std::vector<std::pair<std::string, std::time_t>> sixteen;
  // Ages run from 20 minutes down to 5, so the lowest number is the oldest file and the first to
  // go.
  for (int i = 0; i < 16; ++i) sixteen.emplace_back("ostrana-setup-" + std::to_string(100 + i) + ".log", (20 - i) * 60);
  std::vector<std::pair<std::string, std::time_t>> twenty;
  for (int i = 0; i < 17; ++i) twenty.emplace_back("ostrana-setup-y" + std::to_string(100 + i) + ".log", (30 - i) * 60);
  for (int i = 0; i < 3; ++i) twenty.emplace_back("ostrana-setup-o" + std::to_string(i) + ".log", 15 * kDay + i);
  std::vector<std::pair<std::string, std::time_t>> ties = sixteen;
  ties[0].second = ties[1].second;  // the two oldest share a time: the first name goes
  std::vector<std::pair<std::string, std::time_t>> mixed;
  for (int i = 0; i < 16; ++i) mixed.emplace_back("OSTRANA-LAUNCHER-" + std::to_string(100 + i) + ".LOG", (20 - i) * 60);
  mixed.emplace_back("other-old.log", 400 * kDay);
  mixed.emplace_back("ostrana-setup-old.txt", 400 * kDay);
  // Shows that the limit holds for each prefix on its own: counted together with the 16 launcher
  // files, this would make 17 and cost two files instead of one.
  mixed.emplace_back("ostrana-setup-one.log", 1);

  const Row rows[] = {
      {"16 young files", sixteen, {"ostrana-setup-100.log"}},
      {"20 files, 3 old",
       twenty,
       {"ostrana-setup-o0.log", "ostrana-setup-o1.log", "ostrana-setup-o2.log", "ostrana-setup-y100.log",
        "ostrana-setup-y101.log"}},
      {"equal times", ties, {"ostrana-setup-100.log"}},
      {"capitals, other names, other extensions", mixed, {"OSTRANA-LAUNCHER-100.LOG"}},
      {"14 days exactly stays", {{"ostrana-setup-edge.log", 14 * kDay}, {"ostrana-setup-older.log", 14 * kDay + 1}},
       {"ostrana-setup-older.log"}},
  };
  for (const Row& r : rows) {
    TempFolder folder;
    std::set<std::string> all;
    for (const auto& [name, age] : r.files) {
      Touch(folder, name, kNowSeconds - age);
      all.insert(name);
    }
    std::vector<std::string> lines;
    L::GetSinkRegistry().AddSink(new CaptureSink(&lines));
    // Passing kNow instead of the real clock lets the edge row tell exactly 14 days, which stays,
    // from one second more.
    ASSERT_TRUE(L::RemoveOldLogFiles(folder.str(), {"ostrana-setup", "ostrana-launcher"}, kNow)) << r.what;
    // Removes this row's sink before its vector goes out of scope, and leaves an empty registry
    // for the next row.
    L::Shutdown();
    std::set<std::string> expected;
    for (const auto& n : all) {
      if (!r.removed.count(n)) expected.insert(n);
    }
    EXPECT_EQ(Names(folder), expected) << r.what;
    // Sets make the comparison independent of the order in which files are removed.
    std::set<std::string> logged;
    for (const auto& line : lines) logged.insert(line);
    std::set<std::string> expectedLines;
    for (const auto& n : r.removed) expectedLines.insert("Removing old/extra log file: " + n);
    EXPECT_EQ(logged, expectedLines) << r.what;
  }
}
