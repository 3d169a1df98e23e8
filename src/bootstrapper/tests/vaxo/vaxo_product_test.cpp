// The content updater against a real patch service and two real content
// servers (nginx), with builds the content producer writes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "content_rig.h"

namespace Bootstrapper::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> AgentFiles()
{
    std::map<std::string, std::string> files;
    files["Agent.exe"] = std::string("\x7f" "ELF", 4) + std::string(40000, 'a');
    for (int i = 0; i < 6; ++i) {
        std::string content;
        for (int j = 0; j < 3000 * (i + 1); ++j) {
            content += static_cast<char>('a' + (i * 7 + j * 13) % 26);
        }
        files["data/part" + std::to_string(i) + ".bin"] = content;
    }
    return files;
}

VaxoProduct::Parameters AgentParameters(const fs::path& location, const std::string& region = "us")
{
    VaxoProduct::Parameters p("agent");
    p.region = region;
    p.branch = region;
    p.fallbackBranch = region == "us" ? "" : "us";
    p.installLocation = location.string();
    return p;
}

// The setup program's own product, as the worker makes it.
VaxoProduct::Parameters SetupParameters(const fs::path& location, const std::string& code = "bts",
                                        const std::string& branch = "gvrx")
{
    VaxoProduct::Parameters p(code);
    p.branch = branch;
    p.installLocation = location.string();
    p.installedVersion = 3100;
    p.needsProductConfig = false;
    return p;
}

void ExpectInstalled(const fs::path& folder, const std::map<std::string, std::string>& files)
{
    for (const auto& [name, content] : files) {
        EXPECT_EQ(ReadFile(folder / name), content) << name;
    }
}

// Only two or three letters reach the patch service's host name; anything
// else asks the default region's service.
TEST(PatchServiceUrl, BuiltFromItsParts)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"EU", "http://eu.localhost:1119/bts"},
        {"kr", "http://kr.localhost:1119/bts"},
        {"sea", "http://sea.localhost:1119/bts"},
        {"", "http://us.localhost:1119/bts"},
        {"e", "http://us.localhost:1119/bts"},
        {"abcd", "http://us.localhost:1119/bts"},
        {"evil.example/", "http://us.localhost:1119/bts"},
        {"u@", "http://us.localhost:1119/bts"},
        {"e\n", "http://us.localhost:1119/bts"},
        {"e1", "http://us.localhost:1119/bts"},
    };
    for (const auto& [region, url] : cases) {
        VaxoProduct::Parameters p("BTS");
        p.region = region;
        VaxoProduct product(p, nullptr, [](VaxoProduct::ErrorCode, const std::string&) {}, FastSettings());
        EXPECT_EQ(product.GetPatchServiceUrl().ToString(), url) << region;
        EXPECT_EQ(product.GetParameters().region, url.substr(7, url.find('.') - 7)) << region;
    }
}

