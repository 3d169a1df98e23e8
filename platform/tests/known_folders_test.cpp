#include "platform/known_folders.h"
#include "platform/process_args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace {

TEST(KnownFoldersTest, CommonAppDataComesFromEnvironmentElseUserDefault)
{
    const char* saved = std::getenv("CORVANE_PROGRAMDATA");
    std::string keep = saved ? saved : "";

    setenv("CORVANE_PROGRAMDATA", "/tmp/programdata-test", 1);
    EXPECT_EQ(platform::GetCommonAppDataFolder(), "/tmp/programdata-test");

    setenv("CORVANE_PROGRAMDATA", "", 1);
    std::string fallback = platform::GetCommonAppDataFolder();
    if (geteuid() == 0) {
        EXPECT_EQ(fallback, "/var/lib");
    } else {
        EXPECT_FALSE(fallback.empty());
        EXPECT_EQ(fallback.front(), '/');
    }

    if (saved) {
        setenv("CORVANE_PROGRAMDATA", keep.c_str(), 1);
    } else {
        unsetenv("CORVANE_PROGRAMDATA");
    }
}

TEST(ProcessArgsTest, ArgumentVectorAndModulePathDescribeThisProcess)
{
    auto args = platform::GetCommandLineArguments();
    ASSERT_FALSE(args.empty());
    auto module = platform::GetModulePath();
    ASSERT_FALSE(module.empty());
    EXPECT_TRUE(std::filesystem::equivalent(module, "/proc/self/exe"));
    EXPECT_EQ(std::filesystem::path(args[0]).filename(), std::filesystem::path(module).filename());
}

}  // namespace
