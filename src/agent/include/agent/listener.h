#pragma once
// The two callback interfaces between the agent client and its host: the
// listener of results, progress and errors, and the install context that
// answers the agent's questions for one product.

#include <memory>
#include <string>
#include <vector>

#include "agent/records.h"
#include "agent/types.h"

namespace Agent {

class GameData;

// Every slot does nothing here; a listener overrides what it needs. All
// callbacks run on the policy thread unless the core says otherwise.
class AgentListener {
public:
    virtual ~AgentListener() = default;
    virtual void OnInitialized() {}
    virtual void OnRegistrationCode(const std::string& uid, int code) {}
    virtual void OnError(const AgentErrorData& data) {}
    virtual void OnErrorCleared(const std::string& uid, int code) {}
    virtual void OnInstallStarted(const std::string& uid) {}
    virtual void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress) {}
    virtual void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) {}
    virtual void OnGameList(const std::vector<std::string>& products) {}
    virtual void OnGameDataChanged(const std::string& uid, const std::shared_ptr<GameData>& data) {}
    virtual void OnUninstallComplete(const std::string& uid) {}
    virtual void OnVersionInfo(const std::string& uid, const std::string& version) {}
    virtual void OnUpdateStarted(const std::string& uid, bool freshInstall) {}
    virtual void OnUpdateComplete(const std::string& uid, bool freshInstall) {}
    virtual void OnUpdateStopped(const std::string& uid, bool freshInstall) {}
    virtual void OnPaused(const std::string& uid) {}
    virtual void OnResumed(const std::string& uid) {}
    virtual void OnBackgroundDownloadStarted(const std::string& uid) {}
    virtual void OnBackgroundDownloadComplete(const std::string& uid) {}
    virtual void OnPlayableChanged(const std::string& uid) {}
    virtual void OnUpdateResult(const std::string& uid, const std::string& version) {}
    virtual void OnProgressDetail(const std::string& uid, const Scoped<InstallProgressInfo>& progress) {}
};

class InstallContext {
public:
    virtual ~InstallContext() = default;
    virtual const std::string& GetProductUid() = 0;
    virtual const std::string& GetInstructionsPatchUrl() = 0;
    virtual const std::string& GetInstructionsProduct() = 0;
    virtual const std::string& GetInstructionsDataset() = 0;
    virtual const std::string& GetInstructionsRegion() = 0;
    virtual InstallType GetInstallType() = 0;
    virtual void OnRegistered() = 0;
    virtual void OnInstallForm(const Corvane::Lock::RefPtr<InstallForm>& form) = 0;
    virtual void OnInstallPending() = 0;
    virtual void OnInstallStarted() = 0;
};

}  // namespace Agent
