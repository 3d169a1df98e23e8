/*
 * Tests the log from the OSTR_LOG macro to the sinks: the text of a line, time stamps, level
 * filtering, dispatch through the global registry, and the start and stop of a threaded sink.
 * Entries logged by the macro reach a CaptureSink, which stores them for comparison. The
 * formatting and threaded tests build entries by hand and bypass the registry.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/log/sinks.h"

namespace L = ostr::log;

namespace {

const L::Source kTest("Test");

// Keeps copies of what it is handed; the registry owns it.
class CaptureSink final : public L::Sink {
 public:
  explicit CaptureSink(std::vector<L::Entry>* out) : out_(out) {}
  void Write(const L::Entry& e) override { out_->push_back(e); }

 private:
  std::vector<L::Entry>* out_;
};

class LogFront : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so no registered sink outlives the vector it writes to.
  void TearDown() override { L::Shutdown(); }
  std::vector<L::Entry> captured;
};

}  // namespace

// The level picks the letter in front. An empty message still leaves the space after the thread,
// and the place in brackets appears only when a file is given. The formatter adds no line end.
TEST_F(LogFront, LineTextTable) {
  struct Row {
    L::Level level;
    std::string message;
    std::string file;
    std::uint32_t line;
    std::string expected;
  };
  const std::string head = " 2026-12-17 12:34:56.000042 [Main] {1a2c} ";
  const Row rows[] = {
      {0, "n", "", 0, "N" + head + "n"},
      {1, "debug text", "", 0, "D" + head + "debug text"},
      {2, "i", "", 0, "I" + head + "i"},
      {3, "w", "", 0, "W" + head + "w"},
      {4, "e", "", 0, "E" + head + "e"},
      {5, "f", "", 0, "F" + head + "f"},
      {2, "", "", 0, "I" + head},
      {3, "with file", "worker.cpp", 42, "W" + head + "with file (worker.cpp:42)"},
  };
  for (const Row& r : rows) {
    L::Entry e;
    e.source = "Main";
    e.timestamp = "2026-12-17 12:34:56.000042";
    e.thread = "1a2c";
    e.level = r.level;
    e.message = r.message;
    e.file = r.file;
    e.line = r.line;
    std::ostringstream out;
    L::FormatLogLine(out, e);
    EXPECT_EQ(out.str(), r.expected);
  }
}

TEST_F(LogFront, TimestampsKeepTheirLeadingZeros) {
  // 2026-12-17 12:34:56 UTC plus 42 microseconds and 999 nanoseconds (cut).
  const Corvane::Time::Time t = (9847LL * 86400 + 45296) * 1000000000LL + 42999;
  EXPECT_EQ(L::FormatTimestampAt(t), "2026-12-17 12:34:56.000042");
  EXPECT_EQ(L::FormatTimestampAt(0), "2000-01-01 00:00:00.000000");
  // 10 characters of date, a space, 8 of time, a point and 6 digits make 26.
  EXPECT_EQ(std::string(L::FormatTimestamp()).size(), 26u);
  const std::string thread = L::GetThreadText();
  EXPECT_FALSE(thread.empty());
  EXPECT_EQ(thread.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Noise is below the level let through, so three log statements give two entries. A null text
// prints as (null), and a statement with nothing streamed into it still produces an entry.
TEST_F(LogFront, LevelsAndDispatch) {
  auto* sink = new CaptureSink(&captured);
  L::GetSinkRegistry().AddSink(sink);
  L::GetSinkRegistry().AddSink(sink);  // once only
  EXPECT_EQ(L::GetSinkRegistry().SinkCount(), 1u);

  OSTR_LOG(kTest, L::kNoise) << "never composed";
  OSTR_LOG(kTest, L::kDebug) << "count=" << 5 << ' ' << static_cast<const char*>(nullptr) << ' ' << std::string("s");
  OSTR_LOG(kTest, L::kError);
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].level, L::kDebug);
  EXPECT_EQ(captured[0].message, "count=5 (null) s");
  EXPECT_EQ(captured[0].source, "Test");
  EXPECT_EQ(captured[0].thread, L::GetThreadText());
  EXPECT_EQ(captured[0].timestamp.size(), 26u);
  EXPECT_EQ(captured[1].message, "");
}

TEST_F(LogFront, LinesAfterShutdownAreDropped) {
  auto* sink = new CaptureSink(&captured);
  L::GetSinkRegistry().AddSink(sink);
  OSTR_LOG(kTest, L::kInfo) << "kept";
  L::Shutdown();
  EXPECT_EQ(L::GetSinkRegistry().SinkCount(), 0u);
  OSTR_LOG(kTest, L::kInfo) << "dropped";
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_FALSE(L::IsSetUp());
}

TEST_F(LogFront, ThreadedSinkWritesOnlyWhileStarted) {
  // Declared outside the inner block, so the stream outlives the sink and can be checked after its
  // destruction.
  std::ostringstream out;
  {
    L::StreamSink sink(out);
    L::Entry e;
    e.source = "S";
    e.timestamp = "T";
    e.message = "before start";
    sink.Log(e);
    EXPECT_EQ(out.str(), "");  // never started: Log writes nothing

    sink.Start();
    for (int i = 0; i < 100; ++i) {
      e.message = "m" + std::to_string(i);
      sink.Log(e);
    }
    sink.Flush();  // the old writer has written everything queued
    std::string text = out.str();
    EXPECT_NE(text.find("m0\n"), std::string::npos);
    EXPECT_NE(text.find("m99\n"), std::string::npos);
    // Lines keep the order in which they were queued. The line feed in the search text keeps m9
    // from matching m90.
    EXPECT_LT(text.find("m9\n"), text.find("m10\n"));
    e.message = "after flush";
    sink.Log(e);
    // Stop writes what is still queued before it returns, so the line is there without another
    // Flush. Lines logged later are dropped.
    sink.Stop();
    EXPECT_NE(out.str().find("after flush\n"), std::string::npos);
    e.message = "after stop";
    sink.Log(e);
  }
  EXPECT_EQ(out.str().find("after stop"), std::string::npos);
  // The early line was not held back for Start either: it never appears.
  EXPECT_EQ(out.str().find("before start"), std::string::npos);
}
