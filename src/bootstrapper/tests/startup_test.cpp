// Runs the built setup program with the argument lists users and restarts
// hand it; every one must start and end cleanly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

extern char** environ;

namespace {

// Runs the program with the common data folder moved to dataFolder, so that
// no run writes into the machine's real one.
// Its standard error goes to errorFile when one is given.
int RunSetup(const std::vector<std::string>& arguments, const std::filesystem::path& dataFolder,
             const std::filesystem::path& errorFile = {})
{
    std::vector<std::string> argv = {CRV_SETUP_EXE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& argument : argv) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (std::string_view(*entry).rfind("CORVANE_PROGRAMDATA=", 0) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back("CORVANE_PROGRAMDATA=" + dataFolder.string());
    // No patch or geo-IP service: their look-ups fail at once.
    environment.push_back("CRV_PATCH_DOMAIN=patch.invalid");
    environment.push_back("CRV_HELP_HOST=127.0.0.1:9");
    std::vector<char*> environmentPointers;
    for (auto& entry : environment) {
        environmentPointers.push_back(entry.data());
    }
    environmentPointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!errorFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, CRV_SETUP_EXE, &actions, nullptr, pointers.data(), environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::filesystem::path> LogFiles(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> logs;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        logs.push_back(entry.path());
    }
    return logs;
}

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StartupLogTest : public ::testing::Test {
protected:
    StartupLogTest() : root_(std::filesystem::temp_directory_path() / ("setup-log-" + std::to_string(getpid())))
    {
        std::filesystem::create_directories(root_);
    }
    ~StartupLogTest() override { std::filesystem::remove_all(root_); }

    std::filesystem::path root_;
};

TEST_F(StartupLogTest, EveryArgumentListExitsZeroAndLeavesALog)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--elevated --lang=deDE --session=abc"},
        {"--elevated --"},
        {"--elevated --gamepath=C:\\a--b"},
        {"--elevated -- x", "--y"},
        {" --elevated --x=1"},
        {"--gamepath = \"C:\\My Games\" "},
        {" \"\" "},
        {"  --selectlang "},
        {"--lang=deDE", "--locale=frFR"},
        {"--elevated=1", "--game=", "--game=\"\"", "--cmdver=2x", "--cmdver=2147483648", "--cmdver=-"},
        {"--Lang=deDE", "--lang2=x", "-lang=deDE", "--unknown=1", ""},
        {"--lang=de\nDE", std::string("--x=\xff\xfe"), std::string(100000, '-')},
        {"--error=-5", "--transport=+3", "--mode=launcher"},
    };
    const auto logFolder = root_ / "ProgramData" / "Ostrana" / "Setup" / "gvrx_2" / "Logs";
    std::size_t runs = 0;
    for (const auto& arguments : cases) {
        EXPECT_EQ(RunSetup(arguments, root_ / "ProgramData"), 0) << (arguments.empty() ? "(none)" : arguments[0]);
        // Each run got as far as its own log file: runs in one second get
        // numbered names rather than sharing one.
        EXPECT_EQ(LogFiles(logFolder).size(), ++runs) << (arguments.empty() ? "(none)" : arguments[0]);
    }
}

TEST_F(StartupLogTest, LogFileHoldsTheParseLinesInLineFormat)
{
    ASSERT_EQ(RunSetup({"--setupdir=" + root_.string(), "--cmdver=2x", "--mode=Launcher", "--foo"}, root_), 0);
    const auto logs = LogFiles(root_ / "gvrx_2" / "Logs");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].filename().string().rfind("ostrana-launcher-", 0), 0u);
    const std::string log = ReadAll(logs[0]);
    EXPECT_NE(log.find("] {"), std::string::npos);
    EXPECT_NE(log.find(" [Main] {"), std::string::npos);
    EXPECT_NE(log.find("} Found known command line argument: setupdir\r\n"), std::string::npos);
    EXPECT_NE(log.find("} Failed to parse command line argument \"cmdver\" with value \"2x\"\r\n"), std::string::npos);
    EXPECT_NE(log.find("\r\nW 20"), std::string::npos);
    EXPECT_NE(log.find("} Successfully initialized settings\r\n"), std::string::npos);
    EXPECT_EQ(log.find("foo"), std::string::npos);
    // Every line, whatever wrote it, has the one line form and ends in CR LF.
    static const std::regex kLine(R"([NDIWEF] \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[[A-Za-z_]+\] \{[0-9a-f]+\} [^\r\n]*)");
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    std::size_t lines = 0;
    for (std::size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2, ++lines) {
        const std::string line = log.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    }
    EXPECT_GE(lines, 5u);
}

