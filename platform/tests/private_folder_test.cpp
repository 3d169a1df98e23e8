// Where the program keeps its data and settings: the user's own home (from
// the account database when HOME is unset), and only folders no other user
// can have made or may change.
#include "platform/known_folders.h"
#include "platform/registry.h"
#include "platform/security.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class PrivateFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/crv-private-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override
    {
        platform::registry::SetStoreRoot("");
        std::error_code error;
        fs::remove_all(root_, error);
    }
    std::string Folder(const std::string& name, mode_t mode)
    {
        const std::string path = root_ + "/" + name;
        fs::create_directories(path);
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::string root_;
};

// Without HOME the folders come from the account database's home of the
// process user; they never fall back to a shared folder such as /tmp. Run in
// a child, which drops to the account "nobody" when the tests run as root
// (root's data folder is the machine's own).
TEST(HomeFolder, WithoutHomeTheAccountDatabaseNamesTheFolders)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0) {
            const struct passwd* nobody = ::getpwnam("nobody");
            if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(10);
        }
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "CORVANE_PROGRAMDATA",
                                 "CRV_REGISTRY_ROOT"}) {
            ::unsetenv(name);
        }
        const struct passwd* account = ::getpwuid(::geteuid());
        if (!account || !account->pw_dir || account->pw_dir[0] != '/') ::_exit(11);
        const std::string home = account->pw_dir;
        if (platform::GetCommonAppDataFolder() != home + "/.local/share") ::_exit(12);
        if (platform::registry::StoreFolder(platform::registry::Hive::CurrentUser) !=
            home + "/.config/corvane-registry")
            ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 12: the data folder, 13: the registry folder did not follow the account's home.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PrivateFolder, OnlyFoldersOfTheUserThatNobodyElseMayChange)
{
    const std::string own = Folder("own", 0755);
    const std::string open = Folder("open", 0777);
    const std::string sticky = Folder("sticky", 01777);
    std::ofstream(root_ + "/file") << "x";
    fs::create_directory_symlink(own, root_ + "/link");
    struct Case {
        std::string path;
        bool private_;
        std::string because;
    };
    const Case cases[] = {
        {own, true, ""},
        {own + "/not/made/yet", true, ""},
        {sticky + "/below", true, ""},
        {open, false, "'" + open + "' can be written by other users"},
        {open + "/Ostrana", false, "'" + open + "' can be written by other users"},
        {root_ + "/link", false, "'" + root_ + "/link' is a link"},
        // A file in the folder's place, or on the way to it, is left to the
        // folder's creation to report.
        {root_ + "/file", true, ""},
        {root_ + "/file/below", true, ""},
        // A sticky folder's own entries still may not be others' to write.
        {sticky, false, "'" + sticky + "' can be written by other users"},
    };
    for (const Case& c : cases) {
        std::string problem;
        EXPECT_EQ(platform::security::IsPrivateFolder(c.path, &problem), c.private_) << c.path;
        EXPECT_EQ(problem, c.because) << c.path;
    }
}

