// Whole runs of the content-install program against nginx that change the
// shape of the folder, are killed in the commit, run two at a time or meet
// names planted in the folder: every run ends with every file of its build
// in place or fails, and the next run brings the folder back to one build
// from what the killed run recorded, before it fetches anything.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <random>

#include <platform/process.h>

#include "crv_testing/peers.h"
#include "game/containerless/placement.h"
#include "game/containerless/tempname.h"
#include "install_fixture.h"

using namespace install_fixture;

namespace {

class JournalTest : public InstallTest {
protected:
    void SetUp() override
    {
        InstallTest::SetUp();
        nginx_ = std::make_unique<crv_testing::NginxServer>(crv_testing::NginxServer::Options{cdnRoot_.string(), "", "", ""});
        ASSERT_TRUE(nginx_->Ok()) << nginx_->Error();
        servers_ = "http://127.0.0.1:" + std::to_string(nginx_->Port()) + "/";
    }

    std::vector<std::string> Arguments(const Build& build, const std::vector<std::string>& options,
                                       const std::string& servers, const std::string& folder) const
    {
        std::vector<std::string> args = {CRV_CONTENT_INSTALL};
        args.insert(args.end(), options.begin(), options.end());
        for (const std::string& a : {std::string("--servers"), servers, std::string("content/agent"),
                                     build.result.buildConfig, build.result.cdnConfig, folder})
            args.push_back(a);
        if (!build.result.oldBuildConfig.empty())
            args.push_back(build.result.oldBuildConfig);
        return args;
    }

    int Spawn(const Build& build, const std::vector<std::string>& options = {}, const std::string& servers = "",
              const std::string& folder = "", const std::string& cwd = "")
    {
        platform::process::SpawnRequest request;
        request.path = CRV_CONTENT_INSTALL;
        request.arguments =
            Arguments(build, options, servers.empty() ? servers_ : servers, folder.empty() ? install_.string() : folder);
        request.workingDirectory = cwd;
        int pid = 0;
        int error = 0;
        EXPECT_TRUE(platform::process::Spawn(request, &pid, &error)) << error;
        return pid;
    }

    // The program's exit code; 137 when it died at a chosen rename.
    static uint32_t Wait(int pid)
    {
        uint32_t code = 99;
        EXPECT_EQ(platform::process::WaitForExit(pid, 120000, &code), platform::process::ExitState::Exited);
        return code;
    }

    uint32_t Run(const Build& build, const std::vector<std::string>& options = {}, const std::string& servers = "")
    {
        return Wait(Spawn(build, options, servers));
    }

    // Every name in the install folder with its content ("<kind>" for what is not a plain file).
    std::map<std::string, Bytes> Installed()
    {
        std::map<std::string, Bytes> out;
        for (auto& e : fs::recursive_directory_iterator(install_)) {
            const std::string name = fs::relative(e.path(), install_).generic_string();
            if (e.is_symlink() || (!e.is_regular_file() && !e.is_directory()))
                out[name] = Bytes{'<', 'o', 't', 'h', 'e', 'r', '>'};
            else if (e.is_regular_file())
                out[name] = Read(e.path());
        }
        return out;
    }

    // The names whose content differs from files, missing or extra there.
    std::string Differences(const std::map<std::string, Bytes>& files)
    {
        const auto now = Installed();
        std::string out;
        for (const auto& [name, bytes] : now)
            if (!files.count(name) || files.at(name) != bytes)
                out += (files.count(name) ? "differs " : "extra ") + name + "\n";
        for (const auto& [name, bytes] : files)
            if (!now.count(name))
                out += "missing " + name + "\n";
        return out;
    }

