#pragma once
// The install worker: owns what the install flow needs and runs its state
// machine on the thread "Bootstrapper".

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/process/process.h"
#include "bootstrapper/controller_worker.h"
#include "bootstrapper/error_codes.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/worker_seams.h"
#include "vaxo/telemetry_dispatcher.h"

namespace Bootstrapper {

enum InstallState : std::int32_t {
    STATE_INVALID_PROGRESS_STATE = -1,
    STATE_CHECK_ENVIRONMENT = 0,
    STATE_UPDATE_BOOTSTRAPPER = 1,
    STATE_EXTRACT_AGENT = 2,
    STATE_START_AGENT = 3,
    STATE_CHECK_AGENT = 4,
    STATE_UPDATE_AGENT = 5,
    STATE_CHECK_CLIENT = 6,
    STATE_UPDATE_CLIENT = 7,
    STATE_LAUNCH_CLIENT = 8,
    STATE_CHECK_UNREGISTERED_CLIENT = 9,
    STATE_INSTALL_CLIENT = 10,
    STATE_SELECT_LANGUAGE = 11,
    STATE_TRIGGER_RESTART = 12,
    STATE_EXITING = 13,
};

enum RestartReason : std::int32_t {
    RESTART_RUN_SETUP = 0,
    RESTART_RUN_ORIGINAL = 1,
    RESTART_ELEVATE = 2,
};

std::ostream& StateName(std::ostream& stream, std::int32_t state);
std::string StateNameText(std::int32_t state);
std::ostream& RestartReasonName(std::ostream& stream, std::int32_t reason);
// The name of the state the worker is in, for error reports.
std::string GetSharedStateName();

// The program's version, build and command-line version.
inline constexpr char kProgramVersion[] = "1.18.4.3100";
inline constexpr int kProgramBuild = 3100;
inline constexpr int kCommandLineVersion = 2;
inline constexpr std::uint64_t kMinimumFreeSpace = 100000000;
inline constexpr int kMaximumExceptionCount = 10;

// What taking the single-instance lock gave: taken (now or before), held by
// another copy, or not to be had here (its file cannot be made).
enum class InstanceLock { Taken, Held, Unavailable };

// Facts about the machine and the starts of processes; each defaults to the
// real one and tests replace what cannot run here.
struct WorkerSystem {
    std::function<bool()> isAdmin;
    std::function<bool()> isElevationAvailable;
    std::function<bool()> isSecondaryLogonAvailable;
    std::function<bool()> removeAgentDebuggerOverride;
    // False when the free space cannot be read.
    std::function<bool(const std::string& path, std::uint64_t* bytes)> freeSpace;
    std::function<bool(const std::string& name, std::uint32_t* count)> countProcesses;
    // Takes the lock that decides between copies of the program at once; a
    // lock taken is held until the process ends.
    std::function<InstanceLock(const std::string& path)> takeInstanceLock;
    std::function<Corvane::Process::SignatureResult(const std::string& path)> verifySignature;
    // Starts the checked executable with the arguments, each its own word.
    // The start checks the signature again on what it runs; a file changed
    // since the first check is not started and its result goes to `refused`.
    std::function<bool(const std::string& path, const std::vector<std::string>& arguments, bool elevate,
                       Corvane::Process::SignatureResult* refused)>
        launch;
    std::function<FileVersion(const std::string& path)> fileVersion;
    // True when the path's rights are as they must be (after repair).
    std::function<bool(const std::string& path, int depth, bool force)> repairPermissions;
    std::function<std::string()> currentUserSid;
    std::function<std::string()> modulePath;
    // Opens the program's own file for its per-download data.
    std::function<std::string()> imagePath;

