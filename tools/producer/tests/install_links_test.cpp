// Symbolic links planted in the install folder: the update never writes,
// removes or reads through one. A link where a folder of the build belongs
// stops the run with a clear error; a link where a file belongs is replaced by
// the file. Each case checks that nothing outside the folder changed.
#include <sys/stat.h>
#include <unistd.h>

#include "install_fixture.h"
#include "log_capture.h"

using namespace install_fixture;

namespace {

// Every name below root with its content, or the target of a link.
std::map<std::string, std::string> Snapshot(const fs::path& root)
{
    std::map<std::string, std::string> out;
    if (!fs::exists(root))
        return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), root).generic_string();
        if (it->is_symlink())
            out[name] = "link to " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file()) {
            const Bytes b = Read(it->path());
            out[name] = std::string(b.begin(), b.end());
        } else
            out[name] = "folder";
    }
    return out;
}

bool Reported(const Reporter& r, const std::string& text)
{
    for (const auto& [code, message] : r.errors)
        if (message == text)
            return true;
    return false;
}

class LinkTest : public InstallTest {
protected:
    void SetUp() override
    {
        InstallTest::SetUp();
        outside_ = dir_.path() / "outside";
        fs::create_directories(outside_);
        Write(outside_ / "victim.txt", Bytes(7, 'v'));
        Write(outside_ / "dir2" / "f2", Bytes(3, 'o'));
    }
    fs::path outside_;
};

// A link where a folder of the build belongs, at the top and deeper: the run
// stops before writing anything, says which link, and removes nothing behind it.
TEST_F(LinkTest, FolderLinkStopsTheRunWithAClearError)
{
    auto files = FirstFiles();
    files["deep/er/still/x.bin"] = Bytes(100, 'x');
    const Build b = Publish(files);
    const struct {
        const char* link;
    } rows[] = {{"dir2"}, {"deep/er"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.link);
        fs::remove_all(install_);
        fs::create_directories((install_ / row.link).parent_path());
        fs::create_directory_symlink(outside_, install_ / row.link);
        const auto before = Snapshot(outside_);
        Reporter r;
        LogCapture log;
        EXPECT_FALSE(Update(b, Key(), r));
        EXPECT_TRUE(Reported(r, "Failed to install - error: E_INVALID_PATH")) << log.All();
        EXPECT_TRUE(log.Has("ContainerlessUpdate: A symbolic link stands where a folder of the build belongs - " +
                            (install_ / row.link).string()))
            << log.All();
        EXPECT_EQ(Snapshot(outside_), before);
        EXPECT_TRUE(fs::is_symlink(install_ / row.link)) << "the user's link is kept";
    }
    // Without the link the same build installs.
    fs::remove_all(install_);
    Reporter ok;
    ASSERT_TRUE(Update(b, Key(), ok));
    ExpectInstalled(files);
}

// A folder of the installed build swapped for a link before an update: the
// obsolete file behind it is not removed, and nothing is written through it.
TEST_F(LinkTest, ObsoleteFileBehindASwappedFolderStays)
{
    auto first = FirstFiles();
    first["sub/victim.txt"] = Bytes(5, 'u');
    const Build b1 = Publish(first);
    Reporter r1;
    ASSERT_TRUE(Update(b1, Key(), r1));
    auto second = first;
    second.erase("sub/victim.txt");
    second["dir0/f0"].push_back('2');
    const Build b2 = Publish(second, &first);
    fs::remove_all(install_ / "sub");
    fs::create_directory_symlink(outside_, install_ / "sub");
    const auto before = Snapshot(outside_);
    for (bool tempForNew : {true, false}) {
        SCOPED_TRACE(tempForNew);
        useTempForNew_ = tempForNew;
        Reporter r2;
        EXPECT_TRUE(Update(b2, KeyOf(b2.result.oldBuildConfig), r2)) << (r2.errors.empty() ? "" : r2.errors[0].second);
        EXPECT_EQ(Snapshot(outside_), before);
        EXPECT_TRUE(fs::is_symlink(install_ / "sub"));
    }
}

