// The content-install program as root (as the stand-in agent runs it for the
// setup program) refuses an install folder that another user could have sent
// elsewhere, says why on standard error, and writes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include "crv_testing/peers.h"
#include "install_fixture.h"

namespace {

using namespace install_fixture;

// Every name below the folder, with the bytes of each file.
std::map<std::string, Bytes> Snapshot(const fs::path& folder)
{
    std::map<std::string, Bytes> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out[fs::relative(entry.path(), folder).string()] = entry.is_regular_file() ? Read(entry.path()) : Bytes();
    return out;
}

TEST_F(InstallTest, InstallFolderAnotherUserCouldRedirectIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders and links to another user";
    const Build b = Publish(FirstFiles());
    // A folder only root may write, with a file of its own.
    const fs::path rootOnly = dir_.path() / "root-only";
    fs::create_directories(rootOnly);
    ::chmod(rootOnly.c_str(), 0700);
    std::ofstream(rootOnly / "secret") << "s";
    // nobody (65534) owns the games folder and has replaced Ostrana there by
    // a link to it; or owns a sticky folder's link on the way.
    const fs::path theirs = dir_.path() / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(rootOnly, theirs / "Ostrana");
    const fs::path sticky = dir_.path() / "sticky";
    fs::create_directories(sticky);
    ::chmod(sticky.c_str(), 01777);
    fs::create_directory_symlink(rootOnly, sticky / "games");
    ASSERT_EQ(::lchown((sticky / "games").c_str(), 65534, 65534), 0);
    struct Case {
        fs::path install;
        std::string because;
    };
    const Case cases[] = {
        {theirs / "Ostrana", "'" + (theirs / "Ostrana").string() + "' is a link"},
        {theirs / "Games" / "Ostrana", "'" + theirs.string() + "' belongs to another user"},
        {sticky / "games" / "Ostrana", "'" + (sticky / "games").string() + "' is a link that belongs to another user"},
    };
    const auto before = Snapshot(rootOnly);
    for (const Case& c : cases) {
        install_ = c.install;
        std::string output;
        EXPECT_FALSE(crv_testing::RunProgram(InstallArguments(b), &output)) << c.install;
        EXPECT_NE(output.find("content-install: refusing the install folder '" + c.install.string() + "': " + c.because),
                  std::string::npos)
            << output;
        EXPECT_EQ(Snapshot(rootOnly), before) << c.install;
        EXPECT_FALSE(fs::exists(theirs / "Games")) << c.install;
    }
}

}  // namespace
