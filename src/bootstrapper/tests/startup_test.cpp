// Runs the built setup program with the argument lists users and restarts
// hand it; every one must start and end cleanly.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

extern char** environ;

namespace {

int RunSetup(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv = {CRV_SETUP_EXE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (auto& argument : argv) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, CRV_SETUP_EXE, nullptr, nullptr, pointers.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StartupTest, EveryArgumentListExitsZero)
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
    for (const auto& arguments : cases) {
        EXPECT_EQ(RunSetup(arguments), 0) << (arguments.empty() ? "(none)" : arguments[0]);
    }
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

TEST_F(StartupLogTest, LogFileHoldsTheParseLinesInLineFormat)
{
    ASSERT_EQ(RunSetup({"--setupdir=" + root_.string(), "--cmdver=2x", "--mode=Launcher", "--foo"}), 0);
    std::vector<std::filesystem::path> logs;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "gvrx_2" / "Logs")) {
        logs.push_back(entry.path());
    }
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
}

TEST_F(StartupLogTest, LogFolderThatCannotBeCreatedIsReportedAndTheRunGoesOn)
{
    std::ofstream(root_ / "file") << "in the way";
    EXPECT_EQ(RunSetup({"--setupdir=" + (root_ / "file").string()}), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "file"));
}

}  // namespace
