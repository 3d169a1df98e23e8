#pragma once
// One request and one reply with the local agent, over HTTP on loopback
// (libcurl) or over a message-mode named pipe.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/pipe/named_pipe.h"

namespace Agent {

enum TransportMode : int {
    TRANSPORT_HTTP = 0,
    TRANSPORT_PIPE = 1,
    TRANSPORT_HTTP_THEN_PIPE = 2,
    TRANSPORT_PIPE_THEN_HTTP = 3,
};

struct AgentRequest {
    std::string method;
    std::string path;
    std::string host;  // empty: path is the whole URL
    std::uint16_t port = 0;
    std::map<std::string, std::string> headers;
    std::string body;  // empty: no body
    std::string pipeName;
    std::string pipeNameNoPort;
    int transportMode = TRANSPORT_HTTP;
    std::string url;
    bool useSecondPipe = false;
    // Limits of one Send. stopped is asked every 50 ms while a transfer
    // waits, and true ends it as failed; deadlineMs (0: none beyond the
    // transports' own time-outs) bounds the whole send, every attempt and
    // both transports; httpAttempts is the number of HTTP performs.
    std::function<bool()> stopped;
    long deadlineMs = 0;
    int httpAttempts = 3;

    void Reset() { *this = AgentRequest(); }
};

struct AgentReply {
    std::int32_t status = 0;
    std::string body;
};

// Connect and whole-exchange limits of every HTTP request.
struct TransportTimeouts {
    long connectMs = 3000;
    long totalMs = 30000;
};
void SetTransportTimeouts(const TransportTimeouts& timeouts);
TransportTimeouts GetTransportTimeouts();

// A reply body beyond this fails the transfer.
inline constexpr std::size_t kMaxReplyBody = 16 * 1024 * 1024;

// 1 delivered (any HTTP status), 2 every transport tried failed, 0 unknown mode.
int Send(AgentRequest& request, AgentReply& reply);
// libcurl result, 0 on success.
int SendHttp(AgentRequest& request, AgentReply& reply);
// 0 on success, else the named-pipe client's failure value.
int SendPipe(AgentRequest& request, AgentReply& reply);
const std::string& GetUrl(AgentRequest& request);
void BuildPipeRequest(const AgentRequest& request, std::string& text);

}  // namespace Agent

namespace Transport {

// One pipe exchange: one request out, one reply in.
class ClientDispatcher : public Corvane::NamedPipe::Dispatcher {
public:
    // stillWanted, when given, is asked while the exchange waits; false ends it.
    ClientDispatcher(Agent::AgentReply* reply, const std::string* pipeName, std::function<bool()> stillWanted = {})
        : reply_(reply), pipeName_(pipeName), stillWanted_(std::move(stillWanted)) {}
    void Queue(const std::string& request) { outgoing_.push_back(request); }

    void OnReceive(const std::uint8_t* data, std::uint32_t count, bool complete) override;
    void GetRequest(std::string& request) override;
    bool IsActive() override { return active_; }
    bool KeepWaiting() override;
    const char* GetPipeName() override { return pipeName_->c_str(); }
    // A complete reply too short to hold its status, one beyond the body
    // limit, or an exchange ended because it was no longer wanted.
    bool Malformed() const { return malformed_; }

private:
    bool active_ = true;
    bool malformed_ = false;
    std::string received_;
    std::deque<std::string> outgoing_;
    Agent::AgentReply* reply_;
    const std::string* pipeName_;
    std::function<bool()> stillWanted_;
};

}  // namespace Transport
