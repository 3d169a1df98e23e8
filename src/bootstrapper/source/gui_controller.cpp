// The controller's state machine: states, the tick, progress and the quit
// path. The screens and their handlers are in gui_screens.cpp.
#include "bootstrapper/gui_controller.h"

#include "bootstrapper/log.h"
#include "bootstrapper/string_table.h"
#include "platform/clock.h"
#include "ui/accessibility.h"
#include "ui/hooks.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <sstream>

namespace Bootstrapper {

namespace {

// The overall progress at which each zone ends; a zone starts where the entry before it ends. The
// zeros at 6 and 9 let the disc and web installs begin from an empty bar: zone 7 runs from 0 to
// 0.2, zone 10 from 0 to 0.9.
constexpr float kZoneEnds[] = {0.0f, 0.05f, 0.25f, 0.45f, 0.65f, 1.0f, 0.0f, 0.2f, 1.0f, 0.0f, 0.9f, 1.0f, 1.0f};
// Indexed by zone number like kZoneEnds and kZoneNames, so the three must keep the same order and
// length. An empty key means a blank status line.
constexpr const char* kZoneKeys[] = {"",
                                     "Checking_Version",
                                     "Downloading_Setup",
                                     "Updating_Agent",
                                     "Updating_Agent",
                                     "Updating_Client",
                                     "",
                                     "Installing_Client",
                                     "Updating_Client",
                                     "",
                                     "Installing_Client",
                                     "Updating_Client",
                                     "Launching_Client"};
constexpr const char* kZoneNames[] = {"ZONE_NONE",
                                      "ZONE_VERSIONCHECK",
                                      "ZONE_REPLACESETUP",
                                      " ZONE_INSTALLAGENT",
                                      "ZONE_UPDATEAGENT",
                                      "ZONE_UPDATECLIENT",
                                      "ZONE_INSTALLCLIENT_DISC_START",
                                      "ZONE_INSTALLCLIENT_DISC",
                                      "ZONE_UPDATECLIENT_DISC",
                                      "ZONE_INSTALLCLIENT_WEB_START",
                                      "ZONE_INSTALLCLIENT_WEB",
                                      "ZONE_UPDATECLIENT_WEB",
                                      "ZONE_DONE"};
constexpr int kZoneCount = 13;

// The clock counts in steps of 100 ns, as FILETIME does.
constexpr std::int64_t kTicksPerMillisecond = 10000;
constexpr std::int64_t kQuitDelayMs = 1000;

// Must get a non-null pointer, since rethrowing a null one is undefined; the callers pass the
// exception they are just handling.
std::string Describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

// Joins the string table to the UI library. The names are copied now, while the font and
// current-locale hooks ask the string table at each call and so follow a change of language.
void InstallUiHooks()
{
    StringTable& table = StringTable::Instance();
    StringTable::SetFontCheck([](const std::string& face) { return ui::IsFontInstalled(face); });
    ui::LocaleCatalog& catalog = ui::Locales();
    catalog.locales = table.GetLocaleList();
    catalog.names.clear();
    for (const auto& [tag, names] : table.GetNameMap()) catalog.names[tag] = {names.native, names.english};
    catalog.localeFont = [](const std::string& tag) { return StringTable::Instance().GetLocaleFont(tag); };
    catalog.currentLocale = [] { return StringTable::Instance().GetCurrentLocale(); };
    ui::LogLine = [](int level, const std::string& line) { LogMain(static_cast<unsigned>(level), line); };
}

std::ostream& operator<<(std::ostream& out, UiState state)
{
    switch (state) {
        case UISTATE_RUNNING_INVISIBLE: return out << "UISTATE_RUNNING_INVISIBLE";
        case UISTATE_RUNNING_BOOTSTRAP: return out << "UISTATE_RUNNING_BOOTSTRAP";
        case UISTATE_RUNNING_INTERSTITIAL: return out << "UISTATE_RUNNING_INTERSTITIAL";
        case UISTATE_RUNNING_INSTALL_INIT: return out << "UISTATE_RUNNING_INSTALL_INIT";
        case UISTATE_RUNNING_INSTALL_PROGRESS: return out << "UISTATE_RUNNING_INSTALL_PROGRESS";
        case UISTATE_RUNNING_ERROR: return out << "UISTATE_RUNNING_ERROR";
        case UISTATE_SHUTDOWN: return out << "UISTATE_SHUTDOWN";
        default: return out << "Unknown";
    }
}

std::ostream& operator<<(std::ostream& out, ProgressZone zone)
{
    if (zone < 0 || zone >= kZoneCount) return out << "Unknown";
    return out << kZoneNames[zone];
}

float ZoneEnd(int zone) { return zone >= 0 && zone < kZoneCount ? kZoneEnds[zone] : 0.0f; }

const char* ZoneStatusKey(int zone) { return zone >= 0 && zone < kZoneCount ? kZoneKeys[zone] : ""; }

std::int64_t SystemTicksSince1970()
{
    // FILETIME counts from 1601; 1970 is 11644473600 s later.
    constexpr std::uint64_t kEpochDelta = 116444736000000000ULL;
    // One second after the start of 1970 gives 10,000,000. An earlier system time comes out
    // negative through the cast, and NowMilliseconds turns that into 0.
    return static_cast<std::int64_t>(platform::SystemTimeAsFileTime() - kEpochDelta);
}

GuiController::GuiController(const WorkerFactory& makeWorker, ClockFunction clock)
    : clock_(clock ? std::move(clock) : ClockFunction(&SystemTicksSince1970)),
      analytics_(std::make_shared<UiAnalytics>())
{
    startTime = clock_();
    InstallUiHooks();
    // The factory receives a controller whose constructor is still running: the text resolvers,
    // the start delay and the status text are not set yet.
    if (makeWorker) worker = makeWorker(*this);
    ui::TextResolver = [this](const std::string& text) { return ResolveResourceText(text); };
    ui::ImageNameResolver = ui::TextResolver;
    ui::UpdateDefaultFace();
    // Depends on the worker, so it must follow the factory call. In milliseconds: a run outside
    // setup mode stays hidden for the first 1.5 seconds, and setup or a missing worker shows the
    // window without delay.
    hiddenStartDelay = worker && !worker->IsSetupMode() ? 1500 : 0;
    statusText = StringTable::Instance().Lookup("Initializing");
}

GuiController::~GuiController()
{
    // The screens go first; the worker is released while the queue, the lock
    // and the texts still exist (its destructor waits for its thread).
    activeScreen = nullptr;
    accessibility::ProviderRegistry::Instance().ReleaseScreenProvider();
    screens.clear();
    worker.reset();
    // Both resolvers captured this controller; left in place, the next text look-up would use a
    // destroyed object.
    ui::TextResolver = nullptr;
    ui::ImageNameResolver = nullptr;
}

void GuiController::SetAnalytics(std::shared_ptr<UiAnalytics> sink)
{
    // A null sink is replaced by a default UiAnalytics, so analytics_ is not left null and the
    // reports need no check.
    analytics_ = sink ? std::move(sink) : std::make_shared<UiAnalytics>();
}

std::uint64_t GuiController::NowMilliseconds() const
{
    const std::int64_t now = clock_();
    return now > 0 ? static_cast<std::uint64_t>(now / kTicksPerMillisecond) : 0;
}

// The three fields change under one lock, so a reader holding it sees a code with its own message.
// The wake comes after the lock is released; a UI thread woken earlier could fail the try-lock in
// RefreshActiveScreen.
void GuiController::SetError(const std::string& code, const std::string& message, bool showsMessageBox)
{
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        errorCode = code;
        errorMessage = message;
        errorShowsMessageBox = showsMessageBox;
    }
    uiWaker.Wake();
}

std::string GuiController::GetErrorCode() const
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return errorCode;
}

