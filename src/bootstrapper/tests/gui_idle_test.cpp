// The window's loop sleeps between what is due: each tick asks its host for
// the time to the next one (the bootstrap text's next step, the controller's
// next deadline, else a second), and hand-overs from other threads and input
// wake it. The fake clock is moved by exactly what the window asked for, as
// the host's timer would.
#include "gui_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Bootstrapper::testing {
namespace {

struct Step {
    std::int64_t ms;
    std::string text;
    int interval;
    bool operator==(const Step&) const = default;
};

void PrintTo(const Step& s, std::ostream* out) { *out << "{" << s.ms << ", \"" << s.text << "\", " << s.interval << "}"; }

// One tick as the host delivers it; returns what the window asked for next.
int TimerTick(GuiFixture& f)
{
    f.app->OnTimer();
    return f.hostPtr->TimerInterval();
}

std::int64_t NowMs(const GuiFixture& f) { return f.now / 10000; }

TEST(GuiIdle, BootstrapTextStepsExactlyOnTheTimerItAsksFor)
{
    GuiFixture f;
    f.now = 10000 * 10000LL;  // 10 000 ms: (10000 / 500) mod 4 = 0 dots
    f.app->startTime = 0;
    f.app->SetZoneProgress(ZONE_VERSIONCHECK, 0.5f);
    std::vector<Step> steps;
    for (int i = 0; i < 6; ++i) {
        const int interval = TimerTick(f);
        steps.push_back({NowMs(f), f.As<ui::Label>("bootstrap_text")->text, interval});
        f.AdvanceMs(interval);
    }
    // The first tick changes the state and asks for a quick second one; then
    // one tick per 500 ms step of the dots, none between.
    const std::vector<Step> expected = {{10000, "Starting Ostrana", 10},     {10010, "Starting Ostrana", 490},
                                        {10500, "Starting Ostrana.", 500},   {11000, "Starting Ostrana..", 500},
                                        {11500, "Starting Ostrana...", 500}, {12000, "Starting Ostrana", 500}};
    EXPECT_EQ(steps, expected);

    // A new zone 50 ms after a refresh: its text waits for the 100 ms since
    // that refresh, and the window asks for exactly that moment.
    f.now = 12050 * 10000LL;
    f.app->SetZoneProgress(ZONE_REPLACESETUP, 0.1f);
    EXPECT_EQ(TimerTick(f), 50);
    EXPECT_EQ(f.As<ui::Label>("bootstrap_text")->text, "Starting Ostrana");
    f.AdvanceMs(50);
    EXPECT_EQ(TimerTick(f), 400);
    EXPECT_EQ(f.As<ui::Label>("bootstrap_text")->text, "Downloading new files");
}

TEST(GuiIdle, TimedChangesComeOnTheirDeadline)
{
    // The launcher's hidden start: 1500 ms, in sleeps of at most a second.
    GuiFixture launcher(false);
    EXPECT_EQ(TimerTick(launcher), 1000);
    launcher.AdvanceMs(1000);
    EXPECT_EQ(TimerTick(launcher), 500);
    EXPECT_FALSE(launcher.hostPtr->Visible());
    launcher.AdvanceMs(500);
    TimerTick(launcher);
    EXPECT_EQ(launcher.app->currentState, UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_TRUE(launcher.hostPtr->Visible());

    // A quit on the bootstrap screen is held one second; following the
    // timer, the tick that ends it comes exactly then.
    GuiFixture f;
    TimerTick(f);
    f.AdvanceMs(TimerTick(f));
    const std::int64_t quitAt = NowMs(f);
    f.app->RequestQuit();
    for (int interval = TimerTick(f); f.app->currentState != UISTATE_SHUTDOWN && NowMs(f) - quitAt <= 2000;
         interval = TimerTick(f))
        f.AdvanceMs(interval);
    EXPECT_EQ(f.app->currentState, UISTATE_SHUTDOWN);
    EXPECT_EQ(NowMs(f) - quitAt, 1000);
}

TEST(GuiIdle, ScreensWithNothingDueSleepASecond)
{
    const std::pair<const char*, std::function<void(GuiFixture&)>> screens[] = {
        {"language", [](GuiFixture& f) { f.app->requestedState = UISTATE_RUNNING_LANGUAGE; }},
        {"error", [](GuiFixture& f) { f.app->SetError("CRVOSRBTS0000005D", "The launch failed.", false); }},
        {"install",
         [](GuiFixture& f) {
             f.app->PostUiTask([&f] { f.app->requestedState = UISTATE_RUNNING_INSTALL_PROGRESS; });
         }},
    };
    for (const auto& [name, reach] : screens) {
        GuiFixture f;
        TimerTick(f);
        reach(f);
        std::vector<int> intervals;
        for (int i = 0; i < 4; ++i) {
            intervals.push_back(TimerTick(f));
            f.AdvanceMs(intervals.back());
        }
        EXPECT_EQ(f.app->activeScreenName, name);
        // Quick ticks while the state and the screen change, then sleep.
        EXPECT_EQ(intervals.back(), Win32App::kIdleTickMs) << name;
        EXPECT_EQ(intervals[intervals.size() - 2], Win32App::kIdleTickMs) << name;
    }
}

TEST(GuiIdle, HandOversFromAnotherThreadAndInputWakeTheLoop)
{
    const std::pair<const char*, std::function<void(GuiController&)>> handOvers[] = {
        {"progress", [](GuiController& c) { c.SetZoneProgress(ZONE_INSTALLAGENT, 0.5f); }},
        {"error", [](GuiController& c) { c.SetError("CRVOSRBTS00000001", "Broken", false); }},
        {"task", [](GuiController& c) { c.PostUiTask([] {}); }},
        {"state", [](GuiController& c) { c.requestedState = UISTATE_RUNNING_LANGUAGE; }},
        {"hidden", [](GuiController& c) { c.stayHidden = true; }},
        {"agent busy", [](GuiController& c) { c.agentBusy.store(true); }},
        {"done", [](GuiController& c) { c.SetWorkerDone(); }},
    };
    for (const auto& [name, handOver] : handOvers) {
        GuiFixture f;
        TimerTick(f);
        const int before = f.hostPtr->Wakes();
        std::thread worker([&, fn = handOver] { fn(*f.app); });
        worker.join();
        EXPECT_GT(f.hostPtr->Wakes(), before) << name;
    }

    // A hover on the language screen is drawn by the tick the move wakes.
    GuiFixture f;
    f.app->requestedState = UISTATE_RUNNING_LANGUAGE;
    TimerTick(f);
    TimerTick(f);
    auto* button = f.As<ui::Button>("select_language_button");
    ASSERT_NE(button, nullptr);
    const int frames = f.hostPtr->FramesPresented(), wakes = f.hostPtr->Wakes();
    f.app->OnMouseMove(static_cast<int>(button->x + button->w / 2), static_cast<int>(button->y + button->h / 2));
    EXPECT_GT(f.hostPtr->Wakes(), wakes);
    TimerTick(f);
    EXPECT_EQ(button->state, ui::Button::STATE_HOVER);
    EXPECT_EQ(f.hostPtr->FramesPresented(), frames + 1);
}

}  // namespace
}  // namespace Bootstrapper::testing
