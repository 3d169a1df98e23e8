// CPU used by the worker while the language screen waits on the user, and
// the time from the user's quit to the end of the worker's loop, each against
// a reference thread that waits on a condition variable the same way. The
// worker must reach the language screen (within 30 s) and leave its loop on
// the quit, or nothing was measured.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "crv_testing/process_stats.h"
#include "bootstrapper/bootstrap.h"
#include "bootstrapper/command_line.h"
#include "worker_stand_ins.h"

using namespace Bootstrapper;
using namespace Bootstrapper::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Result of one measured side, returned by brace initialisation in member order. The ok default
// lets Reference leave that member out, while Worker always sets it.
struct Measure {
    double cpu;
    double quitMs;
    bool ok = true;
};

Measure Worker(double seconds)
{
    ResetInstallerCommandLine({"--ostrdir=/nonexistent/crv-bench", "--selectlang"});
    ScriptedController controller;
    Script script;
    WorkerParts parts;
    Locator::Sources sources = Locator::DefaultSources();
    // Empty answers for locale and region keep the run independent of the machine's registry and
    // of a network lookup.
    sources.registryLocale = [] { return std::string(); };
    sources.geoIpRegion = [] { return std::string(); };
    parts.locator = std::make_shared<Locator>(sources);
    parts.agent = std::make_unique<ScriptedAgent>(script, AgentFacts{});
    parts.selfUpdateProduct = std::make_unique<ScriptedProduct>(script, "bts", ProductFacts{});
    parts.agentProduct = std::make_unique<ScriptedProduct>(script, "agent", ProductFacts{});
    Bootstrap worker(&controller, std::move(parts));
    std::atomic<bool> ended{false};
    std::thread thread([&] {
        worker.MainLoop();
        ended = true;
    });
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // Polls once a millisecond, ahead of the first CPU reading so that its cost is not counted.
    // When the deadline passes, the run still goes on to the quit and the join; only ok shows the
    // failure.
    while (controller.uiState.load() != 1 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool waiting = controller.uiState.load() == 1;
    const double before = crv_testing::SelfCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = crv_testing::SelfCpuSeconds() - before;
    const auto quit = Clock::now();
    // Set before CancelUpdates, so a loop that this call wakes already finds the flag true.
    controller.quit = true;
    worker.CancelUpdates();
    thread.join();
    // The clock is read after the join, so the time includes the end of the thread, as it does in
    // Reference.
    return {cpu, std::chrono::duration<double, std::milli>(Clock::now() - quit).count(), waiting && ended};
}

Measure Reference(double seconds)
{
    std::mutex lock;
    std::condition_variable wake;
    bool quit = false;
    std::thread thread([&] {
        std::unique_lock<std::mutex> hold(lock);
        while (!quit) {
            // With a 100 ms limit the thread wakes about 10 times a second, some 100 times in a 10
            // s run.
            wake.wait_for(hold, std::chrono::milliseconds(100));
        }
    });
    const double before = crv_testing::SelfCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = crv_testing::SelfCpuSeconds() - before;
    const auto start = Clock::now();
    {
        // The flag changes under the lock, so the notification cannot fall between the thread's
        // test of quit and its wait; otherwise the thread could sleep out the full 100 ms.
        std::lock_guard<std::mutex> hold(lock);
        quit = true;
    }
    wake.notify_all();
    thread.join();
    return {cpu, std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
}

}  // namespace

int main()
{
    const double seconds = 10.0;
    // The sides run one after the other, and each joins its thread before returning, so neither
    // adds CPU time to the other.
    const Measure reference = Reference(seconds);
    const Measure worker = Worker(seconds);
    if (!worker.ok) {
        std::fprintf(stderr, "the worker did not wait on the language screen or did not end its loop\n");
        return 1;
    }
    std::printf("waiting %.0f s on the language screen: worker CPU %.4f s (%.3f%% of a core), reference %.4f s, "
                "ratio %.2f\n",
                seconds, worker.cpu, 100.0 * worker.cpu / seconds, reference.cpu,
                reference.cpu > 0 ? worker.cpu / reference.cpu : 0.0);
    std::printf("quit to end of loop: worker %.3f ms, reference %.3f ms, ratio %.2f\n", worker.quitMs,
                reference.quitMs, reference.quitMs > 0 ? worker.quitMs / reference.quitMs : 0.0);
    return 0;
}
