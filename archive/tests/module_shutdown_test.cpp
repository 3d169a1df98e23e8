// The library's process-exit step, seen from a child process that uses the
// library and exits.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "archive_test_support.h"
#include "base/module/using.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

namespace {

// Shut down after the library's module (the library depends on it), so it
// sees the settings as the library's exit step left them: made afresh.
void ReportSettingsAfterLibraryExit()
{
    std::fprintf(stderr, "after library exit: noSecondRead=%d\n", GetGlobalConfig().noSecondRead ? 1 : 0);
}

void UseTheLibraryAndExit(const std::string& path)
{
    Corvane::Using::GlobalRegistry().SetShutdownFunction("ArchiveExitProbe", &ReportSettingsAfterLibraryExit);
    Corvane::Using::AddDependency("Corvane::Rikkal", "ArchiveExitProbe");
    GetGlobalConfig().repairOnDemandOff = true;
    GetGlobalConfig().noSecondRead = true;
    std::uint64_t handle = 0;
    if (OpenArchive(path.c_str(), 0, &handle) != OpenResult::kOk) std::_Exit(3);
    std::vector<std::uint8_t> data;
    if (!ReadArchiveFile(handle, "note.txt", &data) || std::string(data.begin(), data.end()) != "kept")
        std::_Exit(4);
    Close(handle);
    std::fprintf(stderr, "exiting\n");
    std::exit(0);
}

}  // namespace

TEST(ArchiveModuleDeathTest, ExitFreesTheSettingsBeforeTheLayersBelowLookForLeaks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this body afresh: it reads the parent's archive.
    std::optional<std::filesystem::path> dir;
    if (!std::getenv("CRV_ARCHIVE_EXIT_FOLDER")) {
        dir = TempDir("exit");
        ASSERT_TRUE(BuildFixture(*dir, R"({"files": [{"name": "note.txt", "text": "kept"}]})", "exit.rkl"));
        ::setenv("CRV_ARCHIVE_EXIT_FOLDER", dir->c_str(), 1);
    }
    const std::filesystem::path folder = std::getenv("CRV_ARCHIVE_EXIT_FOLDER");
    EXPECT_EXIT(UseTheLibraryAndExit(folder / "exit.rkl"), testing::ExitedWithCode(0),
                testing::AllOf(testing::HasSubstr("exiting"), testing::HasSubstr("after library exit: noSecondRead=0"),
                               testing::Not(testing::HasSubstr("Leaked"))));
    ::unsetenv("CRV_ARCHIVE_EXIT_FOLDER");
    if (dir) std::filesystem::remove_all(*dir);
}
