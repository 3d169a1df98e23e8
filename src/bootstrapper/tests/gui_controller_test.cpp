// The controller's states, delays, progress, quit path and task queue on the
// headless window with a fake clock; the shipped screens and string table.
#include "gui_fixture.h"
#include "log_capture.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace Bootstrapper::testing {
namespace {

// Compares whole entries, not substrings, so callers pass the full log line or the exact name of
// the worker call.
bool Contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(GuiController, StateNamesAndZoneNames)
{
    // The values are cast from plain ints so that the gap at 1 and the value past the end, 8, can
    // be tried as well; both must print as Unknown instead of shifting the names after them.
    const std::pair<int, const char*> states[] = {{0, "UISTATE_RUNNING_INVISIBLE"}, {1, "Unknown"},
                                                  {2, "UISTATE_RUNNING_BOOTSTRAP"}, {6, "UISTATE_RUNNING_ERROR"},
                                                  {7, "UISTATE_SHUTDOWN"},          {8, "Unknown"}};
    for (auto [value, name] : states) {
        std::ostringstream out;
        out << static_cast<UiState>(value);
        EXPECT_EQ(out.str(), name) << value;
    }
    // The space in front of ZONE_INSTALLAGENT is part of the printed name. The zone change log
    // line tested further down has two spaces after its colon for the same reason.
    const std::pair<int, const char*> zones[] = {{0, "ZONE_NONE"}, {3, " ZONE_INSTALLAGENT"}, {12, "ZONE_DONE"},
                                                 {13, "Unknown"},  {-1, "Unknown"}};
    for (auto [value, name] : zones) {
        std::ostringstream out;
        out << static_cast<ProgressZone>(value);
        EXPECT_EQ(out.str(), name) << value;
    }
}

// Runs a step of "another thread" at the moment a given line is logged, so a
// test can place it inside the window's own work.
class AtLogLine {
public:
    // There is one hook for the whole process, so only one AtLogLine can be in use at a time: a
    // second one replaces the first one's step, and whichever is destroyed first clears it for
    // both.
    AtLogLine(std::string text, std::function<void()> step)
    {
        // The static's initialiser registers the sink the first time an object is built. Later
        // objects only swap the hook, so a line never runs its step twice through two sinks.
        static bool added = (ostr::log::GetSinkRegistry().AddSink(new Sink), true);
        (void)added;
        std::lock_guard lock(Mutex());
        Hook() = {std::move(text), std::move(step)};
    }
    ~AtLogLine()
    {
        // The step usually captures the test's locals by reference, so it has to be gone before
        // they are. Declare the AtLogLine after whatever its step uses; it is then destroyed
        // first.
        std::lock_guard lock(Mutex());
        Hook() = {};
    }

private:
    class Sink final : public ostr::log::Sink {
    public:
        void Write(const ostr::log::Entry& entry) override
        {
            // The step runs with this mutex held, and a std::mutex cannot be locked again by its
            // own thread. A step must therefore not lead back here with a log line of its own, nor
            // build or destroy an AtLogLine.
            std::lock_guard lock(Mutex());
            // After the destructor has run the function is empty, and calling an empty
            // std::function throws, so it is tested before the text is compared.
            if (Hook().second && entry.message == Hook().first) Hook().second();
        }
    };
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::pair<std::string, std::function<void()>>& Hook()
    {
        static std::pair<std::string, std::function<void()>> hook;
        return hook;
    }
};

TEST(GuiController, AStateAskedForWhileTheWindowChangesStateIsKept)
{
    // The worker asks for the language screen just as the window moves from
    // hidden to the bootstrap screen on its own: the request must survive.
    GuiFixture f(true);
    // The step runs on the ticking thread, inside the log call for the state change. That puts the
    // request at the same point on each run, which a real second thread could not promise.
    AtLogLine worker("UI State changed to: UISTATE_RUNNING_BOOTSTRAP",
                     [&] { f.app->requestedState = UISTATE_RUNNING_LANGUAGE; });
    // The first tick moves to bootstrap and, through the log line, makes the request; the second
    // gives the window its chance to act on it. If the first tick cleared the request after
    // logging, the window would still be on bootstrap here.
    f.Tick();
    f.Tick();
    EXPECT_EQ(f.app->currentState, UISTATE_RUNNING_LANGUAGE);
    EXPECT_EQ(f.app->activeScreenName, "language");
}

TEST(GuiController, LauncherStaysHiddenForItsDelaySetupShowsAtOnce)
{
    {
        GuiFixture launcher(false);
        launcher.Tick();
        EXPECT_EQ(launcher.app->currentState, UISTATE_RUNNING_INVISIBLE);
        // The two steps pin the limit: after 1499 ms the window is still hidden, and one more
        // millisecond, 1500 in all, shows it.
        launcher.AdvanceMs(1499);
        launcher.Tick();
        EXPECT_FALSE(launcher.hostPtr->Visible());
        launcher.AdvanceMs(1);
        launcher.Tick();
        EXPECT_EQ(launcher.app->currentState, UISTATE_RUNNING_BOOTSTRAP);
        EXPECT_TRUE(launcher.hostPtr->Visible());
        EXPECT_EQ(launcher.hostPtr->Title(), "Varkesh Sundrel Launcher");
    }
    // Setup mode gets a single tick and no clock advance, so any delay at all would fail here.
    GuiFixture setup(true);
    setup.Tick();
    EXPECT_EQ(setup.app->currentState, UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(setup.hostPtr->Title(), "Varkesh Sundrel Setup");
}

TEST(GuiController, HiddenPhaseLeadsToErrorOrShutdownWithoutShowingBootstrap)
{
    struct Case {
        bool stayHidden, error, done;
        int expected;
    };
    const Case cases[] = {
        {true, false, false, UISTATE_RUNNING_INVISIBLE},
        {true, true, false, UISTATE_RUNNING_ERROR},
        {true, false, true, UISTATE_SHUTDOWN},
        {false, true, true, UISTATE_RUNNING_ERROR},  // the error wins over the end
    };
    for (const Case& c : cases) {
        // Launcher mode is needed because setup leaves the hidden state on its first tick anyway.
        GuiFixture f(false);
        f.app->stayHidden = c.stayHidden;
        if (c.error) f.app->SetError("CRVOSRBTS0000005D", "It failed", false);
        if (c.done) f.app->SetWorkerDone();
        // 5000 ms is well past the launcher's 1500 ms, so in the first case it is stayHidden that
        // keeps the window hidden and not the delay. The single tick also shows that error and
        // shutdown are reached straight from the hidden state.
        f.AdvanceMs(5000);
        f.Tick();
        EXPECT_EQ(f.app->currentState, c.expected);
        EXPECT_NE(f.app->activeScreenName, "bootstrap");
    }
}

TEST(GuiController, QuitOnBootstrapWaitsOneSecondAndAnErrorMeanwhileStillShows)
{
    GuiFixture f;
    f.Tick();
    f.app->RequestQuit();
    // No tick has run since RequestQuit, so the worker is told to cancel by the call itself and
    // not by the later state change.
    EXPECT_TRUE(Contains(f.worker->Calls(), "CancelUpdates"));
    f.AdvanceMs(999);
    f.Tick();
    EXPECT_EQ(f.app->currentState, UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(f.app->statusText, "Cleaning up");
    f.AdvanceMs(1);
    f.Tick();
    EXPECT_EQ(f.app->currentState, UISTATE_SHUTDOWN);

    // The second window gets its error 500 ms into the one second wait. The error screen must win
    // over the pending shutdown, or the user would never see why the program ended.
    GuiFixture g;
    g.Tick();
    g.app->RequestQuit();
    g.AdvanceMs(500);
    g.app->SetError("CRVOSRBTS00000001", "Broken", false);
    g.Tick();
    EXPECT_EQ(g.app->currentState, UISTATE_RUNNING_ERROR);
    // Quit from the error screen then leads on.
    g.Tick();
    EXPECT_EQ(g.app->currentState, UISTATE_SHUTDOWN);
}

TEST(GuiController, ErrorScreenShowsTheCodeLinkAndStaysUntilQuit)
{
    GuiFixture f;
    f.Tick();
    f.app->SetError("CRVOSRBTS0000005D", "The launch failed.", false);
    // A finished worker ends the hidden phase with a shutdown, but here an error is set as well.
    // The three ticks show that the screen does not close by itself before the user has read it.
    f.app->SetWorkerDone();
    f.Tick(3);
    ASSERT_EQ(f.app->activeScreenName, "error");
    EXPECT_EQ(f.app->currentState, UISTATE_RUNNING_ERROR);
    auto* link = f.As<ui::Link>("error_link");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->text, "More help: CRVOSRBTS0000005D");
    EXPECT_EQ(link->url, "http://help.corvane.example/App/enUS/setup/error/CRVOSRBTS0000005D");
    EXPECT_EQ(f.As<ui::Label>("error_text")->text, "The launch failed.");
    // The first number tells the two reports apart: 0 is sent when the screen appears and 1 when
    // its link is clicked.
    EXPECT_EQ(f.analytics->events.back(), "error 0 CRVOSRBTS0000005D []");

    std::vector<std::string> opened;
    // OpenUrl is a global hook, and this lambda refers to a local vector. It is cleared right
    // after the click so that no later call reaches the dead vector.
    ui::OpenUrl = [&](const std::string& url) { opened.push_back(url); };
    f.Click("error_link");
    ui::OpenUrl = nullptr;
    EXPECT_EQ(opened, std::vector<std::string>{link->url});
    EXPECT_EQ(f.analytics->events.back(), "error 1 CRVOSRBTS0000005D []");

    f.app->RequestQuit();
    f.Tick();
    EXPECT_EQ(f.app->currentState, UISTATE_SHUTDOWN);
    EXPECT_EQ(f.analytics->events.back(), "stop");
}

TEST(GuiController, MessageBoxErrorHidesTheWindowAndQuits)
{
    GuiFixture f;
    std::vector<std::string> boxes;
    // The sink takes the place of a real message box, which would block the test until someone
    // closed it.
    f.app->SetMessageSink([&](const std::string& caption, const std::string& text) { boxes.push_back(caption + "|" + text); });
    f.Tick();
    // The last argument picks the message box instead of the error screen. No user action follows,
    // so the quit request seen below comes from the window itself.
    f.app->SetError("CRVOSRBTS00000002", "Needs a restart", true);
    f.Tick();
    EXPECT_EQ(boxes, std::vector<std::string>{"Varkesh Sundrel Setup|Needs a restart"});
    EXPECT_FALSE(f.hostPtr->Visible());
    EXPECT_TRUE(f.app->IsQuitRequested());
}

TEST(GuiController, ShutdownClosesOnlyOnceTheWorkerHasStopped)
{
    GuiFixture f;
    // This test needs a real worker thread that is still running when the window wants to close.
    // HoldAtEnd keeps it alive until the test lets go.
    f.worker->HoldAtEnd(true);
    f.worker->Start();
    f.Tick();
    f.app->RequestQuit();
    f.AdvanceMs(1000);
    f.Tick(3);
    // Shutdown is a state of its own: the window reaches it and tells the worker to leave its
    // loop, but stays open for as long as the worker runs.
    EXPECT_EQ(f.app->currentState, UISTATE_SHUTDOWN);
    EXPECT_FALSE(f.app->Closed());
    EXPECT_TRUE(Contains(f.worker->Calls(), "ExitStateLoop"));
    f.worker->HoldAtEnd(false);
    // The fake clock does not move the worker thread, so this waits in real time. It stops as soon
    // as the worker has ended and gives up after 500 sleeps of 2 ms, about one second.
    for (int i = 0; i < 500 && f.worker->IsRunning(); ++i) platform::SleepMilliseconds(2);
    f.Tick();
    EXPECT_TRUE(f.app->Closed());
    EXPECT_TRUE(f.hostPtr->QuitRequested());
}

TEST(GuiController, ZoneProgressIsClampedAndZonesOutsideTheTableIgnored)
{
    // The bar value is start + fraction * (end - start), with the fraction held to 0..1: zone 2 at
    // 0.5 gives 0.05 + 0.5 * 0.2 = 0.15. NAN has a row of its own because it fails every ordered
    // comparison and so slips through a plain clamp; it must count as 0.
    struct Case {
        int zone;
        float fraction, expected;
    };
    // Bar ends: zone 2 runs 0.05..0.25, zone 10 0.0..0.9, zone 12 1.0..1.0.
    const Case cases[] = {
        {2, 0.5f, 0.15f},  {2, 1.5f, 0.25f},      {2, -0.5f, 0.05f}, {2, NAN, 0.05f},
        {10, 0.5f, 0.45f}, {12, 0.3f, 1.0f},      {0, 0.5f, 0.45f},  // ignored: keeps the last value
        {13, 0.5f, 0.45f}, {-1, 0.5f, 0.45f},
    };
    GuiFixture f;
    float last = 0.0f;
    for (const Case& c : cases) {
        f.app->SetZoneProgress(static_cast<ProgressZone>(c.zone), c.fraction);
        // Zones outside 1..12 are checked against the value left by the row before, not against
        // their own column. After the zone 12 row that is 1.0, so the order of the rows matters.
        const float expected = c.zone >= 1 && c.zone <= 12 ? c.expected : last;
        EXPECT_NEAR(f.app->progress.load(), expected, 1e-6) << c.zone << " " << c.fraction;
        last = f.app->progress.load();
    }
}

TEST(GuiController, ZoneChangeLogsOnceRepeatedReportsOnlyMoveTheBar)
{
    LogCapture log;
    GuiFixture f;
    f.app->SetZoneProgress(ZONE_INSTALLAGENT, 0.1f);
    f.app->SetZoneProgress(ZONE_INSTALLAGENT, 0.2f);
    f.app->SetZoneProgress(ZONE_INSTALLAGENT, 0.3f);
    const auto texts = log.Texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Progress zone changed to:  ZONE_INSTALLAGENT"), 1);
}

TEST(GuiController, InstallScreenShowsThePercentageAndTheLaunchAtTheEnd)
{
    GuiFixture f;
    f.Tick();
    // The request goes through the task queue, as a call from another thread would. One tick runs
    // the task and the next leaves time for the screen to change.
    f.app->PostUiTask([&] { f.app->requestedState = UISTATE_RUNNING_INSTALL_PROGRESS; });
    f.Tick(2);
    ASSERT_EQ(f.app->activeScreenName, "install");
    // This zone covers 0.0 to 0.9 of the bar, so 0.4667 * 0.9 = 0.42003, shown as 42%.
    f.app->SetZoneProgress(ZONE_INSTALLCLIENT_WEB, 0.4667f);  // 0.42
    f.Tick();
    EXPECT_EQ(f.As<ui::Label>("install_progress_text")->text, "Installing Ostrana... (42%)");
    EXPECT_EQ(f.As<ui::Label>("install_zone_text")->text, "Installing Ostrana");
    EXPECT_TRUE(f.Widget("install_progress")->visible);
    // ZONE_DONE starts and ends at 1.0, so the fraction does not matter. The zone itself, not a
    // full bar, hides the bar and switches the text.
    f.app->SetZoneProgress(ZONE_DONE, 0.0f);
    f.Tick();
    EXPECT_FALSE(f.Widget("install_progress")->visible);
    EXPECT_EQ(f.As<ui::Label>("install_progress_text")->text, "Starting Ostrana");
    EXPECT_EQ(f.As<ui::Label>("install_zone_text")->text, "");
}

TEST(GuiController, ThrowingTaskIsLoggedAndNeitherRerunsEarlierNorDropsLaterTasks)
{
    LogCapture log;
    GuiFixture f;
    std::vector<int> ran;
    f.app->PostUiTask([&] { ran.push_back(1); });
    f.app->PostUiTask([&] { throw std::runtime_error("task broke"); });
    // Calling an empty function would throw, so this entry checks that a null task does not stop
    // the one behind it either.
    f.app->PostUiTask(nullptr);
    f.app->PostUiTask([&] {
        ran.push_back(3);
        // Pushed while running: waits for the next tick.
        f.app->PostUiTask([&] { ran.push_back(4); });
    });
    f.Tick();
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
    f.Tick();
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
    // A third tick with nothing new must leave the list as it is, which shows that finished tasks
    // have left the queue.
    f.Tick();
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
    EXPECT_TRUE(Contains(log.Texts(), "A UI task failed: task broke"));
}

TEST(GuiController, BootstrapTextGetsAnimatedDotsAtMostEveryHundredMilliseconds)
{
    GuiFixture f;
    f.now = 1234 * 10000LL;  // 1234 ms: (1234 / 500) mod 4 = 2 dots
    // The dots count from startTime, so it is set to 0 together with the clock to make exactly
    // 1234 ms pass.
    f.app->startTime = 0;
    f.app->SetZoneProgress(ZONE_REPLACESETUP, 0.5f);
    f.Tick();
    auto* text = f.As<ui::Label>("bootstrap_text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "Downloading new files..");
    // Both times give two dots, so only the zone's new text could change the label. That it stays
    // the same shows the 100 ms limit at work, while the bar already stands at 0.25, the start of
    // the new zone.
    f.now = 1299 * 10000LL;  // 65 ms later: no copy, the progress still moves
    f.app->SetZoneProgress(ZONE_INSTALLAGENT, 0.0f);
    f.Tick();
    EXPECT_EQ(text->text, "Downloading new files..");
    EXPECT_NEAR(f.As<ui::Progress>("bootstrap_progress")->percent, 0.25, 1e-6);
    f.now = 2000 * 10000LL;  // (2000 / 500) mod 4 = 0
    f.Tick();
    EXPECT_EQ(text->text, "Updating Ostrana Update Agent");
}

TEST(GuiController, WindowStartsCentredAndFitsEachScreenAroundItsCentre)
{
    GuiFixture f;
    EXPECT_EQ(f.hostPtr->Position().x, 712);  // (1920 - 496) / 2
    // The height is divided by three and not by two, so the window sits above the middle: 904 / 3
    // = 301 after truncation.
    EXPECT_EQ(f.hostPtr->Position().y, 301);  // (1080 - 176) / 3
    EXPECT_EQ(f.hostPtr->Size().x, 496);
    f.Tick();
    // Bootstrap is smaller: the position stays and only the size changes.
    EXPECT_EQ(f.hostPtr->Size().x, 408);
    EXPECT_EQ(f.hostPtr->Size().y, 108);
    EXPECT_EQ(f.hostPtr->Position().x, 712);
    f.app->SetError("CRVOSRBTS00000001", "x", false);
    f.Tick();
    // The error screen is larger: it grows around the centre.
    EXPECT_EQ(f.hostPtr->Size().x, 738);
    EXPECT_EQ(f.hostPtr->Size().y, 468);
    // Half of the growth goes to each side: 712 - 330 / 2 = 547, and below, 301 - 360 / 2 = 121.
    EXPECT_EQ(f.hostPtr->Position().x, 712 - (738 - 408) / 2);
    EXPECT_EQ(f.hostPtr->Position().y, 301 - (468 - 108) / 2);
    // The drawn frame must have the new size too, not just the window around it.
    EXPECT_EQ(f.hostPtr->LastFrame().Width(), 738);
}

}  // namespace
}  // namespace Bootstrapper::testing
