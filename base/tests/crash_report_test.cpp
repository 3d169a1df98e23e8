// Children that crash on purpose: each must write the error log and exit 1.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "base/crash/crash.h"
#include "base/thread/thread.h"
#include "file_test_support.h"

namespace Debug = Corvane::Debug;
using crv_test::TempDir;

namespace {

// Volatile, so the compiler must load the pointer at each use and cannot reason from its being
// null.
int* volatile g_null = nullptr;
volatile int g_zero = 0;

// Volatile, so the compiler cannot conclude that Recurse has no end.
volatile bool g_keepGoing = true;

// The faults must reach the handler, not the undefined-behaviour checks.
__attribute__((noinline, no_sanitize("undefined"))) void WriteNull(int value) { *g_null = value; }
__attribute__((noinline, no_sanitize("undefined"))) int ReadNull() { return *g_null; }
__attribute__((noinline, no_sanitize("undefined"))) int Divide(int a) { return a / g_zero; }

__attribute__((noinline)) int Recurse(int depth) {
    // Each call uses at least 1 KB of stack, so an 8 MB stack is gone within 8192 calls. Adding
    // pad[0] after the inner call keeps the recursion from being turned into a loop.
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (!g_keepGoing) return pad[0];
    return Recurse(depth + 1) + pad[0];
}

// A signal handler cannot run on a stack that is used up, so a thread needs an alternate one; this
// checks a thread made by Thread::CreateThread. If the thread cannot be created the function
// returns, and the child ends with 42.
void OverflowOnBaseThread() {
    Corvane::Thread::ThreadRecord* record = nullptr;
    auto overflow = [](void*) -> std::uint32_t { return static_cast<std::uint32_t>(Recurse(0)); };
    if (Corvane::Thread::CreateThread(overflow, nullptr, &record, "Overflowing Worker", 0))
        Corvane::Thread::WaitForThread(record);
}

// Called in the child after the fork, so the test process keeps its own signal handling. The
// values set here appear again in kHeader and in the "(build 3100)" check, and must change
// together with them.
void Install(const std::string& folder) {
    Debug::ReportConfig config;
    Debug::InitReportConfig(&config, 3100);
    std::snprintf(config.errorFolder, sizeof config.errorFolder, "%s", folder.c_str());
    std::snprintf(config.applicationName, sizeof config.applicationName, "Bootstrapper");
    std::snprintf(config.moduleName, sizeof config.moduleName, "Bootstrapper");
    std::snprintf(config.buildText, sizeof config.buildText, "Bootstrapper 1.18.4.3100");
    std::snprintf(config.platform, sizeof config.platform, "All PC");
    config.projectId = 127;
    config.reporterPath[0] = '\0';
    Debug::InstallCrashHandler(config);
}

// The defaults stand for a child that left no report: an empty log and mode 0.
struct Outcome {
    int exitCode = -1;
    bool hung = false;
    std::string log;
    mode_t mode = 0;
};

Outcome CrashChild(const TempDir& dir, const std::function<void()>& crash) {
    // The child starts with the calling thread alone, whatever threads the test process has. The
    // thread counts expected in the reports depend on this.
    pid_t pid = ::fork();
    if (pid == 0) {
        Install(dir.path());
        // An exception that reaches this point is swallowed and the child exits with 42, so it
        // cannot run on into the test framework. This is why the uncaught exception case throws on
        // a thread of its own.
        try {
            crash();
        } catch (...) {
        }
        ::_exit(42);  // not reached
    }
    Outcome out;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // With WNOHANG, waitpid returns 0 while the child is still running. Polling allows a limit of
    // 30 seconds, so a handler that deadlocks fails the test instead of blocking it.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The killed child has been reaped by now, so status is valid below and gives 128 + 9
            // = 137.
            out.hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Death by signal is mapped above 128, for example 139 for SIGSEGV (11), so it cannot be taken
    // for the handler's exit code of 1.
    out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        // The suffix " Crash.txt" is 10 characters long. The size test keeps the subtraction from
        // wrapping on shorter names.
        if (name.size() > 10 && name.substr(name.size() - 10) == " Crash.txt") {
            out.log = crv_test::ReadFile(entry.path().string());
            struct stat st {};
            ::stat(entry.path().c_str(), &st);
            // Drops the file type bits and keeps the permissions.
            out.mode = st.st_mode & 0777;
        }
    }
    return out;
}