// The status follows the steps the update announces, and every report after
// a cancel asks the update to stop.
TEST(UpdateStatus, FollowsTheAnnouncedSteps)
{
    VaxoLog log;
    VaxoProduct product(VaxoProduct::Parameters("agent"), nullptr,
                        [](VaxoProduct::ErrorCode, const std::string&) {}, FastSettings());
    VaxoProduct::UpdateStatus& status = product.ResetUpdateStatus();
    struct Report {
        std::int32_t code;
        const char* text;
        std::uint64_t done, total;
        float fraction;
        const char* step;
    };
    // Fractions by hand: 250/1000, 500/1000, (600+0)/1200, (600+300)/1200.
    const std::vector<Report> reports = {
        {11, nullptr, 500, 0, 0.0f, ""},  // before any step: no total, no fraction
        {10, "files", 0, 1000, 0.0f, "files"},
        {11, nullptr, 250, 0, 0.25f, "files"},
        {11, nullptr, 500, 0, 0.5f, "files"},
        {5, "phase", 0, 0, 0.5f, "files"},
        {10, nullptr, 600, 1200, 0.5f, "files"},
        {11, nullptr, 300, 0, 0.75f, "files"},
        {13, "odd", 0, 0, 0.75f, "files"},
    };
    for (const Report& r : reports) {
        SCOPED_TRACE(r.code);
        EXPECT_TRUE(product.OnUpdateProgress(r.code, r.text, r.done, r.total));
        EXPECT_EQ(status.fraction.load(), r.fraction);
        EXPECT_EQ(status.stepText, r.step);
    }
    EXPECT_TRUE(log.Has("Unhandled TRUX progress code=13"));

    const std::vector<std::pair<int, int>> errors = {{2, 5}, {8, 7}, {9, 5}, {13, 6}, {15, 10}, {16, 10}, {12, 1}, {0, 1}};
    for (const auto& [code, mapped] : errors) {
        product.OnUpdateError(static_cast<vaxo::clupdater::ErrorCode>(code), "why");
        EXPECT_EQ(status.errorCode.load(), mapped) << code;
    }
    EXPECT_TRUE(log.Has("TRUX Error: code=15 message=why"));
    EXPECT_TRUE(log.Has("Unhandled TRUX error=12"));

    product.CancelAll();
    EXPECT_FALSE(product.OnUpdateProgress(11, nullptr, 1, 0));
}

class ProductTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.CdnsOk());
        service = std::make_unique<crv_testing::PatchService>(rig.PatchRoot().string());
        ASSERT_TRUE(service->Ok()) << service->Error();
    }

    std::unique_ptr<VaxoProduct> Make(const VaxoProduct::Parameters& p, bool parser = true)
    {
        return std::make_unique<VaxoProduct>(p, parser ? MakeJsonProductConfigParser() : nullptr,
                                             errors.Callback(), FastSettings());
    }

    ContentRig rig;
    std::unique_ptr<crv_testing::PatchService> service;
    ErrorRecord errors;
    VaxoLog log;
};

// The agent's whole road: "versions" and "cdns" from the patch service, the
// configuration from a content server by its key, then the files.
TEST_F(ProductTest, SyncsAndInstallsTheAgentFromTheContentServers)
{
    const auto files = AgentFiles();
    const producer::BuildResult build = rig.Publish("agent", files, 4321, {"us", "eu"});
    const fs::path location = rig.Root() / "Agent";
    auto product = Make(AgentParameters(location, "EU"));

    std::vector<float> progress;
    ASSERT_TRUE(product->FetchRemoteVersionInfo([&](float f) { progress.push_back(f); }));
    EXPECT_EQ(progress, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_EQ(product->GetRemoteBuildNumber(), 4321);
    // A second sync asks nobody.
    progress.clear();
    ASSERT_TRUE(product->FetchRemoteVersionInfo([&](float f) { progress.push_back(f); }));
    EXPECT_EQ(progress, (std::vector<float>{0.0f, 1.0f}));

    progress.clear();
    ASSERT_TRUE(product->Download([&](float f) { progress.push_back(f); }));
    EXPECT_TRUE(errors.errors.empty());
    ExpectInstalled(location, files);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0.0f);
    EXPECT_EQ(progress.back(), 1.0f);

    const std::string psLog = service->AccessLog();
    const auto versions = psLog.find("GET /agent/versions ");
    const auto cdns = psLog.find("GET /agent/cdns ");
    ASSERT_NE(versions, std::string::npos) << psLog;
    ASSERT_NE(cdns, std::string::npos) << psLog;
    EXPECT_LT(versions, cdns);
    EXPECT_EQ(psLog.find("GET /agent/versions ", versions + 1), std::string::npos) << "synced once";
    EXPECT_EQ(psLog.find("/agent/blob"), std::string::npos) << "the content servers had the configuration";
    const std::string& key = build.productConfig;
    EXPECT_NE(rig.CdnLog().find("GET /content/cfg/" + key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key + " "),
              std::string::npos);
    EXPECT_TRUE(log.Has("Beginning Download:  productCode=agent locale= downloadRegion=eu installLocation=" +
                        location.string() + " buildConfig=" + build.buildConfig + " cdnConfig=" + build.cdnConfig));
}

