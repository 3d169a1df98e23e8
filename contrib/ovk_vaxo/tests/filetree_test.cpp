/*
 * Checks the disk-backed file tree, the in-memory file, the copy and removal helpers and the
 * read-only proxy. The fixture builds a small real folder for each of its tests and deletes it
 * afterwards. Tests act through the tree or the helpers and often look at the disk with
 * std::filesystem as well, so a result code is compared with what really happened. The MemoryFile
 * test needs no folder and works on a local array. Further headers are included part way down,
 * before the tests that use them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "game/vaxo/filetree.h"
#include "game/vaxo/memoryfile.h"
#include "log_capture.h"

using namespace vaxo;
namespace fs = std::filesystem;

namespace {

// Gives each test a root with sub/file.txt, a folder named outside, and sub/link pointing to that
// folder. Anything that follows the link would reach outside/keep.txt, which the tests use as the
// sign of damage.
class FileTreeTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The random suffix keeps test processes running side by side out of each other's folders.
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("vaxo-tree-" + std::to_string(rd()));
        fs::create_directories(root_ / "sub");
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before a test opens it. Later size checks rely on its 7 bytes.
        std::ofstream(root_ / "sub/file.txt") << "content";
        fs::create_directories(root_ / "outside");
        std::ofstream(root_ / "outside/keep.txt") << "keep";
        fs::create_directory_symlink(root_ / "outside", root_ / "sub/link");
    }
    // remove_all deletes a symbolic link itself and does not walk into its target.
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(FileTreeTest, OpensReadsAndStatsBelowItsRoot)
{
    // The root is given with a trailing slash here, and the name check below shows that it is not
    // doubled in file names.
    crv::intrusive_ptr<FileTree> tree(FileTree::Create(root_.string() + "/"));
    FilePtr file;
    ASSERT_EQ(tree->OpenFile(&file, "sub/file.txt", OPEN_READ), E_SUCCESS);
    EXPECT_EQ(std::string(file->GetName()), root_.string() + "/sub/file.txt");
    char buf[16] = {};
    // n is the room on entry and the count read on return, 7 of 16 here.
    uint64_t n = sizeof(buf);
    ASSERT_EQ(file->Read(buf, &n), E_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "content");
    uint64_t size = 0;
    EXPECT_EQ(GetFileSize(file.get(), &size), E_SUCCESS);
    EXPECT_EQ(size, 7u);
    // Counted from the end of the 7-byte file, -3 gives 4, and Seek writes that absolute position
    // back into pos.
    int64_t pos = -3;
    ASSERT_EQ(file->Seek(&pos, 2), E_SUCCESS);
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(file->Close(), E_SUCCESS);

    // A missing file is an ordinary answer and leaves the log empty, while the overlong path at
    // the end of this test does leave a message.
    LogCapture log;
    EXPECT_EQ(tree->OpenFile(&file, "sub/missing", OPEN_READ), E_NOT_FOUND);
    EXPECT_TRUE(log.lines.empty()) << log.All();
    FileInfo info;
    ASSERT_EQ(tree->Stat("sub", &info), E_SUCCESS);
    EXPECT_TRUE(info.isDirectory);
    FileTreePtr subtree;
    // Flags with neither read nor write are invalid, whereas creating without the write flag is
    // denied.
    EXPECT_EQ(tree->OpenSubtree(&subtree, "sub", 0), E_INVALID_ARGUMENT);
    EXPECT_EQ(tree->OpenSubtree(&subtree, "new", OPEN_READ | OPEN_CREATE), E_ACCESS_DENIED);
    ASSERT_EQ(tree->OpenSubtree(&subtree, "sub", OPEN_READ | OPEN_WRITE), E_SUCCESS);
    EXPECT_TRUE(subtree->IsWritable());
    // The result goes into the same pointer that holds the tree being called, so storing it may
    // drop the last reference to that tree during the call.
    EXPECT_EQ(subtree->OpenSubtree(&subtree, "made", OPEN_WRITE | OPEN_CREATE), E_SUCCESS);
    EXPECT_TRUE(fs::is_directory(root_ / "sub/made"));

    // Short components, too long together.
    std::string longPath;
    // 60 times 5 characters plus one make 301, while no component is longer than 4. Only the limit
    // on the whole path can refuse it.
    for (int i = 0; i < 60; ++i)
        longPath += "pppp/";
    longPath += "p";
    EXPECT_EQ(tree->OpenFile(&file, longPath.c_str(), OPEN_READ), E_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Has("File: path too long on Open()")) << log.All();
}

// A link inside the tree is removed itself and never listed as a folder, so
// nothing outside the tree is deleted or walked into.
TEST_F(FileTreeTest, LinksAreNeverFollowedOnDeleteOrDescent)
{
    crv::intrusive_ptr<FileTree> tree(FileTree::Create(root_.string()));
    FileIteratorPtr it;
    ASSERT_EQ(tree->OpenIterator(&it, "sub"), E_SUCCESS);
    std::set<std::string> folders;
    std::set<std::string> names;
    // The link must appear among the names yet not count as a directory, because a caller that
    // descends into directories would otherwise leave the tree.
    for (; !it->IsDone(); it->Next()) {
        std::string name;
        ASSERT_EQ(it->GetName(&name), E_SUCCESS);
        names.insert(name);
        if (it->IsDirectory())
            folders.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"file.txt", "link"}));
    EXPECT_TRUE(folders.empty());
    std::string name;
    // Past the last entry GetName answers E_END while GetError stays E_SUCCESS, which tells a
    // finished listing from a failed one.
    EXPECT_EQ(it->GetName(&name), E_END);
    EXPECT_EQ(it->GetError(), E_SUCCESS);

    EXPECT_EQ(tree->Delete("sub/link"), E_SUCCESS);
    EXPECT_FALSE(fs::is_symlink(root_ / "sub/link"));
    EXPECT_TRUE(fs::exists(root_ / "outside/keep.txt"));
    EXPECT_EQ(tree->Delete("sub/link"), E_NOT_FOUND);
    EXPECT_EQ(tree->Rename("sub/file.txt", "sub/renamed.txt"), E_SUCCESS);
    EXPECT_TRUE(fs::exists(root_ / "sub/renamed.txt"));
}

TEST(MemoryFile, FixedFilesRefuseGrowthAndGrowableOnesGrow)
{
    uint8_t data[10] = {};
    // Of the flags, the third argument makes writes fail and the fourth fixes the size, as the
    // three files in this test show.
    crv::intrusive_ptr<MemoryFile> fixed(MemoryFile::Create(data, 10, false, true, false));
    int64_t pos = 6;
    ASSERT_EQ(fixed->Seek(&pos, 0), E_SUCCESS);
    // 6 + 4 = 10 fills the file exactly; the 5-byte write below would end at 11 and is refused.
    EXPECT_EQ(fixed->Write("abcd", 4), E_SUCCESS);
    pos = 6;
    fixed->Seek(&pos, 0);
    EXPECT_EQ(fixed->Write("abcde", 5), E_INSUFFICIENT_CAPACITY);

    crv::intrusive_ptr<MemoryFile> growable(MemoryFile::Create(data, 10, false, false, false));
    pos = 6;
    growable->Seek(&pos, 0);
    EXPECT_EQ(growable->Write("abcde", 5), E_SUCCESS);
    // Writing 5 bytes at position 6 ends at 11, one past the original size.
    EXPECT_EQ(growable->Size(), 11u);
    pos = 3;
    growable->Seek(&pos, 0);
    // Relative to position 3, -5 would give -2; the seek succeeds and stops at 0 instead of
    // failing.
    pos = -5;
    ASSERT_EQ(growable->Seek(&pos, 1), E_SUCCESS);
    EXPECT_EQ(pos, 0);
    crv::intrusive_ptr<MemoryFile> readOnly(MemoryFile::Create(data, 10, true, true, false));
    EXPECT_EQ(readOnly->Write("a", 1), E_INVALID_ARGUMENT);
}

}  // namespace

#include "game/vaxo/filecopy.h"

namespace {

TEST_F(FileTreeTest, CopyAndTreeRemovalNeverFollowLinks)
{
    // One byte more than 64 KiB, so a copy in chunks of that size needs a last chunk of a single
    // byte.
    std::string big(65537, 'x');
    std::ofstream(root_ / "big") << big;
    ASSERT_TRUE(CopyFile((root_ / "big").c_str(), (root_ / "copy").c_str()));
    EXPECT_EQ(fs::file_size(root_ / "copy"), 65537u);
    // The destination already holds 65537 bytes, so a copy that did not truncate or replace it
    // would leave old content behind.
    std::ofstream(root_ / "empty");
    ASSERT_TRUE(CopyFile((root_ / "empty").c_str(), (root_ / "copy").c_str()));
    EXPECT_EQ(fs::file_size(root_ / "copy"), 0u) << "an existing destination is replaced";
    // Writing through this link would turn the 4-byte keep.txt into 65537 bytes.
    fs::create_symlink(root_ / "outside/keep.txt", root_ / "planted");
    ASSERT_TRUE(CopyFile((root_ / "big").c_str(), (root_ / "planted").c_str()));
    EXPECT_EQ(fs::file_size(root_ / "outside/keep.txt"), 4u) << "the link was replaced, not written through";
    EXPECT_FALSE(CopyFile((root_ / "missing").c_str(), (root_ / "x").c_str()));

    // sub still contains the link to outside, so the removal has to delete the link without
    // entering it.
    ASSERT_TRUE(RemoveTree((root_ / "sub").c_str()));
    EXPECT_FALSE(fs::exists(root_ / "sub"));
    EXPECT_TRUE(fs::exists(root_ / "outside/keep.txt")) << "the linked folder's content is untouched";
    // Removing a path that no longer exists reports failure.
    EXPECT_FALSE(RemoveTree((root_ / "sub").c_str()));
}

}  // namespace

#include "game/vaxo/proxyfiletree.h"

namespace {

TEST_F(FileTreeTest, AReadOnlyProxyRefusesChangesAndNarrowsOpens)
{
    crv::intrusive_ptr<FileTree> tree(FileTree::Create(root_.string()));
    FileTreePtr proxy;
    ASSERT_EQ(OpenProxySubtree(tree.get(), &proxy, "sub", OPEN_READ), E_SUCCESS);
    EXPECT_FALSE(proxy->IsWritable());
    // Changes to names are refused outright, unlike the open below, which succeeds with fewer
    // rights.
    EXPECT_EQ(proxy->Delete("file.txt"), E_ACCESS_DENIED);
    EXPECT_EQ(proxy->Rename("file.txt", "x"), E_ACCESS_DENIED);
    FilePtr file;
    // Asking for write access is no error here: the file opens for reading, and the loss shows
    // only when Write fails.
    ASSERT_EQ(proxy->OpenFile(&file, "file.txt", OPEN_READ | OPEN_WRITE), E_SUCCESS);
    EXPECT_EQ(file->Write("x", 1), E_IO_ERROR) << "the write bit was taken away";
    file->Close();
    FileInfo info;
    ASSERT_EQ(proxy->Stat("file.txt", &info), E_SUCCESS);
    EXPECT_EQ(info.size, 7u);
    // The path exists but is a file, so the error differs from that of a missing path.
    EXPECT_EQ(OpenProxySubtree(tree.get(), &proxy, "sub/file.txt", OPEN_READ), E_NOT_DIRECTORY);
    EXPECT_TRUE(fs::exists(root_ / "sub/file.txt"));
}

}  // namespace

#include "game/vaxo/file.h"
#include "game/vaxo/fileiterator.h"

namespace {

// Paths go through the path type: escapes are resolved and a component of 64
// bytes or more is refused without touching the disk.
TEST_F(FileTreeTest, PathsAreParsedAndLongNamesRefused)
{
    crv::intrusive_ptr<FileTree> tree(FileTree::Create(root_.string()));
    FilePtr file;
    // The hex digits between the # signs are bytes: 6c and 65 are "l" and "e", so the name becomes
    // file.txt.
    ASSERT_EQ(tree->OpenFile(&file, "sub/fi#6c65#.txt", OPEN_READ), E_SUCCESS);
    EXPECT_EQ(std::string(file->GetName()), root_.string() + "/sub/file.txt");
    file.reset();
    // 64 bytes is the shortest length refused. Unlike an overlong path, it leaves no log message.
    const std::string longName(64, 'n');
    LogCapture log;
    EXPECT_EQ(tree->OpenFile(&file, ("sub/" + longName).c_str(), OPEN_READ), E_INVALID_ARGUMENT);
    EXPECT_TRUE(log.lines.empty()) << log.All();

    // A listing refuses to name an entry of 64 bytes; 63 bytes are fine.
    std::ofstream(root_ / "sub" / longName) << "x";
    // The longest name allowed. Both files are made directly on disk, since the tree would refuse
    // to open the longer one.
    std::ofstream(root_ / "sub" / std::string(63, 'm')) << "x";
    FileIteratorPtr it;
    ASSERT_EQ(tree->OpenIterator(&it, "sub"), E_SUCCESS);
    size_t refused = 0;
    std::set<std::string> names;
    // The folder has four entries, so ten turns are enough, and an iterator that never reaches
    // E_END cannot hang the test.
    for (int guard = 0; guard < 10; ++guard) {
        std::string name;
        const Error e = it->GetName(&name);
        if (e == E_END)
            break;
        // A name that is too long is an error for that entry alone; Next moves past it and the
        // listing goes on.
        if (e == E_INSUFFICIENT_CAPACITY)
            ++refused;
        else
            names.insert(name);
        it->Next();
    }
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(names, (std::set<std::string>{"file.txt", "link", std::string(63, 'm')}));
}

// File-layer objects come from their pools: opening a second block's worth of
// files takes one more heap block, and closing them gives it back.
TEST_F(FileTreeTest, FilesComeFromTheirPool)
{
    crv::intrusive_ptr<FileTree> tree(FileTree::Create(root_.string()));
    // Other files may already be in the pool, so the checks compare against this count and not
    // against zero.
    const size_t before = File::PoolHeapBlocks();
    // With 8 files per block, 9 need two new blocks, or one if an existing block has enough free
    // places; hence the range below.
    std::vector<FilePtr> files(9);
    for (auto& f : files)
        ASSERT_EQ(tree->OpenFile(&f, "sub/file.txt", OPEN_READ), E_SUCCESS);
    EXPECT_GE(File::PoolHeapBlocks(), before + 1);
    EXPECT_LE(File::PoolHeapBlocks(), before + 2) << "8 files per heap block";
    // Dropping the pointers returns the files to the pool, and a block left without files must go
    // back to the heap for the count to match again.
    files.clear();
    EXPECT_EQ(File::PoolHeapBlocks(), before);
}

}  // namespace
