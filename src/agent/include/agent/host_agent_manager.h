#pragma once
// The setup program's side of the agent client: it starts the client, offers
// one waiting call per install step and launches the desktop application.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_manager.h"
#include "agent/host.h"
#include "agent/listener.h"
#include "base/thread/sync.h"

namespace Bootstrapper {

class SimpleInstallContext;

struct AgentProductState {
    // Callbacks write under the lock and signal the event after.
    std::mutex lock;
    std::atomic<std::int32_t> errorCode{0};
    std::map<std::string, std::string> errorDetails;
    std::int32_t registrationCode = 0;
    bool operationDone = false;
    bool updateComplete = false;
    Corvane::Thread::Event event;
};

class AgentManager : public Agent::AgentListener {
public:
    explicit AgentManager(std::shared_ptr<AgentHost> host);
    ~AgentManager() override;
    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;

    void StartAgent(int transportMode, const std::string& session);
    void UpdateAgent(AgentController& controller);
    bool WaitForClientReady(AgentController& controller);
    bool IsClientUpdateActive();
    bool IsClientGameSessionActive();
    std::string GetClientBranch();
    void UpdateClient(AgentController& controller);
    void RegisterClient(AgentController& controller, const std::string& installFolder);
    void SendClientPatchInstructions(AgentController& controller, const std::string& product);
    void InstallClient(AgentController& controller, const std::string& patchUrl, const std::string& product,
                       const std::string& locale, const std::string& region, bool createShortcuts,
                       const std::string& installFolder);
    void LaunchClientToInstallGame();
    void LaunchClientForGame();
    // The user confirmed the install form.
    void FinalizeForm();
    // The install context of this run's install request, for the window's
    // answers (UI thread); null before InstallClient made it.
    SimpleInstallContext* GetInstallContext() const { return installContextView_.load(); }
    void ResetError(AgentProductState& record);

    std::string GetAgentSession();
    // The user the agent runs as; empty when it gave none.
    std::string GetAgentUserId();
    void SetRunOnStartup(bool runOnStartup);
    AgentProductState& GetClientState() { return client_; }
    AgentProductState& GetAgentState() { return agent_; }
    // The core, once StartAgent made it (for the branch change).
    Agent::AgentManager* GetCore() { return core_.get(); }

    // Listener slots.
    void OnInitialized() override;
    void OnRegistrationCode(const std::string& uid, int code) override;
    void OnError(const Agent::AgentErrorData& data) override;
    void OnErrorCleared(const std::string& uid, int code) override;
    void OnProgress(const std::string& uid, const Agent::Scoped<Agent::InstallProgressInfo>& progress) override;
    void OnOperationStatus(const std::string& uid, Agent::AgentOpType type, Agent::OperationStatus status) override;
    void OnGameDataChanged(const std::string& uid, const std::shared_ptr<Agent::GameData>& data) override;
    void OnUninstallComplete(const std::string& uid) override;
    void OnUpdateComplete(const std::string& uid, bool freshInstall) override;
    void OnUpdateResult(const std::string& uid, const std::string& version) override;

    // How long a launch through the agent may take before it fails.
    void SetLaunchTimeoutMs(std::uint32_t ms) { launchTimeoutMs_ = ms; }

private:
    void TrackProgress(AgentController& controller, int zone, AgentProductState& record, const double& progress);
    void HandleTrackedError(AgentProductState& record);
    // The client gave up on the agent, or it has given no usable reply for
    // too long (logged once per start of the agent).
    bool AgentFailed();
    // Ends the wait with the error of an agent that does not answer, after
    // giving up on it.
    void ThrowIfAgentFailed();
    [[noreturn]] void ThrowRecordError(AgentProductState& record);
    bool LaunchClientDirect(const std::vector<std::string>& arguments);
    void LaunchClientViaAgent(const std::vector<std::string>& arguments);
    void LaunchClient(bool toInstallGame);
    bool GetClientLaunch(std::string* path, std::vector<std::string>* arguments, std::string* installDir);
    double ReadProgress(const double& progress);

    std::mutex lock_;
    std::string clientUid_ = "ostrana";
    std::mutex stateLock_;  // agentSession_, agentUserId_, progress doubles, runOnStartup_
    std::string agentSession_;
    std::string agentUserId_;
    double agentProgress_ = 0.0;
    double clientProgress_ = 0.0;
    AgentProductState client_;
    AgentProductState agent_;
    bool runOnStartup_ = true;
    Corvane::Thread::Event initialized_;
    int installedThisRun_ = 0;
    std::shared_ptr<AgentHost> host_;
    std::unique_ptr<Agent::AgentManager> core_;
    std::unique_ptr<SimpleInstallContext> installContext_;
    // The same context, published for other threads once it is made.
    std::atomic<SimpleInstallContext*> installContextView_{nullptr};
    std::uint32_t launchTimeoutMs_ = 60000;
    std::atomic<bool> failureLogged_{false};
};

}  // namespace Bootstrapper