// The setup program's own product takes no configuration: its tags are
// "Windows" and only the patch service's two tables are asked.
TEST_F(ProductTest, SelfUpdateProductNeedsNoConfiguration)
{
    const auto files = AgentFiles();
    rig.Publish("bts", files, 3200, {"gvrx", "us"}, false);
    const fs::path location = rig.Root() / "Setup\\gvrx_2";
    auto product = Make(SetupParameters(location, "BTS", "GVRX"), false);
    EXPECT_EQ(product->GetParameters().installLocation, (rig.Root() / "Setup/gvrx_2").string());
    ASSERT_TRUE(product->FetchRemoteVersionInfo([](float) {}));
    EXPECT_EQ(product->GetRemoteBuildNumber(), 3200);
    ASSERT_TRUE(product->Download([](float) {})) << ::testing::PrintToString(log.Lines());
    ExpectInstalled(rig.Root() / "Setup/gvrx_2", files);
    EXPECT_TRUE(log.Has("No remote product config needed for bts"));
    EXPECT_EQ(service->AccessLog().find("blob"), std::string::npos);
}

// Two copies of the setup program under other names update one setup folder
// at once, each a process of its own (a process runs one transfer at a
// time): their staging takes turns, and both end with the build in place and
// nothing left staged.
TEST_F(ProductTest, StagedDownloadsIntoOneFolderTakeTurns)
{
    const auto files = AgentFiles();
    rig.Publish("bts", files, 3200, {"gvrx", "us"}, false);
    const fs::path location = rig.Root() / "Setup/gvrx_2";
    VaxoProduct::Parameters p = SetupParameters(location);
    p.acceptStaged = [](const std::string&) { return true; };
    // The exit code: 0 placed, 1 not placed without an error, 10 + the first
    // error's code otherwise.
    const auto copy = [&p] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            int code = 1;
            {
                // Gone, with its threads, before the copy ends.
                ErrorRecord record;
                VaxoProduct product(p, nullptr, record.Callback(), FastSettings());
                const bool placed = product.FetchRemoteVersionInfo([](float) {}) && product.Download([](float) {});
                code = !record.errors.empty() ? 10 + record.errors[0].first : placed ? 0 : 1;
            }
            ::_exit(code);
        }
        return pid;
    };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(location);
        const pid_t copies[2] = {copy(), copy()};
        for (const pid_t pid : copies) {
            ASSERT_GT(pid, 0);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        ExpectInstalled(location, files);
        EXPECT_FALSE(fs::exists(location.string() + ".staged"));
    }
}

