// The worker thread's wait on the language screen against the controller's
// quit from the UI thread.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bootstrapper/bootstrap.h"
#include "bootstrapper/command_line.h"
#include "worker_stand_ins.h"

namespace {

using namespace Bootstrapper;
using namespace Bootstrapper::testing;

// The language screen waits on the controller, not in a spin, and a quit
// from it ends the thread at once.
TEST(WorkerLanguage, WaitsWithoutSpinningAndQuitsPromptly)
{
    ResetInstallerCommandLine({"--ostrdir=/nonexistent/crv", "--selectlang"});
    ScriptedController controller;
    Script script;
    WorkerParts parts;
    Locator::Sources sources = Locator::DefaultSources();
    sources.registryLocale = [] { return std::string(); };
    sources.geoIpRegion = [] { return std::string(); };
    parts.locator = std::make_shared<Locator>(sources);
    parts.agent = std::make_unique<ScriptedAgent>(script, AgentFacts{});
    parts.selfUpdateProduct = std::make_unique<ScriptedProduct>(script, "bts", ProductFacts{});
    parts.agentProduct = std::make_unique<ScriptedProduct>(script, "agent", ProductFacts{});
    parts.system.modulePath = [] { return std::string("/opt/x/Setup.exe"); };
    Bootstrap worker(&controller, std::move(parts));
    EXPECT_EQ(worker.GetNextState(), STATE_SELECT_LANGUAGE);
    std::thread thread([&] { worker.MainLoop(); });
    while (controller.uiState.load() != 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // As the controller's quit does: the flag, then the worker's cancel.
    const auto quitAt = std::chrono::steady_clock::now();
    controller.quit = true;
    worker.CancelUpdates();
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt, std::chrono::milliseconds(50));
    // A few looks per 100 ms while waiting, not a spin.
    EXPECT_LE(controller.checks.load(), 40);
    EXPECT_TRUE(script.calls.empty());
    ResetInstallerCommandLine({});
}

}  // namespace