    static WorkerSystem Real();
};

// What the worker is built with; the controller's factory makes the real
// ones, tests scripted ones.
struct WorkerParts {
    std::shared_ptr<Locator> locator;
    std::unique_ptr<WorkerAgent> agent;
    std::unique_ptr<WorkerProduct> selfUpdateProduct;
    std::unique_ptr<WorkerProduct> agentProduct;
    std::shared_ptr<WorkerAnalytics> analytics;
    WorkerSystem system = WorkerSystem::Real();
};

// The per-download data of the executable's own certificate table.
struct EmbeddedMetadata {
    bool expired = false;
    std::string text;
    std::string session;
    std::string clientId;
    std::string GetString(const std::string& key) const;
    std::string ToBase64() const;
};
// Reads the executable's type-5 entry: missing, unreadable, unparsable or
// expired data give an empty record; an expiry time that is not a number
// throws std::invalid_argument, which ends the run.
EmbeddedMetadata LoadEmbeddedMetadata(const std::string& executablePath);
EmbeddedMetadata ParseEmbeddedMetadata(const std::string& text, std::int64_t nowMilliseconds);
std::string EncodeBase64(const std::string& bytes);

class Bootstrap final : public ControllerWorker {
public:
    Bootstrap(WorkerController* controller, WorkerParts parts);
    Bootstrap(std::unique_ptr<WorkerController> controller, WorkerParts parts);
    ~Bootstrap() override;
    Bootstrap(const Bootstrap&) = delete;
    Bootstrap& operator=(const Bootstrap&) = delete;

    static std::uint32_t ThreadProc(void* worker);
    void ThreadMain();
    // Starts the thread "Bootstrapper"; false when it cannot be started.
    bool StartThread();
    // The controller's language choice, or the end of the run.
    void SetNextState(std::int32_t state);

    // What the window's controller asks of its worker.
    void Start() override { StartThread(); }
    bool IsSetupMode() const override { return setupMode_ == 1; }
    bool IsRunning() const override { return running_.load(); }
    void ExitStateLoop() override { SetNextState(STATE_EXITING); }
    void RestartFromEnvironmentCheck() override { SetNextState(STATE_CHECK_ENVIRONMENT); }
    void CancelUpdates() override;
    void SetLocale(const std::string& locale) override;
    std::string GetCurrentLocale() const override { return locator_->installLocale; }
    int FindHighestExecutableVersion(int which) const override
    {
        return locator_->FindHighestExecutableVersion(which);
    }
    void WriteRegistryString(const std::string& subkey, const std::string& name, const std::string& value) override;
    bool HasInstallContext() const override { return agent_ && agent_->HasInstallContext(); }
    void SetInstallDir(const std::string& folder) override;
    void SetShortcuts(bool all) override;
    void SetAgentRunOnStartup(bool value) override;
    void FinalizeForm() override;
    std::uint64_t GetAvailableDiskSpace(const InstallFormData& form) const override;

    void MainLoop();
    void HandleException(const BootstrapperException& e);
    void PostExceptionToController(const BootstrapperException& e);
    [[noreturn]] static void ThrowUpdateError(ProductError code, const std::string& text);

    // The state handlers (the table of states, handlers and transitions is
    // beside the state machine's loop).
    void CheckEnvironment();
    void UpdateBootstrapper();
    void ExtractAgent();
    void StartAgent();
    void CheckAgent();
    void UpdateAgent();
    void CheckClient();
    void UpdateClient();
    void CheckUnregisteredClient();
    void InstallClient();
    void LaunchClient();
    void SelectLanguage();
    void Restart();

    // A new transfer-telemetry converter for the download that follows.
    void CreateSelfUpdateTelemetry();
    void CreateAgentTelemetry();

    bool CreateOstranaDirectory();
    void InitLogging();
    bool CheckPathPermissions(const std::string& path, int depth);
    void TriggerRestart(std::int32_t reason);
    bool Respawn(const std::string& executable, const std::vector<std::string>& arguments, bool elevate,
                 int* errorCode);
    // The restart's argument list (every option its own argument).
    std::vector<std::string> RestartArguments(std::int32_t reason, std::string* executable, bool* elevate);
    void InitSessionHash(const std::string& fromMetadata, bool* generated);