std::string GuiController::GetErrorMessage() const
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return errorMessage;
}

// An empty code stands for no error, so SetError with an empty code does not lead to the error
// screen.
bool GuiController::HasPendingError() const
{
    std::lock_guard<std::recursive_mutex> guard(lock);
    return !errorCode.empty();
}

// One step of the state machine: takes up a requested state, makes at most one transition of its
// own, then runs the queued tasks and redraws. The request comes first, so the switch below
// already judges the new state.
void GuiController::Tick()
{
    activity_ = false;
    const int requested = requestedState.load();
    if (requested != currentState) ChangeUiState(static_cast<UiState>(requested));

    // The clock and flags are read once, so all conditions below work on the same picture even
    // while the worker changes them.
    const std::int64_t now = clock_();
    const bool errorPending = HasPendingError();
    const bool quit = quitRequested.load();
    const bool done = workerDone.load();
    int next = -1;
    switch (currentState) {
        case UISTATE_RUNNING_INVISIBLE:
            if (errorPending)
                next = UISTATE_RUNNING_ERROR;
            else if (done)
                next = UISTATE_SHUTDOWN;
            else if (!stayHidden.load() && now >= startTime + hiddenStartDelay * kTicksPerMillisecond)
                next = UISTATE_RUNNING_BOOTSTRAP;
            break;
        case UISTATE_RUNNING_BOOTSTRAP:
            // After a quit the screen stays for up to 1000 ms, which is 10,000,000 ticks. The
            // order of the tests matters: an error 200 ms after the quit still goes to the error
            // state, and the next tick leaves that for shutdown because the quit flag is set.
            if (quit && now >= quitTime + kQuitDelayMs * kTicksPerMillisecond)
                next = UISTATE_SHUTDOWN;
            else if (errorPending)
                next = UISTATE_RUNNING_ERROR;
            else if (done)
                next = UISTATE_SHUTDOWN;
            break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            // Unlike the bootstrap screen, this one closes on the first tick that sees the quit.
            if (quit)
                next = UISTATE_SHUTDOWN;
            else if (errorPending)
                next = UISTATE_RUNNING_ERROR;
            else if (done)
                next = UISTATE_SHUTDOWN;
            break;
        case UISTATE_RUNNING_ERROR:
            // The tick leaves the error state only for a quit; a finished worker does not close
            // it, so the message stays readable.
            if (quit) next = UISTATE_SHUTDOWN;
            break;
        case UISTATE_SHUTDOWN:
            // Runs again on each tick in this state until the worker's thread has ended.
            FinishShutdown();
            break;
        default:
            if (quit)
                next = UISTATE_SHUTDOWN;
            else if (errorPending)
                next = UISTATE_RUNNING_ERROR;
            break;
    }
    if (next >= 0) ChangeUiState(static_cast<UiState>(next));
    RunUiTasks();
    // Settled means that this tick changed no state, ran no tasks and was not kept from refreshing
    // by the lock.
    settled_ = !activity_;
}

