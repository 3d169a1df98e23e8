/*
 * Runs container-less updates against a FolderDownloader that answers from objects stored by path,
 * except for one test that uses the standard downloader. Configurations are named by the MD5 of
 * their content, so the fixture derives the build key from its text, and altering the stored text
 * afterwards makes verification fail. Creating an update already fetches the build configuration;
 * Start then fetches the CDN configuration on a worker. The tests judge the outcome by the
 * returned pointer, the recorded requests, the log lines and the errors given to the reporter.
 */
#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ovk/base/md5.h>

#include "folder_downloader.h"
#include "game/vaxo/containerlessclientupdate.h"
#include "game/vaxo/info.h"
#include "log_capture.h"

using namespace vaxo;

namespace {

Key Md5Key(const std::string& text)
{
    uint8_t d[16];
    ovk::Md5Digest(d, text.data(), text.size());
    return Key(d, 16);
}

std::string Hex(const Key& k)
{
    return k.ToString();
}

// For "cdn/x" and a key starting cc842e49 the path is cdn/x/config/cc/84/cc842e49... The caller
// passes cdnPath without a leading "/", because that is how requests arrive.
std::string ConfigPath(const std::string& cdnPath, const Key& k)
{
    const std::string h = Hex(k);
    return cdnPath + "/config/" + h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h;
}

// Keeps what an update reports. The lock is there because reports can come from the worker thread;
// the tests read the lists only once creation has returned or the run has ended.
struct RecordingReporter : ContainerlessReporter {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> errors;
    std::vector<int> progress;
    // Number of progress calls answered with true before the reporter asks to stop; a negative
    // value never stops. Each call is recorded before the comparison, so 0 refuses the very first
    // call, and 2 would allow two and refuse the third.
    int answerFalseAt = -1;

    void ReportError(clupdater::ErrorCode code, const char* message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.emplace_back(int(code), message);
    }
    bool ReportProgress(int32_t code, const char*, uint64_t, uint64_t, uint64_t, uint64_t, uint32_t) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        progress.push_back(code);
        return answerFalseAt < 0 || int(progress.size()) <= answerFalseAt;
    }
};

// An installation table with one active entry and the build configuration on the "CDN".
struct Fixture {
    InstallationInfo info;
    std::shared_ptr<FolderDownloader> cdn = std::make_shared<FolderDownloader>();
    RecordingReporter reporter;
    // Holds pointers to info and reporter in this same object, so a fixture must not be copied or
    // moved and must outlive the updates made from it.
    ContainerLessClientUpdateParams params;
    std::string buildText = "# build\nroot = 00112233445566778899aabbccddeeff\n"
                            "encoding = 0123456789abcdef0123456789abcdef fedcba9876543210fedcba9876543210\n"
                            "encoding-size = 100 50\n";
    // Must stay declared after buildText: members are initialised in declaration order, and the
    // digest needs the finished text.
    Key buildKey = Md5Key(buildText);

    explicit Fixture(bool withBuildKey = true)
    {
        InstallInfoEntry e;
        e.branch = "main";
        e.active = true;
        if (withBuildKey)
            e.buildKey = buildKey;
        // No object is stored for this key, so fetching the CDN configuration fails in any run
        // that gets that far.
        e.cdnKey = Md5Key("cdn");
        e.cdnPath = "/cdn/x";
        e.tags = "Windows";
        info.Append(e);
        // Stored without the leading "/" that the entry's cdnPath has.
        cdn->objects[ConfigPath("cdn/x", buildKey)] = buildText;
        params.installationInfo = &info;
        params.installPath = params.currentPath = "/nonexistent-install";
        params.reporter = &reporter;
    }
};

}  // namespace

TEST(ContainerlessCreate, RefusedWithoutAnEntry)
{
    // Two ways to have no entry, a missing table and a branch that the table lacks. Both must end
    // in the same log lines and before any request.
    const struct {
        bool withInfo;
        const char* branch;
    } rows[] = {{false, ""}, {true, "no-such-branch"}};
    for (const auto& row : rows) {
        Fixture f;
        if (!row.withInfo)
            f.params.installationInfo = nullptr;
        f.params.branch = row.branch;
        LogCapture log;
        std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(f.params, f.cdn));
        EXPECT_EQ(u, nullptr) << row.branch;
        EXPECT_TRUE(log.Has("ContainerlessUpdate: missing installation info")) << log.All();
        EXPECT_TRUE(log.Has("ContainerlessUpdate: failed to create the Containerless object"));
        EXPECT_TRUE(f.cdn->requests.empty());
    }
}

TEST(ContainerlessCreate, StandardDownloaderWithoutServersFetchesNothing)
{
    Fixture f;
    LogCapture log;
    // The standard downloader is made, but the entry names no server to ask.
    std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(f.params));
    EXPECT_EQ(u, nullptr);
    EXPECT_FALSE(log.Has("ContainerlessUpdate: failed to create downloader")) << log.All();
    // The build key is the MD5 of the fixture's build text (md5sum of it gives cc842e49...).
    EXPECT_TRUE(log.Has("ContainerlessUpdate: failed to download data for "
                        "'cdn/x/config/cc/84/cc842e493e2897518f4d6dce1358e15e'"))
        << log.All();
    EXPECT_TRUE(log.Has("ContainerlessUpdate: failed to create the Containerless object"));
}

