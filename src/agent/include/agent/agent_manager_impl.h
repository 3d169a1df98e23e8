#pragma once
// The agent client's core: the policy thread that makes every request, the
// job queue that carries calls from other threads to it, the products'
// resources, and the events that reach the listeners.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_events.h"
#include "agent/agent_manager.h"
#include "agent/agent_server.h"
#include "agent/messages.h"
#include "agent/operation.h"
#include "agent/operations.h"
#include "agent/parsed_data.h"
#include "agent/policy.h"
#include "base/queue/queue.h"
#include "base/thread/thread.h"

namespace Agent {

// Bounds on the resends of one message run against a misbehaving agent.
struct ResendLimits {
    int maxRehandshakes = 3;
    int maxNotFoundRestarts = 3;
    std::uint32_t backoffMs = 100;  // doubled at each resend
};

// When an agent that greeted counts as failed: so many message runs in a
// row without a usable reply (a body that is not a JSON object, an
// unexpected status, no reply at all), so long since the first of them, or
// one run so long in flight. A started agent gets 30 s to greet; one that
// runs gets as long to answer.
struct FailureLimits {
    int maxUnusableRuns = 5;
    std::uint32_t unusableMs = 10000;
    std::uint32_t inFlightMs = 30000;
};

class AgentManagerImpl : public AgentManager, public AgentEvents {
public:
    explicit AgentManagerImpl(AgentServer* server);
    ~AgentManagerImpl() override;

    void Initialize() override;
    void Shutdown() override;
    void RefreshGameList() override;
    void UpdateAgent() override;
    void UpdateProduct(const std::string& uid, bool exclusive) override;
    void CancelUpdate(const std::string& uid) override;
    void StopUpdate(const std::string& uid) override;
    void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override;
    void LaunchGame(const std::string& uid) override;
    void SetBackgroundDownload(const std::string& uid, bool enabled) override;
    void CancelBackgroundDownload(const std::string& uid) override;
    void StopBackgroundDownload(const std::string& uid) override;
    void RefreshVersion(const std::string& uid) override;
    void Uninstall(const std::string& uid) override;
    void ChangeBranch(const std::string& uid, const std::string& branch) override;
    void CreateShortcut(const std::string& uid, const std::string& title) override;
    void StopAllOperations(const std::string& uid) override;
    void SetLocalRequestInfo(const std::string& uid, const std::shared_ptr<LocalRequestInfo>& info) override;
    void ApplyInstallSettings(const std::string& uid, const ParsedData& settings) override;
    void SetBetaOptIn(bool value) override;
    void SendInstructions(const std::string& product, const std::string& patchUrl, const std::string& localeHint,
                          const std::string& regionHint, const std::string& installDir,
                          const std::string& uid) override;
    void RegisterProduct(const std::string& uid, const std::string& body) override;
    bool RequestInstall(InstallContext* context) override;
    void ReleaseInstallContext(InstallContext* context) override;
    void Install(const std::string& uid, const std::string& patchUrl, const std::string& product,
                 const std::string& dataset, const std::string& region, InstallType installType) override;
    void FindGameResource(Corvane::Lock::RefPtr<GameResource>& out, const std::string& uid) override;
    void GetGameResource(Corvane::Lock::RefPtr<GameResource>& out, const std::string& uid) override;
    void WatchGameStatus(const std::string& uid) override;
    void GetAgentVersion(std::string& out) override;
    void GetAgentSession(std::string& out) override;
    void GetAgentUserId(std::string& out) override;
    void SetPassive(bool passive) override { passive_ = passive; }
    bool HasAgentFailed(std::string* reason) override;
    void AbandonAgent() override;