    std::unique_ptr<crv_testing::NginxServer> nginx_;
    std::string servers_;
    // Nothing listens there.
    const std::string unreachable_ = "http://127.0.0.1:9/";
};

const char* StrategyName(bool oldAside)
{
    return oldAside ? "old files moved aside" : "new files under temporary names";
}

// A file of the old build becomes a folder (conv -> conv/inner), a folder
// becomes a file (conv2/inner -> conv2), and a pipe and a file planted where
// folders of the build belong are moved aside: every file of the build ends
// in place, and nothing else stays.
TEST_F(JournalTest, FilesAndFoldersTradePlaces)
{
    std::mt19937 rng(11);
    auto first = FirstFiles();
    first["conv"] = MakeContent(rng, 5000, 0);
    first["conv2/inner"] = MakeContent(rng, 7000, 1);
    first["conv2/deeper/x"] = MakeContent(rng, 300, 0);
    auto second = first;
    second.erase("conv");
    second.erase("conv2/inner");
    second.erase("conv2/deeper/x");
    second["conv/inner"] = MakeContent(rng, 6000, 1);
    second["conv2"] = MakeContent(rng, 4000, 0);
    second["pipe/x"] = MakeContent(rng, 100, 0);
    second["planted/y"] = MakeContent(rng, 200, 0);
    const Build b1 = Publish(first);
    const Build b2 = Publish(second, &first);
    for (bool oldAside : {false, true}) {
        SCOPED_TRACE(StrategyName(oldAside));
        fs::remove_all(install_);
        fs::create_directories(install_);
        const std::vector<std::string> options = oldAside ? std::vector<std::string>{"--old-aside"}
                                                           : std::vector<std::string>{};
        ASSERT_EQ(Run(b1, options), 0u);
        ExpectInstalled(first);
        ASSERT_EQ(::mkfifo((install_ / "pipe").c_str(), 0644), 0);
        Write(install_ / "planted", Bytes{'p'});
        ASSERT_EQ(Run(b2, options), 0u);
        ExpectInstalled(second);
    }
}

// Killed at a random rename of the placement (the commit, and with old files
// moved aside the install loop too), then a rerun that reaches no server,
// then a healthy one: after the second run the folder holds the old build
// whole (the killed run had not finished), after the third the new one.
TEST_F(JournalTest, KilledInTheCommitThenAnUnreachableRerunThenAHealthyOne)
{
    const TwoBuilds t = InstallFirstPublishSecond();
    std::mt19937 rng(23);
    int kills = 0;
    for (bool oldAside : {false, true}) {
        SCOPED_TRACE(StrategyName(oldAside));
        // 25 kills a strategy, 50 in a row; a draw past the run's last
        // rename lets it finish and is drawn again.
        for (int draws = 0, killedHere = 0; killedHere < 25 && draws < 100; ++draws) {
            Restore(t);
            const int at = 1 + int(rng() % 44);
            SCOPED_TRACE("died at rename " + std::to_string(at));
            std::vector<std::string> options = {"--die-at-rename=" + std::to_string(at)};
            if (oldAside)
                options.push_back("--old-aside");
            const uint32_t killed = Run(t.b2, options);
            ASSERT_TRUE(killed == 137 || killed == 0) << killed;
            if (killed == 0)
                continue;
            ++killedHere;
            ++kills;
            EXPECT_NE(Run(t.b2, {}, unreachable_), 0u);
            // Neither marker, journal nor lock stays: the folder is the old build, whole.
            EXPECT_EQ(Differences(t.first), "") << "not the old build after the unreachable rerun";
            ASSERT_EQ(Run(t.b2), 0u);
            ExpectInstalled(t.second);
        }
    }
    EXPECT_EQ(kills, 50);
}

// Two updates of one folder started together: the second waits for the
// first, and both end with the whole build in place.
TEST_F(JournalTest, TwoUpdatesOfOneFolderAtOnce)
{
    const TwoBuilds t = InstallFirstPublishSecond();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Restore(t);
        const std::vector<std::string> options =
            round % 2 ? std::vector<std::string>{"--old-aside"} : std::vector<std::string>{};
        const int a = Spawn(t.b2, options);
        const int b = Spawn(t.b2, options);
        EXPECT_EQ(Wait(a), 0u);
        EXPECT_EQ(Wait(b), 0u);
        ExpectInstalled(t.second);
    }
}