// A link where a file of the build belongs is replaced by the file; its target is untouched.
TEST_F(LinkTest, FileLinkIsReplacedByTheFile)
{
    const auto first = FirstFiles();
    const Build b1 = Publish(first);
    for (bool tempForNew : {true, false}) {
        SCOPED_TRACE(tempForNew);
        useTempForNew_ = tempForNew;
        fs::remove_all(install_);
        fs::create_directories(install_ / "dir2");
        // A link to a file, and a link to a folder, where files belong.
        fs::create_symlink(outside_ / "victim.txt", install_ / "dir2" / "f2");
        fs::create_directory_symlink(outside_, install_ / "empty");
        const auto before = Snapshot(outside_);
        Reporter r;
        ASSERT_TRUE(Update(b1, Key(), r)) << (r.errors.empty() ? "" : r.errors[0].second);
        ExpectInstalled(first);
        EXPECT_EQ(Snapshot(outside_), before);
    }
}

// The setup program runs as root while the game folder belongs to another
// user: that user's link to a folder only root may write must not send
// root's writes there.
TEST_F(LinkTest, LinkToARootOnlyFolderInAnotherUsersFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, as the setup program runs";
    const fs::path rootOnly = dir_.path() / "root-only";
    fs::create_directories(rootOnly);
    ::chmod(rootOnly.c_str(), 0700);
    Write(rootOnly / "secret", Bytes(6, 's'));
    ASSERT_EQ(::chown(install_.c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(rootOnly, install_ / "dir1");
    const auto before = Snapshot(rootOnly);
    const Build b = Publish(FirstFiles());
    Reporter r;
    EXPECT_FALSE(Update(b, Key(), r));
    EXPECT_EQ(Snapshot(rootOnly), before);
}

// ".incomp" as a link: the clean-up removes leftovers in the folder but never
// follows the link into what it points to.
TEST_F(LinkTest, IncompleteFolderLinkIsNotFollowed)
{
    Write(outside_ / ".a.1.2.temp", Bytes(2, 't'));
    fs::create_directory_symlink(outside_, install_ / ".incomp");
    fs::create_directory_symlink(outside_, install_ / ".x.3.4.temp");
    const auto before = Snapshot(outside_);
    const auto files = FirstFiles();
    const Build b = Publish(files);
    Reporter r;
    ASSERT_TRUE(Update(b, Key(), r)) << (r.errors.empty() ? "" : r.errors[0].second);
    EXPECT_EQ(Snapshot(outside_), before);
}

// A folder swapped for a link while the update runs: from then on nothing is
// written, removed or renamed behind it.
TEST_F(LinkTest, FolderSwappedForALinkWhileTheUpdateRuns)
{
    const auto first = FirstFiles();
    const Build b1 = Publish(first);
    Reporter r1;
    ASSERT_TRUE(Update(b1, Key(), r1));
    auto second = first;
    for (auto& [name, bytes] : second)
        bytes.push_back('2');
    const Build b2 = Publish(second, &first);
    for (bool tempForNew : {true, false}) {
        SCOPED_TRACE(tempForNew);
        useTempForNew_ = tempForNew;
        const fs::path moved = dir_.path() / ("moved" + std::to_string(tempForNew));
        const auto before = Snapshot(outside_);
        Reporter r2;
        bool swapped = false;
        r2.onProgress = [&](int32_t code, uint64_t, uint64_t) {
            // After the first placed file, before the others in the same folders.
            if (code != clupdater::CLU_PROGRESS_FILES || swapped || r2.fileTexts.empty())
                return;
            swapped = true;
            fs::rename(install_ / "dir3", moved);
            fs::create_directory_symlink(outside_, install_ / "dir3");
        };
        Update(b2, KeyOf(b2.result.oldBuildConfig), r2);
        EXPECT_TRUE(swapped);
        EXPECT_EQ(Snapshot(outside_), before);
        // Put the folder back for the next round.
        fs::remove(install_ / "dir3");
        fs::rename(moved, install_ / "dir3");
        Reporter again;
        ASSERT_TRUE(Update(b1, Key(), again));
    }
}

}  // namespace