// Tells when Tick next has something to do by time alone; the largest value means that only a wake
// can bring work. The cases repeat the time conditions in Tick, so a delay changed there must be
// changed here.
std::uint64_t GuiController::NextDeadlineMs() const
{
    const auto ms = [](std::int64_t ticks) {
        // Rounds up, because NowMilliseconds rounds down: a deadline at 10,001 ticks gives 2 ms.
        // Rounded down to 1 ms, the wake could come at 10,000 ticks, before Tick's condition
        // holds.
        return ticks > 0 ? static_cast<std::uint64_t>((ticks + kTicksPerMillisecond - 1) / kTicksPerMillisecond) : 0;
    };
    switch (currentState) {
        case UISTATE_RUNNING_INVISIBLE:
            if (!stayHidden.load())
                return ms(startTime + std::max<std::int64_t>(hiddenStartDelay, 0) * kTicksPerMillisecond);
            break;
        case UISTATE_RUNNING_BOOTSTRAP:
            if (quitRequested.load()) return ms(quitTime + kQuitDelayMs * kTicksPerMillisecond);
            break;
        case UISTATE_SHUTDOWN:
            // Waits for the worker's thread to end, which hands nothing over.
            return NowMilliseconds();
        default:
            break;
    }
    return std::numeric_limits<std::uint64_t>::max();
}

