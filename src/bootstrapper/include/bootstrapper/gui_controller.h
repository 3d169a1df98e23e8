#pragma once
// The user interface's state machine and the meeting point of the UI thread
// and the install worker. The worker never touches a window or a widget: it
// writes progress, the error texts and a few flags here and posts functions
// to the UI task queue; the UI thread's tick applies them. Everything the
// real window does (size, drawing, dialogs, closing) is a virtual operation
// that the window class implements.

#include "bootstrapper/controller_worker.h"
#include "ui/task_queue.h"
#include "ui/selection.h"
#include "ui/widgets.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>

namespace Bootstrapper {

enum UiState : int {
    UISTATE_RUNNING_INVISIBLE = 0,
    UISTATE_RUNNING_LANGUAGE = 1,
    UISTATE_RUNNING_BOOTSTRAP = 2,
    UISTATE_RUNNING_INTERSTITIAL = 3,
    UISTATE_RUNNING_INSTALL_INIT = 4,
    UISTATE_RUNNING_INSTALL_PROGRESS = 5,
    UISTATE_RUNNING_ERROR = 6,
    UISTATE_SHUTDOWN = 7,
};
// "Unknown" for 1 and for values outside the table.
std::ostream& operator<<(std::ostream& out, UiState state);

enum ProgressZone : int {
    ZONE_NONE = 0,
    ZONE_VERSIONCHECK = 1,
    ZONE_REPLACESETUP = 2,
    ZONE_INSTALLAGENT = 3,
    ZONE_UPDATEAGENT = 4,
    ZONE_UPDATECLIENT = 5,
    ZONE_INSTALLCLIENT_DISC_START = 6,
    ZONE_INSTALLCLIENT_DISC = 7,
    ZONE_UPDATECLIENT_DISC = 8,
    ZONE_INSTALLCLIENT_WEB_START = 9,
    ZONE_INSTALLCLIENT_WEB = 10,
    ZONE_UPDATECLIENT_WEB = 11,
    ZONE_DONE = 12,
};
std::ostream& operator<<(std::ostream& out, ProgressZone zone);

// The end of each zone on the progress bar; a zone runs from the end of the
// one before it.
float ZoneEnd(int zone);
// The string-table key of a zone's status text; empty for zones without one.
const char* ZoneStatusKey(int zone);

// Fills the widget framework's hooks from the string table and the log:
// locale list and names, locale fonts, the current locale, log lines.
void InstallUiHooks();

// Wakes the UI loop from any thread, so a loop that sleeps until its next
// deadline sees a hand-over at once. The window connects it to its host and
// disconnects it before the host goes away.
class UiWaker {
public:
    void Wake() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (wake_) wake_();
    }
    void Connect(std::function<void()> wake)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        wake_ = std::move(wake);
    }

private:
    mutable std::mutex mutex_;
    std::function<void()> wake_;
};

// A value another thread hands to the UI: every write wakes the UI loop.
template <typename T>
class WakingAtomic {
public:
    WakingAtomic(const UiWaker& waker, T initial) : waker_(waker), value_(initial) {}
    WakingAtomic(const WakingAtomic&) = delete;
    WakingAtomic& operator=(const WakingAtomic&) = delete;

    T load() const { return value_.load(); }
    operator T() const { return value_.load(); }
    void store(T value)
    {
        value_.store(value);
        waker_.Wake();
    }
    // Stores value only while expected is there; wakes either way.
    bool compare_exchange(T& expected, T value)
    {
        const bool stored = value_.compare_exchange_strong(expected, value);
        waker_.Wake();
        return stored;
    }
    T exchange(T value)
    {
        const T old = value_.exchange(value);
        waker_.Wake();
        return old;
    }
    WakingAtomic& operator=(T value)
    {
        store(value);
        return *this;
    }

private:
    const UiWaker& waker_;
    std::atomic<T> value_;
};

// System-clock time as 100-nanosecond ticks since 1970-01-01.
using ClockFunction = std::function<std::int64_t()>;
std::int64_t SystemTicksSince1970();

class GuiController : public std::enable_shared_from_this<GuiController> {
public:
    // Builds the worker through the factory (with this controller), installs
    // the text and image-name resolvers and the default face. The clock is
    // the system clock unless a test gives its own.
    explicit GuiController(const WorkerFactory& makeWorker, ClockFunction clock = {});
    GuiController(const GuiController&) = delete;
    GuiController& operator=(const GuiController&) = delete;
    virtual ~GuiController();

    // ---- UI thread ----
    void Tick();
    // False when the last tick changed the state, ran tasks or could not
    // refresh the screen: the next tick should come soon. True when nothing
    // happens until a hand-over, an input or NextDeadlineMs.
    bool Settled() const { return settled_; }
    // The controller's own next timed change in NowMilliseconds (the hidden
    // start's delay, the held quit on the bootstrap screen); the largest value when
    // none is due.
    std::uint64_t NextDeadlineMs() const;
    void ChangeUiState(UiState state);
    void RequestQuit();
    void FinishShutdown();
    void RunUiTasks();
    void UpdateStatusText();
    void RefreshActiveScreen();

