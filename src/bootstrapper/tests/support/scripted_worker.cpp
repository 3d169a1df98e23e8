/*
 * Plays a test's script on its own thread in place of the install worker. Calls from the
 * controller are recorded in calls_, and those a script waits for set a flag under mutex_ and
 * signal changed_. The script's waits also look at the quit flags about every 100 ms, so a run can
 * end there. Start launches ThreadMain, which runs the script, holds if asked to and then tells
 * the controller it is done; the destructor ends and joins that thread.
 */
#include "bootstrapper/scripted_worker.h"

#include "base/thread/thread.h"
#include "bootstrapper/gui_controller.h"
#include "bootstrapper/string_table.h"
#include "platform/registry.h"

#include <chrono>

namespace Bootstrapper {

ScriptedWorker::ScriptedWorker(GuiController& controller, Script script, bool setupMode)
    : controller_(controller), script_(std::move(script)), setupMode_(setupMode),
      locale_(StringTable::Instance().GetCurrentLocale())
{
}

ScriptedWorker::~ScriptedWorker()
{
    // The exit flag makes the script's waits return, and lifting the hold lets ThreadMain finish;
    // without both, WaitForThread could block for good. The thread uses this object's members, so
    // it must end before they go.
    ExitStateLoop();
    HoldAtEnd(false);
    if (thread_) {
        Corvane::Thread::WaitForThread(thread_);
        Corvane::Thread::CloseThread(thread_);
    }
}

void ScriptedWorker::Start()
{
    if (thread_) return;
    // Set before the thread exists; set afterwards, it could overwrite the false that a short
    // script's thread has already stored.
    running_.store(true);
    if (!Corvane::Thread::CreateThread(&ScriptedWorker::ThreadMain, this, &thread_, "Bootstrapper", 0)) {
        running_.store(false);
        thread_ = nullptr;
    }
}

std::uint32_t ScriptedWorker::ThreadMain(void* self)
{
    auto* worker = static_cast<ScriptedWorker*>(self);
    if (worker->script_) worker->script_(*worker, worker->controller_);
    {
        std::unique_lock<std::mutex> guard(worker->mutex_);
        // The exit flag does not end this wait; HoldAtEnd(false) must.
        worker->changed_.wait(guard, [worker] { return !worker->hold_; });
    }
    // The controller hears first, so whoever sees IsRunning return false can count on
    // SetWorkerDone having run.
    worker->controller_.SetWorkerDone();
    worker->running_.store(false);
    return 0;
}

// Takes mutex_, which is not recursive: methods that already hold it push to calls_ themselves.
void ScriptedWorker::Record(std::string call)
{
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back(std::move(call));
}

std::vector<std::string> ScriptedWorker::Calls() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
}

void ScriptedWorker::HoldAtEnd(bool hold)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        hold_ = hold;
    }
    changed_.notify_all();
}

void ScriptedWorker::ExitStateLoop()
{
    // Recorded once, however often it is called. Record locks mutex_ after the flag is set, so a
    // waiter that just missed the flag is already waiting when the signal comes.
    if (!exiting_.exchange(true)) Record("ExitStateLoop");
    changed_.notify_all();
}

// Restarts nothing: the call counts as the confirmed language that WaitForLanguage waits for.
void ScriptedWorker::RestartFromEnvironmentCheck()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back("RestartFromEnvironmentCheck");
        languageConfirmed_ = true;
    }
    changed_.notify_all();
}

void ScriptedWorker::CancelUpdates()
{
    Record("CancelUpdates");
    changed_.notify_all();
}

void ScriptedWorker::SetLocale(const std::string& tag)
{
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.push_back("SetLocale " + tag);
    locale_ = tag;
}

std::string ScriptedWorker::GetCurrentLocale() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return locale_;
}

void ScriptedWorker::WriteRegistryString(const std::string& subkey, const std::string& name, const std::string& value)
{
    Record("WriteRegistryString " + subkey + "\\" + name + "=" + value);
    constexpr std::uint32_t kRegSz = 1;
    // The size counts the terminator: "abc" is written as 4 bytes.
    platform::registry::SetValue(platform::registry::Hive::CurrentUser, "Software\\Corvane Entertainment\\" + subkey,
                                 name, kRegSz, value.c_str(), value.size() + 1);
}

void ScriptedWorker::PostInstallForm(const InstallFormData& form)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        form_ = form;
        hasForm_ = true;
    }
    // The task captures the controller and a copy of the form, not this, so it does not depend on
    // the worker's lifetime.
    GuiController& controller = controller_;
    controller.PostUiTask([&controller, form] { controller.OnInstallFormRequested(form); });
}

