/*
 * Tests the channel log by printing through it, forcing its files closed and reading them back
 * from a temporary folder. The fixture swaps the log's clock for a counter that tests advance by
 * hand, so idle limits and slot ages are checked without waiting. It sets up channel 0 as the
 * normal one and channel 3 as a muted copy. The log's state belongs to the process, so the fixture
 * closes open files before and after a test, and the shut-down test has to come last. The exit
 * behaviour is tested in a child process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>

#include "base/channellog/channel_log.h"
#include "file_test_support.h"

namespace Log = Corvane::Log;
using crv_test::TempDir;

namespace {

// Shared by the tests and not set back between them, so the log does not see time run backwards
// from one test to the next.
std::atomic<std::uint64_t> g_fakeNow{1000000};
std::uint64_t FakeNow() { return g_fakeNow.load(); }

// Moves on by one character after a match, so overlapping matches count too.
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ChannelLog : public ::testing::Test {
protected:
    void SetUp() override {
        Log::SetClock(FakeNow);
        // Closes what earlier code in the process left open, so that OpenFileCount starts from
        // zero.
        Log::CloseExpiredFiles(true);
        Log::Channel zero;
        zero.mode = "a";
        zero.firstHeader = Log::StartHeader;
        zero.dayHeader = Log::DateHeader;
        zero.maxOpenMs = 30000;
        zero.maxIdleMs = 15000;
        zero.folder = dir_.path();
        Log::ConfigureChannel(0, zero);
        Log::Channel muted = zero;
        muted.muted = true;
        Log::ConfigureChannel(3, muted);
    }
    void TearDown() override {
        // The files are closed while the folder still exists, since dir_ is destroyed only after
        // TearDown.
        Log::CloseExpiredFiles(true);
        Log::SetClock(nullptr);
    }
    TempDir dir_;
};

}  // namespace

TEST_F(ChannelLog, HeadersStampsAndNamePatterns) {
    ASSERT_TRUE(Log::Printf(0, "Logs/repair-on-demand.log", "line %d\n", 1));
    ASSERT_TRUE(Log::Printf(0, "Logs/repair-on-demand.log", "line %d\n", 2));
    Log::CloseExpiredFiles(true);
    const std::string text = crv_test::ReadFile(dir_ / "Logs/repair-on-demand.log");
    // The header must appear once, before the first line, although two lines were printed. The
    // Logs folder does not exist in the new temporary folder, so the log has to create it.
    EXPECT_TRUE(std::regex_search(text, std::regex("^\n#-{59}\n# System started at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{4}\n"
                                                   "# system: .+\n#-{59}\n\\d\\d:\\d\\d:\\d\\d\\.\\d{4} line 1\n"
                                                   "\\d\\d:\\d\\d:\\d\\d\\.\\d{4} line 2\n$")))
        << text;

    ASSERT_TRUE(Log::Printf(0, "daily-%Y.log", "x"));
    ASSERT_TRUE(Log::Printf(0, "stamp-%T-100%%.log", "x"));
    Log::CloseExpiredFiles(true);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    // Names are matched by shape, because the date in them is that of the run. %Y gives six
    // digits, %T two groups of six, and %% a single percent sign.
    int daily = 0, stamped = 0;
    for (const auto& n : names) {
        daily += std::regex_match(n, std::regex("daily-\\d{6}\\.log"));
        stamped += std::regex_match(n, std::regex("stamp-\\d{6}-\\d{6}-100%\\.log"));
    }
    EXPECT_EQ(daily, 1);
    EXPECT_EQ(stamped, 1);
}

TEST_F(ChannelLog, MutedAndDroppedChannelsWriteNothing) {
    EXPECT_FALSE(Log::IsChannelEnabled(3));
    // Printing to a muted channel, or to channel 4, which the fixture does not configure, counts
    // as success: the text is dropped without an error.
    ASSERT_TRUE(Log::Printf(3, "muted.log", "hidden\n"));
    ASSERT_TRUE(Log::Printf(4, "dropped.log", "hidden\n"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "muted.log"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "dropped.log"));
    Log::SetChannelMuted(3, false);
    ASSERT_TRUE(Log::Printf(3, "muted.log", "shown\n"));
    Log::CloseExpiredFiles(true);
    EXPECT_NE(crv_test::ReadFile(dir_ / "muted.log").find("shown"), std::string::npos);
    // Muting channel 0 mutes everything.
    Log::SetChannelMuted(0, true);
    EXPECT_FALSE(Log::IsChannelEnabled(3));
    Log::SetChannelMuted(0, false);
}

TEST_F(ChannelLog, IdleFilesCloseAndReopenWithoutNewHeaders) {
    ASSERT_TRUE(Log::Printf(0, "idle.log", "first\n"));
    EXPECT_EQ(Log::OpenFileCount(), 1);
    g_fakeNow += 10000;
    Log::CloseExpiredFiles(false);
    EXPECT_EQ(Log::OpenFileCount(), 1) << "10 s idle is within the limit";
    // The file has now been idle for 20000 ms, past maxIdleMs of 15000 but short of maxOpenMs of
    // 30000, so it is the idle limit that closes it.
    g_fakeNow += 10000;
    Log::CloseExpiredFiles(false);
    EXPECT_EQ(Log::OpenFileCount(), 0) << "20 s idle passes the 15 s limit";
    ASSERT_TRUE(Log::Printf(0, "idle.log", "second\n"));
    Log::CloseExpiredFiles(true);
    const std::string text = crv_test::ReadFile(dir_ / "idle.log");
    EXPECT_EQ(Count(text, "# System started at"), 1);
    // One header has two rules, above and below its text. The dashes follow the # directly, so the
    // text lines between them do not match.
    EXPECT_EQ(Count(text, "#-----"), 2);
    EXPECT_NE(text.find("second\n"), std::string::npos);

    // A file gone since its slot last wrote gets the date header.
    std::filesystem::remove(dir_ / "idle.log");
    ASSERT_TRUE(Log::Printf(0, "idle.log", "third\n"));
    Log::CloseExpiredFiles(true);
    const std::string again = crv_test::ReadFile(dir_ / "idle.log");
    EXPECT_EQ(Count(again, "# System started at"), 0);
    EXPECT_TRUE(std::regex_search(again, std::regex("^\n#-{59}\n# \\d{4}-\\d\\d-\\d\\d\n# system: ")));
}

TEST_F(ChannelLog, SeventeenthFileTakesTheLeastRecentlyWrittenSlot) {
    for (int i = 0; i < 16; ++i) {
        // Each write gets its own time, so there is no tie over which slot is the oldest.
        g_fakeNow += 1;
        ASSERT_TRUE(Log::Printf(0, ("file" + std::to_string(i) + ".log").c_str(), "%d\n", i));
    }
    EXPECT_EQ(Log::OpenFileCount(), 16);
    g_fakeNow += 1;
    ASSERT_TRUE(Log::Printf(0, "file0.log", "again\n"));  // file1 is now the oldest
    g_fakeNow += 1;
    ASSERT_TRUE(Log::Printf(0, "file16.log", "new\n"));
    EXPECT_EQ(Log::OpenFileCount(), 16);
    // file1's slot was taken: writing it again takes another slot and opens it anew.
    g_fakeNow += 1;
    // By the same rule this write takes the slot of file2, by now the least recently written.
    ASSERT_TRUE(Log::Printf(0, "file1.log", "back\n"));
    Log::CloseExpiredFiles(true);
    const std::string one = crv_test::ReadFile(dir_ / "file1.log");
    // Both texts are there because mode "a" appends when the file is opened a second time.
    EXPECT_NE(one.find("1\n"), std::string::npos);
    EXPECT_NE(one.find("back\n"), std::string::npos);
    EXPECT_NE(crv_test::ReadFile(dir_ / "file16.log").find("new\n"), std::string::npos);
}

// Runs last in this file: shut-down is final for the process.
TEST_F(ChannelLog, ZzAfterShutdownNothingIsWritten) {
    ASSERT_TRUE(Log::Printf(0, "before.log", "x\n"));
    // TearDown still runs after this, so closing files and setting the clock must be harmless once
    // the log is shut down.
    Log::Shutdown();
    EXPECT_EQ(Log::OpenFileCount(), 0);
    // Unlike a muted channel, a log that is shut down reports failure.
    EXPECT_FALSE(Log::Printf(0, "after.log", "x\n"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "after.log"));
}

namespace {
// A line written and the process ended with the file still open, as the
// archive library's repair log is: the log closes it on its way out.
void LogALineAndExit(const std::string& folder) {
    Log::Channel zero;
    zero.mode = "a";
    zero.folder = folder;
    Log::ConfigureChannel(0, zero);
    // A failed write leaves with code 3 and skips the exit handlers, so the parent can tell it
    // from the expected code 0.
    if (!Log::Printf(0, "Logs/repair-on-demand.log", "line\n")) std::_Exit(3);
    std::fputs("exiting\n", stderr);
    // std::exit runs the exit handlers and static destructors, whose order is what the test
    // checks.
    std::exit(0);
}
}  // namespace

// The log writes through the file layer, so it must shut down first: the
// file layer reports every stream still open when it shuts down.
TEST(ChannelLogDeathTest, FilesOpenAtExitAreClosedBeforeTheFileLayerLooksForLeaks) {
    // In this style the child starts the test program again and runs this test up to EXPECT_EXIT.
    // GoogleTest runs suites named *DeathTest before the others, so this comes before the
    // shut-down test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body afresh: it writes into the parent's folder.
    std::optional<TempDir> dir;
    // Only the parent finds the variable unset, so it alone creates and owns the folder. The child
    // inherits the variable and finds the folder there.
    if (!std::getenv("CRV_LOG_EXIT_FOLDER")) {
        dir.emplace();
        ::setenv("CRV_LOG_EXIT_FOLDER", dir->path().c_str(), 1);
    }
    const std::string folder = std::getenv("CRV_LOG_EXIT_FOLDER");
    // "exiting" shows that the child got past its write, and the absence of "Leaked" that the file
    // layer found no open stream.
    EXPECT_EXIT(LogALineAndExit(folder), testing::ExitedWithCode(0),
                testing::AllOf(testing::HasSubstr("exiting"), testing::Not(testing::HasSubstr("Leaked"))));
    ::unsetenv("CRV_LOG_EXIT_FOLDER");
    // The child did not close the file itself, so finding the line here shows that it was written
    // out during exit.
    std::ifstream in(std::filesystem::path(folder) / "Logs/repair-on-demand.log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("line\n"), std::string::npos);
}
