// An update killed part-way, then a rerun that fails because the content
// servers lack the new data: no run deletes the only copy of a file's
// installed content. Afterwards every file holds its old or its new content,
// without early clean-up the folder holds one whole build (the old one, or
// the new one when the killed run had finished its files), and a healthy
// rerun completes.
#include <csignal>
#include <random>

#include <platform/process.h>

#include "install_fixture.h"

using namespace install_fixture;

namespace {

struct Strategy {
    const char* name;
    bool tempForNew;
    bool early;
};

class InterruptedTest : public InstallTest, public testing::WithParamInterface<Strategy> {
protected:
    // Every plain file of the install folder with its content.
    std::map<std::string, Bytes> Installed()
    {
        std::map<std::string, Bytes> out;
        for (auto& e : fs::recursive_directory_iterator(install_))
            if (e.is_regular_file())
                out[fs::relative(e.path(), install_).generic_string()] = Read(e.path());
        return out;
    }

    void ExpectOneBuild(const std::map<std::string, Bytes>& first, const std::map<std::string, Bytes>& second,
                        const std::string& when)
    {
        SCOPED_TRACE(when);
        const auto files = Installed();
        ASSERT_EQ(files.count("cleanup.marker"), 0u) << "the rerun brought the folder back to one build";
        for (const auto& [name, bytes] : files) {
            const auto o = first.find(name);
            const auto n = second.find(name);
            EXPECT_TRUE((o != first.end() && o->second == bytes) || (n != second.end() && n->second == bytes))
                << name << " holds neither its old nor its new content";
        }
        // Names of both builds are never missing.
        for (const auto& [name, bytes] : first)
            EXPECT_TRUE(!second.count(name) || files.count(name)) << name << " is missing";
        if (GetParam().early)
            return;
        bool allOld = true;
        for (const auto& [name, bytes] : first)
            allOld &= files.count(name) && files.at(name) == bytes;
        std::string mix;
        for (const auto& [name, bytes] : files)
            mix += name + (first.count(name) && first.at(name) == bytes ? " old" : " new") + "\n";
        EXPECT_TRUE(allOld || files == second) << "a mix of the two builds:\n" << mix;
    }

    std::vector<std::string> Flags() const
    {
        std::vector<std::string> flags;
        if (!GetParam().tempForNew)
            flags.push_back("--old-aside");
        if (GetParam().early)
            flags.push_back("--early-cleanup");
        return flags;
    }
};

TEST_P(InterruptedTest, KilledThenAFailedRerunKeepsOneBuild)
{
    useTempForNew_ = GetParam().tempForNew;
    earlyCleanup_ = GetParam().early;
    const TwoBuilds t = InstallFirstPublishSecond();
    const auto& first = t.first;
    const auto& second = t.second;
    const Build& b1 = t.b1;
    const Build& b2 = t.b2;

    // The servers keep the tables of both builds but lose every file's data and every patch.
    const std::vector<std::string> kept = {b2.result.encodingEKey, b2.result.installEKey, b2.result.patchManifest,
                                           b1.result.encodingEKey, b1.result.installEKey};
    auto lackData = [kept](const std::string& path, std::string& body) {
        if (path.find("/config/") != std::string::npos || path.find(".index") != std::string::npos)
            return;
        for (const std::string& key : kept)
            if (!key.empty() && path.size() >= key.size() && path.compare(path.size() - key.size(), key.size(), key) == 0)
                return;
        body.assign(body.size(), '\0');
    };

    // Killed at the n-th rename of the placement (in the install loop or the
    // commit), or at a moment drawn from the span of a whole run.
    std::mt19937 rng(7);
    std::vector<std::string> points = {"--die-at-rename=1", "--die-at-rename=3", "--die-at-rename=12",
                                       "--die-at-rename=30", "--die-at-rename=45"};
    for (int i = 0; i < 2; ++i)
        points.push_back("time");
    int64_t spanMicros = 0;
    for (const std::string& point : points) {
        SCOPED_TRACE(point);
        Restore(t);
        platform::process::SpawnRequest request;
        request.path = CRV_CONTENT_INSTALL;
        std::vector<std::string> options = Flags();
        if (point != "time")
            options.push_back(point);
        request.arguments = InstallArguments(b2, options);
        int pid = 0;
        int error = 0;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(platform::process::Spawn(request, &pid, &error));
        if (point == "time") {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % (spanMicros + 1)));
            ::kill(pid, SIGKILL);
        }
        uint32_t code = 0;
        // Killed, died at its rename, or finished before it.
        platform::process::WaitForExit(pid, 60000, &code);
        spanMicros = std::max<int64_t>(
            spanMicros,
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());

        cdn_->fault = lackData;
        Reporter failed;
        Update(b2, KeyOf(b2.result.oldBuildConfig), failed);
        cdn_->fault = nullptr;
        ExpectOneBuild(first, second, "after the failed rerun");

        Reporter healthy;
        ASSERT_TRUE(Update(b2, KeyOf(b2.result.oldBuildConfig), healthy))
            << (healthy.errors.empty() ? "" : healthy.errors[0].second);
        ExpectInstalled(second);
    }
}

INSTANTIATE_TEST_SUITE_P(Strategies, InterruptedTest,
                         testing::Values(Strategy{"NewFilesUnderTemporaryNames", true, false},
                                         Strategy{"OldFilesMovedAside", false, false},
                                         Strategy{"NewFilesWithEarlyCleanup", true, true},
                                         Strategy{"OldFilesMovedAsideWithEarlyCleanup", false, true}),
                         [](const testing::TestParamInfo<Strategy>& param) { return std::string(param.param.name); });

}  // namespace
