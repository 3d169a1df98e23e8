// A cancel from another thread (the window's) ends a transfer or an update
// run of the content updater promptly, against servers that send slowly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "content_rig.h"

namespace Bootstrapper::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string Noise(std::size_t size, unsigned seed)
{
    // A fixed seed gives the same bytes on every run. Random bytes barely compress, so the amount
    // to transfer stays close to the size asked for.
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) {
        c = static_cast<char>(rng());
    }
    return s;
}

// Calls CancelAll after the delay, from its own thread, and notes when.
class LateCancel {
public:
    LateCancel(VaxoProduct& product, std::chrono::milliseconds delay)
        : thread_([this, &product, delay] {
              std::this_thread::sleep_for(delay);
              // The time is taken just before CancelAll, so a measured delay includes the call
              // itself. This is a plain field written on the other thread: read it through At()
              // only after Join().
              at_ = Clock::now();
              product.CancelAll();
              sent_ = true;
          })
    {
    }
    ~LateCancel()
    {
        // A test that already called Join() leaves nothing to join, and joining twice would throw.
        // On any other way out the thread is joined here, so it cannot use the product reference
        // after the scope ends.
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void Join() { thread_.join(); }
    bool Sent() const { return sent_.load(); }
    Clock::time_point At() const { return at_; }

private:
    Clock::time_point at_;
    std::atomic<bool> sent_{false};
    // Declared last because members are built in this order: the thread starts at once and writes
    // the two fields above, which must exist by then.
    std::thread thread_;
};

VaxoProduct::Parameters Agent(const fs::path& location)
{
    VaxoProduct::Parameters p("agent");
    p.branch = "us";
    p.installLocation = location.string();
    return p;
}

TEST(CancelTest, EndsAVersionsTransferInFlight)
{
    ContentRig rig;
    ASSERT_TRUE(rig.CdnsOk());
    rig.Publish("agent", {{"a", "a"}}, 9, {"us"});
    // A table that would take minutes at this rate.
    const std::string table = ReadFile(rig.PatchRoot() / "agent/versions");
    // At 4 KiB per second the 400000 bytes of padding need about 97 s, so a cancel after 400 ms
    // comes while nearly all of it is still to be sent.
    WriteFile(rig.PatchRoot() / "agent/versions", table + "## pad = " + std::string(400000, 'p') + "\n");
    crv_testing::PatchService service(rig.PatchRoot().string(), "limit_rate 4k;");
    ASSERT_TRUE(service.Ok()) << service.Error();

    ErrorRecord errors;
    VaxoLog log;
    VaxoProduct::TransferSettings settings = FastSettings();
    // Slow data is still data: no time-out may end the transfer first.
    settings.downloader.fetchDataSoftTimeout = 60000000000ull;
    // 60 s in nanoseconds, in place of the 0.3 s and 1.5 s that FastSettings gives these two
    // limits.
    settings.downloader.fetchDataHardTimeout = 60000000000ull;
    VaxoProduct product(Agent(rig.Root() / "Agent"), MakeJsonProductConfigParser(), errors.Callback(), settings);
    // Starts as true so that the check for false below proves what the call returned.
    bool synced = true;
    {
        LateCancel cancel(product, std::chrono::milliseconds(400));
        synced = product.FetchRemoteVersionInfo([](float) {});
        // Taken before Join(), so waiting for the cancelling thread does not count as time the
        // transfer needed to stop.
        const auto ended = Clock::now();
        cancel.Join();
        ASSERT_TRUE(cancel.Sent()) << "the transfer ended before the cancel";
        EXPECT_LT(ended - cancel.At(), std::chrono::milliseconds(1000));
    }
    EXPECT_FALSE(synced);
    EXPECT_EQ(product.GetRemoteBuildNumber(), 0);
    EXPECT_TRUE(errors.errors.empty()) << "a cancel is no error";
    EXPECT_TRUE(log.Has("CancelAll received"));
    // Nothing more happens after a cancel.
    EXPECT_FALSE(product.Download([](float) {}));
    // A Download without a sync normally reports code 1; after a cancel it returns false and adds
    // no error.
    EXPECT_TRUE(errors.errors.empty());
}

TEST(CancelTest, EndsAnUpdateRun)
{
    // Only the content servers are slowed. The patch service below runs at full speed, so the
    // version sync passes and the cancel falls into the run started by Download.
    ContentRig rig("limit_rate 64k;");
    ASSERT_TRUE(rig.CdnsOk());
    // 4 MiB in total: one connection at 64 KiB per second would need 64 s, far longer than the 800
    // ms before the cancel.
    rig.Publish("agent", {{"Agent.exe", Noise(3 << 20, 1)}, {"b.bin", Noise(1 << 20, 2)}}, 9, {"us"});
    crv_testing::PatchService service(rig.PatchRoot().string());
    ASSERT_TRUE(service.Ok()) << service.Error();

    ErrorRecord errors;
    VaxoLog log;
    VaxoProduct product(Agent(rig.Root() / "Agent"), MakeJsonProductConfigParser(), errors.Callback(),
                        FastSettings());
    ASSERT_TRUE(product.FetchRemoteVersionInfo([](float) {}));
    std::atomic<bool> sawOne{false};
    std::atomic<bool> afterCancel{false};
    bool result = true;
    Clock::time_point ended;
    {
        LateCancel cancel(product, std::chrono::milliseconds(800));
        result = product.Download([&](float f) {
            // Once set it stays set, so a single report of full progress at any time fails the
            // check below.
            sawOne = sawOne || f == 1.0f;
            afterCancel = cancel.Sent();
        });
        ended = Clock::now();
        cancel.Join();
        ASSERT_TRUE(cancel.Sent()) << "the update ended before the cancel";
        EXPECT_LT(ended - cancel.At(), std::chrono::milliseconds(1500));
    }
    EXPECT_FALSE(result);
    EXPECT_FALSE(sawOne) << "no full progress after a cancel";
    EXPECT_TRUE(log.Has("Canceling update"));
    EXPECT_TRUE(errors.errors.empty()) << errors.errors[0].first;
}

}  // namespace
}  // namespace Bootstrapper::testing
