// The worker hands errors, progress, flags and tasks to the controller while
// the UI thread ticks: every hand-over is race-free, and the UI always sees
// an error code together with its own message.
#include "gui_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace Bootstrapper::testing {
namespace {

TEST(GuiHandover, WorkerWritesWhileTheUiTicks)
{
    GuiFixture f;
    std::atomic<int> tasksRun{0};
    constexpr int kRounds = 400;
    std::atomic<bool> stop{false};
    std::thread workerThread([&] {
        for (int i = 0; i < kRounds; ++i) {
            const std::string code = "CRVOSRBTS" + std::to_string(10000000 + i);
            f.app->SetError(code, "message of " + code, false);
            f.app->SetZoneProgress(static_cast<ProgressZone>(1 + i % 12), static_cast<float>(i % 10) / 9.0f);
            f.app->agentBusy = (i % 3) == 0;
            f.app->stayHidden = (i % 5) == 0;
            f.app->PostUiTask([&] { tasksRun.fetch_add(1); });
        }
        stop = true;
    });
    std::thread poster([&] {
        for (int i = 0; i < kRounds; ++i) f.app->PostUiTask([&] { tasksRun.fetch_add(1); });
    });
    int mismatches = 0;
    while (!stop.load()) {
        f.Tick();
        {
            std::lock_guard<std::recursive_mutex> guard(f.app->lock);
            if (!f.app->errorCode.empty() && f.app->errorMessage != "message of " + f.app->errorCode) ++mismatches;
        }
        const float value = f.app->progress.load();
        EXPECT_TRUE(value >= 0.0f && value <= 1.0f);
    }
    workerThread.join();
    poster.join();
    f.Tick(2);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(tasksRun.load(), 2 * kRounds);
    EXPECT_EQ(f.app->currentState, UISTATE_RUNNING_ERROR);
    auto* link = f.As<ui::Link>("error_link");
    ASSERT_NE(link, nullptr);
    const std::string last = "CRVOSRBTS" + std::to_string(10000000 + kRounds - 1);
    EXPECT_EQ(f.As<ui::Label>("error_text")->text, "message of " + last);
    EXPECT_EQ(link->text, "More help: " + last);
}

TEST(GuiHandover, ScriptedRunEndsTheLoopOnItsOwnThread)
{
    // The worker thread plays a whole run while the UI thread ticks in real
    // time; the window closes once the worker has ended.
    auto host = std::make_unique<platform::HeadlessWindowHost>();
    host->SetRealTime(true);
    Win32App app(std::move(host), ScriptedWorkerFactory([](ScriptedWorker& w, GuiController& c) {
                     DemoScript(w, c, 0, 0);
                 }));
    app.Run();
    EXPECT_TRUE(app.Closed());
    EXPECT_EQ(app.ExitCode(), 0);
    EXPECT_EQ(app.currentState, UISTATE_SHUTDOWN);
}

TEST(GuiHandover, AWorkerStillHandingOverWhileTheWindowGoesAway)
{
    // The worker thread outlives the window's host (the controller releases
    // it last): its wakes must end with the window, not reach a freed host.
    std::atomic<int> handed{0};
    auto app = std::make_unique<Win32App>(std::make_unique<platform::HeadlessWindowHost>(),
                                          ScriptedWorkerFactory([&](ScriptedWorker& w, GuiController& c) {
                                              while (!w.Stopping()) {
                                                  c.SetZoneProgress(ZONE_INSTALLAGENT, 0.5f);
                                                  c.PostUiTask([] {});
                                                  ++handed;
                                              }
                                          }));
    ASSERT_TRUE(app->Create());
    app->worker->Start();
    while (handed.load() < 100) std::this_thread::yield();
    app.reset();
    EXPECT_GE(handed.load(), 100);
}

}  // namespace
}  // namespace Bootstrapper::testing
