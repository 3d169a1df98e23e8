#pragma once
// What the GUI controller needs of the install worker, and how it gets one.
// The controller builds its worker itself (through a factory, so tests and
// the demo can give it a scripted one); the real worker implements this
// interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Bootstrapper {

class GuiController;

// The install form as the install context hands it to the UI.
struct InstallFormData {
    std::uint64_t requiredSpace = 0;
    // The agent has finished working out the space (its state 1009).
    bool spaceInfoComplete = false;
    std::string spaceCheckPath;
    std::string location;
    std::string folderName;
    std::int32_t formError = 0;
};

class ControllerWorker {
public:
    virtual ~ControllerWorker() = default;

    // Starts the worker thread ("Bootstrapper"); called once by the window
    // after it has been created.
    virtual void Start() = 0;
    // Setup mode (true) or launcher mode (false).
    virtual bool IsSetupMode() const = 0;
    // The state loop is running (set when it starts, cleared when it ends).
    virtual bool IsRunning() const = 0;
    // Sets the worker's next state to its exiting state.
    virtual void ExitStateLoop() = 0;
    // Sets the worker's next state to the environment check, so it leaves the
    // language selection and starts again.
    virtual void RestartFromEnvironmentCheck() = 0;
    // Cancels the running content-transfer updates, when the worker is active.
    virtual void CancelUpdates() = 0;
    // Stores a newly chosen locale in the locator and re-localizes the error texts.
    virtual void SetLocale(const std::string& tag) = 0;
    // The locator's current locale tag.
    virtual std::string GetCurrentLocale() const = 0;
    // The highest version of the versioned agent executables (1 or 2); 0 if
    // none, -1 when the folder is missing.
    virtual int FindHighestExecutableVersion(int which) const = 0;
    // REG_SZ under the maker's per-user key + subkey.
    virtual void WriteRegistryString(const std::string& subkey, const std::string& name,
                                     const std::string& value) = 0;

    // The agent manager's install context (present when the desktop
    // application is installed in this run).
    virtual bool HasInstallContext() const = 0;
    virtual void SetInstallDir(const std::string& folder) = 0;
    virtual void SetShortcuts(bool all) = 0;
    virtual void SetAgentRunOnStartup(bool value) = 0;
    virtual void FinalizeForm() = 0;
    // Free space of the nearest existing folder on the form's check path; 0
    // when there is none.
    virtual std::uint64_t GetAvailableDiskSpace(const InstallFormData& form) const = 0;
};

using WorkerFactory = std::function<std::shared_ptr<ControllerWorker>(GuiController& controller)>;

// The analytics events the screens send. Sending never blocks or fails the UI.
class UiAnalytics {
public:
    virtual ~UiAnalytics() = default;
    virtual void ReportInstallReport(const std::string& page, const std::string& step, int agentVersion1,
                                     int agentVersion2) {}
    // Kinds: 0 impression, 1 click-through, 2 invisible.
    virtual void ReportError(int kind, const std::string& text, const std::string& additionalInfo) {}
    virtual void ReportSessionStop() {}
    virtual void SendPageView(const std::string& page) {}
    virtual void SendRunOnStartup(bool checked, bool defaultChecked) {}
};

}  // namespace Bootstrapper