    virtual ProgressZone GetProgressZone() const { return static_cast<ProgressZone>(progressZone.load()); }

    // What the window does for the controller.
    virtual void FitWindowToScreen() = 0;
    // A folder dialog starting at folder; on OK folder = chosen folder joined
    // with leaf, and true.
    virtual bool BrowseForFolder(std::string& folder, const std::string& leaf) = 0;
    virtual void RefreshBootstrapScreen() = 0;
    virtual void RefreshErrorScreen() = 0;
    virtual void Render() = 0;
    virtual void ShowErrorMessageBox() = 0;
    virtual void CloseWindow() = 0;
    virtual void UpdateWindowTitle() = 0;
    virtual void Quit() = 0;
    virtual void DragWindow(float x, float y) = 0;
    virtual void Minimize() = 0;

    // Screens and their handlers.
    ui::Screen* GetScreen(const std::string& name);
    void ShowScreen(const std::string& name);
    void ShowErrorScreen();
    void BindScreenActions(ui::Screen& screen);
    std::string ResolveResourceText(const std::string& text);
    void OnLanguageSelected(ui::Selectable* item);
    void ConfirmLanguage();
    void OnInstallFormRequested(const InstallFormData& form);
    void ContinueInstall();
    void ShowInstallForm(const InstallFormData& form);
    void UpdateInstallStatus(const InstallFormData& form);
    void ApplyInstallFormStatus(ui::Screen& screen, int code, bool setupMode);
    void ChangeInstallFolder();
    void OnInstallClicked();
    void OpenErrorLink();
    void OpenLearnMoreLink();
    bool IsKoreanLocale() const;

    // ---- worker thread (and any other thread) ----
    // The zone's part of the bar; zones outside 1..12 are ignored and the
    // fraction is clamped to 0..1.
    void SetZoneProgress(ProgressZone zone, float fraction);
    // Hands an error to the UI: both texts and the flag change together under
    // `lock`; the next tick enters the error state.
    void SetError(const std::string& code, const std::string& message, bool showsMessageBox);
    // Copies of the error texts, taken under `lock`.
    std::string GetErrorCode() const;
    std::string GetErrorMessage() const;
    bool HasPendingError() const;
    void PostUiTask(std::function<void()> task)
    {
        uiTasks.Push(std::move(task));
        uiWaker.Wake();
    }
    void SetWorkerDone() { workerDone.exchange(true); }
    bool IsQuitRequested() const { return quitRequested.load(); }
    // Sends the run-on-startup choice to telemetry when an install context
    // exists (worker thread, when it launches the desktop application).
    void ReportRunOnStartupChoice();

    // The analytics the screens report to; a no-op until one is set.
    void SetAnalytics(std::shared_ptr<UiAnalytics> sink);

    // Milliseconds of the controller's clock (the window's tick count).
    std::uint64_t NowMilliseconds() const;
    std::int64_t Now() const { return clock_(); }

    // ---- members ----
    // First: the values below that wake the UI refer to it.
    UiWaker uiWaker;
    std::shared_ptr<ControllerWorker> worker;
    // Written through SetZoneProgress, which wakes the UI.
    std::atomic<int> progressZone{ZONE_VERSIONCHECK};
    std::atomic<float> progress{0.0f};
    std::atomic<bool> quitRequested{false};
    // Guarded by `lock`: written through SetError, read on the UI thread.
    std::string errorCode;
    std::string errorMessage;
    bool errorShowsMessageBox = false;
    std::string statusText;
    WakingAtomic<bool> agentBusy{uiWaker, false};
    WakingAtomic<bool> workerDone{uiWaker, false};
    WakingAtomic<bool> stayHidden{uiWaker, false};
    std::atomic<bool> runOnStartup{true};
    std::string installFolderLeaf;
    bool accessibilityCurrent = true;
    std::unordered_map<std::string, std::unique_ptr<ui::Screen>> screens{8};
    ui::Screen* activeScreen = nullptr;
    std::string activeScreenName;
    int currentState = UISTATE_RUNNING_INVISIBLE;
    WakingAtomic<int> requestedState{uiWaker, UISTATE_RUNNING_INVISIBLE};
    std::int64_t startTime = 0;
    std::int64_t quitTime = 0;
    // Recursive, as the system's critical section is.
    mutable std::recursive_mutex lock;
    ui::TaskQueue uiTasks;
    std::deque<std::function<void()>> runningTasks;
    std::function<void()> pendingInstallForm;
    bool interstitialDone = false;
    std::int64_t hiddenStartDelay = 0;  // milliseconds

protected:
    UiAnalytics& Analytics() { return *analytics_; }
    // The string table's text of key, formatted; the unformatted text when its
    // conversions do not match the arguments.
    std::string Localized(const std::string& key) const;
    // Help host of the error and setup pages.
    static std::string HelpHost();

private:
    ClockFunction clock_;
    std::shared_ptr<UiAnalytics> analytics_;
    bool settled_ = false;
    bool activity_ = false;  // the tick running now changed something
};

}  // namespace Bootstrapper
