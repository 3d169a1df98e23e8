#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <ovk/base/file.h>

#include "game/containerless/placement.h"
#include "game/containerless/tempname.h"
#include "game/vaxo/filebufferhandler.h"
#include "log_capture.h"
#include <platform/rooted_folder.h>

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
        SetRenameFaultForTesting(nullptr);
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
    // The run's lock and journal, there while its placement object lives.
    static bool OfTheRun(const std::string& name) { return name == "update.lock" || name == "update.journal"; }
    // Every plain file with its content.
    std::map<std::string, std::string> Files()
    {
        std::map<std::string, std::string> out;
        for (auto& e : fs::recursive_directory_iterator(root_)) {
            const std::string name = fs::relative(e.path(), root_).generic_string();
            if (e.is_regular_file() && !OfTheRun(name))
                out[name] = Get(name);
        }
        return out;
    }
    std::set<std::string> Tree()
    {
        std::set<std::string> names;
        for (auto& e : fs::recursive_directory_iterator(root_))
            if (!OfTheRun(fs::relative(e.path(), root_).generic_string()))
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

TEST(TempName, ParkedNamesAndTheNamesTheyStandFor)
{
    const std::string parked = MakeParkedName("bin/agent.exe");
    EXPECT_TRUE(IsParkedName(parked) && IsOwnParkedName(parked) && !IsTempName(parked)) << parked;
    const struct {
        const char* name;
        bool split;
        const char* finalPath;
        unsigned long long counter;
    } rows[] = {{"bin/.agent.exe.3.4711.temp", true, "bin/agent.exe", 3},
                {"bin/.agent.exe.12.4711.old", true, "bin/agent.exe", 12},
                {"..x.1.2.temp.3.2.temp", true, ".x.1.2.temp", 3},
                {"a/..1.2.old", false, "", 0},
                {"bin/agent.exe.3.4711.old", false, "", 0},
                {".a.1.x.old", false, "", 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string finalPath;
        unsigned long long counter = 0;
        ASSERT_EQ(SplitTempName(r.name, &finalPath, &counter), r.split);
        if (r.split) {
            EXPECT_EQ(finalPath, r.finalPath);
            EXPECT_EQ(counter, r.counter);
        }
    }
}

// Only ".incomp" folders go: temporaries and parked files are the
// journal's to remove, which names what its run made.
TEST_F(PlacementTest, CleanFolderRemovesIncompleteFoldersOnly)
{
    Put("keep.txt", "k");
    Put("bin/.agent.exe.3.999999.temp", "left by another process");
    Put("bin/agent.exe", "a");
    Put(".incomp/partial/data", "x");
    Put("outside/precious", "p");
    // Parked old files are only ever put back or deleted by the recovery.
    Put("bin/.agent.exe.4.999999.old", "parked");
    fs::create_directory_symlink(root_ / "outside", root_ / "bin/.link.1.2.temp");
    // A leftover behind a link to a folder elsewhere is not the clean-up's.
    const fs::path elsewhere = dir_ + "-elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / ".inside.1.2.temp") << "behind a link";
    fs::create_directory_symlink(elsewhere, root_ / "bin/deeper");
    fs::create_directory_symlink(elsewhere, root_ / ".incomp2.1.2.temp");
    CleanFolder(dir_, false);
    EXPECT_TRUE(fs::is_symlink(root_ / "bin/.link.1.2.temp"));
    EXPECT_TRUE(fs::exists(elsewhere / ".inside.1.2.temp"));
    EXPECT_TRUE(fs::is_symlink(root_ / "bin/deeper"));
    fs::remove_all(elsewhere);
    EXPECT_EQ(Tree(), (std::set<std::string>{"keep.txt", "bin", "bin/agent.exe", "bin/.agent.exe.3.999999.temp",
                                             "bin/.agent.exe.4.999999.old", "bin/deeper",
                                             ".incomp2.1.2.temp", "outside", "outside/precious"}));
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

// A file written through the install folder under a temporary name of its
// final path (as the install loop writes each download) stays under that name
// until the commit, which moves it with one rename; an old file at the final
// name is parked first, as ever.
TEST_F(PlacementTest, AFileWrittenUnderItsTemporaryNameTakesOneRenameToCommit)
{
    Put("old.txt", "old");
    PostWorkArray work(dir_, dir_, true, false, nullptr);
    ASSERT_EQ(work.CreateFolder(), E_SUCCESS);
    ASSERT_EQ(work.MakeFolders(dir_ + "/bin/tool"), E_SUCCESS);
    const struct {
        std::string name;
        std::string text;
    } files[] = {{"bin/tool", std::string("\x7f" "ELF new tool", 12)}, {"old.txt", "new"}};
    std::vector<std::unique_ptr<FileBufferHandler>> handlers;
    std::vector<std::string> temps;
    for (const auto& f : files) {
        temps.push_back(MakeTempName(dir_ + "/" + f.name));
        handlers.push_back(std::make_unique<FileBufferHandler>(work.Folder(), temps.back(), false, true));
        QueryParams p;
        p.kind = QUERY_WRITE;
        p.span = {0, f.text.size()};
        p.data = const_cast<char*>(f.text.data());
        ASSERT_EQ(handlers.back()->Execute(p).error, E_SUCCESS);
        // Left open, as a finished download is.
        ASSERT_EQ(work.PlaceFile(dir_ + "/" + f.name, dir_ + "/" + f.name, *handlers.back()), E_SUCCESS);
        handlers.back()->SetDeleteOnDestroy(false);
    }
    handlers.clear();
    EXPECT_EQ(Tree(), (std::set<std::string>{"old.txt", "bin", fs::relative(temps[0], root_).string(),
                                             fs::relative(temps[1], root_).string()}));
    EXPECT_EQ(fs::status(temps[0]).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::status(temps[1]).permissions() & fs::perms::all, fs::perms(0644));
    static int renames;
    renames = 0;
    SetRenameFaultForTesting([](const std::string&, const std::string&) {
        ++renames;
        return false;
    });
    EXPECT_EQ(CleanupOrRollback(work, true), E_SUCCESS);
    // One for the new file, two for the replaced one (park the old, move the new).
    EXPECT_EQ(renames, 3);
    EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"bin/tool", files[0].text}, {"old.txt", "new"}}));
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
    SetRenameFaultForTesting([](const std::string&, const std::string&) { return ++g_renames == g_failAt; });
    LogCapture log;
    EXPECT_EQ(CleanupOrRollback(work, true), E_ROLLBACK);
    EXPECT_TRUE(log.Has("ContainerlessUpdate: Enforced Rollback")) << log.All();
    EXPECT_EQ(Tree(), before);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Get("f" + std::to_string(i)), "old " + std::to_string(i));
}