    // Events.
    void OnError(const AgentErrorData& data) override;
    void OnRegistrationCode(const std::string& uid, int code) override;
    void OnErrorCleared(const std::string& uid, int code) override;
    void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress, bool background) override;
    void OnGameDataChanged(const std::string& uid, const std::shared_ptr<GameData>& data) override;
    void OnPlayableChanged(const std::string& uid) override;
    void OnVersionInfo(const std::string& uid, const std::string& version) override;
    void OnInstallStarted(const std::string& uid) override;
    void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) override;
    void OnUpdateStarted(const std::string& uid, bool freshInstall) override;
    void OnUpdateComplete(const std::string& uid, const std::string& version, bool freshInstall) override;
    void OnUpdateStopped(const std::string& uid, bool freshInstall) override;
    void OnPaused(const std::string& uid) override;
    void OnResumed(const std::string& uid) override;
    void OnBackgroundDownloadStarted(const std::string& uid) override;
    void OnBackgroundDownloadComplete(const std::string& uid) override;
    void OnInstallForm(const std::string& uid, const Corvane::Lock::RefPtr<InstallForm>& form) override;
    void OnInstallPending(const std::string& uid) override;
    void OnUninstallComplete(const std::string& uid) override;
    void OnGameList(const std::vector<std::string>& products) override;
    void OnProductReady(const std::string& uid) override;

    void PostJob(std::function<void()> job);
    void RunMessage(const Corvane::Lock::RefPtr<BaseMessage>& message);
    bool StepMessage(const Corvane::Lock::RefPtr<BaseMessage>& message);
    void SendSimpleRequest(const std::string& path, const std::string& body, std::function<void(int)> done);
    InstallContext* GetInstallContext(const std::string& uid);

    PolicyHandler& Policies() { return *policyHandler_.Get(); }
    AgentServer& Server() { return *server_.Get(); }
    void SetResendLimits(const ResendLimits& limits) { limits_ = limits; }
    void SetFailureLimits(const FailureLimits& limits) { failureLimits_ = limits; }
    bool OnPolicyThread() const;

private:
    static std::uint32_t PolicyThreadMain(void* self);
    void CheckInitialized();
    void RaiseLaunchError(const AgentLaunchException& e);
    // Waits before a resend; false when the client is stopping.
    bool Backoff(int attempt);
    void GetOperation(Corvane::Lock::RefPtr<Operation>& out, const std::string& uid, AgentOpType type);

    std::atomic<bool> stopRequested_{false};
    std::map<PolicyKey, Corvane::Lock::RefPtr<GameResource>> resources_;
    std::recursive_mutex resourcesLock_;
    Corvane::Lock::RefPtr<AgentServer> server_;
    Corvane::Lock::RefPtr<PolicyHandler> policyHandler_;
    Corvane::Thread::ThreadRecord* policyThread_ = nullptr;
    std::atomic<const void*> policyThreadTag_{nullptr};
    Corvane::Lock::RefPtr<AgentUpdateOperation> agentUpdate_;
    std::map<std::string, InstallContext*> installContexts_;
    std::recursive_mutex installContextsLock_;
    Corvane::Util::ThreadSafeQueue<std::function<void()>> jobs_;
    std::deque<std::function<void()>> runningJobs_;
    bool gameListSeen_ = false;
    bool initialized_ = false;
    std::map<std::string, bool> productReady_;
    std::atomic<bool> passive_{false};
    std::atomic<bool> betaOptedIn_{false};
    ResendLimits limits_;
    // Per message run: resends made after transport failures, 401 and 404.
    int rehandshakes_ = 0;
    int notFoundRestarts_ = 0;
    // What the host's waits learn of the agent's replies, under healthLock_.
    // A run that sent nothing counts neither way; one that began before the
    // agent was last given up on is not counted at all.
    struct Health {
        std::int64_t runSinceMs = 0;  // the run in flight, 0 when none
        unsigned runEpoch = 0;
        int unusableRuns = 0;
        std::int64_t unusableSinceMs = 0;
    };
    void ResetHealth();
    FailureLimits failureLimits_;
    std::mutex healthLock_;
    Health health_;
    std::atomic<unsigned> epoch_{0};
    std::atomic<bool> abandoned_{false};
    // Set by StepMessage for the run in progress (policy thread only).
    bool runSent_ = false;
    bool runUsable_ = false;
    unsigned runEpoch_ = 0;
    // Shared by every step on the policy thread.
    AgentRequest request_;
    AgentReply reply_;
    ParsedData parsed_;
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
};

}  // namespace Agent