// A failed, refused, empty or unfinished transfer is never a success with an
// untouched text: each ends the sync with its code.
TEST_F(ProductTest, FailedTransfersAreFailures)
{
    struct Case {
        const char* name;
        const char* serverConfig;  // of the patch service; null: nothing listens
        std::string versions;      // written as "agent/versions" unless empty
        std::uint32_t bodyLimit;
        int code;
        const char* line;
    };
    const std::string padded = "## pad = " + std::string(5000, 'x') + "\n";
    const std::vector<Case> cases = {
        {"missing", "", "", 16u << 20, 4, "Download error - DOWNLOAD_ERR_NOT_AVAILABLE"},
        {"server error", "location / { return 503; }", "", 16u << 20, 4, nullptr},
        {"empty", "", std::string(), 16u << 20, 3, "Sync retrieved an empty file"},
        {"over the size limit", "", padded, 1024, 2, "Download error - DOWNLOAD_ERR_REJECTED"},
        {"over the limit, chunked", "location /agent/ { ssi on; ssi_types *; }", padded, 1024, 2, nullptr},
        {"dead server", nullptr, "", 16u << 20, 4, "Download error - DOWNLOAD_ERR_NOT_AVAILABLE"},
    };
    service.reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path versions = rig.PatchRoot() / "agent" / "versions";
        fs::remove(versions);
        if (std::string(c.name) == "empty") {
            WriteFile(versions, "");
        } else if (!c.versions.empty()) {
            WriteFile(versions, c.versions);
        }
        // A dead server: the port is ours and nobody listens on it.
        std::optional<crv_testing::PatchServicePortLock> deadLock;
        std::unique_ptr<crv_testing::PatchService> server;
        if (c.serverConfig) {
            server = std::make_unique<crv_testing::PatchService>(rig.PatchRoot().string(), c.serverConfig);
            ASSERT_TRUE(server->Ok()) << server->Error();
        } else {
            deadLock.emplace();
            ASSERT_TRUE(deadLock->Held());
        }
        VaxoProduct::TransferSettings settings = FastSettings();
        settings.bodyLimit = c.bodyLimit;
        ErrorRecord record;
        VaxoLog lines;
        VaxoProduct product(AgentParameters(rig.Root() / "Agent"), MakeJsonProductConfigParser(), record.Callback(),
                            settings);
        const auto start = Clock::now();
        EXPECT_FALSE(product.FetchRemoteVersionInfo([](float) {}));
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(product.GetRemoteBuildNumber(), 0);
        ASSERT_EQ(record.errors.size(), 1u);
        EXPECT_EQ(record.errors[0].first, c.code);
        EXPECT_TRUE(lines.Has("Failed to download versions file"));
        if (c.line) {
            EXPECT_TRUE(lines.Has(c.line)) << ::testing::PrintToString(lines.Lines());
        }
        // Without a sync there is no update run.
        EXPECT_FALSE(product.Download([](float) {}));
        ASSERT_EQ(record.errors.size(), 2u);
        EXPECT_EQ(record.errors[1].first, 1);
        EXPECT_TRUE(lines.Has("Attempt to download without syncing with remote service first"));
    }
}

// Rows are found under lower-case keys only, with the fallback branch and
// the "us" row of "cdns" behind them.
TEST_F(ProductTest, BranchAndRegionFallbacks)
{
    rig.Publish("agent", AgentFiles(), 77, {"US", "us", "eu"});
    struct Case {
        std::string region;
        int build;  // 0: no row
        const char* logged;
    };
    // The "cdns" table of the same build has the same rows.
    for (const Case& c : std::vector<Case>{{"kr", 77, "Branch not found in build config, kr"},
                                           {"EU", 77, nullptr},
                                           {"usa", 0, "Fallback branch not found in build config, xx"}}) {
        SCOPED_TRACE(c.region);
        VaxoLog lines;
        VaxoProduct::Parameters p = AgentParameters(rig.Root() / "Agent", c.region);
        if (c.region == "usa") {
            // No such row, and a fallback that names none either.
            p.fallbackBranch = "XX";
        }
        ErrorRecord record;
        VaxoProduct product(p, MakeJsonProductConfigParser(), record.Callback(), FastSettings());
        EXPECT_EQ(product.FetchRemoteVersionInfo([](float) {}), c.build != 0);
        EXPECT_EQ(product.GetRemoteBuildNumber(), c.build);
        if (c.logged) {
            EXPECT_TRUE(lines.Has(c.logged)) << ::testing::PrintToString(lines.Lines());
        }
    }
    // "cdns" without the region's row: the "us" row serves.
    WriteFile(rig.PatchRoot() / "agent" / "cdns",
              "Name!STRING:0|Path!STRING:0|Hosts!STRING:0|Servers!STRING:0|ConfigPath!STRING:0\n"
              "us|content/agent|127.0.0.1|" + rig.CdnServers() + "|content/cfg\n");
    auto product = Make(AgentParameters(rig.Root() / "Agent", "cn"));
    vaxo::CDNInfo cdns;
    EXPECT_EQ(product->SelectCdns(cdns), VaxoProduct::ErrorCode::None);
    EXPECT_TRUE(log.Has("Region not found in config, cn"));
    // Neither the region nor "us".
    WriteFile(rig.PatchRoot() / "agent" / "cdns",
              "Name!STRING:0|Path!STRING:0|Hosts!STRING:0\neu|content/agent|127.0.0.1\n");
    vaxo::CDNInfo other;
    EXPECT_EQ(product->SelectCdns(other), VaxoProduct::ErrorCode::Network);
    EXPECT_TRUE(log.Has("Fallback region not found in config, us"));
}

