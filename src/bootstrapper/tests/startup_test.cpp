// Runs the built setup program with the argument lists users and restarts
// hand it; every one must start and end cleanly.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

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

}  // namespace
