// The repair of the setup program's folders on real trees. Access checks pass
// for root whatever the modes say, so each case runs in a child that, when
// the tests run as root, hands its tree to the account "nobody" and becomes
// it.
#include "bootstrapper/folder_repair.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bootstrapper::testing::LogCapture;

mode_t Mode(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct Node {
    std::string path;  // below the top; a trailing '/' marks a folder
    mode_t mode;
};

// Makes the tree under a fresh top folder, owned by whoever the child runs as.
std::string MakeTree(const std::vector<Node>& nodes, mode_t topMode)
{
    char pattern[] = "/tmp/crv-repair-XXXXXX";
    const std::string top = ::mkdtemp(pattern);
    // Deepest first, so that a folder's mode is set after its entries exist.
    std::vector<Node> sorted = nodes;
    for (const Node& n : sorted) {
        const std::string path = top + "/" + n.path;
        if (n.path.back() == '/') {
            fs::create_directories(path);
        } else {
            fs::create_directories(fs::path(path).parent_path());
            std::ofstream(path) << "x";
        }
    }
    std::sort(sorted.begin(), sorted.end(), [](const Node& a, const Node& b) { return a.path.size() > b.path.size(); });
    for (const Node& n : sorted) {
        ::chmod((top + "/" + n.path).c_str(), n.mode);
    }
    ::chmod(top.c_str(), topMode);
    return top;
}

// Runs the body as a user for whom the modes count.
template <typename Body>
void AsPlainUser(Body body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (::geteuid() == 0) {
                const struct passwd* nobody = ::getpwnam("nobody");
                if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) std::exit(2);
            }
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

bool Logged(const LogCapture& log, const std::string& line)
{
    const auto texts = log.Texts();
    return std::find(texts.begin(), texts.end(), line) != texts.end();
}

TEST(FolderRepair, DepthRepairedFoldersAndSkippedFiles)
{
    AsPlainUser([] {
        const std::vector<Node> nodes = {
            {"x.lock", 0444}, {"x.log", 0444}, {"X.LOG", 0444}, {".DS_Store", 0444}, {"x.txt", 0444},
            {"sub/", 0755},   {"sub/z.txt", 0444}, {"sub/deeper/", 0755}, {"sub/deeper/y.txt", 0444},
        };
        {
            // Depth 0, the top passes: only the top is examined.
            const std::string top = MakeTree(nodes, 0755);
            LogCapture log;
            EXPECT_TRUE(Bootstrapper::RepairPathPermissions(top, 0, false));
            EXPECT_EQ(Mode(top + "/x.lock"), 0444u);
            EXPECT_TRUE(log.Texts().empty());
            fs::remove_all(top);
        }
        {
            // Depth 1: the top and its direct entries; sub passes and is not walked.
            const std::string top = MakeTree(nodes, 0755);
            LogCapture log;
            EXPECT_TRUE(Bootstrapper::RepairPathPermissions(top, 1, false));
            EXPECT_EQ(Mode(top + "/x.lock") & 0200, 0200u);
            EXPECT_EQ(Mode(top + "/x.txt") & 0200, 0200u);
            EXPECT_TRUE(Logged(log, "Successfully repaired the file permissions of '" + top + "/x.lock'"));
            for (const char* skipped : {"x.log", "X.LOG", ".DS_Store"}) {
                EXPECT_EQ(Mode(top + "/" + skipped), 0444u) << skipped;
            }
            EXPECT_EQ(Mode(top + "/sub/z.txt"), 0444u);
            fs::remove_all(top);
        }
        {
            // Depth 0, the top had to be repaired: everything below it is examined.
            const std::string top = MakeTree(nodes, 0555);
            LogCapture log;
            EXPECT_TRUE(Bootstrapper::RepairPathPermissions(top, 0, false));
            EXPECT_TRUE(Logged(log, "Successfully repaired the folder permissions of '" + top + "'"));
            EXPECT_EQ(Mode(top) & 0200, 0200u);
            EXPECT_EQ(Mode(top + "/sub/deeper/y.txt") & 0200, 0200u);
            EXPECT_EQ(Mode(top + "/sub/z.txt") & 0200, 0200u);
            EXPECT_EQ(Mode(top + "/x.log"), 0444u);
            fs::remove_all(top);
        }
        {
            // Force: every entry gets its access anew, passing or not; group
            // and other write go.
            const std::string top = MakeTree({{"ok.txt", 0664}}, 0755);
            LogCapture log;
            EXPECT_TRUE(Bootstrapper::RepairPathPermissions(top, 1, true));
            EXPECT_TRUE(Logged(log, "Successfully repaired the file permissions of '" + top + "/ok.txt'"));
            EXPECT_TRUE(Logged(log, "Successfully repaired the folder permissions of '" + top + "'"));
            EXPECT_EQ(Mode(top + "/ok.txt"), 0644u);
            fs::remove_all(top);
        }
    });
}

TEST(FolderRepair, ReadOnlyFlagIsClearedAndAFileWithoutItIsLeftAlone)
{
    AsPlainUser([] {
        const std::string top = MakeTree({{"ro.txt", 0444}, {"rw.txt", 0600}}, 0755);
        Bootstrapper::RepairContext context;
        LogCapture log;
        EXPECT_TRUE(Bootstrapper::RepairFileAttributes(top + "/ro.txt", context));
        EXPECT_TRUE(Bootstrapper::RepairFileAttributes(top + "/rw.txt", context));
        EXPECT_TRUE(Bootstrapper::RepairFileAttributes(top + "/missing.txt", context));
        EXPECT_TRUE(context.ok);
        EXPECT_EQ(Mode(top + "/ro.txt"), 0644u);
        EXPECT_EQ(Mode(top + "/rw.txt"), 0600u);
        const std::vector<std::string> expected = {
            "Successfully set the file attributes of '" + top + "/ro.txt'",
            "Failed to get the file info of '" + top + "/missing.txt'",
        };
        EXPECT_EQ(log.Texts(), expected);
        fs::remove_all(top);
    });
}

TEST(FolderRepair, SkippedNames)
{
    const std::pair<const char*, bool> cases[] = {
        {"x.log", true},  {"X.LOG", true}, {".DS_Store", true}, {"a.ds_store", true},
        {"x.lock", false}, {"x.txt", false}, {"log", false},     {"x.log.txt", false},
    };
    for (const auto& [name, skipped] : cases) {
        EXPECT_EQ(Bootstrapper::IsSkippedRepairEntry(name), skipped) << name;
    }
}

}  // namespace