// A build may ship names of the shapes the update gives its own parked and
// temporary files: no run takes them for its own, also when it fails.
TEST_F(JournalTest, ShippedNamesOfTheParkedShapeAreFilesLikeAnyOther)
{
    std::mt19937 rng(31);
    auto first = FirstFiles();
    first["settings"] = MakeContent(rng, 900, 0);
    first[".settings.1.2.old"] = MakeContent(rng, 800, 0);
    first["dir0/.f0.3.4.temp"] = MakeContent(rng, 700, 0);
    auto second = first;
    second["dir1/f1"].push_back('2');
    const Build b1 = Publish(first);
    const Build b2 = Publish(second, &first);
    ASSERT_EQ(Run(b1), 0u);
    ExpectInstalled(first);
    // Killed in its commit, then a rerun that reaches no server.
    EXPECT_EQ(Run(b2, {"--die-at-rename=1"}), 137u);
    EXPECT_NE(Run(b2, {}, unreachable_), 0u);
    EXPECT_EQ(Differences(first), "");
    // A rerun whose servers have the tables but lose every file's data.
    cdn_->fault = [&](const std::string& path, std::string& body) {
        if (path.find("/config/") == std::string::npos && path.find(".index") == std::string::npos &&
            path.find(b2.result.encodingEKey) == std::string::npos &&
            path.find(b2.result.installEKey) == std::string::npos &&
            path.find(b1.result.encodingEKey) == std::string::npos &&
            path.find(b1.result.installEKey) == std::string::npos)
            body.assign(body.size(), '\0');
    };
    Reporter failed;
    EXPECT_FALSE(Update(b2, KeyOf(b2.result.oldBuildConfig), failed));
    cdn_->fault = nullptr;
    EXPECT_EQ(Differences(first), "");
    ASSERT_EQ(Run(b2), 0u);
    ExpectInstalled(second);
    ASSERT_EQ(Run(b2), 0u);
    ExpectInstalled(second);
}

// The folder's lock, journal and marker stand at names of their own at the
// top of the install folder: a build that ships a file at one of them is
// refused, fresh or as an update, and the installed build stays whole.
TEST_F(JournalTest, ABuildThatShipsTheNamesOfTheUpdatesOwnFilesIsRefused)
{
    std::mt19937 rng(41);
    const auto first = FirstFiles();
    const Build b1 = Publish(first);
    ASSERT_EQ(Run(b1), 0u);
    for (const char* name : {"update.journal", "update.lock", "cleanup.marker"}) {
        SCOPED_TRACE(name);
        auto shipped = first;
        shipped[name] = MakeContent(rng, 300, 0);
        const Build fresh = Publish(shipped);
        const fs::path installed = install_;
        install_ = dir_.path() / (std::string("fresh-") + name);
        fs::create_directories(install_);
        EXPECT_NE(Run(fresh), 0u) << "a fresh install without " << name << " reported success";
        install_ = installed;
        const Build update = Publish(shipped, &first);
        EXPECT_NE(Run(update), 0u) << "an update without " << name << " reported success";
        EXPECT_EQ(Differences(first), "");
    }
}

// As root, in a folder another user owns, that user plants hard links of a
// file of root's at the names the update's temporaries will have: the update
// never writes through them, and the outside file keeps its bytes.
TEST_F(JournalTest, HardLinksAtTheComingTemporaryNamesAreNotWrittenThrough)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, as the setup program runs";
    const auto first = FirstFiles();
    const Build b1 = Publish(first);
    auto second = first;
    for (auto& [name, bytes] : second)
        bytes.push_back('2');
    const Build b2 = Publish(second, &first);
    Reporter r1;
    ASSERT_TRUE(Update(b1, Key(), r1));
    const fs::path outside = dir_.path() / "root-only" / "secret";
    Write(outside, Bytes(64, 's'));
    fs::permissions(outside.parent_path(), fs::perms::owner_all);
    // Owned by nobody, who plants the links.
    for (auto& e : fs::recursive_directory_iterator(install_))
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(install_.c_str(), 65534, 65534), 0);
    // Planted once the run has begun its files: the counter of this
    // process's temporary names goes on from the probe.
    const std::string pid = std::to_string(::getpid());
    bool planted = false;
    Reporter r2;
    r2.onProgress = [&](int32_t code, uint64_t, uint64_t) {
        if (code != clupdater::CLU_PROGRESS_FILES || planted)
            return;
        planted = true;
        const std::string probe = MakeTempName("x");
        const unsigned long long next = std::strtoull(probe.c_str() + 3, nullptr, 10);
        for (const auto& [name, bytes] : second) {
            const fs::path path = install_ / name;
            for (unsigned long long n = next; n < next + 160; ++n)
                fs::create_hard_link(outside, path.parent_path() / ("." + path.filename().string() + "." +
                                                                    std::to_string(n) + "." + pid + ".temp"));
        }
    };
    Update(b2, KeyOf(b2.result.oldBuildConfig), r2);
    EXPECT_TRUE(planted);
    EXPECT_TRUE(Read(outside) == Bytes(64, 's')) << "written through a planted link";
    // Whichever way the run ended, each file holds its old or its new content.
    for (const auto& [name, bytes] : first) {
        const Bytes now = Read(install_ / name);
        EXPECT_TRUE(now == bytes || now == second.at(name)) << name;
    }
}

