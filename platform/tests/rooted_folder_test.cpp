#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

#include "platform/rooted_folder.h"

namespace fs = std::filesystem;
using platform::rooted::Folder;
using platform::rooted::Kind;

namespace {

class RootedFolderTest : public testing::Test {
protected:
    void SetUp() override
    {
        base_ = fs::temp_directory_path() / ("rooted-" + std::to_string(std::random_device{}()));
        fs::create_directories(base_ / "root" / "sub");
        fs::create_directories(base_ / "outside");
        std::ofstream(base_ / "outside" / "target") << "outside";
        std::ofstream(base_ / "root" / "sub" / "file") << "inside";
        folder_ = Folder::Open((base_ / "root").string());
        ASSERT_TRUE(folder_);
    }
    void TearDown() override { fs::remove_all(base_); }
    std::string Root() const { return (base_ / "root").string(); }
    std::string Content(const fs::path& p)
    {
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    fs::path base_;
    std::unique_ptr<Folder> folder_;
};

TEST_F(RootedFolderTest, PathsOutsideOrNotPlainAreRefused)
{
    const struct {
        std::string path;
        bool ok;
        const char* relative;
    } rows[] = {
        {"sub/file", true, "sub/file"},
        {Root() + "/sub/file", true, "sub/file"},
        {Root(), true, ""},
        {Root() + "/", true, ""},
        {Root() + "x/sub", false, ""},
        {"/elsewhere/sub", false, ""},
        {"sub/../../outside/target", false, ""},
        {"./sub", false, ""},
        {"sub//file", false, ""},
        {"..", false, ""},
        // The system ends a name at a NUL: "..\0" would be the folder above.
        {std::string("..\0/outside/target", 18), false, ""},
        {std::string("sub\0x/file", 10), false, ""},
        {std::string("sub/file\0", 9), false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        std::string relative;
        errno = 0;
        EXPECT_EQ(folder_->Relative(row.path, &relative), row.ok);
        if (row.ok) {
            EXPECT_EQ(relative, row.relative);
            continue;
        }
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(folder_->RemoveFile(row.path));
    }
    EXPECT_EQ(Content(base_ / "outside" / "target"), "outside");
    EXPECT_EQ(Content(base_ / "root" / "sub" / "file"), "inside");
}

// A link on the way or at the final name is never followed by any call.
TEST_F(RootedFolderTest, NoCallFollowsALink)
{
    fs::create_directory_symlink(base_ / "outside", base_ / "root" / "dirlink");
    fs::create_symlink(base_ / "outside" / "target", base_ / "root" / "filelink");

    platform::rooted::Status st;
    EXPECT_FALSE(folder_->Stat("dirlink/target", &st));
    EXPECT_EQ(errno, ELOOP);
    ASSERT_TRUE(folder_->Stat("filelink", &st));
    EXPECT_EQ(st.kind, Kind::Link);
    ASSERT_TRUE(folder_->Stat("sub/file", &st));
    EXPECT_EQ(st.kind, Kind::File);
    EXPECT_EQ(st.size, 6u);

    EXPECT_LT(folder_->OpenFile("filelink", false), 0);
    EXPECT_LT(folder_->OpenFile("dirlink/target", true), 0);
    EXPECT_LT(folder_->CreateFile("dirlink/new", true), 0);
    EXPECT_FALSE(folder_->MakeFolder("dirlink/newdir"));
    EXPECT_FALSE(folder_->RemoveFile("dirlink/target"));
    EXPECT_FALSE(folder_->RemoveFolder("dirlink"));
    EXPECT_FALSE(folder_->Rename("sub/file", "dirlink/moved"));
    EXPECT_FALSE(folder_->Rename("dirlink/target", "stolen"));
    std::vector<platform::rooted::Entry> entries;
    EXPECT_FALSE(folder_->List("dirlink", &entries));

    // Replacing or renaming over a link acts on the link itself.
    const int fd = folder_->ReplaceFile("filelink", true);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_FALSE(fs::is_symlink(base_ / "root" / "filelink"));
    EXPECT_TRUE(folder_->RemoveFile("dirlink"));
    EXPECT_TRUE(fs::exists(base_ / "outside" / "target"));
    EXPECT_EQ(Content(base_ / "outside" / "target"), "outside");
}

// A folder renamed away and replaced by a link after the folder was opened:
// the next call sees the link, not the folder's old place.
TEST_F(RootedFolderTest, ALinkSwappedInIsSeenAtTheNextCall)
{
    ASSERT_TRUE(folder_->Rename("sub/file", "sub/renamed"));
    fs::rename(base_ / "root" / "sub", base_ / "moved");
    fs::create_directory_symlink(base_ / "outside", base_ / "root" / "sub");
    EXPECT_LT(folder_->CreateFile("sub/new", true), 0);
    EXPECT_FALSE(fs::exists(base_ / "outside" / "new"));
}

// Folders on the way are kept open between calls; a name that no longer
// leads to the same folder (moved away, removed, made anew) is opened again:
// each call acts in the folder the name holds now.
TEST_F(RootedFolderTest, AFolderMovedOrMadeAnewIsFoundAgainAtTheNextCall)
{
    fs::create_directories(base_ / "root" / "sub" / "deeper");
    int fd = folder_->CreateFile("sub/deeper/one", true);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Moved away and another folder made at the name.
    fs::rename(base_ / "root" / "sub", base_ / "moved");
    fs::create_directories(base_ / "root" / "sub" / "deeper");
    fd = folder_->CreateFile("sub/deeper/two", true);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(fs::exists(base_ / "root" / "sub" / "deeper" / "two"));
    EXPECT_FALSE(fs::exists(base_ / "moved" / "deeper" / "two"));
    // Removed: missing, not written into the removed folder.
    fs::remove_all(base_ / "root" / "sub");
    EXPECT_LT(folder_->CreateFile("sub/deeper/three", true), 0);
    EXPECT_EQ(errno, ENOENT);
    // A folder removed through the folder and made again through it.
    ASSERT_TRUE(folder_->MakeFolder("again"));
    ASSERT_TRUE(folder_->RemoveFolder("again"));
    ASSERT_TRUE(folder_->MakeFolder("again"));
    fd = folder_->CreateFile("again/four", true);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(fs::exists(base_ / "root" / "again" / "four"));
}

// A build spread over many folders does not hold a descriptor for each.
TEST_F(RootedFolderTest, FoldersHeldOpenAreBounded)
{
    auto openDescriptors = [] {
        size_t n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd"))
            ++n;
        return n;
    };
    const size_t before = openDescriptors();
    for (int i = 0; i < 200; ++i) {
        const std::string folder = "f" + std::to_string(i);
        ASSERT_TRUE(folder_->MakeFolder(folder));
        const int fd = folder_->CreateFile(folder + "/file", true);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_LT(openDescriptors(), before + 100);
    EXPECT_TRUE(fs::exists(base_ / "root" / "f199" / "file"));
}

// Renaming onto a free name only: a name that stands there stays as it is.
TEST_F(RootedFolderTest, RenameNewLeavesAnExistingNameAlone)
{
    std::ofstream(base_ / "root" / "sub" / "other") << "other";
    EXPECT_FALSE(folder_->RenameNew("sub/file", "sub/other"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Content(base_ / "root" / "sub" / "other"), "other");
    EXPECT_EQ(Content(base_ / "root" / "sub" / "file"), "inside");
    fs::create_symlink(base_ / "outside" / "target", base_ / "root" / "link");
    EXPECT_FALSE(folder_->RenameNew("sub/file", "link"));
    EXPECT_EQ(Content(base_ / "outside" / "target"), "outside");
    ASSERT_TRUE(folder_->RenameNew("sub/file", "sub/free"));
    EXPECT_EQ(Content(base_ / "root" / "sub" / "free"), "inside");
}

TEST_F(RootedFolderTest, ExchangeTradesTwoNamesAndListingReportsKinds)
{
    std::ofstream(base_ / "root" / "a") << "A";
    std::ofstream(base_ / "root" / "b") << "B";
    ASSERT_TRUE(folder_->Exchange("a", "b")) << errno;
    EXPECT_EQ(Content(base_ / "root" / "a"), "B");
    EXPECT_EQ(Content(base_ / "root" / "b"), "A");
    fs::create_symlink(base_ / "outside", base_ / "root" / "l");
    std::vector<platform::rooted::Entry> entries;
    ASSERT_TRUE(folder_->List("", &entries));
    std::map<std::string, Kind> kinds;
    for (const auto& e : entries)
        kinds[e.name] = e.kind;
    EXPECT_EQ(kinds, (std::map<std::string, Kind>{{"a", Kind::File}, {"b", Kind::File}, {"l", Kind::Link},
                                                  {"sub", Kind::Folder}}));
    EXPECT_TRUE(folder_->Sync());
}

}  // namespace