    std::int32_t GetCurrentState() const { return currentState_; }
    std::int32_t GetNextState() const { return nextState_.load(); }
    Locator& GetLocator() { return *locator_; }
    int GetExceptionCount() const { return exceptionCount_; }
    const std::string& GetSessionHash() const { return sessionHash_; }

private:
    struct Converted {
        bool converted = false;
        std::unique_ptr<BootstrapperException> exception;
    };
    Converted ConvertException(const BootstrapperException& e);
    void FallBackToSelfUpdate(const BootstrapperException& x);
    void OnAgentUpdateFailed(const BootstrapperException& x);
    void OnClientOperationFailed(const BootstrapperException& x);
    void OnClientUpdateFailed(const BootstrapperException& x);
    void OnClientLaunchFailed(const BootstrapperException& x);
    void CreateTelemetry(const char* defaultFields);
    // Releases the two products on the worker thread at its end.
    void ReleaseProducts();
    void SetZone(int zone, float fraction);
    bool IsAdmin() const { return system_.isAdmin(); }

    std::unique_ptr<WorkerController> ownedController_;
    std::shared_ptr<Locator> locator_;
    std::unique_ptr<WorkerAgent> agent_;
    std::unique_ptr<WorkerProduct> selfUpdateProduct_;
    std::unique_ptr<WorkerProduct> agentProduct_;
    std::shared_ptr<WorkerAnalytics> analytics_;
    WorkerSystem system_;
    WorkerController* controller_;

    std::int32_t currentState_ = STATE_INVALID_PROGRESS_STATE;
    std::atomic<std::int32_t> nextState_{STATE_INVALID_PROGRESS_STATE};
    std::int32_t restartReason_ = RESTART_RUN_SETUP;
    bool agentExtracted_ = false;
    bool agentUpdateFailed_ = false;
    bool clientUpdateFailed_ = false;
    bool unregisteredClientChecked_ = false;
    int unregisteredCheckRetries_ = 0;
    bool selfUpdateAttempted_ = false;
    bool selfUpdateAllowed_ = false;
    bool agentUpdateDone_ = false;
    bool agentUpdateWanted_ = false;
    bool clientUpdated_ = false;
    bool updateInstalledClient_ = false;
    bool agentDownloaded_ = false;
    int exceptionCount_ = 0;
    std::string logFolder_;
    std::string sessionHash_;
    std::string perDownloadData_;
    void* thread_ = nullptr;
    std::atomic<bool> running_{false};
    // A fatal record of the network or content library: the run ends.
    std::atomic<bool> libraryFatal_{false};
    // Guards the product pointers between CancelUpdates and their release.
    std::mutex productsLock_;
    // The converter of the current download's "analytic" records.
    vaxo::TelemetryDispatcherHolder telemetry_;
    friend void LogAnalyticsMessage(void*, std::uint32_t, const char*, const char*);
    // Wakes the loop's wait when the next state or the quit flag may change.
    std::mutex wakeLock_;
    std::condition_variable wake_;
    std::uint32_t setupMode_ = 1;
};

// Makes the real worker for the window's controller, with the parts that the
// callable makes.
WorkerFactory MakeInstallWorkerFactory(std::function<WorkerParts(GuiController& controller)> makeParts);

// The network and content libraries' records as the worker logs them: the
// "analytic" channel goes to the current download's transfer telemetry
// (dropped when there is none), any other to the "Main" source as
// "channel - text".
void LogAnalyticsMessage(void* cookie, std::uint32_t level, const char* channel, const char* message);

// The thread of the crashdelay option: sleeps that many seconds, then faults,
// so that crash reporting can be tried on the running program.
std::uint32_t DebugCrashThreadProc(void* seconds);

// Small helpers of the worker.
std::ostream& FormatTextList(std::ostream& stream, const std::vector<std::string>& list);
std::string AppendOstranaFolder(const std::string& path);
bool ContainsSetup(const std::string& text);
std::string GenerateSessionHash();
std::string CreateUuidString();
// The persistent per-user UUID; made and stored when missing or short.
std::string GetUserUuid();
// The user a process runs as, in the form the agent reports ("S-1-22-1-<uid>").
bool GetProcessUserSid(std::uint32_t processId, std::string* out);
// Empty when it cannot be read.
std::string GetCurrentUserSid();
// Sets up crash reporting for this program (the reporter is looked for in
// the folder); a later call changes only the reporter's path.
void InitCrashReporting(const std::string& reporterFolder, std::int32_t buildNumber);

}  // namespace Bootstrapper
