#pragma once
// The client's connection to the local agent: what the last handshake said,
// the headers and transport of every request, transport switching and the
// goodbye at shutdown.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent_launcher.h"
#include "agent/transport.h"
#include "base/misc/refcount.h"

namespace Agent {

class AgentLaunchException : public std::exception {
public:
    AgentLaunchException(const std::string& path, int status) : path_(path), status_(status) {}
    const char* what() const noexcept override { return path_.c_str(); }
    const std::string& path() const { return path_; }
    int status() const { return status_; }

private:
    std::string path_;
    int status_;
};

// "\\.\pipe" in place of a drive and colon, or before a POSIX path; then
// the port when asked for, and ".pipe".
std::string MakePipeName(const std::string& base, int port, bool withPort);

class AgentServer : public Corvane::Lock::RefCounted {
public:
    AgentServer(const std::string& basePath, const std::string& locale, const std::string& channelName,
                int transportMode, const std::string& session);
    ~AgentServer() override;

    void EnsureConnected();
    // As EnsureConnected, except that a connect that ended in failure after
    // ConnectsEnded() gave seen, or less than 2 s ago, is not tried again:
    // its failure is thrown. A caller that waited for the lock through a dead
    // agent's whole connect does not start another one.
    void EnsureConnectedAfter(unsigned seen);
    unsigned ConnectsEnded() const { return connectsEnded_; }
    bool ConnectFailedSince(unsigned seen);
    void PrepareRequest(AgentRequest& request);
    void ToggleTransport();
    void Shutdown();
    // Forces the next request to greet the agent again.
    void Disconnect();
    // The client gives up on the agent: a request in flight ends as failed,
    // and an agent this server's launcher started is ended. Takes no lock, so
    // a connect in progress does not hold it up.
    void Abandon();

    std::recursive_mutex& Lock() { return lock_; }
    AgentLauncher& Launcher() { return *launcher_; }
    std::string GetSession();
    std::string GetUserId();
    std::string GetVersion();
    std::string GetToken();
    int GetAgentPid();
    int GetTransportMode();
    std::uint16_t GetPort();

private:
    std::unique_ptr<AgentLauncher> launcher_;
    std::string token_;
    std::string agentPath_;
    std::string session_;
    std::uint16_t port_ = 0;
    int agentPid_ = -1;
    std::string userId_;
    bool connected_ = false;
    std::atomic<unsigned> connectsEnded_{0};
    std::atomic<unsigned> abandons_{0};
    bool lastConnectFailed_ = false;
    int lastFailStatus_ = 0;
    std::string lastFailPath_;
    std::chrono::steady_clock::time_point lastFailEnd_;
    int transportMode_;
    std::recursive_mutex lock_;
    // Guards the fields the getters read; taken inside lock_ by writers.
    std::mutex stateLock_;
    std::string version_;
};

}  // namespace Agent
