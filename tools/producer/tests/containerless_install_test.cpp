// Installs and updates a folder from builds the producer writes, through the
// containerless update's public interface.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <ovk/base/md5.h>

#include "crv_testing/peers.h"
#include "fixture.h"
#include "folder_downloader.h"
#include "game/vaxo/containerlessclientupdate.h"
#include "game/containerless/fileplan.h"
#include "game/vaxo/info.h"
#include "producer/formats.h"
#include "util/vaxo/taggedmanifest.h"

using namespace fixture;
using namespace vaxo;

namespace {

const char kKeyName[] = "6b657931";
const char kKeyValue[] = "00112233445566778899aabbccddeeff";

struct Reporter : ContainerlessReporter {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> errors;
    std::vector<std::string> fileTexts;
    std::vector<uint64_t> fileDone;
    int finishReports = 0;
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
        return true;
    }
};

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
        e.tags = "Windows";
        e.kestrel = kestrel;
        e.cdnServers = servers;
        info.Append(e);
        ContainerLessClientUpdateParams p;
        p.kestrelKeyFolder = (dir_.path() / "keys").string();
        p.currentPath = p.installPath = install_.string();
        p.installationInfo = &info;
        p.oldBuildKey = oldBuildKey;
        p.rollbackOnFailure = rollbackOnFailure;
        p.keyRing = keyRing;
        p.reporter = &reporter;
        std::unique_ptr<IContainerLessClientUpdate> u(servers.empty() ? CreateContainerLessClientUpdate(p, cdn_)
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
            if (!entry.is_regular_file())
                continue;
            const std::string name = fs::relative(entry.path(), install_).generic_string();
            seen.insert(name);
            auto it = files.find(name);
            ASSERT_NE(it, files.end()) << "unexpected " << name;
            EXPECT_TRUE(Read(entry.path()) == it->second) << name;
            EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all, fs::perms(0644)) << name;
        }
        EXPECT_EQ(seen.size(), files.size());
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
    std::shared_ptr<FolderDownloader> cdn_ = std::make_shared<FolderDownloader>();
    int builds_ = 0;
};

std::map<std::string, Bytes> FirstFiles()
{
    std::mt19937 rng(21);
    std::map<std::string, Bytes> files;
    for (int i = 0; i < 40; ++i)
        files["dir" + std::to_string(i % 4) + "/f" + std::to_string(i)] = MakeContent(rng, rng() % 40000, i % 2);
    files["empty"] = Bytes();
    files["same-as-f1"] = files["dir1/f1"];
    return files;
}

}  // namespace

TEST_F(InstallTest, FromNginxThroughTheStandardDownloader)
{
    const auto first = FirstFiles();
    const Build b1 = Publish(first);
    crv_testing::NginxServer a({cdnRoot_.string(), "", "", ""}), b({cdnRoot_.string(), "", "", ""});
    ASSERT_TRUE(a.Ok() && b.Ok()) << a.Error() << b.Error();
    const std::vector<std::string> servers = {"http://127.0.0.1:" + std::to_string(a.Port()) + "/",
                                              "http://127.0.0.1:" + std::to_string(b.Port()) + "/"};
    Reporter r1;
    ASSERT_TRUE(Update(b1, Key(), r1, true, "", "", nullptr, servers)) << (r1.errors.empty() ? "" : r1.errors[0].second);
    ExpectInstalled(first);
    EXPECT_EQ(r1.finishReports, 2);
    EXPECT_TRUE(cdn_->requests.empty()) << "nothing read from the folder directly";
    EXPECT_NE(a.AccessLog().find("GET /content/agent/"), std::string::npos);

    // The next build by patches, from the same servers.
    auto second = first;
    for (int i = 0; i < 40; i += 3) {
        Bytes& bytes = second["dir" + std::to_string(i % 4) + "/f" + std::to_string(i)];
        bytes.insert(bytes.begin() + long(bytes.size() / 2), 100, 'p');
    }
    const Build b2 = Publish(second, &first);
    Reporter r2;
    ASSERT_TRUE(Update(b2, KeyOf(b2.result.oldBuildConfig), r2, true, "", "", nullptr, servers))
        << (r2.errors.empty() ? "" : r2.errors[0].second);
    ExpectInstalled(second);
}