// A relative install folder is taken against the working directory.
TEST_F(JournalTest, RelativeFolderIsTakenAgainstTheWorkingDirectory)
{
    const auto first = FirstFiles();
    const Build b1 = Publish(first);
    EXPECT_EQ(Wait(Spawn(b1, {}, "", "install", dir_.path().string())), 0u);
    ExpectInstalled(first);
}

// The disk fills up once every new file is written, so that the marker of
// the commit cannot be written whole: the run commits nothing, says the disk
// is full, and the old build stays whole.
TEST_F(JournalTest, MarkerThatCannotBeWrittenWholeStopsTheRunBeforeItParksAnything)
{
    if (!InstallOnSmallDisk("4m"))
        GTEST_SKIP() << "a small tmpfs needs mount rights";
    const fs::path mountPoint = smallDisk_;
    const TwoBuilds t = InstallFirstPublishSecond();
    Reporter r;
    // Filled just before the clean-up begins.
    r.onProgress = [&](int32_t code, uint64_t a, uint64_t) {
        if (code != clupdater::CLU_PROGRESS_FINISH || a != 0)
            return;
        std::FILE* filler = std::fopen((mountPoint / "filler").c_str(), "wb");
        const std::vector<char> block(4096, 'f');
        while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
        }
        if (filler)
            std::fclose(filler);
    };
    EXPECT_FALSE(Update(t.b2, KeyOf(t.b2.result.oldBuildConfig), r));
    bool diskFull = false;
    for (const auto& [code, text] : r.errors)
        diskFull |= code == clupdater::CLU_ERR_DISK_FULL;
    EXPECT_TRUE(diskFull) << (r.errors.empty() ? "no error" : r.errors.back().second);
    ExpectInstalled(t.first);
    fs::remove(mountPoint / "filler");
    Reporter healthy;
    ASSERT_TRUE(Update(t.b2, KeyOf(t.b2.result.oldBuildConfig), healthy));
    ExpectInstalled(t.second);
}

}  // namespace

namespace {

// A status call in the commit that fails for another reason than a missing
// name (a folder on the way swapped for a link) stops the commit: the old
// file is never replaced without being parked, and the rollback keeps it.
TEST_F(JournalTest, AFailedStatusCallIsNeverReadAsNoFile)
{
    const TwoBuilds t = InstallFirstPublishSecond();
    const std::string target = (install_ / "dir0/f0").string();
    std::atomic<bool> committing{false};
    std::atomic<bool> statFailed{false};
    Reporter r;
    r.onProgress = [&](int32_t code, uint64_t a, uint64_t) {
        if (code == clupdater::CLU_PROGRESS_FINISH && a == 0)
            committing = true;
    };
    // The second look at the name in the commit: the first is where the
    // commit records what it will park, the second where it parks it.
    std::atomic<int> looks{0};
    SetStatFaultForTesting([&](const std::string& path) {
        if (!committing || path != target || ++looks != 2)
            return false;
        statFailed = true;
        return true;
    });
    EXPECT_FALSE(Update(t.b2, KeyOf(t.b2.result.oldBuildConfig), r));
    SetStatFaultForTesting(nullptr);
    EXPECT_TRUE(statFailed);
    EXPECT_EQ(Differences(t.first), "");
    Reporter healthy;
    ASSERT_TRUE(Update(t.b2, KeyOf(t.b2.result.oldBuildConfig), healthy));
    ExpectInstalled(t.second);
}

}  // namespace
