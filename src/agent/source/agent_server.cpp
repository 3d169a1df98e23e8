#include "agent/agent_server.h"

#include <chrono>

#include "base/log/log.h"
#include "platform/process.h"

namespace Agent {

namespace {
constexpr ostr::log::Source kMain("Main");
// The token of a connect that brought none.
const std::string kNoToken(32, '0');
// The goodbye at shutdown: one short try, whatever the agent does.
constexpr long kGoodbyeMs = 500;
// How long a failed connect is the answer to every caller.
constexpr std::chrono::milliseconds kFailureHeld(2000);
}

std::string MakePipeName(const std::string& base, int port, bool withPort) {
    std::string text = base.substr(0, 1023);
    if (withPort) text += "." + std::to_string(port);
    if (text.size() >= 2 && text[1] == ':') {
        text.replace(0, 2, "\\\\.\\pipe");
    } else if (!text.empty() && (text[0] == '/' || text[0] == '\\')) {
        // A POSIX path keeps all of itself under the pipe prefix.
        text.insert(0, "\\\\.\\pipe");
    } else {
        text.insert(0, "\\\\.\\pipe\\");
    }
    return text + ".pipe";
}

AgentServer::AgentServer(const std::string& basePath, const std::string& locale, const std::string& channelName,
                         int transportMode, const std::string& session)
    : launcher_(std::make_unique<AgentLauncher>(basePath, locale, session, AgentLauncher::ChannelFromName(channelName))),
      transportMode_(transportMode) {}

AgentServer::~AgentServer() { launcher_->RequestStop(); }

void AgentServer::EnsureConnected() { EnsureConnectedAfter(connectsEnded_.load()); }

bool AgentServer::ConnectFailedSince(unsigned seen) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (connected_ || !lastConnectFailed_) return false;
    // Also a failure that has only just ended: the lock is not fair, and the
    // thread that failed could otherwise start the next connect before a
    // waiting one gets in.
    return connectsEnded_.load() != seen || std::chrono::steady_clock::now() < lastFailEnd_ + kFailureHeld;
}

void AgentServer::EnsureConnectedAfter(unsigned seen) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (connected_) return;
    if (ConnectFailedSince(seen)) throw AgentLaunchException(lastFailPath_, lastFailStatus_);
    const bool ok = launcher_->ConnectOrLaunch();
    std::string path;
    launcher_->FindAgentExecutable(path);
    lastConnectFailed_ = !ok;
    ++connectsEnded_;
    std::lock_guard<std::mutex> state(stateLock_);
    if (ok) {
        port_ = static_cast<std::uint16_t>(launcher_->port);
        token_ = launcher_->authorization.empty() ? kNoToken : launcher_->authorization;
        agentPid_ = launcher_->agentPid;
        userId_ = launcher_->userId;
        session_ = launcher_->session;
        version_ = launcher_->version;
        agentPath_ = path;
        connected_ = true;
        return;
    }
    port_ = 0;
    token_ = kNoToken;
    lastFailPath_ = path;
    lastFailStatus_ = launcher_->GetStatus();
    lastFailEnd_ = std::chrono::steady_clock::now();
    OSTR_LOG(kMain, ostr::log::kError) << "Agent launch exception, path='" << path << "' error=" << launcher_->GetStatus();
    throw AgentLaunchException(path, launcher_->GetStatus());
}

void AgentServer::PrepareRequest(AgentRequest& request) {
    const unsigned seen = connectsEnded_.load();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    EnsureConnectedAfter(seen);
    request.host = "127.0.0.1";
    request.port = port_;
    request.headers["Authorization"] = token_;
    request.headers["pid"] = std::to_string(platform::process::CurrentProcessId());
    request.pipeName = MakePipeName(agentPath_, port_, true);
    request.pipeNameNoPort = MakePipeName(agentPath_, 0, false);
    request.transportMode = transportMode_;
    // Shutting down, or giving up on the agent, ends a request in flight at once.
    AgentLauncher* launcher = launcher_.get();
    const unsigned abandons = abandons_.load();
    request.stopped = [this, launcher, abandons] {
        return launcher->ShutdownRequested() || abandons_.load() != abandons;
    };
}

void AgentServer::ToggleTransport() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::lock_guard<std::mutex> state(stateLock_);
    if (transportMode_ == TRANSPORT_PIPE) {
        transportMode_ = TRANSPORT_HTTP;
        OSTR_LOG(kMain, ostr::log::kWarning) << "Transport changed to CURL";
    } else {
        transportMode_ = TRANSPORT_PIPE;
        OSTR_LOG(kMain, ostr::log::kWarning) << "Transport changed to NAMEDPIPE";
    }
}

void AgentServer::Abandon() {
    ++abandons_;
    launcher_->GiveUp();
}

void AgentServer::Disconnect() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    connected_ = false;
}

void AgentServer::Shutdown() {
    launcher_->RequestStop();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (port_ == 0) return;
    try {
        AgentRequest request;
        PrepareRequest(request);
        request.method = "DELETE";
        request.path = "/agent";
        request.stopped = nullptr;
        request.deadlineMs = kGoodbyeMs;
        request.httpAttempts = 1;
        AgentReply reply;
        Send(request, reply);
    } catch (...) {
        // Saying goodbye is best effort.
    }
}

// The getters never wait for a connect in progress: a dead agent's connect
// holds the connect lock for half a minute.
std::string AgentServer::GetSession() {
    std::lock_guard<std::mutex> state(stateLock_);
    return session_;
}
std::string AgentServer::GetUserId() {
    std::lock_guard<std::mutex> state(stateLock_);
    return userId_;
}
std::string AgentServer::GetVersion() {
    std::lock_guard<std::mutex> state(stateLock_);
    return version_;
}
std::string AgentServer::GetToken() {
    std::lock_guard<std::mutex> state(stateLock_);
    return token_;
}
int AgentServer::GetAgentPid() {
    std::lock_guard<std::mutex> state(stateLock_);
    return agentPid_;
}
int AgentServer::GetTransportMode() {
    std::lock_guard<std::mutex> state(stateLock_);
    return transportMode_;
}
std::uint16_t AgentServer::GetPort() {
    std::lock_guard<std::mutex> state(stateLock_);
    return port_;
}

}  // namespace Agent