TEST(ContainerlessCreate, MissingBuildKeyAndStoppingReporter)
{
    {
        // An entry without a build key is reported to the caller under code 2, not just logged.
        Fixture f(false);
        std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(f.params, f.cdn));
        EXPECT_EQ(u, nullptr);
        ASSERT_EQ(f.reporter.errors.size(), 1u);
        EXPECT_EQ(f.reporter.errors[0].first, 2);
        EXPECT_EQ(f.reporter.errors[0].second, "no build configuration key specified");
    }
    {
        Fixture f;
        // Refuses the first progress call, which must come before the first request for the check
        // below to hold.
        f.reporter.answerFalseAt = 0;
        std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(f.params, f.cdn));
        EXPECT_EQ(u, nullptr);
        EXPECT_TRUE(f.cdn->requests.empty()) << "no request after the reporter asked to stop";
    }
}

TEST(ContainerlessCreate, FetchesAndVerifiesTheBuildConfiguration)
{
    Fixture f;
    LogCapture log;
    std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(f.params, f.cdn));
    ASSERT_NE(u, nullptr) << log.All();
    // The leading "/" of the CDN path is dropped; the key's first two bytes name the folders.
    ASSERT_EQ(f.cdn->requests.size(), 1u);
    EXPECT_EQ(f.cdn->requests[0], ConfigPath("cdn/x", f.buildKey));
    EXPECT_TRUE(log.Has("ContainerlessUpdate: build " + Hex(f.buildKey) + ", cdn " + Hex(Md5Key("cdn"))));
    EXPECT_TRUE(log.Has("ContainerlessUpdate: path /nonexistent-install"));
    EXPECT_EQ(u->GetDownloader(), f.cdn);
}

TEST(ContainerlessCreate, CorruptBuildConfigurationIsTriedSixTimes)
{
    Fixture f;
    // Flips one bit of the first character, turning "#" into a double quote. The object keeps its
    // old path, so it is found but its MD5 no longer matches the key.
    f.cdn->objects[ConfigPath("cdn/x", f.buildKey)][0] ^= 1;
    LogCapture log;
    std::unique_ptr<IContainerLessClientUpdate> u(CreateContainerLessClientUpdate(f.params, f.cdn));
    EXPECT_EQ(u, nullptr);
    EXPECT_EQ(f.cdn->RequestCount(ConfigPath("cdn/x", f.buildKey)), 6u);
    // Only the first request goes out without the retry flag; the five that follow carry it.
    EXPECT_EQ(f.cdn->requestFlags[0] & ovk::DOWNLOAD_FLAG_RETRY, 0u);
    for (size_t i = 1; i < f.cdn->requestFlags.size(); ++i)
        EXPECT_NE(f.cdn->requestFlags[i] & ovk::DOWNLOAD_FLAG_RETRY, 0u);
    size_t retries = 0;
    // rfind with position 0 tests for a prefix, and each match adds 1. Six requests are one first
    // try and five retries, so five lines are expected.
    for (const auto& l : log.lines)
        retries += l.rfind("ContainerlessUpdate: Retry request: '", 0) == 0;
    EXPECT_EQ(retries, 5u);
    // The reporter hears of the failure once, after the last try, not once per try.
    ASSERT_EQ(f.reporter.errors.size(), 1u);
    // A verification failure is reported under the Kestrel code.
    EXPECT_EQ(f.reporter.errors[0].first, 1);
    EXPECT_EQ(f.reporter.errors[0].second, "Failed to fetch Build config - " + Hex(f.buildKey));
}

TEST(ContainerlessLifeCycle, StartCancelAndTwoUpdatesApart)
{
    Fixture a;
    Fixture b;
    std::unique_ptr<IContainerLessClientUpdate> ua(CreateContainerLessClientUpdate(a.params, a.cdn));
    std::unique_ptr<IContainerLessClientUpdate> ub(CreateContainerLessClientUpdate(b.params, b.cdn));
    ASSERT_NE(ua, nullptr);
    ASSERT_NE(ub, nullptr);

    LogCapture log;
    ua->Cancel();
    // A second Cancel must do nothing more, so the line is logged once.
    ua->Cancel();
    size_t cancels = 0;
    for (const auto& l : log.lines)
        cancels += l == "ContainerlessUpdate: Cancel updating...";
    EXPECT_EQ(cancels, 1u);
    EXPECT_TRUE(a.cdn->shutDown);
    EXPECT_FALSE(b.cdn->shutDown) << "one update's cancel reached the other";

    // The second update runs on: its run fetches the CDN configuration, which is missing here.
    // Its first request waits until Start has been called again, so that second
    // call meets a running update for certain.
    std::promise<void> startedTwice;
    // Shared, because the hook runs for each of the six requests and a copyable handle is needed
    // for the capture. Once the promise is set, later waits return at once.
    std::shared_future<void> released = startedTwice.get_future().share();
    b.cdn->beforeAnswer = [released](const std::string&) { released.wait(); };
    EXPECT_TRUE(ub->Start());
    // Starting a running update answers true without making another worker; a second one would
    // double the request count checked below.
    EXPECT_TRUE(ub->Start());
    // Has to follow both Start calls and precede the polling, or the worker would stay blocked in
    // its first request.
    startedTwice.set_value();
    // Begins as true so that the final false can only have been written by IsRunning.
    bool succeeded = true;
    // Polls up to 500 times with 10 ms pauses, about five seconds, so a stuck worker fails the
    // test instead of hanging this loop.
    for (int i = 0; i < 500 && ub->IsRunning(&succeeded); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ub->IsRunning(&succeeded));
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(b.cdn->RequestCount(ConfigPath("cdn/x", Md5Key("cdn"))), 6u) << "one worker only";
    ASSERT_FALSE(b.reporter.errors.empty());
    // A CDN configuration failure has code 3, where a failed build configuration has 1 and a
    // missing build key 2.
    EXPECT_EQ(b.reporter.errors.back().first, 3);
    EXPECT_EQ(b.reporter.errors.back().second, "Failed to fetch CDN config - " + Hex(Md5Key("cdn")));
}
