// Installs and updates a folder from builds the producer writes, through the
// containerless update's public interface.
#include <map>
#include <tuple>

#include <ovk/base/md5.h>

#include "crv_testing/peers.h"
#include "game/containerless/fileplan.h"
#include "install_fixture.h"
#include "log_capture.h"
#include "util/vaxo/taggedmanifest.h"

using namespace install_fixture;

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

// A table of the installed build that cannot be had: the update installs the
// new build all the same, but the file the new build drops stays, and the
// completed run says so with the table's error.
TEST_F(InstallTest, ALostTableOfThePreviousBuildIsReported)
{
    const TwoBuilds t = InstallFirstPublishSecond();
    auto withObsolete = t.second;
    ASSERT_TRUE(t.first.count("dir1/f5") && !t.second.count("dir1/f5"));
    withObsolete["dir1/f5"] = t.first.at("dir1/f5");
    const std::string oldKey = t.b2.result.oldBuildConfig;
    const struct {
        const char* table;
        std::string key;
        int code;
    } rows[] = {
        {"Build config", oldKey, clupdater::CLU_ERR_BUILD_CONFIG},
        {"Encoding table", t.b1.result.encodingEKey, clupdater::CLU_ERR_ENCODING_TABLE},
        {"Install manifest", t.b1.result.installEKey, clupdater::CLU_ERR_INSTALL_MANIFEST},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.table);
        Restore(t);
        const std::string key = row.key;
        cdn_->fault = [key](const std::string& path, std::string& body) {
            if (path.size() >= key.size() && path.compare(path.size() - key.size(), key.size(), key) == 0)
                body.assign(body.size(), '\0');
        };
        Reporter r;
        EXPECT_TRUE(Update(t.b2, KeyOf(oldKey), r));
        cdn_->fault = nullptr;
        ExpectInstalled(withObsolete);
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0].first, row.code);
        EXPECT_EQ(r.errors[0].second, std::string("Failed to fetch ") + row.table + " of the previous build - " + oldKey +
                                          ": obsolete files were not removed");
    }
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
    // Files after the first may have been asked for meanwhile, each range once.
    std::map<std::tuple<std::string, uint64_t, uint64_t>, size_t> counts;
    for (size_t i = 0; i < cdn_->requests.size(); ++i)
        ++counts[{cdn_->requests[i], cdn_->ranges[i].first, cdn_->ranges[i].second}];
    for (const auto& [request, n] : counts)
        EXPECT_EQ(n, 1u) << std::get<0>(request) << " at " << std::get<1>(request);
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

// Names that would leave the install folder or are not plain names are left
// out of the plan with a log line; the other entries stay in it.
TEST_F(InstallTest, HostileNamesInTheManifestAreLeftOut)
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
        LogCapture log;
        EXPECT_TRUE(work.Collect(install_.string(), parsed, "Windows", false));
        EXPECT_EQ(work.paths, std::vector<std::string>{install_.string() + "/good"});
        const std::string line =
            name.size() > 200 ? "repair: path limit exceeded - " + std::to_string(install_.string().size() + name.size() + 1)
                              : "repair: failed to create the pathname";
        EXPECT_TRUE(log.Has(line)) << log.All();
    }
}

// A published manifest with unsafe names: the run installs the other files,
// writes nothing outside the folder and says which entries it left out.
TEST_F(InstallTest, UnsafeNamesAreLeftOutAndTheRestInstalled)
{
    auto files = FirstFiles();
    files["escape"] = Bytes(10, 'e');
    files["absolute"] = Bytes(10, 'a');
    const std::string absolute = (dir_.path() / "absolute-target").string();
    options_ = [absolute](producer::BuildOptions& o) {
        o.manifestNames = {{"escape", "../escape"}, {"absolute", absolute}};
    };
    const Build b = Publish(files);
    Reporter r;
    LogCapture log;
    ASSERT_TRUE(Update(b, Key(), r)) << (r.errors.empty() ? "" : r.errors[0].second);
    files.erase("escape");
    files.erase("absolute");
    ExpectInstalled(files);
    EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
    EXPECT_FALSE(fs::exists(absolute));
    size_t lines = 0;
    for (const std::string& line : log.lines)
        lines += line == "repair: failed to create the pathname";
    EXPECT_EQ(lines, 2u) << log.All();
}

#include <csignal>

#include <platform/process.h>

// An update killed at any moment leaves a folder that the next run completes.
TEST_F(InstallTest, KilledAtRandomPointsTheRerunCompletes)
{
    const TwoBuilds t = InstallFirstPublishSecond();
    const auto& second = t.second;
    const Build& b2 = t.b2;
    auto restore = [&] { Restore(t); };
    auto spawn = [&](int* pid) {
        platform::process::SpawnRequest request;
        request.path = CRV_CONTENT_INSTALL;
        request.arguments = InstallArguments(b2);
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
    if (!InstallOnSmallDisk("3m"))
        GTEST_SKIP() << "a small tmpfs needs mount rights";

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

// A file the installation selects only as volatile is never removed as
// obsolete; a new file whose patch starts from its content is patched from it.
TEST_F(InstallTest, VolatileFileIsKeptAndPatchedFrom)
{
    tags_ = "Windows Volatile";
    options_ = [](producer::BuildOptions& o) {
        o.volatilePrefix = "cache/";
        o.patchSources = {{"moved/state.bin", "cache/state.bin"}};
    };
    std::mt19937 rng(3);
    auto first = FirstFiles();
    first["cache/state.bin"] = MakeContent(rng, 30000, 0);
    const Build b1 = Publish(first);
    auto second = first;
    second.erase("cache/state.bin");
    second["moved/state.bin"] = first["cache/state.bin"];
    Bytes& moved = second["moved/state.bin"];
    moved.insert(moved.begin() + 777, 64, 'v');
    const Build b2 = Publish(second, &first);
    auto expected = second;
    expected["cache/state.bin"] = first["cache/state.bin"];
    // New files beside the old ones, and old files moved aside.
    for (bool tempForNew : {true, false}) {
        SCOPED_TRACE(tempForNew ? "new files under temporary names" : "old files moved aside");
        useTempForNew_ = tempForNew;
        fs::remove_all(install_);
        fs::create_directories(install_);
        Reporter r1;
        ASSERT_TRUE(Update(b1, Key(), r1)) << (r1.errors.empty() ? "" : r1.errors[0].second);
        ExpectInstalled(first);
        Reporter r2;
        ASSERT_TRUE(Update(b2, KeyOf(b2.result.oldBuildConfig), r2))
            << (r2.errors.empty() ? "" : r2.errors[0].second);
        ExpectInstalled(expected);
        EXPECT_NE(std::find(r2.fileTexts.begin(), r2.fileTexts.end(), "moved/state.bin *"), r2.fileTexts.end())
            << "the new file came as a patch of the volatile one";
    }
}