void GuiController::ChangeUiState(UiState state)
{
    if (state == currentState) return;
    {
        std::ostringstream line;
        line << "UI State changed to: " << state;
        LogMain(LOG_INFO, line.str());
    }
    const int previous = currentState;
    currentState = state;
    activity_ = true;
    // A state the worker asked for since this tick read the request stays
    // asked for; storing over it lost the language screen and the run waited.
    int expected = previous;
    // Replaces the request only if it still names the state being left. If the worker has
    // meanwhile stored another state, the exchange fails and the next tick takes that one up. If
    // the change came from the request itself, the value already equals the new state and nothing
    // needs storing.
    requestedState.compare_exchange(expected, state);
    switch (state) {
        case UISTATE_RUNNING_LANGUAGE: ShowScreen("language"); break;
        case UISTATE_RUNNING_BOOTSTRAP: ShowScreen("bootstrap"); break;
        case UISTATE_RUNNING_INTERSTITIAL: ShowScreen("interstitial"); break;
        case UISTATE_RUNNING_INSTALL_INIT: ShowScreen("splash"); break;
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            // Reset before the screen is shown, so it does not open with the zone and percentage
            // of the earlier phase.
            progressZone.store(ZONE_VERSIONCHECK);
            progress.store(0.0f);
            ShowScreen("install");
            break;
        case UISTATE_RUNNING_ERROR: ShowErrorScreen(); break;
        default: break;
    }
    // The reports follow the screens, so the new screen is set up before its event is sent.
    switch (state) {
        case UISTATE_RUNNING_INSTALL_INIT: {
            const int v1 = worker ? worker->FindHighestExecutableVersion(1) : 0;
            const int v2 = worker ? worker->FindHighestExecutableVersion(2) : 0;
            Analytics().ReportInstallReport("install/landing", "install-landing", v1, v2);
            break;
        }
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            Analytics().ReportInstallReport("install/ostr", "install-ostr", -1, -1);
            break;
        case UISTATE_RUNNING_ERROR: Analytics().ReportError(0, GetErrorCode(), ""); break;
        case UISTATE_SHUTDOWN: Analytics().ReportSessionStop(); break;
        default: break;
    }
}

void GuiController::RunUiTasks()
{
    // The batch is taken out of the shared queue in one step, and the tasks then run from a list
    // of this thread's own.
    uiTasks.SwapContents(runningTasks);
    // Each task runs once; one that throws is logged and the rest still run.
    if (!runningTasks.empty()) activity_ = true;
    while (!runningTasks.empty()) {
        // Moved out and removed before it runs, so a task that throws is not left at the front to
        // be run again.
        std::function<void()> task = std::move(runningTasks.front());
        runningTasks.pop_front();
        if (!task) continue;
        try {
            task();
        } catch (...) {
            LogMain(LOG_ERROR, "A UI task failed: " + Describe(std::current_exception()));
        }
    }
    try {
        // Must come before the refresh, which copies statusText into the zone label.
        UpdateStatusText();
        RefreshActiveScreen();
    } catch (...) {
        LogMain(LOG_ERROR, "The screen refresh failed: " + Describe(std::current_exception()));
    }
}

// A quit outranks a busy agent, and both outrank the zone's own text. A zone outside the table
// leaves the previous text standing.
void GuiController::UpdateStatusText()
{
    const StringTable& table = StringTable::Instance();
    if (quitRequested.load()) {
        statusText = table.Lookup("Close_Waiting");
    } else if (agentBusy.load()) {
        statusText = table.Lookup("Updating_Wait");
    } else {
        const int zone = progressZone.load();
        if (zone < 0 || zone >= kZoneCount) return;
        const char* key = kZoneKeys[zone];
        statusText = *key ? table.Lookup(key) : std::string();
    }
}

std::string GuiController::Localized(const std::string& key) const { return StringTable::Instance().Lookup(key); }