// Must match the report byte for byte, including the order of the fields and the blank line at the
// end.
const char kHeader[] =
    "<Application>Bootstrapper\n<CorvaneError.ProjectId>127\n<CorvaneError.Module>Bootstrapper\n"
    "<CorvaneError.BuildNumber>Bootstrapper 1.18.4.3100\n<CorvaneError.Platform>All PC\n"
    "<CorvaneError.DesktopOS>Win\n<CorvaneError.IssueType>Exception\n<CorvaneError.Priority>None\n\n";

}  // namespace

TEST(CrashReport, EachKindOfCrashIsReportedAndEnds) {
    // The crash runs in the child; summary and detail are texts that its report must contain.
    struct Case {
        const char* name;
        std::function<void()> crash;
        const char* summary;
        const char* detail;
    };
    // Faults are expected under their Windows exception codes and names, although the child dies
    // of POSIX signals. The results of ReadNull, Divide and Recurse are printed so that the
    // compiler cannot drop the calls.
    const Case cases[] = {
        {"null write", [] { WriteNull(1); }, "<Exception.Summary:>\n0xc0000005 (ACCESS_VIOLATION) at ",
         "The memory could not be written."},
        {"null read", [] { std::printf("%d", ReadNull()); }, "0xc0000005 (ACCESS_VIOLATION) at ",
         "referenced memory at \"0x0000000000000000\".\nThe memory could not be read."},
        {"abort", [] { std::abort(); }, "0x40000015 (Aborted) at ", ""},
        {"uncaught exception", [] { std::thread([] { throw std::runtime_error("boom in the worker"); }).join(); }, "Unhandled C++ Exception at ",
         "\nboom in the worker\n"},
        {"integer division", [] { std::printf("%d", Divide(7)); }, "0xc0000094 (INT_DIVIDE_BY_ZERO) at ", ""},
        {"stack overflow", [] { std::printf("%d", Recurse(0)); }, "0xc00000fd (STACK_OVERFLOW) at ", ""},
        {"stack overflow on a base thread", [] { OverflowOnBaseThread(); }, "0xc00000fd (STACK_OVERFLOW) at ", ""},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so the report found there can only come from this crash.
        TempDir dir;
        Outcome out = CrashChild(dir, c.crash);
        EXPECT_FALSE(out.hung) << c.name;
        // 1 is the handler's own exit. 42 would mean that the crash did not happen, and more than
        // 128 that a signal ended the child.
        EXPECT_EQ(out.exitCode, 1) << c.name;
        // Without a report the searches below say nothing, so the test stops here and leaves out
        // the remaining cases.
        ASSERT_FALSE(out.log.empty()) << c.name;
        // Only the owner may read or write the report.
        EXPECT_EQ(out.mode, 0600u) << c.name;
        EXPECT_NE(out.log.find("Bootstrapper:  (build 3100)\n"), std::string::npos) << c.name;
        EXPECT_NE(out.log.find("This application has encountered a critical error:\n\nERROR #1 (0x13370001) Fatal Exception\n"),
                  std::string::npos)
            << c.name;
        EXPECT_NE(out.log.find(kHeader), std::string::npos) << c.name;
        EXPECT_NE(out.log.find(c.summary), std::string::npos) << c.name << "\n" << out.log.substr(0, 1500);
        EXPECT_NE(out.log.find(c.detail), std::string::npos) << c.name;
        EXPECT_NE(out.log.find(" : error 1: ERROR #1 (0x13370001) Fatal Exception\n<:Exception.Summary>\n\n"),
                  std::string::npos)
            << c.name;
        EXPECT_NE(out.log.find("<Exception.HashBlock:>\nDBG-OPTIONS<FunctionsOnly>\nDBG-ADDR<"), std::string::npos)
            << c.name;
        // The crashing thread comes first, its stack taken from the crash.
        const bool twoThreads = std::strcmp(c.name, "uncaught exception") == 0 ||
                                std::strcmp(c.name, "stack overflow on a base thread") == 0;
        // In these two cases a second thread crashes while the main thread waits for it to end. In
        // the others the child's only thread crashes.
        const char* threads = twoThreads ? "Showing 2 threads...\n" : "Showing 1 threads...\n";
        EXPECT_NE(out.log.find(std::string(threads) + "======================\n\n\nThread 1/"), std::string::npos) << c.name;
        EXPECT_NE(out.log.find("<Exception.DebugModules:>\nDBG-MODULE<"), std::string::npos) << c.name;
        EXPECT_NE(out.log.find("    x86 Registers\n"), std::string::npos) << c.name;
        EXPECT_NE(out.log.find("Stack: 1024 bytes starting at (ESP = "), std::string::npos) << c.name;
    }
}