TEST_F(StartupLogTest, StartUpPrunesOldAndSurplusLogFilesOfBothPrefixes)
{
    const auto folder = root_ / "gvrx_2" / "Logs";
    std::filesystem::create_directories(folder);
    const auto now = std::filesystem::file_time_type::clock::now();
    auto plant = [&](const std::string& name, std::chrono::minutes age) {
        std::ofstream(folder / name) << "old run\r\n";
        std::filesystem::last_write_time(folder / name, now - age);
    };
    for (int i = 1; i <= 16; ++i) {
        plant("ostrana-setup-" + std::to_string(100 + i) + ".log", std::chrono::minutes(i));
    }
    plant("OSTRANA-LAUNCHER-old.LOG", std::chrono::hours(24 * 20));
    plant("ostrana-launcher-young.log", std::chrono::minutes(1));
    plant("other.log", std::chrono::hours(24 * 400));

    ASSERT_EQ(RunSetup({"--setupdir=" + root_.string(), "--mode=setup"}, root_), 0);
    std::vector<std::string> setupLogs;
    std::vector<std::string> others;
    std::string written;
    for (const auto& path : LogFiles(folder)) {
        const std::string name = path.filename().string();
        if (name.rfind("ostrana-setup-", 0) == 0) {
            setupLogs.push_back(name);
            if (name.size() > 21 && name[14] == '2') {
                written = ReadAll(path);
            }
        } else {
            others.push_back(name);
        }
    }
    // The new file counts among the newest 15: the two oldest planted go.
    EXPECT_EQ(setupLogs.size(), 15u);
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<std::string>{"ostrana-launcher-young.log", "other.log"}));
    EXPECT_FALSE(std::filesystem::exists(folder / "ostrana-setup-116.log"));
    EXPECT_FALSE(std::filesystem::exists(folder / "ostrana-setup-115.log"));
    EXPECT_TRUE(std::filesystem::exists(folder / "ostrana-setup-114.log"));
    for (const char* name : {"ostrana-setup-116.log", "ostrana-setup-115.log", "OSTRANA-LAUNCHER-old.LOG"}) {
        EXPECT_NE(written.find(std::string("} Removing old/extra log file: ") + name + "\r\n"), std::string::npos)
            << name;
    }
}

TEST_F(StartupLogTest, LogFolderThatCannotBeCreatedIsReportedAndTheRunGoesOn)
{
    std::ofstream(root_ / "file") << "in the way";
    EXPECT_EQ(RunSetup({"--setupdir=" + (root_ / "file").string()}, root_, root_ / "stderr"), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "file"));
    const std::string report = ReadAll(root_ / "stderr");
    // A line of its own (the program also says there that it runs without a window).
    const std::string line = "Log folder could not be created: " + (root_ / "file" / "gvrx_2" / "Logs").string() + "\n";
    EXPECT_TRUE(report.rfind(line, 0) == 0 || report.find("\n" + line) != std::string::npos) << report;
}

// A common data folder that others may write: the run refuses it and says
// why, and writes nothing there (no platform, setup or log folder).
TEST_F(StartupLogTest, DataFolderOthersCanWriteIsRefusedAndNothingGoesIntoIt)
{
    const auto shared = root_ / "shared";
    std::filesystem::create_directories(shared);
    std::filesystem::permissions(shared, std::filesystem::perms::all);
    EXPECT_EQ(RunSetup({"--lang=enUS"}, shared, root_ / "stderr"), 0);
    EXPECT_TRUE(std::filesystem::is_empty(shared));
    const std::string report = ReadAll(root_ / "stderr");
    EXPECT_NE(report.find("Refusing the folder '" + (shared / "Ostrana").string() + "': '" + shared.string() +
                          "' can be written by other users"),
              std::string::npos)
        << report;
}