// A commit of many files in several folders runs folder by folder on several
// threads; a rename that fails in one folder still reverts every folder.
TEST_F(PlacementTest, ACommitOverManyFoldersRevertsEveryFolderWhenOneRenameFails)
{
    const struct {
        const char* failing;  // the first rename whose target this is fails; none when empty
        Error result;
    } rows[] = {{"", E_SUCCESS}, {"d2/f7", E_ROLLBACK}, {"d0/f0", E_ROLLBACK}, {"d3/f19", E_ROLLBACK}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.failing);
        std::map<std::string, std::string> old, fresh;
        for (int d = 0; d < 4; ++d) {
            for (int f = 0; f < 20; ++f) {
                const std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f);
                old[name] = "old " + name;
                fresh[name] = "new " + name;
                // Every second file is new in its folder.
                if (f % 2 == 0)
                    Put(name, old[name]);
                else
                    old.erase(name);
            }
        }
        const std::set<std::string> before = Tree();
        PostWorkArray work(dir_, dir_, true, false, nullptr);
        std::vector<std::unique_ptr<FileBufferHandler>> files;
        for (const auto& [name, text] : fresh) {
            files.push_back(NewFile(text));
            ASSERT_EQ(work.MakeFolders(dir_ + "/" + name), E_SUCCESS);
            ASSERT_EQ(work.PlaceFile(dir_ + "/" + name, dir_ + "/" + name, *files.back()), E_SUCCESS);
            files.back()->SetDeleteOnDestroy(false);
        }
        files.clear();
        const std::string failing = row.failing[0] ? dir_ + "/" + row.failing : std::string();
        // Once: the rollback's renames back to that name go through.
        auto fired = std::make_shared<bool>(false);
        SetRenameFaultForTesting([failing, fired](const std::string&, const std::string& to) {
            return to == failing && !std::exchange(*fired, true);
        });
        LogCapture log;
        EXPECT_EQ(CleanupOrRollback(work, true), row.result) << log.All();
        SetRenameFaultForTesting(nullptr);
        if (row.result == E_SUCCESS) {
            EXPECT_EQ(Files(), fresh);
            EXPECT_EQ(Tree().size(), fresh.size() + 4);
        } else {
            EXPECT_EQ(Tree(), before);
            EXPECT_EQ(Files(), old);
        }
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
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

// Recovery acts on its journal alone: names of the shapes a run gives its
// temporaries and parked files, with or without a marker, stay as they are;
// only the marker goes.
TEST_F(PlacementTest, RecoveryLeavesNamesItsJournalDoesNotList)
{
    using Contents = std::map<std::string, std::string>;
    const Contents shipped = {{"a", "new a"},         {"sub/.a.1.99.old", "shipped"}, {".settings.1.2.old", "shipped"},
                              {"settings", "mine"},   {".b.5.99.temp", "shipped"},     {"b", "b"}};
    for (const char* marker : std::vector<const char*>{"", "Rollback", "Cleanup", nullptr}) {
        SCOPED_TRACE(marker ? marker : "no marker");
        fs::remove_all(root_);
        for (const auto& [name, text] : shipped)
            Put(name, text);
        if (marker)
            Put("cleanup.marker", marker);
        const auto folder = platform::rooted::Folder::Open(dir_);
        ASSERT_TRUE(folder);
        EXPECT_TRUE(RecoverFolder(*folder));
        EXPECT_EQ(Files(), shipped);
    }
}

