// Several files are fetched at once while the earlier ones are placed: what a
// user sees (progress, the result that ends a run, the folder afterwards)
// stays as if they were fetched one after another.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "install_fixture.h"

namespace {

using namespace install_fixture;

bool IsFileData(const std::string& path)
{
    return path.find("/data/") != std::string::npos && path.find(".index") == std::string::npos;
}

size_t OpenDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Large files' bytes go to the write-behind in steps, through handles of its
// own, in both folder strategies: every file is installed whole, and once
// the write-behind's thread has ended no handle is left open.
TEST_F(InstallTest, TheWriteBehindLeavesNoHandleOpen)
{
    std::mt19937 rng(11);
    std::map<std::string, Bytes> files;
    for (int i = 0; i < 40; ++i)
        files["many/f" + std::to_string(i)] = Bytes(100 + i * 37, uint8_t('a' + i % 26));
    for (int i = 0; i < 4; ++i) {
        Bytes big(12 << 20);
        for (uint8_t& b : big)
            b = uint8_t(rng());
        files["big/" + std::to_string(i)] = big;
    }
    const Build b = Publish(files);
    const size_t before = OpenDescriptors();
    for (bool tempForNew : {true, false}) {
        SCOPED_TRACE(tempForNew);
        useTempForNew_ = tempForNew;
        fs::remove_all(install_);
        fs::create_directories(install_);
        Reporter r;
        ASSERT_TRUE(Update(b, Key(), r)) << (r.errors.empty() ? "" : r.errors[0].second);
        for (const auto& [name, content] : files)
            ASSERT_TRUE(Read(install_ / name) == content) << name;
    }
    // The thread closes what it still holds as it ends, shortly after the run.
    for (int i = 0; i < 200 && OpenDescriptors() > before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(OpenDescriptors(), before);
}

// The first file's data is held back until the fetches of later files have
// started: one file at a time would never get there. The later files finish
// first, yet every report comes in the order of the files' names, which is
// the order the producer writes them in.
TEST_F(InstallTest, FilesFetchedTogetherAreReportedInEntryOrder)
{
    const auto files = FirstFiles();
    const Build b = Publish(files);
    std::mutex mutex;
    std::condition_variable changed;
    int dataRequests = 0;
    bool heldFirst = false;
    int startedWhileHeld = 0;
    // Tables and manifests come from the data folder too, before the files.
    std::atomic<bool> installing{false};
    Reporter r;
    r.onProgress = [&](int32_t code, uint64_t, uint64_t) {
        if (code == clupdater::CLU_PROGRESS_FILES)
            installing = true;
    };
    cdn_->beforeAnswer = [&](const std::string& path) {
        if (!installing || !IsFileData(path))
            return;
        std::unique_lock<std::mutex> lock(mutex);
        const bool first = dataRequests++ == 0;
        changed.notify_all();
        if (!first)
            return;
        heldFirst = true;
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return dataRequests >= 4; });
        startedWhileHeld = dataRequests - 1;
    };
    ASSERT_TRUE(Update(b, Key(), r)) << (r.errors.empty() ? "" : r.errors[0].second);
    ExpectInstalled(files);
    ASSERT_TRUE(heldFirst);
    EXPECT_GE(startedWhileHeld, 3) << "the later files waited for the first";
    std::vector<std::string> expected;
    for (const auto& [name, content] : files)
        expected.push_back(name);
    EXPECT_EQ(r.fileTexts, expected);
    for (size_t i = 1; i < r.fileDone.size(); ++i)
        EXPECT_GE(r.fileDone[i], r.fileDone[i - 1]) << r.fileTexts[i];
}

// One file's data is damaged on every attempt while the files after it are
// on their way: the run ends with that file's result, and neither those
// files nor any temporary stays in the folder.
TEST_F(InstallTest, AFailedFileEndsTheRunAndTheFilesInFlightLeaveNothing)
{
    const auto files = FirstFiles();
    const Build b = Publish(files);
    std::atomic<int> dataRequests{0};
    std::string damaged;
    std::mutex mutex;
    std::atomic<bool> installing{false};
    Reporter r;
    r.onProgress = [&](int32_t code, uint64_t, uint64_t) {
        if (code == clupdater::CLU_PROGRESS_FILES)
            installing = true;
    };
    cdn_->fault = [&](const std::string& path, std::string& body) {
        if (!installing || !IsFileData(path) || body.empty())
            return;
        std::lock_guard<std::mutex> lock(mutex);
        ++dataRequests;
        // The third object asked for is damaged whenever it is served.
        if (damaged.empty() && dataRequests == 3)
            damaged = path;
        if (path == damaged)
            body[body.size() / 2] ^= 0x20;
    };
    EXPECT_FALSE(Update(b, Key(), r));
    bool reported = false;
    for (const auto& [code, text] : r.errors)
        reported |= code == clupdater::CLU_ERR_INSTALL && text == "Failed to install - error: E_DATA_ERROR";
    EXPECT_TRUE(reported) << (r.errors.empty() ? "no error" : r.errors.back().second);
    // Rolled back: the folder is as empty as it was, temporaries included.
    ExpectInstalled({});
}