// Run as root for the desktop user, the program refuses every folder of its
// own that another user could have sent elsewhere: its setup and agent
// folders, and the data folder, when another user owns them or a folder or
// link on the way (here nobody, 65534, with a link in a sticky folder, as in
// /tmp, to a folder only root may write). It says why on standard error and
// writes nothing, neither there nor where the links lead. A data folder that
// only its owner's own group may write (umask 002; group 0 holds root alone on
// Debian) is the owner's alone and is used.
TEST_F(StartupLogTest, FoldersAnotherUserCouldRedirectAreRefusedAndNothingIsWritten)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give folders and links to another user";
    }
    namespace fs = std::filesystem;
    const fs::path rootOnly = root_ / "root-only";
    const fs::path theirs = root_ / "theirs";
    const fs::path sticky = root_ / "sticky";
    for (const fs::path& folder : {rootOnly, theirs, sticky}) {
        fs::create_directories(folder);
    }
    ::chmod(rootOnly.c_str(), 0700);
    ::chmod(sticky.c_str(), 01777);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(rootOnly, sticky / "link");
    ASSERT_EQ(::lchown((sticky / "link").c_str(), 65534, 65534), 0);
    const fs::path data = root_ / "ProgramData";
    struct Case {
        std::vector<std::string> arguments;
        fs::path dataFolder;
        std::string refused;  // the folder refused
        std::string because;
    };
    const Case cases[] = {
        {{"--setupdir=" + theirs.string()}, data, theirs.string(), "'" + theirs.string() + "' belongs to another user"},
        {{"--setupdir=" + (sticky / "link/Setup").string()}, data, (sticky / "link/Setup").string(),
         "'" + (sticky / "link").string() + "' is a link that belongs to another user"},
        {{"--agentdir=" + (theirs / "Agent").string()}, data, (theirs / "Agent").string(),
         "'" + theirs.string() + "' belongs to another user"},
        {{}, sticky / "link", (sticky / "link/Ostrana").string(),
         "'" + (sticky / "link").string() + "' is a link that belongs to another user"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RunSetup(c.arguments, c.dataFolder, root_ / "stderr"), 0) << c.refused;
        const std::string report = ReadAll(root_ / "stderr");
        EXPECT_NE(report.find("Refusing the folder '" + c.refused + "': " + c.because), std::string::npos) << report;
        EXPECT_TRUE(fs::is_empty(rootOnly)) << c.refused;
        EXPECT_TRUE(fs::is_empty(theirs)) << c.refused;
    }
    const fs::path grouped = root_ / "grouped";
    fs::create_directories(grouped);
    ASSERT_EQ(::chown(grouped.c_str(), 0, 0), 0);
    ::chmod(grouped.c_str(), 0775);
    EXPECT_EQ(RunSetup({"--lang=enUS"}, grouped, root_ / "stderr"), 0);
    EXPECT_EQ(ReadAll(root_ / "stderr").find("Refusing the folder"), std::string::npos) << ReadAll(root_ / "stderr");
    EXPECT_EQ(LogFiles(grouped / "Ostrana/Setup/gvrx_2/Logs").size(), 1u);
}

// A platform folder longer than the system's path limit: the run ends on its
// error and leaves none of the folders it made on the way.
TEST_F(StartupLogTest, TooLongPlatformFolderLeavesNoHalfMadeFolders)
{
    std::string tooLong = (root_ / "long").string();
    for (int i = 0; i < 42; ++i) {
        tooLong += "/" + std::string(100, 'd');
    }
    EXPECT_EQ(RunSetup({"--lang=enUS", "--ostrdir=" + tooLong}, root_ / "ProgramData"), 0);
    EXPECT_FALSE(std::filesystem::exists(root_ / "long"));
}

}  // namespace