void GuiController::RefreshActiveScreen()
{
    // Only tries the lock, so a worker that holds it cannot stall the UI; the refresh and the
    // drawing are then skipped for this tick. The mutex is recursive, so GetErrorCode and its kind
    // can lock again beneath this on the same thread.
    std::unique_lock<std::recursive_mutex> guard(lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        activity_ = true;  // the worker holds the lock: try again soon
        return;
    }
    if (activeScreenName == "bootstrap") {
        RefreshBootstrapScreen();
    } else if (currentState == UISTATE_RUNNING_ERROR) {
        RefreshErrorScreen();
    } else if (currentState == UISTATE_RUNNING_INSTALL_PROGRESS && activeScreen) {
        // The cast gives null if the widget is absent or of another type, so each pointer is
        // tested before use and a screen may leave widgets out.
        auto* bar = dynamic_cast<ui::Progress*>(activeScreen->FindWidget("install_progress"));
        auto* percentText = dynamic_cast<ui::Label*>(activeScreen->FindWidget("install_progress_text"));
        auto* zoneText = dynamic_cast<ui::Label*>(activeScreen->FindWidget("install_zone_text"));
        const float value = progress.load();
        if (bar) {
            bar->percent = static_cast<double>(value);
            accessibility::RaiseRangeValueChanged(bar);
        }
        if (progressZone.load() == ZONE_DONE) {
            if (zoneText) zoneText->text.clear();
            if (bar) bar->visible = false;
            if (percentText) percentText->text = Localized("Launching_Client");
        } else {
            if (zoneText) zoneText->text = statusText;
            if (percentText) {
                // Cut off, not rounded: 0.999 shows as 99, so 100 does not appear before the zone
                // work is complete.
                const long long percent = static_cast<long long>(value * 100.0f);
                percentText->text = StringTable::Instance().Format("Installing_App", {percent});
            }
        }
    }
    Render();
}

void GuiController::SetZoneProgress(ProgressZone zone, float fraction)
{
    // Also keeps the index zone - 1 below within kZoneEnds, since ZONE_NONE has no entry before
    // it.
    if (zone < ZONE_VERSIONCHECK || zone > ZONE_DONE) return;
    if (!(fraction > 0.0f)) fraction = 0.0f;  // NaN too
    if (fraction > 1.0f) fraction = 1.0f;
    // The exchange returns the former zone, so a change is logged once and repeated progress in
    // the same zone is not.
    if (progressZone.exchange(zone) != zone) {
        std::ostringstream line;
        line << "Progress zone changed to: " << zone;
        LogMain(LOG_INFO, line.str());
    }
    const float start = kZoneEnds[zone - 1], end = kZoneEnds[zone];
    // Maps the zone's fraction onto its share of the bar: zone 4 runs from 0.45 to 0.65, so a
    // fraction of 0.5 gives 0.55.
    progress.store(start + (end - start) * fraction);
    uiWaker.Wake();
}

void GuiController::RequestQuit()
{
    LogMain(LOG_DEBUG, "The user has asked bootstrapper to quit");
    // Stored before the flag, because Tick reads the time as soon as it sees the flag; the other
    // way round it could measure the delay from an old value. A repeated request moves the time
    // and starts the delay again.
    quitTime = clock_();
    quitRequested.exchange(true);
    uiWaker.Wake();
    if (worker) worker->CancelUpdates();
}

// Does not wait for the worker: each call asks its loop to end and returns, and the window is
// closed only by a call that finds the thread no longer running, or no worker at all.
void GuiController::FinishShutdown()
{
    if (worker) worker->ExitStateLoop();
    if (!worker || !worker->IsRunning()) {
        LogMain(LOG_DEBUG, "Bootstrapper is now ready to shutdown");
        CloseWindow();
    }
}

void GuiController::ReportRunOnStartupChoice()
{
    // The choice is sent only for a run that has an install context; otherwise nothing is
    // reported.
    if (worker && worker->HasInstallContext()) Analytics().SendRunOnStartup(runOnStartup.load(), true);
}

}  // namespace Bootstrapper
