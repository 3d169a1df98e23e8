#pragma once
// The interface through which the host drives the local update agent. Calls
// may come from any thread; outcomes come back later as listener callbacks.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/listener.h"
#include "agent/types.h"
#include "base/misc/refcount.h"

namespace Agent {

class GameResource;
class ParsedData;

template <typename Listener>
class ListenerRegistry {
public:
    virtual ~ListenerRegistry() = default;
    // Calls f for every listener in registration order, with no lock held.
    virtual void NotifyListeners(std::function<void(Listener*)> f) {
        for (Listener* listener : listeners_) f(listener);
    }
    virtual void OnListenerAdded(Listener* listener) {}

    // Listeners are added before the client starts and removed after it stopped.
    void AddListener(Listener* listener) {
        listeners_.push_back(listener);
        OnListenerAdded(listener);
    }
    void RemoveListener(Listener* listener) {
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
    }

protected:
    std::vector<Listener*> listeners_;
};

class AgentManager : public ListenerRegistry<AgentListener> {
public:
    virtual void Initialize() = 0;
    virtual void Shutdown() = 0;
    virtual void RefreshGameList() = 0;
    virtual void UpdateAgent() = 0;
    virtual void UpdateProduct(const std::string& uid, bool exclusive) = 0;
    virtual void CancelUpdate(const std::string& uid) = 0;
    virtual void StopUpdate(const std::string& uid) = 0;
    virtual void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) = 0;
    virtual void LaunchGame(const std::string& uid) = 0;
    virtual void SetBackgroundDownload(const std::string& uid, bool enabled) = 0;
    virtual void CancelBackgroundDownload(const std::string& uid) = 0;
    virtual void StopBackgroundDownload(const std::string& uid) = 0;
    virtual void RefreshVersion(const std::string& uid) = 0;
    virtual void Uninstall(const std::string& uid) = 0;
    virtual void ChangeBranch(const std::string& uid, const std::string& branch) = 0;
    virtual void CreateShortcut(const std::string& uid, const std::string& title) = 0;
    virtual void StopAllOperations(const std::string& uid) = 0;
    virtual void SetLocalRequestInfo(const std::string& uid, const std::shared_ptr<LocalRequestInfo>& info) = 0;
    virtual void ApplyInstallSettings(const std::string& uid, const ParsedData& settings) = 0;
    virtual void SetBetaOptIn(bool value) = 0;
    virtual void SendInstructions(const std::string& product, const std::string& patchUrl,
                                  const std::string& localeHint, const std::string& regionHint,
                                  const std::string& installDir, const std::string& uid) = 0;
    virtual void RegisterProduct(const std::string& uid, const std::string& body) = 0;
    virtual bool RequestInstall(InstallContext* context) = 0;
    virtual void ReleaseInstallContext(InstallContext* context) = 0;
    virtual void Install(const std::string& uid, const std::string& patchUrl, const std::string& product,
                         const std::string& dataset, const std::string& region, InstallType installType) = 0;
    virtual void FindGameResource(Corvane::Lock::RefPtr<GameResource>& out, const std::string& uid) = 0;
    virtual void GetGameResource(Corvane::Lock::RefPtr<GameResource>& out, const std::string& uid) = 0;
    virtual void WatchGameStatus(const std::string& uid) = 0;
    virtual void GetAgentVersion(std::string& out) = 0;
    virtual void GetAgentSession(std::string& out) = 0;
    virtual void GetAgentUserId(std::string& out) = 0;
    virtual void SetPassive(bool passive) = 0;
    // True, with the reason, once the agent has given no usable reply for
    // longer than the client allows, or was given up on; the host's waits
    // end on it.
    virtual bool HasAgentFailed(std::string* reason) = 0;
    // Gives up on the agent until the next Initialize: the request in flight
    // ends, nothing more is sent, and an agent this client started is ended.
    virtual void AbandonAgent() = 0;
};

}  // namespace Agent