TEST(CrashReport, OtherThreadsAreListedAndOnlyOneReportIsWritten) {
    TempDir dir;
    Outcome out = CrashChild(dir, [] {
        // These three only sleep. With the main thread and the crashing one started below they
        // make the 5 threads the report must list.
        for (int i = 0; i < 3; ++i) {
            std::thread([] {
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            }).detach();
        }
        // Gives the sleeping threads time to start before the crash.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Two threads crash at once: one report.
        std::thread([] { WriteNull(2); }).detach();
        // Either thread may reach the handler first; the checks below hold for both orders.
        WriteNull(3);
    });
    EXPECT_FALSE(out.hung);
    EXPECT_EQ(out.exitCode, 1);
    EXPECT_NE(out.log.find("Showing 5 threads...\n"), std::string::npos) << out.log.substr(0, 3000);
    EXPECT_NE(out.log.find("Thread 5/5 - Thread Id: "), std::string::npos);
    std::size_t reports = 0;
    // Counts the text files in the folder, so a second report under another name would be noticed.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        reports += entry.path().extension() == ".txt";
    }
    EXPECT_EQ(reports, 1u);
}

namespace {
// Not inlined, so it has a frame of its own for the report to name.
__attribute__((noinline, no_sanitize("undefined"))) void CrashHereForTheFrameLine() {
    WriteNull(5);
    // A store after the call keeps it from becoming a tail call, which would take this function
    // off the stack before the crash.
    g_keepGoing = false;
}
}  // namespace

