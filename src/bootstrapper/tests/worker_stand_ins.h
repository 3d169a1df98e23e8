#pragma once
// Scripted stand-ins of what the install worker talks to: the controller, the
// agent, the two content updaters and analytics. Each step's outcome comes
// from the test's script.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bootstrapper/worker_seams.h"

namespace Bootstrapper::testing {

using Strings = std::vector<std::string>;

// What a scripted step does: nothing, raise a flow error or an agent error.
struct Outcome {
    // Zero lets the step return normally. agentCode counts only when code is kAgentErrorCode.
    int code = 0;
    int agentCode = 0;
};
inline Outcome Flow(int code) { return {code, 0}; }
inline Outcome Agent(int agentCode) { return {kAgentErrorCode, agentCode}; }

// Steps are matched by their full text, arguments included: an outcome for "RegisterClient" alone
// would not fit the recorded "RegisterClient(folder)".
class Script {
public:
    void Add(const std::string& step, Outcome outcome) { outcomes_[step].push_back(outcome); }
    void Always(const std::string& step, Outcome outcome) { always_[step] = outcome; }
    void Run(const std::string& step)
    {
        // Recorded before the outcome is looked up, so a step that throws still shows among the
        // calls.
        calls.push_back(step);
        Outcome o;
        // Queued outcomes go first, one a call; when the queue is used up the standing one
        // applies, or else the step succeeds. With one Add of Flow(20) and no Always, the first
        // call throws 20 and the second returns.
        if (auto it = outcomes_.find(step); it != outcomes_.end() && !it->second.empty()) {
            o = it->second.front();
            it->second.pop_front();
        } else if (auto a = always_.find(step); a != always_.end()) {
            o = a->second;
        }
        if (o.code == kAgentErrorCode) {
            throw AgentException(o.agentCode, {});
        }
        if (o.code != 0) {
            throw BootstrapperException(o.code, {});
        }
    }
    Strings calls;

private:
    std::map<std::string, std::deque<Outcome>> outcomes_;
    std::map<std::string, Outcome> always_;
};

// The atomics and the lock let a test set quit and read results from another thread while the
// worker runs. The plain members are for reading once the run has ended.
class ScriptedController final : public WorkerController {
public:
    bool IsQuitRequested() const override
    {
        ++checks;
        return quit.load();
    }
    void SetWorkerDone() override { done = true; }
    void SetStayHidden() override { stayHidden = true; }
    void RequestUiState(int state) override { uiState = state; }
    void SetZoneProgress(int zone, float fraction) override { zones.push_back({zone, fraction}); }
    void PostError(const std::string& code, const std::string& message, bool) override
    {
        std::lock_guard<std::mutex> hold(lock);
        errorCode = code;
        errorMessage = message;
    }
    void ReportRunOnStartupChoice() override { ++runOnStartupReports; }

    std::atomic<bool> quit{false};
    std::atomic<bool> done{false};
    bool stayHidden = false;
    std::atomic<int> uiState{0};
    std::vector<std::pair<int, float>> zones;
    // Guards errorCode and errorMessage, which PostError sets together.
    std::mutex lock;
    std::condition_variable changed;
    std::string errorCode;
    std::string errorMessage;
    int runOnStartupReports = 0;
    mutable std::atomic<int> checks{0};
};

struct AgentFacts {
    std::string sid;
    std::deque<bool> installed;  // WaitForClientReady answers in turn; then true
    bool updateActive = false;
    bool sessionActive = false;
    std::string branch;
};

class ScriptedAgent final : public WorkerAgent {
public:
    ScriptedAgent(Script& script, AgentFacts facts) : script_(script), facts_(std::move(facts)) {}
    void StartAgent(int, const std::string&) override { script_.Run("StartAgent"); }
    std::string GetAgentUserSid() const override { return facts_.sid; }
    void UpdateAgent() override { script_.Run("UpdateAgent"); }
    bool WaitForClientReady() override
    {
        // A scripted failure throws before an answer is taken, so the next check still gets the
        // same front entry of installed.
        script_.Run("WaitForClientReady");
        if (facts_.installed.empty()) {
            return true;
        }
        bool installed = facts_.installed.front();
        facts_.installed.pop_front();
        return installed;
    }
    // Plain queries answer from the facts and leave no entry in the script's calls.
    bool IsClientUpdateActive() override { return facts_.updateActive; }
    bool IsClientGameSessionActive() override { return facts_.sessionActive; }
    std::string GetClientBranch() override { return facts_.branch; }
    void SetClientBranch(const std::string& branch) override { script_.Run("SetClientBranch(" + branch + ")"); }
    void UpdateClient() override { script_.Run("UpdateClient"); }
    void RegisterClient(const std::string& folder) override { script_.Run("RegisterClient(" + folder + ")"); }
    void SendClientPatchInstructions(const std::string& code) override
    {
        script_.Run("SendClientPatchInstructions(" + code + ")");
    }
    void InstallClient(const std::string& patchUrl, const std::string&, const std::string&, const std::string&, bool,
                       const std::string& folder) override
    {
        // The step text holds the patch URL alone. If the step throws, installFolder keeps its
        // earlier value.
        script_.Run("InstallClient(" + patchUrl + ")");
        installFolder = folder;
    }
    void LaunchClientToInstallGame() override { script_.Run("LaunchClientToInstallGame"); }
    void LaunchClientForGame() override { script_.Run("LaunchClientForGame"); }
    // Written straight to the calls, so an outcome scripted for this step has no effect.
    void ResetAgentError() override { script_.calls.push_back("ResetAgentError"); }
    std::string installFolder;

private:
    Script& script_;
    AgentFacts facts_;
};

struct ProductFacts {
    int installed = 3100;
    int remote = 3100;
    bool downloadResult = true;
};

class ScriptedProduct final : public WorkerProduct {
public:
    ScriptedProduct(Script& script, std::string name, ProductFacts facts)
        : script_(script), name_(std::move(name)), facts_(facts)
    {
    }
    void FetchRemoteVersionInfo(const Progress& progress) override
    {
        script_.Run(name_ + ".Fetch");
        // Reached only when the step did not throw: after a failed fetch GetRemoteBuildNumber goes
        // on answering 0.
        fetched_ = true;
        progress(1.0f);
    }
    bool Download(const Progress& progress) override
    {
        script_.Run(name_ + ".Download");
        // Progress is reported also when the download then answers false.
        progress(0.5f);
        return facts_.downloadResult;
    }
    void CancelAll() override { ++cancels; }
    int GetInstalledVersion() const override { return facts_.installed; }
    int GetRemoteBuildNumber() const override { return fetched_ ? facts_.remote : 0; }
    int cancels = 0;

private:
    Script& script_;
    std::string name_;
    ProductFacts facts_;
    bool fetched_ = false;
};

class ScriptedAnalytics final : public WorkerAnalytics {
public:
    void SetClientId(const std::string&) override {}
    void ReportSessionStart(const std::string&, const std::string&, bool, bool, bool, const std::string&,
                            const std::string&) override
    {
        events.push_back("SessionStart");
    }
    void ReportSelfPatch(int build) override { events.push_back("SelfPatch(" + std::to_string(build) + ")"); }
    void ReportError(int type, const std::string& message, const std::string& info) override
    {
        events.push_back("Error(" + std::to_string(type) + "," + message + "," + info + ")");
    }
    Strings events;
};

}  // namespace Bootstrapper::testing