// A name holding a NUL is none a run writes, and the system would end it
// there: "..\0/" leads out of the folder, "sub\0x/" into another folder.
TEST_F(PlacementTest, RecoveryActsOnNoNameHoldingANul)
{
    using namespace std::string_literals;
    Put("outside.txt", "outside");
    Put("install/a.txt", "a");
    Put("install/sub/b.txt", "b");
    Put("install/update.journal", "update journal 1\n"
                                  "T 0 ..\0/outside.txt\n"
                                  "T 0 sub\0x/b.txt\n"
                                  "P 0 ..\0/outside.txt\tmoved.txt\n"s);
    const auto folder = platform::rooted::Folder::Open(dir_ + "/install");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(RecoverFolder(*folder));
    EXPECT_EQ(Files(), (std::map<std::string, std::string>{
                           {"outside.txt", "outside"}, {"install/a.txt", "a"}, {"install/sub/b.txt", "b"}}));
}

// A clean-up that cannot finish its rollback keeps the marker for the next run.
TEST_F(PlacementTest, MarkerStaysWhenTheRollbackCannotFinish)
{
    Put("a.txt", "old a");
    PostWorkArray work(dir_, dir_, false, false, nullptr);
    auto a = NewFile("new a");
    ASSERT_EQ(work.PlaceFile(dir_ + "/a.txt", dir_ + "/a.txt", *a), E_SUCCESS);
    // Putting the parked old file back fails.
    SetRenameFaultForTesting([](const std::string& from, const std::string&) { return IsParkedName(from); });
    EXPECT_EQ(CleanupOrRollback(work, false), E_FAILURE);
    SetRenameFaultForTesting(nullptr);
    EXPECT_EQ(Get("cleanup.marker"), "Rollback");
    // The next run finishes it.
    const auto folder = platform::rooted::Folder::Open(dir_);
    EXPECT_TRUE(RecoverFolder(*folder));
    EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"a.txt", "old a"}}));
}

}  // namespace

namespace {
std::map<std::string, unsigned> g_modesAtRename;
}

// A file is never given a name of the build in a temporary's private mode: a
// run killed just after such a rename left a whole file that later runs took
// as current, unreadable for other users (seen killed at random moments).
TEST_F(PlacementTest, AFileTakesItsNameWithItsInstalledMode)
{
    for (bool useTempForNew : {true, false}) {
        for (bool early : {false, true}) {
            SCOPED_TRACE(std::to_string(useTempForNew) + std::to_string(early));
            Put("a.txt", "old a");
            g_modesAtRename.clear();
            // Renames of the commit and of the placement itself.
            static const auto note = [](const std::string& from, const std::string& to) {
                const std::string name = fs::path(to).filename().string();
                if (name == "a.txt" || name == "n.txt" || name == "tool")
                    g_modesAtRename[name] = static_cast<unsigned>(fs::status(from).permissions() & fs::perms::all);
            };
            SetRenameFaultForTesting([](const std::string& from, const std::string& to) {
                note(from, to);
                return false;
            });
            SetRenameObserverForTesting(note);
            PostWorkArray work(dir_, dir_, useTempForNew, early, nullptr);
            auto a = NewFile("new a");
            auto n = NewFile("new n");
            auto tool = NewFile("#!/bin/sh\nexit 0\n");
            ASSERT_EQ(work.PlaceFile(dir_ + "/a.txt", dir_ + "/a.txt", *a), E_SUCCESS);
            ASSERT_EQ(work.PlaceFile(dir_ + "/n.txt", dir_ + "/n.txt", *n), E_SUCCESS);
            ASSERT_EQ(work.PlaceFile(dir_ + "/tool", dir_ + "/tool", *tool), E_SUCCESS);
            EXPECT_EQ(CleanupOrRollback(work, true), E_SUCCESS);
            SetRenameFaultForTesting(nullptr);
            SetRenameObserverForTesting(nullptr);
            // Each name was taken by a rename, in whichever step the strategy takes it.
            EXPECT_EQ(g_modesAtRename, (std::map<std::string, unsigned>{{"a.txt", 0644}, {"n.txt", 0644}, {"tool", 0755}}));
            EXPECT_EQ(Get("a.txt"), "new a");
            fs::remove_all(root_);
            fs::create_directories(root_);
        }
    }
}