// The patch-service copy of the configuration is taken only when its whole
// body has the digest of the "blobs" record.
TEST_F(ProductTest, BlobIsCheckedOverItsWholeBody)
{
    const std::string good = ConfigDocument({"A", "B", "C"}, "containerless_trux");
    const fs::path blob = rig.PatchRoot() / "agent" / "blob" / "game";
    const fs::path blobs = rig.PatchRoot() / "agent" / "blobs";
    struct Case {
        const char* name;
        std::string served;     // the blob served
        std::string blobsFile;  // "" : missing; "GOOD": a record with md5sum of `good`
        int code;
    };
    // Zero bytes inside: the digest must still cover what follows them.
    const std::string withZero = good + std::string("\0", 1) + "tail";
    const std::string changedAfterZero = good + std::string("\0", 1) + "TAIL";
    WriteFile(rig.Root() / "good", good);
    WriteFile(rig.Root() / "zero", withZero);
    const std::string goodSum = Md5sum(rig.Root() / "good");
    const std::string zeroSum = Md5sum(rig.Root() / "zero");
    const std::vector<Case> cases = {
        {"matching", good, "x|y\r\nall|1|" + goodSum + "\r\n", 0},
        {"changed after a zero byte", changedAfterZero, "all||" + goodSum, 2},
        {"whole body with a zero byte", withZero, "all||" + zeroSum, 0},
        {"another digest", good, "all|1|" + zeroSum, 2},
        {"digest with trailing junk", good, "all|1|" + goodSum + "zz", 2},
        {"no blobs file", good, "", 4},
        {"no all record", good, "x|y|" + goodSum, 2},
        {"all is the second-last token", good, "a|b|all|" + goodSum, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(blob, c.served);
        fs::remove(blobs);
        if (!c.blobsFile.empty()) {
            WriteFile(blobs, c.blobsFile);
        }
        // Each row its own product: a not-found answer holds the server back for a while.
        auto product = Make(AgentParameters(rig.Root() / "Agent"));
        std::string text = "before";
        EXPECT_EQ(static_cast<int>(product->FetchProductConfigBlob(text)), c.code);
        EXPECT_EQ(text, c.code == 0 ? c.served : std::string());
    }
    // Without a key the content servers are not asked; the checked blob's tags, in order.
    WriteFile(blob, good);
    WriteFile(blobs, "all|1|" + goodSum);
    auto product = Make(AgentParameters(rig.Root() / "Agent"));
    VaxoProduct::ProductConfig config;
    EXPECT_EQ(product->FetchProductConfig(vaxo::Key(), "content/cfg", config), VaxoProduct::ErrorCode::None);
    EXPECT_EQ(config.tags, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(config.updateMethod, "containerless_trux");
    EXPECT_EQ(rig.CdnLog(), "");
}

// A configuration nested deeper than any real one is refused with its reason,
// whatever its depth; one at the limit still reads.
TEST_F(ProductTest, DeeplyNestedConfigurationIsRefused)
{
    // The real document is 4 levels deep; 124 arrays beside it make 128 in all.
    auto withDepth = [](std::size_t arrays) {
        std::string document = ConfigDocument({"A"}, "containerless_trux");
        document.insert(1, "\"deep\":" + std::string(arrays, '[') + std::string(arrays, ']') + ",");
        return document;
    };
    // The reader stops just past the 129th opener: `{"deep":` is 8 bytes and 128 "[" follow it.
    const std::string tooDeep = "Product config is not a JSON object: nested deeper than 128 levels at offset ";
    struct Case {
        std::string document;
        bool ok;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {withDepth(127), true, ""},
        {withDepth(128), false, tooDeep + "136"},
        {withDepth(60000), false, tooDeep + "136"},
        {std::string(1000000, '['), false, tooDeep + "129"},
        // Object openers alone break the syntax first.
        {std::string(200000, '{'), false, "Product config is not a JSON object: Missing a name for object member. at offset 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document.size());
        rig.PublishBlob("agent", c.document);
        auto product = Make(AgentParameters(rig.Root() / "Agent"));
        VaxoProduct::ProductConfig config;
        EXPECT_EQ(product->FetchProductConfig(vaxo::Key(), "content/cfg", config) == VaxoProduct::ErrorCode::None, c.ok);
        EXPECT_EQ(config.tags.empty(), !c.ok);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Has(c.logged)) << ::testing::PrintToString(log.Lines());
        }
    }
}

// A later run never reuses an earlier run's configuration: once neither the
// content servers nor the patch service give one, the run stops.
TEST_F(ProductTest, ConfigurationIsNotCarriedOverBetweenRuns)
{
    const auto files = AgentFiles();
    const producer::BuildResult build = rig.Publish("agent", files, 10, {"us"});
    const fs::path location = rig.Root() / "Agent";
    auto product = Make(AgentParameters(location));
    ASSERT_TRUE(product->FetchRemoteVersionInfo([](float) {}));
    ASSERT_TRUE(product->Download([](float) {}));
    ASSERT_TRUE(errors.errors.empty());

    // The content servers' copy is gone and the patch service has only an empty blob.
    const std::string& key = build.productConfig;
    fs::remove(rig.CdnRoot() / "content/cfg" / key.substr(0, 2) / key.substr(2, 2) / key);
    rig.PublishBlob("agent", "");
    EXPECT_FALSE(product->Download([](float) {}));
    ASSERT_EQ(errors.errors.size(), 1u);
    EXPECT_EQ(errors.errors[0].first, 3);
    EXPECT_TRUE(log.Has("Failed to obtain product config blob file"));

    // A blob without tags or without a method.
    for (const std::string& document : {ConfigDocument({}, "containerless_trux"), ConfigDocument({"W"}, "")}) {
        rig.PublishBlob("agent", document);
        EXPECT_FALSE(product->Download([](float) {}));
    }
    EXPECT_TRUE(log.Has("Missing tags in product config"));
    EXPECT_TRUE(log.Has("Missing update method in product config"));

    // A configuration on the content servers that is not the one its key names.
    WriteFile(rig.CdnRoot() / "content/cfg" / key.substr(0, 2) / key.substr(2, 2) / key,
              ConfigDocument({"Windows"}, "containerless_trux") + " ");
    rig.PublishBlob("agent", ConfigDocument({"Windows"}, "other_method"));
    EXPECT_FALSE(product->Download([](float) {}));
    EXPECT_TRUE(log.Has("Product config does not match its key " + key));
    EXPECT_TRUE(log.Has("Unsupported update method, other_method"));
    ASSERT_EQ(errors.errors.size(), 4u);
    EXPECT_EQ(errors.errors[3].first, 2);
}

// The install folder is checked before anything else is asked.
TEST_F(ProductTest, InstallFolderChecks)
{
    rig.Publish("agent", AgentFiles(), 5, {"us"});
    // A file where the folder should be counts as there; the update meets it.
    WriteFile(rig.Root() / "file", "x");
    struct Case {
        std::string location;
        int code;
    };
    // A folder others may write, on the way or at the end, is refused like
    // a network folder (9): another user could swap what is installed.
    fs::create_directories(rig.Root() / "open/Agent");
    fs::permissions(rig.Root() / "open", fs::perms::all);
    fs::create_directories(rig.Root() / "shared");
    fs::permissions(rig.Root() / "shared", fs::perms::all);
    std::vector<Case> cases = {{"", 9},
                               {(rig.Root() / "file/below").string(), 8},
                               {(rig.Root() / "open/Agent").string(), 9},
                               {(rig.Root() / "shared").string(), 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        ErrorRecord record;
        VaxoProduct product(AgentParameters(c.location), MakeJsonProductConfigParser(), record.Callback(),
                            FastSettings());
        ASSERT_TRUE(product.FetchRemoteVersionInfo([](float) {}));
        EXPECT_FALSE(product.Download([](float) {}));
        ASSERT_EQ(record.errors.size(), 1u);
        EXPECT_EQ(record.errors[0], std::make_pair(c.code, c.location));
    }
    EXPECT_EQ(service->AccessLog().find("/agent/cdns"), std::string::npos);
    auto product = Make(AgentParameters(rig.Root() / "file"));
    EXPECT_EQ(product->PrepareDownloadDirectory((rig.Root() / "file").string()), VaxoProduct::ErrorCode::None);
    EXPECT_EQ(product->PrepareDownloadDirectory((rig.Root() / "new/deeper").string()), VaxoProduct::ErrorCode::None);
    EXPECT_TRUE(fs::is_directory(rig.Root() / "new/deeper"));
}

// The update's own failure reaches the error callback as the product's code,
// with the text of the step the update was in.
TEST_F(ProductTest, UpdateFailureIsMapped)
{
    rig.Publish("agent", AgentFiles(), 8, {"us"});
    // The build's file data is gone from both content servers.
    fs::remove_all(rig.CdnRoot() / "content/agent/data");
    auto product = Make(AgentParameters(rig.Root() / "Agent"));
    ASSERT_TRUE(product->FetchRemoteVersionInfo([](float) {}));
    EXPECT_FALSE(product->Download([](float) {}));
    ASSERT_EQ(errors.errors.size(), 1u);
    EXPECT_EQ(errors.errors[0].first, 5);
    EXPECT_TRUE(log.Has("Error occurred during update: 5")) << ::testing::PrintToString(log.Lines());
    bool trux = false;
    for (const std::string& line : log.Lines()) {
        trux = trux || line.rfind("TRUX Error: code=", 0) == 0;
    }
    EXPECT_TRUE(trux);
}

// A folder of the product linked elsewhere (the setup program runs as root,
// the link may be another user's): the update stops and writes nothing
// behind the link.
TEST_F(ProductTest, NothingIsWrittenBehindALinkedFolder)
{
    rig.Publish("agent", AgentFiles(), 9, {"us"});
    const fs::path location = rig.Root() / "Agent";
    const fs::path elsewhere = rig.Root() / "elsewhere";
    fs::create_directories(location);
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "part0.bin") << "not the update's";
    fs::create_directory_symlink(elsewhere, location / "data");
    auto product = Make(AgentParameters(location));
    ASSERT_TRUE(product->FetchRemoteVersionInfo([](float) {}));
    EXPECT_FALSE(product->Download([](float) {}));
    EXPECT_EQ(ReadFile(elsewhere / "part0.bin"), "not the update's");
    size_t names = 0;
    for (auto it = fs::directory_iterator(elsewhere); it != fs::directory_iterator(); ++it)
        ++names;
    EXPECT_EQ(names, 1u);
    EXPECT_TRUE(fs::is_symlink(location / "data"));
}

}  // namespace
}  // namespace Bootstrapper::testing
