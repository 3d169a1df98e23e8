#pragma once
// Builds the producer writes into one CDN folder, and updates of an install
// folder to them through the containerless update's public interface.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <platform/process.h>

#include "fixture.h"
#include "folder_downloader.h"
#include "game/vaxo/containerlessclientupdate.h"
#include "game/vaxo/info.h"
#include "producer/formats.h"

namespace install_fixture {

using namespace fixture;
using namespace vaxo;

inline const char kKeyName[] = "6b657931";
inline const char kKeyValue[] = "00112233445566778899aabbccddeeff";

struct Reporter : ContainerlessReporter {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> errors;
    std::vector<std::string> fileTexts;
    std::vector<uint64_t> fileDone;
    int finishReports = 0;
    // Called for every progress report, on the reporting thread; may be empty.
    std::function<void(int32_t code, uint64_t a, uint64_t b)> onProgress;
    void ReportError(clupdater::ErrorCode code, const char* message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.emplace_back(int(code), message);
    }
    bool ReportProgress(int32_t code, const char* text, uint64_t a, uint64_t b, uint64_t, uint64_t, uint32_t) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (code == clupdater::CLU_PROGRESS_FILES && text) {
            fileTexts.push_back(text);
            fileDone.push_back(a);
        }
        finishReports += code == clupdater::CLU_PROGRESS_FINISH;
        if (onProgress)
            onProgress(code, a, b);
        return true;
    }
};

inline std::map<std::string, Bytes> FirstFiles()
{
    std::mt19937 rng(21);
    std::map<std::string, Bytes> files;
    for (int i = 0; i < 40; ++i)
        files["dir" + std::to_string(i % 4) + "/f" + std::to_string(i)] = MakeContent(rng, rng() % 40000, i % 2);
    files["empty"] = Bytes();
    files["same-as-f1"] = files["dir1/f1"];
    return files;
}

// The build after FirstFiles: every other file grows in its first third, one
// file goes and one comes in a new deep folder.
inline std::map<std::string, Bytes> SecondFiles(const std::map<std::string, Bytes>& first)
{
    auto second = first;
    for (int i = 0; i < 40; i += 2) {
        Bytes& b = second["dir" + std::to_string(i % 4) + "/f" + std::to_string(i)];
        b.insert(b.begin() + long(b.size() / 3), 300, 'k');
    }
    second.erase("dir1/f5");
    second["added/deep/file"] = Bytes(9000, 'q');
    return second;
}

struct Build {
    producer::BuildResult result;
    std::map<std::string, Bytes> files;
};

// One CDN folder that holds every build published into it.
class InstallTest : public testing::Test {
protected:
    Build Publish(const std::map<std::string, Bytes>& files, const std::map<std::string, Bytes>* old = nullptr,
                  const std::string& modes = "NZ4", const std::string& kestrel = "")
    {
        const fs::path in = dir_.path() / ("in" + std::to_string(++builds_));
        for (const auto& [name, content] : files)
            Write(in / name, content);
        producer::BuildOptions o;
        o.input = in.string();
        if (old) {
            const fs::path oldIn = dir_.path() / ("old" + std::to_string(builds_));
            for (const auto& [name, content] : *old)
                Write(oldIn / name, content);
            o.oldInput = oldIn.string();
        }
        o.patchRoot = (dir_.path() / "ps").string();
        o.cdnRoot = cdnRoot_.string();
        o.modes = modes;
        o.keyNameHex = kKeyName;
        o.keyHex = kKeyValue;
        if (!kestrel.empty()) {
            o.kestrelName = kestrel;
            o.kestrelKeyHex = "0f0e0d0c0b0a09080706050403020100";
            o.kestrelFolder = (dir_.path() / "keys").string();
            fs::create_directories(o.kestrelFolder);
        }
        o.blockSize = 16 * 1024;
        o.archiveSize = 64 * 1024;
        o.looseEvery = 5;
        if (options_)
            options_(o);
        return Build{producer::ProduceBuild(o), files};
    }