// A folder its group may write is the user's alone only when nobody else is
// in that group; a link on the way counts as much as the folders: one of
// another user (here in a sticky folder, as in /tmp) is refused, however
// private the folder it leads to, and one of root's is followed.
TEST_F(PrivateFolder, GroupsWithOtherMembersAndOtherUsersLinksAreRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give folders and links to other users and groups";
    }
    // From /etc/group and /etc/passwd of Debian: group 0 (root) holds root
    // alone; 65534 (nogroup) is the own group of nobody (65534).
    const std::string alone = Folder("alone", 0775);
    ASSERT_EQ(::chown(alone.c_str(), 0, 0), 0);
    const std::string shared = Folder("shared", 0775);
    ASSERT_EQ(::chown(shared.c_str(), 0, 65534), 0);
    const std::string sticky = Folder("sticky", 01777);
    const std::string target = Folder("sticky/private", 0700);
    const std::string theirs = sticky + "/theirs";
    const std::string roots = sticky + "/roots";
    fs::create_directory_symlink(target, theirs);
    ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
    fs::create_directory_symlink("private", roots);
    // A link of another user in an earlier link's target: the walk follows
    // the first and still meets the second.
    const std::string hop = Folder("hop", 0755);
    fs::create_directory_symlink(theirs, hop + "/via");
    struct Case {
        std::string path;
        bool private_;
        std::string because;
    };
    const Case cases[] = {
        {alone, true, ""},
        {alone + "/Ostrana", true, ""},
        {shared, false, "'" + shared + "' can be written by other users"},
        {shared + "/Ostrana", false, "'" + shared + "' can be written by other users"},
        {theirs + "/Ostrana", false, "'" + theirs + "' is a link that belongs to another user"},
        {theirs + "/a/b", false, "'" + theirs + "' is a link that belongs to another user"},
        {hop + "/via/Ostrana", false, "'" + theirs + "' is a link that belongs to another user"},
        {roots + "/Ostrana", true, ""},
        {roots + "/../private/Ostrana", true, ""},
    };
    for (const Case& c : cases) {
        std::string problem;
        EXPECT_EQ(platform::security::IsPrivateFolder(c.path, &problem), c.private_) << c.path;
        EXPECT_EQ(problem, c.because) << c.path;
    }
}

// Folders of another user: only root can make them here.
TEST_F(PrivateFolder, AnotherUsersFolderAndWhatLiesBelowItAreRefused)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder to another user";
    }
    const std::string theirs = Folder("theirs", 0755);
    ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
    std::string problem;
    EXPECT_FALSE(platform::security::IsPrivateFolder(theirs, &problem));
    EXPECT_EQ(problem, "'" + theirs + "' belongs to another user");
    EXPECT_FALSE(platform::security::IsPrivateFolder(theirs + "/.local/share/Ostrana", &problem));
    EXPECT_EQ(problem, "'" + theirs + "' belongs to another user");
}

// A hive in a folder others can write reads as empty and takes no change: a
// value planted there is not read, and nothing is written into it.
TEST_F(PrivateFolder, RegistryInAFolderOthersCanWriteIsNeitherReadNorWritten)
{
    namespace reg = platform::registry;
    platform::registry::SetStoreRoot(root_ + "/store");
    const std::string folder = reg::StoreFolder(reg::Hive::CurrentUser);
    fs::create_directories(folder);
    const char value[] = "deDE";
    ASSERT_EQ(reg::SetValue(reg::Hive::CurrentUser, "Software\\Key", "Locale", reg::kTypeSz, value, 4),
              reg::kStatusSuccess);
    const std::string hive = folder + "/user-registry.json";
    ASSERT_TRUE(fs::exists(hive));

    ::chmod(folder.c_str(), 0777);
    std::string problem;
    EXPECT_FALSE(reg::CheckStoreFolder(reg::Hive::CurrentUser, &problem));
    EXPECT_EQ(problem, "'" + folder + "' can be written by other users");
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    EXPECT_EQ(reg::QueryValue(reg::Hive::CurrentUser, "Software\\Key", "Locale", &type, &data), reg::kStatusNotFound);
    const auto before = fs::last_write_time(hive);
    EXPECT_EQ(reg::SetValue(reg::Hive::CurrentUser, "Software\\Key", "Other", reg::kTypeSz, value, 4),
              reg::kStatusAccessDenied);
    EXPECT_EQ(fs::last_write_time(hive), before);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 2u);  // the hive and its lock file, nothing new

    ::chmod(folder.c_str(), 0700);
    EXPECT_TRUE(reg::CheckStoreFolder(reg::Hive::CurrentUser, nullptr));
    EXPECT_EQ(reg::QueryValue(reg::Hive::CurrentUser, "Software\\Key", "Locale", &type, &data), reg::kStatusSuccess);
}

}  // namespace