void ScriptedWorker::SetInstallDir(const std::string& folder)
{
    InstallFormData form;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back("SetInstallDir " + folder);
        installDir_ = folder;
        // Without a form there is nothing to hand over; one posted later keeps its own folder.
        if (!hasForm_) return;
        form_.location = form_.spaceCheckPath = folder;
        form = form_;
    }
    GuiController& controller = controller_;
    controller.PostUiTask([&controller, form] { controller.OnInstallFormRequested(form); });
}

std::string ScriptedWorker::InstallDir() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return installDir_;
}

void ScriptedWorker::SetShortcuts(bool all) { Record(std::string("SetShortcuts ") + (all ? "all" : "none")); }

void ScriptedWorker::SetAgentRunOnStartup(bool value)
{
    Record(std::string("SetAgentRunOnStartup ") + (value ? "1" : "0"));
}

void ScriptedWorker::FinalizeForm()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back("FinalizeForm");
        finalized_ = true;
    }
    changed_.notify_all();
}

// The waits call this with mutex_ held, so it must not lock it.
bool ScriptedWorker::Stopping() const { return exiting_.load() || controller_.IsQuitRequested(); }

bool ScriptedWorker::Wait(int ms)
{
    std::unique_lock<std::mutex> guard(mutex_);
    // The quit flag is the controller's; a short slice bounds how late it is seen.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // A signal for another reason just starts another round: undisturbed, 250 ms pass in slices of
    // 100, 100 and 50. A stop wins over elapsed time, even with ms at 0.
    while (!Stopping()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        changed_.wait_for(guard, std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(100)));
    }
    return false;
}

bool ScriptedWorker::WaitForFinalize(int maxMs)
{
    std::unique_lock<std::mutex> guard(mutex_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs < 0 ? 0 : maxMs);
    while (!finalized_ && !Stopping()) {
        const auto now = std::chrono::steady_clock::now();
        if (maxMs >= 0 && now >= end) break;
        auto slice = std::chrono::steady_clock::duration(std::chrono::milliseconds(100));
        if (maxMs >= 0) slice = std::min(slice, end - now);
        changed_.wait_for(guard, slice);
    }
    // False covers both a timeout and a stop; a form finalized before the stop still gives true.
    return finalized_;
}

bool ScriptedWorker::WaitForLanguage()
{
    std::unique_lock<std::mutex> guard(mutex_);
    while (!languageConfirmed_ && !Stopping()) changed_.wait_for(guard, std::chrono::milliseconds(100));
    return languageConfirmed_;
}

WorkerFactory ScriptedWorkerFactory(ScriptedWorker::Script script, bool setupMode)
{
    return [script = std::move(script), setupMode](GuiController& controller) {
        return std::make_shared<ScriptedWorker>(controller, script, setupMode);
    };
}

void DemoScript(ScriptedWorker& worker, GuiController& controller, int stepMs, int autoInstallMs, bool selectLanguage)
{
    if (selectLanguage) {
        controller.requestedState.store(UISTATE_RUNNING_LANGUAGE);
        if (!worker.WaitForLanguage()) return;
    }
    // Eleven steps from 0.0 to 1.0, with a wait of stepMs after each; false tells the script to
    // return because the run is stopping.
    const auto zone = [&](ProgressZone z) {
        for (int i = 0; i <= 10; ++i) {
            controller.SetZoneProgress(z, static_cast<float>(i) / 10.0f);
            if (!worker.Wait(stepMs)) return false;
        }
        return true;
    };
    for (ProgressZone z : {ZONE_VERSIONCHECK, ZONE_REPLACESETUP, ZONE_INSTALLAGENT, ZONE_UPDATEAGENT})
        if (!zone(z)) return;
    worker.SetInstallContext(true);
    InstallFormData form;
    form.requiredSpace = 1'250'000'000;
    form.spaceInfoComplete = true;
    form.spaceCheckPath = "/opt/Ostrana";
    form.location = "/opt/Ostrana";
    form.folderName = "Ostrana";
    worker.PostInstallForm(form);
    // A negative autoInstallMs leaves the click to the user. After a timeout the script clicks
    // Install itself, and the second wait has no limit, so OnInstallClicked must lead to
    // FinalizeForm.
    if (!worker.WaitForFinalize(autoInstallMs)) {
        if (worker.Stopping()) return;
        controller.PostUiTask([&controller] { controller.OnInstallClicked(); });
        if (!worker.WaitForFinalize()) return;
    }
    controller.PostUiTask([&controller] { controller.requestedState.store(UISTATE_RUNNING_INSTALL_PROGRESS); });
    for (ProgressZone z : {ZONE_INSTALLCLIENT_WEB, ZONE_UPDATECLIENT_WEB})
        if (!zone(z)) return;
    controller.SetZoneProgress(ZONE_DONE, 0.0f);
    if (!worker.Wait(stepMs * 10)) return;
    controller.SetZoneProgress(ZONE_DONE, 1.0f);
    controller.ReportRunOnStartupChoice();
}

}  // namespace Bootstrapper
