#include <gtest/gtest.h>

#include <string>

#include "game/vaxo/installpath.h"

using namespace vaxo;

namespace {

// Names from a manifest decide where files are written: anything that is not a
// plain relative name strictly below the install folder is refused.
TEST(InstallPath, HostileManifestNamesAreRefused)
{
    const std::string hostile[] = {
        "",
        "/etc/passwd",
        "//server/share",
        "C:/Windows/x.dll",
        "C:x",
        "..",
        "../outside",
        "a/../../outside",
        "a/..",
        ".",
        "./",
        "a/./b",
        "a//b",
        "a/",
        "dir\\..\\..\\x",
        "a\\b",
        std::string("a\0b", 3),
        "a\nb",
        "tab\there",
        "esc\x1b",
        "del\x7f",
        std::string(300, 'n'),
    };
    for (const std::string& name : hostile) {
        SCOPED_TRACE(testing::PrintToString(name));
        char out[kPathBufferSize];
        EXPECT_EQ(CombineInstallPath(out, "/opt/app", name.data(), name.size()), E_INVALID_PATH);
    }
    const std::string fine[] = {"a", "bin/agent.exe", "data/x y/z.txt", "..hidden", "a..b/c", "\xc3\xa9t\xc3\xa9"};
    for (const std::string& name : fine) {
        SCOPED_TRACE(name);
        char out[kPathBufferSize];
        ASSERT_EQ(CombineInstallPath(out, "/opt/app/", name.data(), name.size()), E_SUCCESS);
        EXPECT_EQ(std::string(out), "/opt/app/" + name);
    }
    // A name that is fine alone but too long once joined to the folder.
    char out[kPathBufferSize];
    const std::string longName(250, 'x');
    EXPECT_EQ(CombineInstallPath(out, "/opt/application", longName.data(), longName.size()), E_INVALID_PATH);
    EXPECT_EQ(CombineInstallPath(out, nullptr, "a", 1), E_INVALID_PATH);
}

}  // namespace