// The crashing thread's frames name their functions with offsets, and the
// executable's frames their source file and line; the log says what became
// of the core file.
TEST(CrashReport, FramesAreResolvedAndTheCoreFileIsNamed) {
    TempDir dir;
    Outcome out = CrashChild(dir, [] { CrashHereForTheFrameLine(); });
    ASSERT_EQ(out.exitCode, 1);
    const std::size_t assertion = out.log.find("<Exception.Assertion:>\n");
    // Checked before substr, which throws when its start is past the end of the text.
    ASSERT_NE(assertion, std::string::npos);
    const std::string frames = out.log.substr(assertion, out.log.find("<:Exception.Assertion>") - assertion);
    EXPECT_NE(frames.find("WriteNull"), std::string::npos) << frames;
    EXPECT_NE(frames.find("CrashHereForTheFrameLine"), std::string::npos) << frames;
    // The report must name this source file, so renaming the file means changing this text.
    EXPECT_NE(frames.find(" (crash_report_test.cpp,"), std::string::npos) << frames;
    // "<address> <module>", then "function+offset" in decimal.
    const std::size_t at = frames.find("WriteNull");
    // If no newline comes before the match, rfind gives npos and adding 1 wraps to 0, the start of
    // the text.
    const std::size_t lineStart = frames.rfind('\n', at) + 1;
    const std::string line = frames.substr(lineStart, frames.find('\n', at) - lineStart);
    // The module column holds the name of the test program, so this depends on the program being
    // called base_tests.
    EXPECT_NE(line.find(" base_tests "), std::string::npos) << line;
    EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(line[0]))) << line;
    // Searched from the function name on, so a plus sign earlier in the line is not taken for the
    // offset.
    const std::size_t plus = line.find('+', line.find("WriteNull"));
    ASSERT_NE(plus, std::string::npos) << line;
    // The cast is needed because isdigit is undefined for negative char values.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[plus + 1]))) << line;
    // The test runs with core files off unless the child turns them on.
    EXPECT_NE(out.log.find("<Exception.CoreFile:>\n"), std::string::npos);

    TempDir coreDir;
    Outcome withCore = CrashChild(dir, [&] {
        struct rlimit limit {};
        ::getrlimit(RLIMIT_CORE, &limit);
        // Raises the soft limit to 1 GiB, or to the hard limit if that is lower, since setrlimit
        // refuses a soft limit above the hard one. With a hard limit of 0 it stays 0 and no core
        // is written.
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > (1u << 30) ? (1u << 30) : limit.rlim_max;
        ::setrlimit(RLIMIT_CORE, &limit);
        // A relative core pattern puts the file in the working directory, so the child moves to a
        // folder that is removed with the test. The parent's directory does not change.
        if (::chdir(coreDir.path().c_str()) != 0) ::_exit(3);
        WriteNull(6);
    });
    ASSERT_EQ(withCore.exitCode, 1);
    const std::size_t note = withCore.log.find("<Exception.CoreFile:>\n");
    ASSERT_NE(note, std::string::npos);
    // 22 is the length of the marker with its newline, so text is the single line after it.
    const std::string text = withCore.log.substr(note + 22, withCore.log.find('\n', note + 22) - note - 22);
    // With 0 as the position, rfind matches only at the start, which makes this a prefix test. The
    // prefix is 11 characters long, and the path follows it.
    if (text.rfind("Core file: ", 0) == 0) {
        EXPECT_TRUE(std::filesystem::exists(text.substr(11))) << text;
    } else {
        // The system hands cores elsewhere or writes none: the log says so.
        EXPECT_TRUE(text.rfind("core file", 0) == 0 || text.rfind("no core file", 0) == 0) << text;
    }
}

TEST(CrashReport, NamesCallbacksAndExistingFiles) {
    char name[64];
    struct {
        std::uint32_t code;
        const char* name;
    } names[] = {{0xC0000005, "ACCESS_VIOLATION"}, {0xC00000FD, "STACK_OVERFLOW"}, {0x80000003, "BREAKPOINT"},
                 {0x12345678, "unknown exception"}};
    // The last code has no name of its own and must give the general text.
    for (auto n : names) {
        Debug::GetExceptionName(n.code, name, sizeof name);
        EXPECT_STREQ(name, n.name);
    }
    TempDir dir;
    crv_test::WriteFile(dir / "ZorviErrord.exe", "x");
    const char* candidates[] = {"ZorviError.exe", "ZorviErrord.exe"};
    // The first candidate does not exist, so the search has to go on to the second. The result
    // includes the folder, not just the name.
    char found[260];
    ASSERT_TRUE(Debug::FindFirstExistingFile(found, candidates, 2, dir.path().c_str()));
    EXPECT_EQ(std::string(found), dir / "ZorviErrord.exe");
    EXPECT_FALSE(Debug::FindFirstExistingFile(found, candidates, 0, dir.path().c_str()));
    // A failed search clears the buffer, which still held the path found above.
    EXPECT_STREQ(found, "");

    // Slot 0 is never used: 15 callbacks at most.
    int before = Debug::RegisteredCallbackCount();
    int added = 0;
    while (Debug::RegisterReportCallback([](Debug::ErrorContext&) {})) ++added;
    // Holds however many callbacks were registered before. The test removes none, so the table
    // stays full for the rest of the process.
    EXPECT_EQ(before + added, 15);
    EXPECT_EQ(Debug::RegisteredCallbackCount(), 15);
}

