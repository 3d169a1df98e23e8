#pragma once
// Finds the agent's executable and port, starts the agent when it does not
// answer, and greets it. The greeting is accepted only from the verified
// agent executable listening on the port.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Agent {

enum AgentLaunchStatus : int {
    AGENT_LAUNCH_OK = 0,
    AGENT_LAUNCH_NOT_FOUND = 1,
    AGENT_LAUNCH_NO_HANDSHAKE = 2,
    AGENT_LAUNCH_SIGNATURE = 3,
};

enum AgentChannel : int {
    AGENT_CHANNEL_DEFAULT = 1,
    AGENT_CHANNEL_RETAIL = 2,
    AGENT_CHANNEL_BETA = 3,
    AGENT_CHANNEL_PTR = 4,
};

inline constexpr int kDefaultAgentPort = 1120;

// Where the handshake's timings come from; tests shorten them.
struct LauncherTimings {
    std::uint32_t launchWaitMs = 30000;
    std::uint32_t pollMs = 100;
    std::uint32_t afterLaunchMs = 100;
    // One greeting on one port, its attempts included. An agent that is busy
    // starting up can take seconds (3 s has been seen); one that accepts and
    // stays silent this long is dead. Inside the wait after a launch a
    // greeting gets no more than what is left of that wait.
    std::uint32_t handshakeMs = 10000;
};

class AgentLauncher {
public:
    AgentLauncher(const std::string& basePath, const std::string& locale, const std::string& session, int channel);
    ~AgentLauncher();
    AgentLauncher(const AgentLauncher&) = delete;
    AgentLauncher& operator=(const AgentLauncher&) = delete;

    // The path of Agent.exe; false when none exists. out holds the last
    // candidate tried either way.
    bool FindAgentExecutable(std::string& out);
    int GetAgentPort();
    bool LaunchAgent();
    bool Handshake();
    // Ends the agents this launcher started that still run.
    void EndStartedAgents();
    // The client gives up on the agent: a greeting in progress ends, a
    // connect in progress starts no agent, and those started here are ended.
    void GiveUp();
    // What a greeting reply gives; an absent optional leaves the launcher's value.
    struct Greeting {
        std::string version;
        int pid = 0;
        std::optional<std::string> userId;
        std::optional<std::string> authorization;
        std::optional<std::string> session;
    };
    // False, with the log line, when the body has no usable version or pid.
    static bool ReadGreeting(const std::string& body, Greeting* out);
    bool ConnectOrLaunch();
    int GetStatus() const { return status_; }
    static int ChannelFromName(const std::string& name);
    // The "--locale=..." and following arguments the agent is started with.
    std::vector<std::string> BuildLaunchArguments() const;

    void RequestStop() { stopRequested_ = true; }
    // Also true once the check set here says so (the user quit); set it
    // before any thread uses the launcher.
    bool StopRequested() const { return stopRequested_ || (stopCheck_ && stopCheck_()); }
    void SetStopCheck(std::function<bool()> check) { stopCheck_ = std::move(check); }
    // Only RequestStop (the owner shuts down).
    bool ShutdownRequested() const { return stopRequested_; }
    void SetTimings(const LauncherTimings& timings) { timings_ = timings; }
    // Off only in tests whose peer is not the signed agent.
    void SetPeerCheck(bool on) { peerCheck_ = on; }

    bool connected = false;
    int agentPid = -1;
    std::string userId;
    int port = kDefaultAgentPort;
    std::string version;
    std::string authorization;
    std::string session;

private:
    bool PeerIsAgent(int listenPort, int replyPid, std::string* peerUser);
    // A greeting that ends early once the client gave up after `epoch`.
    bool HandshakeWithin(std::uint32_t deadlineMs, unsigned epoch);
    void Sleep(std::uint32_t ms);

    std::string basePath_;
    std::string locale_;
    int status_ = 0;
    int channel_;
    int lastPort_ = 0;
    std::atomic<bool> stopRequested_{false};
    std::atomic<unsigned> givenUp_{0};
    std::function<bool()> stopCheck_;
    LauncherTimings timings_;
    bool peerCheck_ = true;
    // The pids and executable of the agents LaunchAgent started.
    std::mutex startedLock_;
    std::vector<int> startedPids_;
    std::string startedPath_;
};

}  // namespace Agent
