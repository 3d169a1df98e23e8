/*
 * Declares the callback interface through which reporting code hands results to the core without
 * depending on its class; AgentManagerImpl implements it. Apart from OnError and OnGameList, the
 * events name their product by uid.
 */
#pragma once
// What operations and messages report; the core passes each event on to the
// listeners and install contexts.

#include <memory>
#include <string>
#include <vector>

#include "agent/records.h"
#include "agent/types.h"

namespace Agent {

class GameData;

// Every event is pure virtual, so adding one here leaves AgentManagerImpl abstract until it
// overrides it too. Strings and records arrive by const reference, so a handler that defers work
// must copy what it keeps.
class AgentEvents {
public:
    virtual ~AgentEvents() = default;
    virtual void OnError(const AgentErrorData& data) = 0;
    virtual void OnRegistrationCode(const std::string& uid, int code) = 0;
    virtual void OnErrorCleared(const std::string& uid, int code) = 0;
    virtual void OnProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress, bool background) = 0;
    // The forward declaration of GameData is enough for this signature; code that dereferences the
    // pointer needs the full type.
    virtual void OnGameDataChanged(const std::string& uid, const std::shared_ptr<GameData>& data) = 0;
    virtual void OnPlayableChanged(const std::string& uid) = 0;
    virtual void OnVersionInfo(const std::string& uid, const std::string& version) = 0;
    virtual void OnInstallStarted(const std::string& uid) = 0;
    virtual void OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) = 0;
    // The start, complete and stopped events each carry freshInstall, so a handler need not
    // remember it between them.
    virtual void OnUpdateStarted(const std::string& uid, bool freshInstall) = 0;
    virtual void OnUpdateComplete(const std::string& uid, const std::string& version, bool freshInstall) = 0;
    virtual void OnUpdateStopped(const std::string& uid, bool freshInstall) = 0;
    virtual void OnPaused(const std::string& uid) = 0;
    virtual void OnResumed(const std::string& uid) = 0;
    virtual void OnBackgroundDownloadStarted(const std::string& uid) = 0;
    virtual void OnBackgroundDownloadComplete(const std::string& uid) = 0;
    virtual void OnInstallForm(const std::string& uid, const Corvane::Lock::RefPtr<InstallForm>& form) = 0;
    virtual void OnInstallPending(const std::string& uid) = 0;
    virtual void OnUninstallComplete(const std::string& uid) = 0;
    virtual void OnGameList(const std::vector<std::string>& products) = 0;
    virtual void OnProductReady(const std::string& uid) = 0;
};

}  // namespace Agent
