#pragma once
// What the install worker needs of the window's controller, the agent client,
// the two content updaters and analytics. The worker sees them only through
// these interfaces, so each can be the real one or a scripted one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bootstrapper/error_codes.h"

namespace google::protobuf {
class MessageLite;
}

namespace Bootstrapper {


// The window's controller as the worker uses it.
class WorkerController {
public:
    virtual ~WorkerController() = default;
    virtual bool IsQuitRequested() const = 0;
    virtual void SetWorkerDone() = 0;
    virtual void SetStayHidden() = 0;
    virtual void RequestUiState(int state) = 0;
    virtual void SetZoneProgress(int zone, float fraction) = 0;
    // Writes the error code text, message and message-box flag under the
    // controller's lock.
    virtual void PostError(const std::string& code, const std::string& message, bool messageBox) = 0;
    virtual void ReportRunOnStartupChoice() = 0;
};

class GuiController;
// The window's controller seen through the worker's interface.
std::unique_ptr<WorkerController> MakeGuiWorkerController(GuiController& controller);

// The agent manager's operations of the install flow.
class WorkerAgent {
public:
    virtual ~WorkerAgent() = default;
    virtual void StartAgent(int transport, const std::string& sessionHash) = 0;
    virtual std::string GetAgentUserSid() const = 0;
    virtual void UpdateAgent() = 0;
    virtual bool WaitForClientReady() = 0;
    virtual bool IsClientUpdateActive() = 0;
    virtual bool IsClientGameSessionActive() = 0;
    virtual std::string GetClientBranch() = 0;
    virtual void SetClientBranch(const std::string& branch) = 0;
    virtual void UpdateClient() = 0;
    virtual void RegisterClient(const std::string& folder) = 0;
    virtual void SendClientPatchInstructions(const std::string& productCode) = 0;
    virtual void InstallClient(const std::string& patchUrl, const std::string& productCode, const std::string& locale,
                               const std::string& region, bool platformFolderLocated,
                               const std::string& installFolder) = 0;
    virtual void LaunchClientToInstallGame() = 0;
    virtual void LaunchClientForGame() = 0;
    virtual void ResetAgentError() = 0;
    // The window's answers to the install form, while an install request of
    // this run is open (UI thread).
    virtual bool HasInstallContext() const { return false; }
    virtual void SetInstallDir(const std::string&) {}
    virtual void SetShortcuts(bool) {}
    virtual void SetRunOnStartup(bool) {}
    virtual void FinalizeForm() {}
};

// The codes a content updater hands to its error callback.
enum class ProductError : int {
    None = 0,
    Other = 1,
    Network = 2,
    Sync = 3,
    Cdn = 4,
    Update = 5,
    Config = 6,
    File = 7,
    Directory = 8,
    DirectoryAccess = 9,
    DiskFull = 10,
};

// One content updater (the setup program's own, or the agent's).
class WorkerProduct {
public:
    using Progress = std::function<void(float)>;
    virtual ~WorkerProduct() = default;
    virtual void FetchRemoteVersionInfo(const Progress& progress) = 0;
    virtual bool Download(const Progress& progress) = 0;
    virtual void CancelAll() = 0;
    virtual int GetInstalledVersion() const = 0;
    virtual int GetRemoteBuildNumber() const = 0;
};

// The analytics calls of the install flow.
class WorkerAnalytics {
public:
    virtual ~WorkerAnalytics() = default;
    virtual void SetClientId(const std::string& clientId) = 0;
    virtual void ReportSessionStart(const std::string& region, const std::string& session, bool generated,
                                    bool platformFolderLocated, bool setupMode, const std::string& productUid,
                                    const std::string& locale) = 0;
    virtual void ReportSelfPatch(int newBuild) = 0;
    virtual void ReportError(int type, const std::string& message, const std::string& additional) = 0;
    // The state the worker is in, for the error reports.
    virtual void SetStateName(const std::string&) {}
    // One converted transfer record of a download (any thread).
    virtual void SendTransferTelemetry(const google::protobuf::MessageLite&) {}
    // The user quit (UI thread): sending ends soon, answered or not.
    virtual void OnQuit() {}
};

// The setup program's own analytics events; it keeps the analytics manager
// (and with it the sending) alive as long as it lives.
std::shared_ptr<WorkerAnalytics> MakeSetupAnalytics();

}  // namespace Bootstrapper
