// The built setup program, without a display, against the stand-in agent it
// starts itself: the launcher's road to the stand-in desktop application,
// which records the arguments it was started with, also with its output a
// closed pipe and with an unreadable registry hive; a second copy of the
// program while the first runs; a platform folder on a volume that is nearly
// full.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bootstrapper/locator.h"
#include "crv_testing/nested_json.h"
#include "crv_testing/peers.h"
#include "scenario.h"
#include "standin.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The newest log file below the folder.
std::string NewestLog(const fs::path& folder)
{
    fs::path newest;
    fs::file_time_type when{};
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it); it.increment(error)) {
        if (it->path().extension() == ".log" && (newest.empty() || it->last_write_time() > when)) {
            newest = it->path();
            when = it->last_write_time();
        }
    }
    return newest.empty() ? std::string() : ReadAll(newest);
}

class Program {
public:
    Program(const Strings& arguments, const Strings& environment, const std::string& exe = CRV_SETUP_EXE,
            int outputFd = -1)
    {
        Strings argv = {exe};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Strings env;
        for (char** entry = environ; *entry; ++entry) {
            const std::string_view e(*entry);
            // Headless, and nothing of the test's own settings.
            if (e.rfind("DISPLAY=", 0) == 0 || e.rfind("CORVANE_", 0) == 0 || e.rfind("SUDO_UID=", 0) == 0) continue;
            env.emplace_back(e);
        }
        env.insert(env.end(), environment.begin(), environment.end());
        // Only the standard descriptors: whatever else the test holds (a
        // lock, a log) must not live on in the program or the agent it starts.
        pid_ = crv_testing::StartProgram(argv, env, outputFd);
    }
    ~Program()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code, or -1 when it still runs after the limit.
    int Wait(int limitMs)
    {
        for (int waited = 0; pid_ > 0 && waited <= limitMs; waited += 20) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};


// The file the stand-in desktop application writes its arguments to. Run as
// root, the program starts it as nobody, who may be unable to enter the
// test's temporary folder (TMPDIR can be private): so the file lives in a
// folder of its own under /tmp, which every user can pass through.
class ArgumentsFile {
public:
    ArgumentsFile()
    {
        if (!Made()) return;
        ::chmod(folder_.Path().c_str(), 0711);
        const std::string file = Path();
        std::ofstream{file};
        const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
        if (::chown(file.c_str(), user, user) == 0) ::chmod(file.c_str(), 0600);
    }
    bool Made() const { return !folder_.Path().empty(); }
    std::string Path() const { return folder_.File("App.args"); }

private:
    crv_testing::TempDir folder_{"crv-args", "/tmp"};
};

// A text as a JSON string.
std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The same scripted step, n times, as a route's list.
std::string Steps(const std::string& step, int n)
{
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + step;
    return out + "]";
}

// Alive, and not a zombie no one has reaped yet.
bool Running(int pid)
{
    const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class WiredProgram : public ::testing::Test {
protected:
    // The stand-in agent installed under <root>/Apps/Ostrana with its
    // versioned folder, the desktop application under <root>/Games/Ostrana.
    void Install(const std::string& scenarioExtra)
    {
        ASSERT_TRUE(args_.Made());
        agent_ = std::make_unique<standin::Agent>(FreshInstallScenario(scenarioExtra));
        ASSERT_TRUE(agent_->ok);
        root_ = agent_->Root();
        fs::create_directories(root_ / "Apps/Ostrana/Agent/Agent.3000");
        fs::copy_file(root_ / "Apps/Ostrana/Agent/Agent.exe", root_ / "Apps/Ostrana/Agent/Agent.3000/Agent.exe");
        // An elevated run starts the desktop application as the desktop user
        // (nobody, when the test runs as root): it must reach its folder.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        // The install this run asks for goes into the platform folder's
        // "Ostrana" (the launcher's choice); the agent's install is the copy.
        fs::create_directories(root_ / "Apps/Ostrana/Ostrana");
        fs::copy_file(root_ / "Games/Ostrana/App.exe", root_ / "Apps/Ostrana/Ostrana/App.exe");
        for (const char* folder : {"Apps", "Apps/Ostrana"}) ::chmod((root_ / folder).c_str(), 0755);
        ::chmod((root_ / "Apps/Ostrana/Ostrana").c_str(), 0777);
    }
    Strings Environment() const
    {
        Strings env = {"CORVANE_PROGRAMDATA=" + (root_ / "Apps").string(),
                       "CORVANE_CODESIGN_CA_FILE=" + standin::CaFile(),
                       "CRV_REGISTRY_ROOT=" + (root_ / "registry").string(),
                       // No geo-IP service and no patch service: their look-ups fail at once.
                       "CRV_HELP_HOST=127.0.0.1:9", "CRV_PATCH_DOMAIN=patch.invalid", "HOME=" + root_.string(),
                       "CRV_APP_ARGS_FILE=" + args_.Path()};
        if (::geteuid() == 0) env.push_back("SUDO_UID=65534");
        return env;
    }
    // A launcher next to the platform folder starts the setup program.
    Strings LauncherArguments() const
    {
        return {"--processpath=" + (root_ / "Apps/Ostrana/Launcher.exe").string(), "--lang=enUS", "--region=us",
                "--cmdver=2", "--setupdir=" + (root_ / "Setup").string()};
    }

    // The pids of the stand-in agents started in this tree so far.
    std::vector<int> StartedAgents() const
    {
        std::vector<int> pids;
        std::istringstream lines(ReadAll(root_ / "Apps/Ostrana/Agent/Agent.started.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find("\"pid\":");
            if (at != std::string::npos) pids.push_back(std::atoi(line.c_str() + at + 6));
        }
        return pids;
    }

    std::unique_ptr<standin::Agent> agent_;
    fs::path root_;
    ArgumentsFile args_;
};

TEST_F(WiredProgram, LauncherRoadEndsInTheDesktopApplication)
{
    Install("");
    Program program(LauncherArguments(), Environment());
    EXPECT_EQ(program.Wait(60000), 0);
    const std::string log = NewestLog(root_ / "Setup");
    // Launched for the game: its folder (the launcher's), its code, and the
    // choices of the install this run made; the copy in the launcher's
    // folder, not the agent's install.
    EXPECT_EQ(ReadAll(args_.Path()), "--game=gvrx\n--gamepath=" + (root_ / "Apps/Ostrana/").string() +
                                         "\n--runonstartup=true\n--setlanguage=enUS\n--setregion=us\n--end--\n")
        << log;
    EXPECT_NE(log.find("Launched " + (root_ / "Apps/Ostrana/Ostrana/App.exe").string() + " with args: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Bootstrapper State: STATE_LAUNCH_CLIENT"), std::string::npos) << log;
    EXPECT_EQ(log.find("Posting exception"), std::string::npos) << log;
}

// Standard output and error a pipe nobody reads any more (a closed log
// viewer): the lines on them are lost, the run is not.
TEST_F(WiredProgram, RunsItsRoadWithItsOutputAClosedPipe)
{
    Install("");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    Program program(LauncherArguments(), Environment(), CRV_SETUP_EXE, fds[1]);
    ::close(fds[1]);
    // 141 would be the end by SIGPIPE (128 + 13).
    EXPECT_EQ(program.Wait(60000), 0);
    EXPECT_NE(ReadAll(args_.Path()).find("--game=gvrx\n"), std::string::npos) << NewestLog(root_ / "Setup");
}

// The user's hive cut short (a crash while the agent wrote it): the run
// reads it as empty, and before it writes a hive of its own the old file is
// kept beside it under a name that says so, with a line in the log.
TEST_F(WiredProgram, UnreadableHiveIsKeptAsideBeforeTheRunWritesItsOwn)
{
    Install("");
    const fs::path folder = root_ / "registry/user";
    fs::create_directories(folder);
    ::chmod((root_ / "registry").c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    // 62 bytes, cut inside a string: the reader stops at its end.
    const std::string cut = R"({"Software\\Agent\\Settings":{"Channel":{"type":1,"data":"6200)";
    std::ofstream(folder / "user-registry.json", std::ios::binary) << cut;
    Program program(LauncherArguments(), Environment());
    EXPECT_EQ(program.Wait(60000), 0);
    const std::string log = NewestLog(root_ / "Setup");
    EXPECT_EQ(ReadAll(folder / "user-registry.json.unreadable"), cut) << log;
    EXPECT_NE(log.find("could not be read (Missing a closing quotation mark in string. at offset 62)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("kept as '" + (folder / "user-registry.json.unreadable").string() + "'"), std::string::npos)
        << log;
    // The run's own value went into the new hive.
    EXPECT_NE(ReadAll(folder / "user-registry.json").find("UserUUID"), std::string::npos);
}

// After a good greeting, replies the client must refuse (nested too deep, a
// number too big to store) end the wait on them: the worker raises the error
// of an agent that does not answer, the run ends on the error screen, and the
// agent the program started is not left running. Without a bound the
// launcher sat on the progress screen for ever.
TEST_F(WiredProgram, RefusedRepliesAfterTheGreetingEndTheRunWithTheAgentError)
{
    const std::string deep = "{\"state\":1001,\"x\":" + crv_testing::NestedJson(200, false) + "}";
    const std::string big = "{\"state\":1001,\"progress\":1e400}";
    struct Case {
        std::string route;
        std::string body;
        const char* state;  // where the wait was
    };
    const Case cases[] = {
        {"GET /install/ostrana", deep, "STATE_INSTALL_CLIENT"},
        {"GET /game/ostrana", big, "STATE_CHECK_CLIENT"},
        {"GET /register/ostrana", deep, "STATE_CHECK_UNREGISTERED_CLIENT"},
        {"POST /install", big, "STATE_INSTALL_CLIENT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        // More refused replies than a run that never gave up would ask for.
        Install("\"routes\":{" + JsonString(c.route) + ":" + Steps("{\"body\":" + JsonString(c.body) + "}", 400) + "},");
        const auto start = Clock::now();
        Program program(LauncherArguments(), Environment());
        const int exit = program.Wait(90000);
        const double seconds = SecondsSince(start);
        std::printf("refused %s: run ended after %.1f s\n", c.route.c_str(), seconds);
        const std::string log = NewestLog(root_ / "Setup");
        EXPECT_EQ(exit, 0) << log;
        EXPECT_NE(log.find("Giving up on the agent: "), std::string::npos) << log;
        // The agent code 2, "CRV" "OSR" "AGT" and 2 in eight hex digits.
        EXPECT_NE(log.find(std::string("Handling exception in state ") + c.state + ": AgentException(code=CRVOSRAGT00000002"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Posting exception to controller: "), std::string::npos) << log;
        EXPECT_EQ(ReadAll(args_.Path()), "") << "the desktop application must not start";
        const std::vector<int> started = StartedAgents();
        EXPECT_FALSE(started.empty());
        for (int pid : started) EXPECT_FALSE(Running(pid)) << "agent " << pid << " left running";
        agent_.reset();
    }
}

// An agent that answers its first greeting and then no request at all (the
// start's own greeting included, so the program starts another one, which
// does the same): the request in flight is given up after 30 s, and every
// agent the program started is ended.
TEST_F(WiredProgram, AnAgentThatFreezesAfterItsGreetingEndsTheRunAndIsEnded)
{
    Install("\"freeze_after_requests\":1,");
    const auto start = Clock::now();
    Program program(LauncherArguments(), Environment());
    const int exit = program.Wait(150000);
    const double seconds = SecondsSince(start);
    std::printf("frozen agent: run ended after %.1f s\n", seconds);
    const std::string log = NewestLog(root_ / "Setup");
    EXPECT_EQ(exit, 0) << log;
    EXPECT_NE(log.find("Giving up on the agent: a request unanswered for "), std::string::npos) << log;
    EXPECT_NE(log.find("AgentException(code=CRVOSRAGT00000002"), std::string::npos) << log;
    // The start's greeting (10 s), 30 s in flight, and the rest of the run.
    EXPECT_LT(seconds, 10.0 + 30.0 + 15.0) << log;
    const std::vector<int> started = StartedAgents();
    EXPECT_FALSE(started.empty());
    EXPECT_LE(started.size(), 3u) << log;
    for (int pid : started) EXPECT_FALSE(Running(pid)) << "agent " << pid << " left running";
}

// A live agent that takes 3 s for each greeting is met: the run goes on to
// the desktop application.
TEST_F(WiredProgram, ASlowGreetingIsWaitedFor)
{
    Install("\"routes\":{\"GET /agent\":" + Steps("{\"delay_ms\":3000}", 20) + "},");
    Program program(LauncherArguments(), Environment());
    EXPECT_EQ(program.Wait(90000), 0);
    const std::string log = NewestLog(root_ / "Setup");
    EXPECT_EQ(log.find("Posting exception"), std::string::npos) << log;
    EXPECT_NE(ReadAll(args_.Path()).find("--game=gvrx"), std::string::npos) << log;
}

// What the agent says goes into the log escaped, so it cannot forge a line
// (line break, NUL, terminal escape), and a long value is cut there.
TEST_F(WiredProgram, AgentValuesAreEscapedAndCutInTheLog)
{
    const std::string forged = "bad\\u001b[31m\\nE 2026-12-27 00:00:00.000000 [Main] {0} fake log line\\u0000";
    const std::size_t longSize = 15u << 20;
    const std::string body = "{\"state\":1001,\"error\":2100,\"error_message\":\"" + forged +
                             "\",\"error_details\":{\"reason\":\"" + forged + "\",\"long\":\"" +
                             std::string(longSize, 'x') + "\"}}";
    Install("\"routes\":{\"GET /install/ostrana\":[{\"body\":" + body + "}]},");
    Program program(LauncherArguments(), Environment());
    EXPECT_EQ(program.Wait(60000), 0);
    const std::string log = NewestLog(root_ / "Setup");
    // The error reached the screen: agent code 2100 is 834 in hexadecimal.
    ASSERT_NE(log.find("Posting exception to controller: AgentException(code=CRVOSRAGT00000834"), std::string::npos)
        << log.substr(0, 20000);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.rfind("E 2026-12-27 00:00:00", 0), std::string::npos) << "forged line: " << line;
    }
    EXPECT_NE(log.find("\\nE 2026-12-27 00:00:00.000000 [Main] {0} fake log line\\0"), std::string::npos);
    EXPECT_NE(log.find("bad\\x1b[31m"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\0'), std::string::npos);
    // Shown by its start, its end and its length.
    EXPECT_NE(log.find("long=" + std::string(384, 'x') + "..." + std::string(128, 'x') + " (" +
                       std::to_string(longSize) + " bytes)"),
              std::string::npos)
        << log.substr(std::min(log.size(), log.find("long=")), 800);
    EXPECT_LT(log.size(), 256u * 1024) << "the long value was written whole";
}

TEST_F(WiredProgram, SecondCopyStartedByHandEndsWhileTheFirstRuns)
{
    // The first copy sits in a long install.
    Install("\"progress_steps\":100000,");
    Program first(LauncherArguments(), Environment());
    for (int i = 0; i < 300 && NewestLog(root_ / "Setup").find("STATE_INSTALL_CLIENT") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(NewestLog(root_ / "Setup").find("STATE_INSTALL_CLIENT"), std::string::npos);

    struct Case {
        Strings arguments;
        std::string error;  // shown on the error screen, or none
    };
    const Case cases[] = {
        // The platform folder given: the second copy just ends.
        {{"--ostrdir=" + (root_ / "Apps/Ostrana").string()}, ""},
        // Not located: error 11, code text "CRV" "OSR" "BTS" and 11 in eight hex digits.
        {{}, "CRVOSRBTS0000000B"},
    };
    for (const Case& c : cases) {
        const fs::path setup = root_ / ("Second" + std::to_string(&c - cases));
        Strings arguments = {"--lang=enUS", "--setupdir=" + setup.string()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        Program second(arguments, Environment());
        EXPECT_EQ(second.Wait(30000), 0);
        const std::string log = NewestLog(setup);
        EXPECT_NE(log.find("Another instance of bootstrapper is running. Shutting down..."), std::string::npos) << log;
        if (c.error.empty()) {
            EXPECT_EQ(log.find("Posting exception"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("Posting exception to controller: BootstrapperException(code=" + c.error),
                      std::string::npos)
                << log;
        }
    }
    EXPECT_EQ(first.Wait(0), -1) << "the first copy must still run";
}

// Two copies of the same setup file started by hand at once count each
// other; the lock decides, and exactly one of them runs past the check.
TEST_F(WiredProgram, OfTwoCopiesStartedAtOnceOneRuns)
{
    Install("");
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const fs::path setups[2] = {root_ / ("Race" + std::to_string(round) + "a"),
                                    root_ / ("Race" + std::to_string(round) + "b")};
        Program first({"--lang=enUS", "--setupdir=" + setups[0].string()}, Environment());
        Program second({"--lang=enUS", "--setupdir=" + setups[1].string()}, Environment());
        int codes[2] = {-1, -1};
        for (int waited = 0; (codes[0] < 0 || codes[1] < 0) && waited < 60000; waited += 20) {
            if (codes[0] < 0) codes[0] = first.Wait(0);
            if (codes[1] < 0) codes[1] = second.Wait(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(codes[0], 0);
        EXPECT_EQ(codes[1], 0);
        int refused = 0;
        int ran = 0;
        for (const fs::path& setup : setups) {
            const std::string log = NewestLog(setup);
            if (log.find("Another instance of bootstrapper is running. Shutting down...") != std::string::npos) {
                ++refused;
            } else if (log.find("Bootstrapper State: STATE_UPDATE_BOOTSTRAPPER") != std::string::npos ||
                       log.find("Restart triggered with reason: RESTART_ELEVATE") != std::string::npos) {
                ++ran;
            }
        }
        EXPECT_EQ(refused, 1) << NewestLog(setups[0]) << NewestLog(setups[1]);
        EXPECT_EQ(ran, 1) << NewestLog(setups[0]) << NewestLog(setups[1]);
    }
}

TEST_F(WiredProgram, PlatformFolderOnANearlyFullVolumeShowsTheDiskError)
{
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    Install("");
    const fs::path small = root_ / "small";
    fs::create_directories(small);
    // 16 MiB: below the 100,000,000 bytes the flow wants free.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m") != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    // A setup started by a setup (so no instance check) whose agent must be
    // fetched: the first failure meets the disk guard.
    Program program({"--processpath=" + (root_ / "Downloads/Varkesh-Setup.exe").string(),
                     "--ostrdir=" + (small / "Ostrana").string(), "--lang=enUS", "--cmdver=2",
                     "--setupdir=" + (root_ / "Setup").string()},
                    Environment());
    EXPECT_EQ(program.Wait(30000), 0);
    const std::string log = NewestLog(root_ / "Setup");
    // Error 12 ("CRV" "OSR" "BTS" and 12 in eight hex digits).
    EXPECT_NE(log.find("Posting exception to controller: BootstrapperException(code=CRVOSRBTS0000000C"),
              std::string::npos)
        << log;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRV_OWN_FAULT_HANDLER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CRV_OWN_FAULT_HANDLER 1
#endif

TEST_F(WiredProgram, CrashDelayEndsInAnErrorLogOfTheProgramsVersion)
{
#ifdef CRV_OWN_FAULT_HANDLER
    GTEST_SKIP() << "the sanitizer's fault handler reports the fault in place of the program's";
#endif
    // A long install keeps the run going past the delay.
    Install("\"progress_steps\":100000,");
    // A copy of the program: its error folder lies beside it.
    const fs::path bin = root_ / "Bin";
    fs::create_directories(bin);
    fs::copy_file(CRV_SETUP_EXE, bin / "Varkesh-Sundrel-Setup");
    Strings arguments = LauncherArguments();
    arguments.push_back("--crashdelay=1");
    Program program(arguments, Environment(), (bin / "Varkesh-Sundrel-Setup").string());
    EXPECT_EQ(program.Wait(30000), 1);
    std::string report;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(bin / "Errors", error)) {
        if (entry.path().filename().string().find(" Crash.txt") != std::string::npos) report = ReadAll(entry.path());
    }
    ASSERT_FALSE(report.empty());
    for (const char* line : {"<Application>Bootstrapper\n", "<CorvaneError.ProjectId>127\n",
                             "<CorvaneError.Module>Bootstrapper\n", "<CorvaneError.BuildNumber>Bootstrapper 1.18.4.3100\n",
                             "<CorvaneError.Platform>All PC\n"}) {
        EXPECT_NE(report.find(line), std::string::npos) << line << report;
    }
    EXPECT_NE(report.find("(build 3100)"), std::string::npos) << report;
}

TEST(ProgramFile, CarriesItsVersionForReadersThatDoNotRunIt)
{
    // The program version 1.18.4.3100; the stand-in agent says 1.0.0.3000.
    const Bootstrapper::FileVersion own = Bootstrapper::GetFileVersion(CRV_SETUP_EXE);
    EXPECT_EQ(std::vector<int>(own.parts, own.parts + 4), (std::vector<int>{1, 18, 4, 3100}));
    EXPECT_EQ(Bootstrapper::FormatFileVersion(own), "1.18.4.3100");
    const Bootstrapper::FileVersion agent = Bootstrapper::GetFileVersion(CRV_STANDIN_AGENT);
    EXPECT_EQ(std::vector<int>(agent.parts, agent.parts + 4), (std::vector<int>{1, 0, 0, 3000}));
}

// The stand-in agent, once started from its folder, leaves the layout of an
// installed agent: a copy of itself under its build (1.0.0.3000, its version
// note) beside it, where the locator finds the installed agent.
TEST(StandInAgent, LeavesTheVersionedCopyTheLocatorFinds)
{
    standin::Agent agent("{}");
    ASSERT_TRUE(agent.ok);
    ASSERT_TRUE(agent.Start());
    const fs::path folder = fs::path(agent.Root()) / "Apps/Ostrana/Agent";
    EXPECT_EQ(ReadAll(folder / "Agent.3000" / "Agent.exe"), ReadAll(folder / "Agent.exe"));
    EXPECT_EQ(fs::status(folder / "Agent.3000" / "Agent.exe").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    Bootstrapper::Locator::Sources sources = Bootstrapper::Locator::DefaultSources();
    sources.registryLocale = [] { return std::string(); };
    sources.geoIpRegion = [] { return std::string("us"); };
    Bootstrapper::Locator locator(sources);
    locator.agentExecutablePath = (folder / "Agent.exe").string();
    EXPECT_EQ(locator.FindHighestExecutableVersion(1), 3000);
    EXPECT_EQ(locator.FindHighestExecutableVersion(-1), 3000);
}

}  // namespace