// Files whose data lie next to each other in one archive are fetched with one
// request of their joined ranges. The first such request is damaged: the file
// whose bytes it spoils is fetched again on its own (a retry), the others of
// that request are installed from it.
TEST_F(InstallTest, NeighbouringFilesShareARequestAndADamagedOneIsFetchedAlone)
{
    std::mt19937 rng(5);
    std::map<std::string, Bytes> files;
    for (int i = 0; i < 30; ++i)
        files["n/f" + std::to_string(10 + i)] = MakeContent(rng, 500 + rng() % 2500, i % 2);
    const Build b = Publish(files);
    std::atomic<bool> installing{false};
    std::atomic<bool> damagedOnce{false};
    Reporter r;
    r.onProgress = [&](int32_t code, uint64_t, uint64_t) {
        if (code == clupdater::CLU_PROGRESS_FILES)
            installing = true;
    };
    // The archive is the object whose index was fetched before the install.
    std::string archive;
    cdn_->fault = [&](const std::string& path, std::string& body) {
        const size_t index = path.find(".index");
        if (index != std::string::npos)
            archive = path.substr(0, index);
        else if (installing && path == archive && !damagedOnce.exchange(true))
            body[body.size() / 2] ^= 0x10;
    };
    ASSERT_TRUE(Update(b, Key(), r)) << (r.errors.empty() ? "" : r.errors[0].second);
    ExpectInstalled(files);
    ASSERT_TRUE(damagedOnce);
    // The fixture publishes every fifth file loose: 24 of the 30 lie in the
    // archive, in runs of four neighbours, so six joined requests bring them.
    size_t ranged = 0, retries = 0;
    for (size_t i = 0; i < cdn_->requests.size(); ++i) {
        if (!IsFileData(cdn_->requests[i]) || cdn_->ranges[i].second == ~uint64_t(0))
            continue;
        ++ranged;
        retries += (cdn_->requestFlags[i] & ovk::DOWNLOAD_FLAG_RETRY) != 0;
    }
    EXPECT_EQ(retries, 1u);
    EXPECT_EQ(ranged, 6u + retries);
}

// The fetching threads give each file its installed mode: programs, known by
// their name or their first bytes, get 0755 and the rest 0644, whether a file
// came in a request of its own (over 256 KiB; the large one is hashed on a
// thread of its own) or with its neighbours, under either strategy, with and
// without early clean-up.
TEST_F(InstallTest, FetchedFilesGetTheModeOfWhatTheyAre)
{
    auto with = [](const std::string& head, size_t size) {
        Bytes b(size, 'x');
        std::copy(head.begin(), head.end(), b.begin());
        return b;
    };
    std::mt19937 rng(5);
    Bytes noise(5000000);
    for (uint8_t& b : noise)
        b = uint8_t(rng());
    const std::map<std::string, Bytes> files = {
        {"alone/run.sh", with("#!/bin/sh\n", 300000)}, {"alone/blob", noise},
        {"alone/prog", with("\x7f" "ELF", 300000)},     {"near/a.exe", with("MZ", 2000)},
        {"near/b.sh", with("#!", 2000)},               {"near/c.txt", with("text", 2000)},
        {"near/d", with("\x7f" "ELF", 2000)},          {"near/e.EXE", with("MZ", 10)},
        {"near/f", with("#", 2000)}};
    const std::map<std::string, fs::perms> modes = {
        {"alone/run.sh", fs::perms(0755)}, {"alone/blob", fs::perms(0644)}, {"alone/prog", fs::perms(0755)},
        {"near/a.exe", fs::perms(0755)},   {"near/b.sh", fs::perms(0755)},  {"near/c.txt", fs::perms(0644)},
        {"near/d", fs::perms(0755)},       {"near/e.EXE", fs::perms(0755)}, {"near/f", fs::perms(0644)}};
    const Build b = Publish(files);
    for (bool tempForNew : {true, false}) {
        for (bool early : {false, true}) {
            SCOPED_TRACE(std::to_string(tempForNew) + std::to_string(early));
            useTempForNew_ = tempForNew;
            earlyCleanup_ = early;
            fs::remove_all(install_);
            fs::create_directories(install_);
            Reporter r;
            ASSERT_TRUE(Update(b, Key(), r)) << (r.errors.empty() ? "" : r.errors[0].second);
            for (const auto& [name, mode] : modes) {
                EXPECT_TRUE(Read(install_ / name) == files.at(name)) << name;
                EXPECT_EQ(fs::status(install_ / name).permissions() & fs::perms::all, mode) << name;
            }
        }
    }
}

}  // namespace
