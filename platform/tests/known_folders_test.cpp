/*
 * Checks that the common data folder follows its environment variable, and that an empty value
 * gives a default that depends on the user.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

namespace {

TEST(KnownFoldersTest, CommonAppDataComesFromEnvironmentElseUserDefault)
{
    const char* saved = std::getenv("CORVANE_PROGRAMDATA");
    // Copied because setenv may invalidate what getenv returned; the pointer itself then only
    // tells whether the variable was set.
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

}  // namespace
