#pragma once
// A worker that plays a script on its own thread in place of the install
// flow: progress, an install form, errors and the end, as the real worker
// would hand them to the controller. The window's tests give their own
// scripts or play DemoScript. Every call the controller makes is recorded.

#include "bootstrapper/controller_worker.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Corvane::Thread {
struct ThreadRecord;
}

namespace Bootstrapper {

class ScriptedWorker : public ControllerWorker {
public:
    using Script = std::function<void(ScriptedWorker& worker, GuiController& controller)>;

    ScriptedWorker(GuiController& controller, Script script, bool setupMode);
    ~ScriptedWorker() override;

    void Start() override;
    bool IsSetupMode() const override { return setupMode_; }
    bool IsRunning() const override { return running_.load(); }
    void ExitStateLoop() override;
    void RestartFromEnvironmentCheck() override;
    void CancelUpdates() override;
    void SetLocale(const std::string& tag) override;
    std::string GetCurrentLocale() const override;
    int FindHighestExecutableVersion(int which) const override { return which == 1 ? 3 : 0; }
    void WriteRegistryString(const std::string& subkey, const std::string& name, const std::string& value) override;
    bool HasInstallContext() const override { return installContext_.load(); }
    void SetInstallDir(const std::string& folder) override;
    void SetShortcuts(bool all) override;
    void SetAgentRunOnStartup(bool value) override;
    void FinalizeForm() override;
    std::uint64_t GetAvailableDiskSpace(const InstallFormData& form) const override { return freeSpace_; }

    // For scripts, on the worker thread.
    // Waits up to ms; false as soon as the user quit or the loop was told to exit.
    bool Wait(int ms);
    // Waits until the form is finalized (true), the run ends or maxMs pass
    // (false; no limit when negative).
    bool WaitForFinalize(int maxMs = -1);
    // Waits until the language was confirmed (true) or the run ends (false).
    bool WaitForLanguage();
    bool Stopping() const;
    void SetInstallContext(bool present) { installContext_.store(present); }
    // Hands the controller an install form, as the install context does; a
    // later folder change hands it again with the new folder.
    void PostInstallForm(const InstallFormData& form);
    void SetFreeSpace(std::uint64_t bytes) { freeSpace_ = bytes; }
    // The folder the last SetInstallDir asked for.
    std::string InstallDir() const;

    // What the controller called, in order ("SetLocale deDE", ...).
    std::vector<std::string> Calls() const;
    // Blocks the script until Release (tests that hold the worker running).
    void HoldAtEnd(bool hold);

private:
    static std::uint32_t ThreadMain(void* self);
    void Record(std::string call);

    GuiController& controller_;
    Script script_;
    const bool setupMode_;
    std::atomic<bool> running_{false};
    std::atomic<bool> exiting_{false};
    std::atomic<bool> installContext_{false};
    std::uint64_t freeSpace_ = 64ull * 1000 * 1000 * 1000;
    Corvane::Thread::ThreadRecord* thread_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::string locale_;
    std::string installDir_;
    InstallFormData form_;
    bool hasForm_ = false;
    bool finalized_ = false;
    bool languageConfirmed_ = false;
    bool hold_ = false;
};

WorkerFactory ScriptedWorkerFactory(ScriptedWorker::Script script, bool setupMode = true);

// The demo run: the language screen when asked for (waiting for the user's
// choice), the bootstrap zones, the install form (waiting for the user's
// Install, which the script presses itself after autoInstallMs), the
// install's zones and the end; stepMs per progress step.
void DemoScript(ScriptedWorker& worker, GuiController& controller, int stepMs, int autoInstallMs,
                bool selectLanguage = false);

}  // namespace Bootstrapper