TEST_F(InstallTest, FreshInstallThenPatchUpdate)
{
    const auto first = FirstFiles();
    const Build b1 = Publish(first);
    Reporter r1;
    ASSERT_TRUE(Update(b1, Key(), r1)) << (r1.errors.empty() ? "" : r1.errors[0].second);
    ExpectInstalled(first);
    EXPECT_EQ(r1.finishReports, 2);
    // Progress of the files only grows.
    EXPECT_TRUE(std::is_sorted(r1.fileDone.begin(), r1.fileDone.end()));

    // The next build changes some files a little, drops one and adds one.
    auto second = first;
    for (int i = 0; i < 40; i += 3) {
        Bytes& b = second["dir" + std::to_string(i % 4) + "/f" + std::to_string(i)];
        b.insert(b.begin() + long(b.size() / 2), 100, 'p');
    }
    second.erase("dir2/f2");
    second["new/added"] = Bytes(5000, 'a');
    const Build b2 = Publish(second, &first);
    ASSERT_GT(b2.result.patches, 0u);
    Reporter r2;
    ASSERT_TRUE(Update(b2, KeyOf(b2.result.oldBuildConfig), r2)) << (r2.errors.empty() ? "" : r2.errors[0].second);
    ExpectInstalled(second);
    size_t patched = 0;
    for (const auto& t : r2.fileTexts)
        patched += t.size() > 2 && t.compare(t.size() - 2, 2, " *") == 0;
    EXPECT_GT(patched, 0u) << "changed files came as patches";

    // A run over a complete install changes nothing and requests no file data.
    Reporter r3;
    const size_t before = cdn_->requests.size();
    ASSERT_TRUE(Update(b2, KeyOf(b2.result.oldBuildConfig), r3));
    ExpectInstalled(second);
    for (size_t i = before; i < cdn_->requests.size(); ++i)
        EXPECT_EQ(cdn_->ranges[i].first, 0u) << "no ranged file fetch: " << cdn_->requests[i];
}

// Corrupted or cut bodies of file data: the update fails with a clear error
// and the old install stays as it was.
TEST_F(InstallTest, BadDataLeavesTheOldInstall)
{
    const auto first = FirstFiles();
    const Build b1 = Publish(first);
    Reporter r1;
    ASSERT_TRUE(Update(b1, Key(), r1));
    auto second = first;
    second["dir0/f0"].push_back('!');
    second["dir3/f7"] = Bytes(30000, 'z');
    const Build b2 = Publish(second);
    const struct {
        const char* name;
        std::function<void(const std::string&, std::string&)> fault;
    } rows[] = {
        {"a flipped byte", [](const std::string& path, std::string& body) {
             if (path.find("/data/") != std::string::npos && body.size() > 100 && path.find(".index") == std::string::npos)
                 body[body.size() / 2] ^= 0x40;
         }},
        {"a cut body", [](const std::string& path, std::string& body) {
             if (path.find("/data/") != std::string::npos && body.size() > 100 && path.find(".index") == std::string::npos)
                 body.resize(body.size() / 2);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        cdn_->fault = row.fault;
        Reporter r;
        EXPECT_FALSE(Update(b2, Key(), r));
        ASSERT_FALSE(r.errors.empty());
        ExpectInstalled(first);
        cdn_->fault = nullptr;
    }
    Reporter ok;
    ASSERT_TRUE(Update(b2, Key(), ok));
    ExpectInstalled(second);
}

// Encrypted blocks: without their key the update ends at the first such file
// with the missing-key code, after one request; with the key ring it installs.
TEST_F(InstallTest, MissingKeyIsReportedNotRetried)
{
    const auto files = FirstFiles();
    const Build b = Publish(files, nullptr, "E");
    Reporter missing;
    EXPECT_FALSE(Update(b, Key(), missing));
    bool reported = false;
    for (const auto& [code, text] : missing.errors)
        reported |= code == clupdater::CLU_ERR_MISSING_CRYPT_KEY && text == "Failed to install - error: E_MISSING_CRYPTKEY";
    EXPECT_TRUE(reported);
    std::map<std::string, size_t> counts;
    for (const auto& r : cdn_->requests)
        ++counts[r];
    for (const auto& [path, n] : counts)
        EXPECT_EQ(n, 1u) << path;
    ExpectInstalled({});

    Reporter withKey;
    const std::string ring = std::string("key-") + kKeyName + " = " + kKeyValue + "\n";
    EXPECT_TRUE(Update(b, Key(), withKey, true, ring));
    ExpectInstalled(files);
}

// Kestrel-encrypted objects install with their key file; a missing key file
// stops creation with the Kestrel code.
TEST_F(InstallTest, KestrelEncryptedBuild)
{
    const auto files = FirstFiles();
    const Build b = Publish(files, nullptr, "NZ4", "agentkey");
    Reporter r;
    ASSERT_TRUE(Update(b, Key(), r, true, "", "agentkey")) << (r.errors.empty() ? "" : r.errors[0].second);
    ExpectInstalled(files);
    Reporter missing;
    bool created = true;
    EXPECT_FALSE(Update(b, Key(), missing, true, "", "otherkey", &created));
    EXPECT_FALSE(created);
    ASSERT_FALSE(missing.errors.empty());
    EXPECT_EQ(missing.errors[0].first, clupdater::CLU_ERR_KESTREL_KEY);
    EXPECT_EQ(missing.errors[0].second, "Failed to initialize with the kestrel key - otherkey");
    // Read as plain objects the stored bytes do not verify.
    Reporter plain;
    EXPECT_FALSE(Update(b, Key(), plain));
}

// Names that would leave the install folder or are not plain names stop the
// run before anything is written.
TEST_F(InstallTest, HostileNamesInTheManifestAreRefused)
{
    // (A NUL cannot stand in a name: the binary form ends names with it.)
    const std::vector<std::string> hostile = {"/abs",     "..",   "a/..",      ".", "a\\b",
                                              "ctl\x01", "a//b", "../escape", std::string(300, 'n')};
    for (const std::string& name : hostile) {
        SCOPED_TRACE(name);
        // The producer refuses such names, so the manifest is rewritten here with one of them.
        std::vector<producer::ManifestFile> manifestFiles = {{"good", producer::Md5("g", 1), 1}, {name, producer::Md5("x", 1), 1}};
        const Bytes manifest = producer::WriteInstallManifest(manifestFiles, {{"Windows", 1, {true, true}}});
        InstallManifest parsed;
        ASSERT_GT(parsed.Parse(manifest.data(), manifest.size()), 0u);
        HashCache cache;
        ContainerlessWork work(cache, false, true, false, false);
        EXPECT_FALSE(work.Collect(install_.string(), parsed, "Windows", false));
        for (const std::string& p : work.paths)
            EXPECT_EQ(p.rfind(install_.string() + "/", 0), 0u) << p;
    }
}

#include <csignal>

#include <platform/process.h>

// An update killed at any moment leaves a folder that the next run completes.
TEST_F(InstallTest, KilledAtRandomPointsTheRerunCompletes)
{
    const auto first = FirstFiles();
    const Build b1 = Publish(first);
    Reporter r1;
    ASSERT_TRUE(Update(b1, Key(), r1));
    auto second = first;
    for (int i = 0; i < 40; i += 2) {
        Bytes& b = second["dir" + std::to_string(i % 4) + "/f" + std::to_string(i)];
        b.insert(b.begin() + long(b.size() / 3), 300, 'k');
    }
    second.erase("dir1/f5");
    second["added/deep/file"] = Bytes(9000, 'q');
    const Build b2 = Publish(second, &first);
    const fs::path snapshot = dir_.path() / "snapshot";
    fs::copy(install_, snapshot, fs::copy_options::recursive);
    auto restore = [&] {
        fs::remove_all(install_);
        fs::copy(snapshot, install_, fs::copy_options::recursive);
    };
    auto spawn = [&](int* pid) {
        platform::process::SpawnRequest request;
        request.path = CRV_CONTENT_INSTALL;
        request.arguments = {request.path, cdnRoot_.string(), "content/agent", b2.result.buildConfig,
                             b2.result.cdnConfig, install_.string(), b2.result.oldBuildConfig};
        int error = 0;
        return platform::process::Spawn(request, pid, &error);
    };
    // One whole run sets the span the kill points are drawn from.
    int pid = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(spawn(&pid));
    uint32_t code = 99;
    ASSERT_EQ(platform::process::WaitForExit(pid, 60000, &code), platform::process::ExitState::Exited);
    ASSERT_EQ(code, 0u);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    ExpectInstalled(second);

    std::mt19937 rng(99);
    for (int round = 0; round < 20; ++round) {
        restore();
        ASSERT_TRUE(spawn(&pid));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (span.count() + 1)));
        ::kill(pid, SIGKILL);
        platform::process::WaitForExit(pid, 60000, &code);
        Reporter rerun;
        ASSERT_TRUE(Update(b2, KeyOf(b2.result.oldBuildConfig), rerun)) << "round " << round;
        ExpectInstalled(second);
    }
}