    // Runs one update of install_ to the build; returns whether it succeeded.
    // With servers, the update makes the network library's standard
    // downloader and fetches from them; without, it reads the CDN folder.
    bool Update(const Build& build, const Key& oldBuildKey, Reporter& reporter, bool rollbackOnFailure = true,
                const std::string& keyRing = "", const std::string& kestrel = "", bool* created = nullptr,
                const std::vector<std::string>& servers = {})
    {
        InstallationInfo info;
        InstallInfoEntry e;
        e.branch = "main";
        e.active = true;
        e.buildKey = KeyOf(build.result.buildConfig);
        e.cdnKey = KeyOf(build.result.cdnConfig);
        e.cdnPath = "content/agent";
        e.tags = tags_;
        e.kestrel = kestrel;
        e.cdnServers = servers;
        info.Append(e);
        ContainerLessClientUpdateParams p;
        p.kestrelKeyFolder = (dir_.path() / "keys").string();
        p.currentPath = p.installPath = install_.string();
        p.installationInfo = &info;
        p.oldBuildKey = oldBuildKey;
        p.rollbackOnFailure = rollbackOnFailure;
        p.useTempForNew = useTempForNew_;
        p.earlyCleanup = earlyCleanup_;
        p.keyRing = keyRing;
        p.reporter = &reporter;
        std::unique_ptr<IContainerLessClientUpdate> u(
            downloader_        ? CreateContainerLessClientUpdate(p, downloader_)
            : servers.empty() ? CreateContainerLessClientUpdate(p, cdn_)
                              : CreateContainerLessClientUpdate(p));
        if (created)
            *created = u != nullptr;
        if (!u)
            return false;
        u->Start();
        bool succeeded = false;
        for (int i = 0; i < 3000 && u->IsRunning(&succeeded); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(u->IsRunning(&succeeded));
        return succeeded;
    }

    // Every installed file holds its content; nothing else is in the folder.
    void ExpectInstalled(const std::map<std::string, Bytes>& files)
    {
        std::set<std::string> seen;
        for (auto& entry : fs::recursive_directory_iterator(install_)) {
            if (entry.is_directory())
                continue;
            ASSERT_TRUE(entry.is_regular_file()) << "not a plain file: " << entry.path();
            const std::string name = fs::relative(entry.path(), install_).generic_string();
            seen.insert(name);
            auto it = files.find(name);
            ASSERT_NE(it, files.end()) << "unexpected " << name;
            EXPECT_TRUE(Read(entry.path()) == it->second) << name;
            EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all, fs::perms(0644)) << name;
        }
        EXPECT_EQ(seen.size(), files.size());
    }

    // FirstFiles installed, SecondFiles published as the next build (with
    // patches), and a copy of the installed folder to start each round from.
    struct TwoBuilds {
        std::map<std::string, Bytes> first, second;
        Build b1, b2;
        fs::path snapshot;
    };
    TwoBuilds InstallFirstPublishSecond()
    {
        TwoBuilds t;
        t.first = FirstFiles();
        t.b1 = Publish(t.first);
        Reporter r1;
        EXPECT_TRUE(Update(t.b1, Key(), r1));
        t.second = SecondFiles(t.first);
        t.b2 = Publish(t.second, &t.first);
        t.snapshot = dir_.path() / "snapshot";
        fs::copy(install_, t.snapshot, fs::copy_options::recursive);
        return t;
    }
    void Restore(const TwoBuilds& t)
    {
        fs::remove_all(install_);
        fs::copy(t.snapshot, install_, fs::copy_options::recursive);
    }

    // The command line of content-install updating install_ to build from the CDN folder.
    std::vector<std::string> InstallArguments(const Build& build, const std::vector<std::string>& options = {}) const
    {
        std::vector<std::string> args = {CRV_CONTENT_INSTALL};
        args.insert(args.end(), options.begin(), options.end());
        for (const std::string& a : {cdnRoot_.string(), std::string("content/agent"), build.result.buildConfig,
                                     build.result.cdnConfig, install_.string(), build.result.oldBuildConfig})
            args.push_back(a);
        return args;
    }

    // Runs a program to its end; whether it exited 0.
    static bool RunTool(const std::vector<std::string>& arguments)
    {
        platform::process::SpawnRequest request;
        request.path = arguments[0];
        request.arguments = arguments;
        int pid = 0;
        int error = 0;
        uint32_t code = 1;
        return platform::process::Spawn(request, &pid, &error) &&
               platform::process::WaitForExit(pid, 30000, &code) == platform::process::ExitState::Exited && code == 0;
    }

    // Puts the install folder on a tmpfs of size ("3m"), unmounted at the
    // test's end; false without mount rights.
    bool InstallOnSmallDisk(const std::string& size)
    {
        smallDisk_ = dir_.path() / "small";
        fs::create_directories(smallDisk_);
        if (!RunTool({"/bin/mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", smallDisk_.string()})) {
            smallDisk_.clear();
            return false;
        }
        install_ = smallDisk_ / "install";
        fs::create_directories(install_);
        return true;
    }

    void TearDown() override
    {
        if (!smallDisk_.empty())
            RunTool({"/bin/umount", "-l", smallDisk_.string()});
    }

    void SetUp() override
    {
        cdnRoot_ = dir_.path() / "cdn";
        install_ = dir_.path() / "install";
        fs::create_directories(install_);
        cdn_->root = cdnRoot_.string();
    }

    TempDir dir_;
    fs::path cdnRoot_;
    fs::path install_;
    fs::path smallDisk_;
    std::shared_ptr<FolderDownloader> cdn_ = std::make_shared<FolderDownloader>();
    // When set, the updates fetch through it in place of the CDN folder.
    std::shared_ptr<ovk::Downloader> downloader_;
    int builds_ = 0;
    // Changes the options of the builds published from here on; may be empty.
    std::function<void(producer::BuildOptions&)> options_;
    std::string tags_ = "Windows";
    bool useTempForNew_ = true;
    bool earlyCleanup_ = false;
};

}  // namespace install_fixture
