#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <ovk/base/file.h>

#include "game/containerless/placement.h"
#include "game/containerless/tempname.h"
#include "game/vaxo/filebufferhandler.h"
#include "log_capture.h"

using namespace vaxo;
using namespace vaxo::vaxo_ContainerlessUpdate;
namespace fs = std::filesystem;

namespace {

class PlacementTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("vaxo-place-" + std::to_string(rd()));
        fs::create_directories(root_);
        dir_ = root_.string();
    }
    void TearDown() override
    {
        ovk::SetRenameFunctionForTesting(nullptr);
        fs::remove_all(root_);
    }
    void Put(const std::string& name, const std::string& text)
    {
        fs::create_directories((root_ / name).parent_path());
        std::ofstream(root_ / name, std::ios::binary) << text;
    }
    std::string Get(const std::string& name)
    {
        std::ifstream in(root_ / name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // A finished new file, as a download leaves it: a private temporary.
    std::unique_ptr<FileBufferHandler> NewFile(const std::string& text)
    {
        auto h = std::make_unique<FileBufferHandler>(MakeTempName(dir_ + "/download"), false, true);
        EXPECT_TRUE(h->Open());
        QueryParams p;
        p.kind = QUERY_WRITE;
        p.span = {0, text.size()};
        p.data = const_cast<char*>(text.data());
        EXPECT_EQ(h->Execute(p).error, E_SUCCESS);
        h->Close(false);
        return h;
    }
    std::set<std::string> Tree()
    {
        std::set<std::string> names;
        for (auto& e : fs::recursive_directory_iterator(root_))
            names.insert(fs::relative(e.path(), root_).generic_string());
        return names;
    }
    fs::path root_;
    std::string dir_;
};

TEST(TempName, FormAndRecognition)
{
    const std::string t = MakeTempName("bin/agent.exe");
    EXPECT_EQ(t.rfind("bin/.agent.exe.", 0), 0u) << t;
    EXPECT_TRUE(IsTempName(t));
    EXPECT_TRUE(IsOwnTempName(t));
    const struct {
        const char* name;
        bool temp;
    } rows[] = {{"bin/.agent.exe.3.4711.temp", true}, {".a.1.2.temp", true},      {"bin/agent.exe.3.4711.temp", false},
                {"bin/.agent.exe.x3.4711.temp", false}, {"bin/.agent.4711.temp", false}, {".a.temp", false},
                {"bin/.agent.exe.3.47a1.temp", false}};
    for (const auto& r : rows)
        EXPECT_EQ(IsTempName(r.name), r.temp) << r.name;
    EXPECT_FALSE(IsOwnTempName("bin/.agent.exe.3.1.temp") && IsOwnTempName("bin/.agent.exe.3.2.temp"));
}

TEST_F(PlacementTest, CleanFolderRemovesLeftoversOfAnyProcessOnly)
{
    Put("keep.txt", "k");
    Put("bin/.agent.exe.3.999999.temp", "left by another process");
    Put("bin/agent.exe", "a");
    Put(".incomp/partial/data", "x");
    Put("outside/precious", "p");
    fs::create_directory_symlink(root_ / "outside", root_ / "bin/.link.1.2.temp");
    CleanFolder(dir_, false);
    EXPECT_EQ(Tree(), (std::set<std::string>{"keep.txt", "bin", "bin/agent.exe", "outside", "outside/precious"}));
}

TEST_F(PlacementTest, CleanupPutsNewFilesInPlaceAndDeletesTheOld)
{
    Put("a.txt", "old a");
    Put("sub/b.txt", "old b");
    {
        PostWorkArray work(dir_, dir_, true, false, nullptr);
        auto a = NewFile("new a");
        auto b = NewFile("new b");
        auto c = NewFile("#!/bin/sh\n");
        ASSERT_EQ(work.PlaceFile(dir_ + "/a.txt", dir_ + "/a.txt", *a), E_SUCCESS);
        ASSERT_EQ(work.PlaceFile(dir_ + "/sub/b.txt", dir_ + "/sub/b.txt", *b), E_SUCCESS);
        ASSERT_EQ(work.MakeFolders(dir_ + "/new/deeper/run.sh"), E_SUCCESS);
        ASSERT_EQ(work.PlaceFile(dir_ + "/new/deeper/run.sh", dir_ + "/new/deeper/run.sh", *c), E_SUCCESS);
        // Until the clean-up the old files stand untouched.
        EXPECT_EQ(Get("a.txt"), "old a");
        LogCapture log;
        EXPECT_EQ(CleanupOrRollback(work, true), E_SUCCESS) << log.All();
        EXPECT_TRUE(log.Has("ContainerlessUpdate: Cleanup"));
    }
    EXPECT_EQ(Get("a.txt"), "new a");
    EXPECT_EQ(Get("sub/b.txt"), "new b");
    EXPECT_EQ(Tree(), (std::set<std::string>{"a.txt", "sub", "sub/b.txt", "new", "new/deeper", "new/deeper/run.sh"}));
    // Ordinary modes, never the private mode of the temporaries.
    EXPECT_EQ(fs::status(root_ / "a.txt").permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(fs::status(root_ / "new/deeper/run.sh").permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(PlacementTest, RollbackLeavesTheOldInstallAsItWas)
{
    for (bool useTempForNew : {true, false}) {
        SCOPED_TRACE(useTempForNew);
        Put("a.txt", "old a");
        Put("gone.txt", "old gone");
        const std::set<std::string> before = Tree();
        PostWorkArray work(dir_, dir_, useTempForNew, false, nullptr);
        auto a = NewFile("new a");
        auto n = NewFile("new n");
        ASSERT_EQ(work.PlaceFile(dir_ + "/a.txt", dir_ + "/a.txt", *a), E_SUCCESS);
        ASSERT_EQ(work.MakeFolders(dir_ + "/made/n.txt"), E_SUCCESS);
        ASSERT_EQ(work.PlaceFile(dir_ + "/made/n.txt", dir_ + "/made/n.txt", *n), E_SUCCESS);
        ASSERT_EQ(work.RemoveFile(dir_ + "/gone.txt"), E_SUCCESS);
        EXPECT_EQ(CleanupOrRollback(work, false), E_ROLLBACK);
        EXPECT_EQ(Tree(), before);
        EXPECT_EQ(Get("a.txt"), "old a");
        EXPECT_EQ(Get("gone.txt"), "old gone");
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
}

int g_renames = 0;
int g_failAt = 0;
int FailingRename(const char* from, const char* to)
{
    if (++g_renames == g_failAt) {
        errno = EXDEV;  // failed at once, without the retries of a busy file
        return -1;
    }
    return std::rename(from, to);
}

// A commit that fails part-way reverts what it committed, then every placement.
TEST_F(PlacementTest, FailedCommitIsAnEnforcedRollback)
{
    for (int i = 0; i < 5; ++i)
        Put("f" + std::to_string(i), "old " + std::to_string(i));
    const std::set<std::string> before = Tree();
    PostWorkArray work(dir_, dir_, true, false, nullptr);
    std::vector<std::unique_ptr<FileBufferHandler>> files;
    for (int i = 0; i < 5; ++i) {
        files.push_back(NewFile("new " + std::to_string(i)));
        ASSERT_EQ(work.PlaceFile(dir_ + "/f" + std::to_string(i), dir_ + "/f" + std::to_string(i), *files.back()),
                  E_SUCCESS);
    }
    // Each record commits with two renames: the fifth rename is the third record's first.
    g_renames = 0;
    g_failAt = 5;
    ovk::SetRenameFunctionForTesting(FailingRename);
    LogCapture log;
    EXPECT_EQ(CleanupOrRollback(work, true), E_ROLLBACK);
    EXPECT_TRUE(log.Has("ContainerlessUpdate: Enforced Rollback")) << log.All();
    EXPECT_EQ(Tree(), before);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Get("f" + std::to_string(i)), "old " + std::to_string(i));
}

TEST_F(PlacementTest, EarlyCleanupReplacesAtOnce)
{
    for (bool useTempForNew : {true, false}) {
        SCOPED_TRACE(useTempForNew);
        Put("a.txt", "old a");
        PostWorkArray work(dir_, dir_, useTempForNew, true, nullptr);
        auto a = NewFile("new a");
        ASSERT_EQ(work.PlaceFile(dir_ + "/a.txt", dir_ + "/a.txt", *a), E_SUCCESS);
        EXPECT_EQ(Get("a.txt"), "new a");
        EXPECT_EQ(Tree(), (std::set<std::string>{"a.txt"}));
        EXPECT_EQ(CleanupOrRollback(work, true), E_SUCCESS);
        EXPECT_EQ(Get("a.txt"), "new a");
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
}

}  // namespace