// A disk that fills up part-way: the update ends with the disk-full code and
// the old install stays whole.
TEST_F(InstallTest, FullDiskLeavesTheOldInstall)
{
    const fs::path mountPoint = dir_.path() / "small";
    fs::create_directories(mountPoint);
    auto run = [](std::vector<std::string> arguments) {
        platform::process::SpawnRequest request;
        request.path = arguments[0];
        request.arguments = arguments;
        int pid = 0;
        int error = 0;
        uint32_t code = 1;
        return platform::process::Spawn(request, &pid, &error) &&
               platform::process::WaitForExit(pid, 30000, &code) == platform::process::ExitState::Exited && code == 0;
    };
    if (!run({"/bin/mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", mountPoint.string()}))
        GTEST_SKIP() << "a small tmpfs needs mount rights";
    struct Unmount {
        std::function<void()> f;
        ~Unmount() { f(); }
    } unmount{[&] {
        install_ = dir_.path() / "install";
        run({"/bin/umount", "-l", mountPoint.string()});
    }};
    install_ = mountPoint / "install";
    fs::create_directories(install_);

    const auto first = FirstFiles();
    const Build b1 = Publish(first);
    Reporter r1;
    ASSERT_TRUE(Update(b1, Key(), r1));
    auto second = first;
    std::mt19937 rng(5);
    second["big"] = MakeContent(rng, 4 << 20, 0);
    second["dir0/f0"].push_back('2');
    const Build b2 = Publish(second);
    Reporter r2;
    EXPECT_FALSE(Update(b2, Key(), r2));
    bool diskFull = false;
    for (const auto& [code, text] : r2.errors)
        diskFull |= code == clupdater::CLU_ERR_DISK_FULL && text == "Failed to install - error: E_DISK_FULL";
    EXPECT_TRUE(diskFull) << (r2.errors.empty() ? "no error" : r2.errors[0].second);
    ExpectInstalled(first);
}
