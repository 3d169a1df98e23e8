/*
 * Starts real programs through LaunchProcess and checks what reaches the child and what comes back
 * in LaunchResult. Small shell scripts record their arguments or exit with a chosen code; copies
 * of /bin/sleep stand for programs that keep running. Where a monitor is asked for, a thread fills
 * in the state, exit code and error, so a test waits for it before reading final values. Tests
 * that change user override the account lookup, and the one that really switches needs root. The
 * last test covers queries about the current process and machine.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process/process.h"
#include "file_test_support.h"
#include "platform/process.h"
#include "platform/user.h"

namespace Process = Corvane::Process;
using crv_test::TempDir;
using Process::LaunchParams;
using Process::LaunchResult;

namespace {

// The file is executable and carries the given name, so a test can choose the program name the
// launcher sees.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
    std::string path = dir / name;
    crv_test::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
}

// Returns what follows the colon, including the leading tab, or an empty string when the process
// is gone or has no such line.
std::string StatusLine(std::uint32_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

// Polls every 10 ms and checks once more at the end, so a condition that turns true during the
// last sleep still counts.
bool WaitUntil(const std::function<bool()>& done, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace

TEST(CommandLine, WordsAndQuoting) {
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    };
    // A word is quoted only when it holds a space, tab or quote. Backslashes are doubled only
    // before a quote: the one at the end of the folder doubles because the closing quote follows,
    // while two before an inner quote become four, plus one for the quote itself. An empty
    // argument adds its separating space and nothing else.
    const Case cases[] = {
        {{"plain"}, "plain"},
        {{"with space"}, "\"with space\""},
        {{"first", ""}, "first "},
        {{"C:\\Games dir\\"}, "\"C:\\Games dir\\\\\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"a\\\\\" b"}, "\"a\\\\\\\\\\\" b\""},
        {{"tab\there"}, "\"tab\there\""},
    };
    for (const Case& c : cases) {
        LaunchParams params;
        params.arguments = c.arguments;
        std::string line;
        ASSERT_TRUE(Process::BuildCommandLine(params, &line));
        EXPECT_EQ(line, c.expected) << c.arguments[0];
    }
    LaunchParams params;
    params.arguments = {"--locale=enUS", "two words", ""};
    // The vector form needs no quoting, since each entry is already one word, and it drops empty
    // arguments.
    EXPECT_EQ(Process::BuildArgumentVector(params), (std::vector<std::string>{"--locale=enUS", "two words"}));
}

// A value holding a line break would become more words of the child's
// command line; such a launch is refused whole and starts nothing.
TEST(CommandLine, LineBreaksAndNulAreNeverSplitIntoWords) {
    TempDir dir;
    std::string out = dir / "argv";
    // The script creates the output file, so the file's absence shows that the program never ran.
    std::string program = Script(dir, "Agent.exe", "printf '%s|' \"$@\" > \"" + out + "\"");
    // The NUL case passes its length because the text would otherwise end at the NUL; 10 also
    // takes in the literal's own terminator.
    for (const std::string& bad : {std::string("--locale=enUS\n--session=S"), std::string("--a=x\r--b"),
                                   std::string("--a=x\0--b", 10), std::string("\nlead")}) {
        LaunchParams params;
        // A good argument comes first, to show that the whole launch is refused and not just the
        // bad word.
        params.arguments = {"--fine", bad};
        std::string line;
        EXPECT_FALSE(Process::BuildCommandLine(params, &line));
        // With waiting on, a child started by mistake would have finished before the check for its
        // file.
        params.wait = true;
        LaunchResult result;
        result.monitor = true;
        EXPECT_FALSE(Process::LaunchProcess(program.c_str(), params, &result));
        EXPECT_EQ(result.error.load(), LaunchResult::kErrorBadArgument);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST(Launch, ArgumentsExitCodeAndOnExit) {
    TempDir dir;
    std::string out = dir / "argv";
    std::string program = Script(dir, "Agent.exe", "printf '%s|' \"$@\" > \"" + out + "\"\nexit 7");
    LaunchParams params;
    params.arguments = {"--locale=enUS", "--session=S", "--x", "with space"};
    // Waiting makes the call return only after the monitor has seen the exit, so the state, exit
    // code and callback count can be read straight away.
    params.wait = true;
    params.workingDirectory = dir.path().c_str();
    int calls = 0;
    // Handed to onExit as a plain pointer, so the variable has to live until the callback has run.
    params.context = &calls;
    params.onExit = [](void* c) { ++*static_cast<int*>(c); };
    LaunchResult result;
    result.monitor = true;
    ASSERT_TRUE(Process::LaunchProcess(program.c_str(), params, &result));
    EXPECT_EQ(result.state.load(), LaunchResult::kExited);
    EXPECT_EQ(result.error.load(), LaunchResult::kErrorNone);
    EXPECT_EQ(result.exitCode.load(), 7u);
    EXPECT_EQ(calls, 1);
    // Each argument ends with a bar, which shows that "with space" arrived as one word.
    EXPECT_EQ(crv_test::ReadFile(out), "--locale=enUS|--session=S|--x|with space|");
}

TEST(Launch, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    ::mkfifo((dir / "fifo").c_str(), 0644);
    // A folder, a missing path and a named pipe all give the same error, and the state stays
    // kNotStarted.
    for (const std::string& path : {dir.path(), dir / "missing", dir / "fifo"}) {
        LaunchResult result;
        EXPECT_FALSE(Process::LaunchProcess(path.c_str(), LaunchParams{}, &result)) << path;
        EXPECT_EQ(result.error.load(), LaunchResult::kErrorPathDoesNotExist) << path;
        EXPECT_EQ(result.state.load(), LaunchResult::kNotStarted) << path;
    }
    LaunchResult result;
    EXPECT_FALSE(Process::LaunchProcess(nullptr, LaunchParams{}, &result));
    // Not executable: the system refuses the start.
    crv_test::WriteFile(dir / "data.exe", "plain data", 0644);
    // The path is a regular file and passes that check; it lacks execute permission, so the error
    // is kErrorFailed with system error 5.
    EXPECT_FALSE(Process::LaunchProcess((dir / "data.exe").c_str(), LaunchParams{}, &result));
    EXPECT_EQ(result.error.load(), LaunchResult::kErrorFailed);
    EXPECT_EQ(result.systemError.load(), 5u);
}

TEST(Launch, MonitorCancelTimeoutAndListing) {
    TempDir dir;
    // Named for this run, so copies of the test running at once do not count each other.
    const std::string name = "Agent" + std::to_string(::getpid()) + ".exe";
    std::string sleeper = dir / name;
    // A copied binary runs under its own file name, whereas a script would run as /bin/sh.
    std::filesystem::copy_file("/bin/sleep", sleeper);
    std::string shouted = name;
    // Upper case tests that names are compared without regard to case. The cast is needed because
    // toupper is undefined for negative values.
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    LaunchParams params;
    params.arguments = {"5"};
    auto started = std::chrono::steady_clock::now();
    {
        LaunchResult result;
        result.monitor = true;
        ASSERT_TRUE(Process::LaunchProcess(sleeper.c_str(), params, &result));
        EXPECT_EQ(result.state.load(), LaunchResult::kRunning);
        // The folder does not exist, so only the last part of the path can have matched. The check
        // is repeated because the child may not show its new name right after the start.
        ASSERT_TRUE(WaitUntil([&] { return Process::IsProcessRunning(("C:\\Apps\\" + shouted).c_str()); }));
        EXPECT_FALSE(Process::IsProcessRunning((dir / "Agent.txt").c_str()));
        std::uint32_t count = 0;
        ASSERT_TRUE(Process::CountProcessesByName(shouted.c_str(), &count));
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(result.monitorThread->name, "Process Monitor Thread (PID: " + std::to_string(result.processId.load()) + ")");
        bool named = false;
        // Linux keeps only 15 characters of a thread name, so the long name checked above appears
        // here as "Process Monitor".
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            named = named || crv_test::ReadFile(task.path() / "comm") == "Process Monitor\n";
        }
        EXPECT_TRUE(named);
        result.cancel = true;
        Corvane::Thread::WaitForThread(result.monitorThread);
        EXPECT_EQ(result.error.load(), LaunchResult::kErrorCancelled);
        // Cancelling stops the monitor and not the program, so the state stays kRunning and the
        // test has to end the process itself.
        EXPECT_EQ(result.state.load(), LaunchResult::kRunning);
        ::kill(static_cast<pid_t>(result.processId.load()), SIGTERM);
    }
    {
        LaunchResult result;
        result.monitor = true;
        params.timeout = 200ull * 1000000ull;
        params.wait = true;
        ASSERT_TRUE(Process::LaunchProcess(sleeper.c_str(), params, &result));
        // A timeout ends only the wait: the launch still counts as successful and the program goes
        // on sleeping.
        EXPECT_EQ(result.error.load(), LaunchResult::kErrorTimeout);
        ::kill(static_cast<pid_t>(result.processId.load()), SIGTERM);
    }
    // The program sleeps for 5 seconds, so staying under 3 proves that neither block waited for it
    // to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    {
        // A result whose owner goes away cancels and waits for its monitor.
        params.timeout = 0;
        params.wait = false;
        auto result = std::make_unique<LaunchResult>();
        result->monitor = true;
        ASSERT_TRUE(Process::LaunchProcess(sleeper.c_str(), params, result.get()));
        // Copied out first, because the result is gone by the time the process has to be stopped.
        pid_t pid = static_cast<pid_t>(result->processId.load());
        result.reset();
        ::kill(pid, SIGTERM);
    }
    // A signal ends the program with 128 + the signal.
    LaunchResult killed;
    killed.monitor = true;
    ASSERT_TRUE(Process::LaunchProcess(sleeper.c_str(), params, &killed));
    ::kill(static_cast<pid_t>(killed.processId.load()), SIGKILL);
    Corvane::Thread::WaitForThread(killed.monitorThread);
    // SIGKILL is 9, so the expected code is 137.
    EXPECT_EQ(killed.exitCode.load(), 128u + SIGKILL);
}

TEST(Launch, AskedForTheDesktopUserWhileNotElevatedStartsPlainly) {
    TempDir dir;
    std::string program = Script(dir, "Setup.exe", "echo ran > \"$1\"");
    // Makes the launcher see a process without admin rights even when the tests run as root.
    platform::user::OverrideIsAdmin(false);
    LaunchParams params;
    params.arguments = {dir / "out"};
    params.wait = true;
    params.elevation = LaunchParams::kAsDesktopUser;
    LaunchResult plain;
    plain.monitor = true;
    ASSERT_TRUE(Process::LaunchProcess(program.c_str(), params, &plain));
    EXPECT_EQ(plain.exitCode.load(), 0u);
    EXPECT_EQ(crv_test::ReadFile(dir / "out"), "ran\n");
    // The overrides apply to the whole process and would otherwise carry over into later tests.
    platform::user::ClearOverrides();
}

TEST(Launch, AsDesktopUserReallyDropsPrivileges) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
    TempDir dir;
    std::string sleeper = dir / "Desktop.exe";
    std::filesystem::copy_file("/bin/sleep", sleeper);
    platform::user::OverrideDesktopUser(platform::user::Account{crv_test::kNobody, crv_test::kNobody, "nobody", "/nonexistent"});
    LaunchParams params;
    params.elevation = LaunchParams::kAsDesktopUser;
    // Keeps the program alive long enough for its status to be read from /proc.
    params.arguments = {"2"};
    LaunchResult result;
    result.monitor = true;
    ASSERT_TRUE(Process::LaunchProcess(sleeper.c_str(), params, &result));
    const std::uint32_t pid = result.processId.load();
    // Until the child has started the new program it still shows the test's name and perhaps its
    // old ids, so the ids are read only after the name has changed.
    ASSERT_TRUE(WaitUntil([&] { return StatusLine(pid, "Name").find("sleep") != std::string::npos ||
                                       StatusLine(pid, "Name").find("Desktop") != std::string::npos; }));
    // The four numbers are the real, effective, saved and file system ids. All must change, since
    // a saved id of 0 would let the program become root again.
    EXPECT_EQ(StatusLine(pid, "Uid"), "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(StatusLine(pid, "Gid"), "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(StatusLine(pid, "Groups").find(" 0 "), std::string::npos);
    ::kill(static_cast<pid_t>(pid), SIGTERM);

    // No desktop user: error 4, nothing started.
    platform::user::OverrideDesktopUser(std::nullopt);
    LaunchResult none;
    EXPECT_FALSE(Process::LaunchProcess(sleeper.c_str(), params, &none));
    EXPECT_EQ(none.error.load(), LaunchResult::kErrorNoDesktopUser);
    platform::user::ClearOverrides();
}

TEST(Launch, UnprivilegedProcessCannotSwitchUser) {
    TempDir dir;
    std::string program = Script(dir, "Desktop.exe", "exit 0");
    int rc = crv_test::RunUnprivileged([&] {
        // The override only claims admin rights; the system still refuses the change of user. The
        // launch then has to fail and must not fall back to running as the current user.
        platform::user::OverrideIsAdmin(true);
        platform::user::OverrideDesktopUser(platform::user::Account{1, 1, "daemon", "/"});
        LaunchParams params;
        params.elevation = LaunchParams::kAsDesktopUser;
        LaunchResult result;
        // The return codes tell the failures apart: 1 means the program was started, 2 that the
        // error was not the expected one.
        if (Process::LaunchProcess(program.c_str(), params, &result)) return 1;
        return result.error.load() == LaunchResult::kErrorFailed && result.systemError.load() == 5u ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST(ProcessFacts, ArgumentsModuleAndMachine) {
    Process::CommandLineArguments args = Process::GetCommandLineArguments();
    ASSERT_FALSE(args.arguments.empty());
    char module[4096];
    ASSERT_TRUE(Process::GetModulePath(module, sizeof module));
    // Only the file names are compared, because the first argument may be a relative path.
    EXPECT_EQ(std::filesystem::path(module).filename(), std::filesystem::path(args.arguments[0]).filename());
    char tiny[2];
    // Two bytes cannot hold the path, and the call reports that by returning false.
    EXPECT_FALSE(Process::GetModulePath(tiny, sizeof tiny));
    char name[256];
    EXPECT_GT(std::strlen(Corvane::System::GetComputerName(name)), 0u);
    char data[300];
    ::setenv("CORVANE_PROGRAMDATA", "/srv/common", 1);
    ASSERT_TRUE(Corvane::System::GetCommonAppDataPath(data, sizeof data));
    EXPECT_STREQ(data, "/srv/common");
    ::unsetenv("CORVANE_PROGRAMDATA");
    EXPECT_FALSE(Corvane::System::GetCommonAppDataPath(data, 100));
}
