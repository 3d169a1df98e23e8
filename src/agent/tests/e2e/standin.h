#pragma once
// A stand-in agent installed in a temporary tree as a real agent would be:
// <root>/Apps/Ostrana/Agent/Agent.exe, signed by a test CA that the client
// trusts, with its scenario beside it; and a host and controller for the
// host-side manager.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/host.h"
#include "crv_testing/peers.h"

namespace standin {

struct LoggedRequest {
    std::string transport;
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string Key() const { return method + " " + path; }
};

class Agent {
public:
    explicit Agent(const std::string& scenarioJson);
    ~Agent();

    const std::string& Root() const { return dir_.Path(); }
    std::string AgentFolder() const { return dir_.Path() + "/Apps/Ostrana/Agent"; }
    // The path the client's search starts from.
    std::string SetupPath() const { return dir_.Path() + "/Apps/Ostrana/Setup.exe"; }
    std::string InstallFolder() const { return dir_.Path() + "/Games/Ostrana"; }
    // Starts it as the test's child (else the client starts it).
    bool Start();
    void Stop();
    int Port() const;
    // POST to a control route.
    bool Control(const std::string& route, const std::string& body);
    std::vector<LoggedRequest> Requests() const;
    std::vector<std::string> Keys() const;
    std::string ReadArgs() const;
    bool ok = false;

private:
    crv_testing::TempDir dir_{"crv-standin"};
    std::string pipeDir_;
    int pid_ = -1;
};

// Makes the per-process trust store and pipe folder the tests use.
void SetUpProcess();
bool SignFile(const std::string& path);
// The test CA that signs the stand-ins (for processes that must trust them).
std::string CaFile();

class Controller : public Bootstrapper::AgentController {
public:
    Controller();
    ~Controller() override;
    // Runs the queued tasks and ends the "UI" thread. As the real window
    // does, it stops before the worker goes: its tasks call into the worker.
    void Stop();
    bool QuitRequested() override { return quit.load(); }
    void SetAgentBusy(bool busy) override { agentBusy = busy; }
    void SetZoneProgress(int zone, float progress) override;
    void PushUiTask(std::function<void()> task) override;
    void SetRequestedState(int state) override { requestedState = state; }
    void OnInstallFormRequested(const InstallFormData& form) override;

    std::atomic<bool> quit{false};
    std::atomic<bool> agentBusy{false};
    std::atomic<int> requestedState{-1};
    std::atomic<int> formsShown{0};
    std::function<void(const InstallFormData&)> onForm;
    std::mutex lock;
    std::vector<std::pair<int, float>> zones;

private:
    std::mutex queueLock_;
    std::condition_variable queueCv_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread ui_;
    // A test that would wait for ever quits instead.
    std::thread watchdog_;
};

struct HostError {
    int code;
    bool agent;
    std::map<std::string, std::string> details;
};

class Host : public Bootstrapper::AgentHost {
public:
    explicit Host(std::string setupPath) : setupPath_(std::move(setupPath)) {}
    std::string GetProcessPath() override { return ""; }
    std::string GetSetupPath() override { return setupPath_; }
    std::string GetLocale() override { return "enUS"; }
    std::string GetRegion() override { return "us"; }
    std::string GetProductUid() override { return "varkesh"; }
    std::string GetPatchUrl(const std::string& productCode) override { return "http://us.localhost:1119/" + productCode; }
    std::vector<std::string> BuildClientLaunchArguments(bool toInstallGame, bool installedThisRun, bool runOnStartup) override;
    [[noreturn]] void ThrowAgentError(int agentCode, const ::Agent::ErrorDetails& details) override {
        throw HostError{agentCode, true, details};
    }
    [[noreturn]] void ThrowBootstrapperError(int code) override { throw HostError{code, false, {}}; }
    bool QuitRequested() override { return quit.load(); }
    std::atomic<bool> quit{false};
    std::string metadata;

private:
    std::string setupPath_;
};

}  // namespace standin
