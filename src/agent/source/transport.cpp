/*
 * Sends a request to the agent over HTTP with libcurl or over a named pipe, and fills in the
 * reply. Send picks the transport or the order of two from transportMode, and gives both the same
 * deadline. The HTTP side retries one transfer in short steps and caps the body as it arrives. The
 * pipe side flattens the request to text and lets a ClientDispatcher feed it out and parse the
 * answer. An exchange that fails on either side leaves status 0 and an empty body.
 */
#include "agent/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

namespace Agent {

namespace {

// Atomic because the limits may be changed while other threads send. An HTTP send reads the
// connect limit once and the total limit before each attempt.
std::atomic<long> g_connectMs{3000};
std::atomic<long> g_totalMs{30000};

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// The flag tells a body over the limit from other write failures, which look the same to libcurl.
struct BodySink {
    std::string* body;
    bool tooLarge = false;
};

// libcurl's write callback: returning anything but n makes the transfer fail.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    // Compares with the room left, so the sum cannot overflow. With a limit of 100 and 90 bytes
    // held, 10 more are accepted and 11 are refused.
    if (n > kMaxReplyBody - std::min(sink->body->size(), kMaxReplyBody)) {
        sink->tooLarge = true;
        return 0;
    }
    try {
        // A large body gets room for the limit at once: doubling on the way
        // would copy it over and over and hold up to twice the limit.
        std::string& body = *sink->body;
        if (body.size() + n > body.capacity() && body.size() + n > (1u << 20)) body.reserve(kMaxReplyBody);
        body.append(data, n);
    } catch (...) {
        // An exception, such as a failed allocation, must not pass through libcurl's C code, so it
        // becomes a failed write.
        return 0;
    }
    return n;
}

// The end of the whole send, when the request sets one.
std::optional<Clock::time_point> SendDeadline(const AgentRequest& request) {
    if (request.deadlineMs <= 0) return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(request.deadlineMs);
}

// Rounds toward zero, so less than one millisecond left counts as 0; a past deadline gives 0 or a
// negative number.
long MsLeft(Clock::time_point until) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
}

// One perform, in 50 ms steps so that a stop is seen at once.
CURLcode PerformStoppable(CURLM* multi, CURL* curl, const std::function<bool()>& stopped) {
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            // Stands if libcurl reports no finished message for this handle.
            result = CURLE_RECV_ERROR;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == curl) result = message->data.result;
            }
            break;
        }
        // Asked after the perform, so a transfer that has just finished keeps its result even if a
        // stop arrives.
        if (stopped && stopped()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Returns early on socket activity; 50 ms is only the longest wait before the stop is
        // asked again.
        curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    // Ends a transfer still under way and frees the handle, so that the next attempt can add it
    // again.
    curl_multi_remove_handle(multi, curl);
    return result;
}

int SendHttpUntil(AgentRequest& request, AgentReply& reply, std::optional<Clock::time_point> until) {
    InitCurlOnce();
    CURL* curl = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!curl || !multi) {
        if (curl) curl_easy_cleanup(curl);
        if (multi) curl_multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    // An HTTP error status still counts as a completed exchange: a 404 gives result 0 and
    // reply.status 404.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_URL, GetUrl(request).c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "tarsel-agent/1.0");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // The protocol has no redirects; a peer that sends one is not followed.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, g_connectMs.load());
    // Refuses a reply whose announced length is over the limit; AppendBody covers those that
    // announce none.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBody));
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    if (!request.body.empty()) {
        // libcurl keeps only the pointer, so request.body must stay unchanged until the transfers
        // end. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        list = curl_slist_append(list, "Content-Type: text/plain");
        // Loopback peers answer at once; waiting for 100-continue only adds delay.
        list = curl_slist_append(list, "Expect:");
    }
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    BodySink sink{&reply.body};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // Remains the result when no attempt runs, because httpAttempts is below 1 or the deadline has
    // already passed.
    CURLcode result = CURLE_OPERATION_TIMEDOUT;
    for (int attempt = 0; attempt < request.httpAttempts; ++attempt) {
        long totalMs = g_totalMs.load();
        bool toDeadline = false;
        if (until) {
            const long left = MsLeft(*until);
            // Must come before the option is set: libcurl takes a time-out of 0 as no limit.
            if (left <= 0) break;
            // The shorter limit wins. With 30000 ms per attempt and 20000 left, the attempt gets
            // 20000 and its time-out ends the send; with 45000 left it gets 30000 and may be
            // retried.
            if (totalMs <= 0 || left < totalMs) {
                totalMs = left;
                toDeadline = true;
            }
        }
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, totalMs);
        // Each attempt starts from an empty reply, so a cut attempt leaves nothing behind.
        reply.body.clear();
        reply.status = 0;
        result = PerformStoppable(multi, curl, request.stopped);
        // Neither a stop nor a body over the limit gets better by asking again.
        if (result == CURLE_OK || result == CURLE_ABORTED_BY_CALLBACK || sink.tooLarge ||
            result == CURLE_FILESIZE_EXCEEDED)
            break;
        // The send's deadline has come, whatever is left of it by the clock.
        if (toDeadline && result == CURLE_OPERATION_TIMEDOUT) break;
    }
    // libcurl reports the refused write as a write error; this gives both kinds of oversized reply
    // the same code.
    if (sink.tooLarge) result = CURLE_FILESIZE_EXCEEDED;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    reply.status = result == CURLE_OK ? static_cast<std::int32_t>(code) : 0;
    if (result != CURLE_OK) {
        reply.body.clear();
        // Gives back the memory too, since AppendBody may have reserved the full limit.
        reply.body.shrink_to_fit();
    }
    curl_slist_free_all(list);
    curl_multi_cleanup(multi);
    curl_easy_cleanup(curl);
    return static_cast<int>(result);
}

bool Stopped(const AgentRequest& request) { return request.stopped && request.stopped(); }

int SendPipeUntil(AgentRequest& request, AgentReply& reply, std::optional<Clock::time_point> until) {
    std::string text;
    BuildPipeRequest(request, text);
    // Used between the attempts and, through the dispatcher, during each one.
    auto stillWanted = [&request, until] {
        return !Stopped(request) && (!until || Clock::now() < *until);
    };
    int result = -1;
    for (int attempt = 0; attempt < 2 && stillWanted(); ++attempt) {
        // The second attempt uses the other pipe name. The switch stays in the request, so a later
        // send of it starts with the name tried last.
        if (attempt == 1) request.useSecondPipe = !request.useSecondPipe;
        const std::string& name = request.useSecondPipe ? request.pipeNameNoPort : request.pipeName;
        reply.status = 0;
        reply.body.clear();
        Transport::ClientDispatcher dispatcher(&reply, &name, stillWanted);
        dispatcher.Queue(text);
        result = Corvane::NamedPipe::SendRequest(dispatcher);
        // The pipe call can succeed while the message was unusable or the wait was given up; both
        // count as failures.
        if (result == 0 && dispatcher.Malformed()) result = -1;
        if (result == 0) return 0;
    }
    reply.status = 0;
    reply.body.clear();
    return result;
}

}  // namespace

void SetTransportTimeouts(const TransportTimeouts& timeouts) {
    g_connectMs = timeouts.connectMs;
    g_totalMs = timeouts.totalMs;
}

TransportTimeouts GetTransportTimeouts() { return {g_connectMs.load(), g_totalMs.load()}; }

const std::string& GetUrl(AgentRequest& request) {
    if (request.host.empty()) return request.path;
    // Built once and kept: later changes to host, port or path have no effect while url is filled.
    if (request.url.empty()) {
        request.url = "http://" + request.host + ":" + std::to_string(request.port) + request.path;
    }
    return request.url;
}

int SendHttp(AgentRequest& request, AgentReply& reply) { return SendHttpUntil(request, reply, SendDeadline(request)); }

// Layout: method, path, header lines and body, each part closed by a zero byte. GET on /game with
// one header A of value 1 and no body takes 4 + 6 + 5 + 1 = 16 bytes.
void BuildPipeRequest(const AgentRequest& request, std::string& text) {
    text.clear();
    text.append(request.method).push_back('\0');
    text.append(request.path).push_back('\0');
    for (const auto& [name, value] : request.headers) {
        text.append(name).append(":").append(value).push_back('\n');
    }
    text.push_back('\0');
    text.append(request.body);
    text.push_back('\0');
}

int SendPipe(AgentRequest& request, AgentReply& reply) { return SendPipeUntil(request, reply, SendDeadline(request)); }

// Returns 1 on success, 2 on failure and 0 for an unknown mode, where nothing is sent.
int Send(AgentRequest& request, AgentReply& reply) {
    // Taken once, so a fallback gets only what remains: if HTTP uses 4000 of 5000 ms, the pipe has
    // 1000.
    const auto until = SendDeadline(request);
    int r = 0;
    switch (request.transportMode) {
        case TRANSPORT_HTTP: r = SendHttpUntil(request, reply, until); break;
        case TRANSPORT_PIPE: r = SendPipeUntil(request, reply, until); break;
        case TRANSPORT_HTTP_THEN_PIPE:
            r = SendHttpUntil(request, reply, until);
            if (r != 0 && !Stopped(request)) r = SendPipeUntil(request, reply, until);
            break;
        case TRANSPORT_PIPE_THEN_HTTP:
            r = SendPipeUntil(request, reply, until);
            if (r != 0 && !Stopped(request)) r = SendHttpUntil(request, reply, until);
            break;
        default: return 0;
    }
    return r == 0 ? 1 : 2;
}

}  // namespace Agent

namespace Transport {

// Giving up also marks the exchange malformed, so it cannot pass for a success. A reply already
// complete is inactive by then and stays valid.
bool ClientDispatcher::KeepWaiting() {
    if (active_ && stillWanted_ && !stillWanted_()) {
        active_ = false;
        malformed_ = true;
    }
    return active_;
}

void ClientDispatcher::OnReceive(const std::uint8_t* data, std::uint32_t count, bool complete) {
    if (malformed_) return;
    // The extra 4 bytes are the status in front of the body, so the body itself may reach the full
    // limit.
    if (count > Agent::kMaxReplyBody + 4 - std::min(received_.size(), Agent::kMaxReplyBody + 4)) {
        active_ = false;
        malformed_ = true;
        received_.clear();
        return;
    }
    received_.append(reinterpret_cast<const char*>(data), count);
    if (!complete) return;
    // Every complete message ends the exchange; one too short for its status fails it.
    active_ = false;
    if (received_.size() < 4) {
        malformed_ = true;
        return;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(received_.data());
    // The status is little-endian whatever the machine's byte order: 94 01 00 00 in hex gives 404.
    // Widening to unsigned first keeps the shift by 24 well defined.
    reply_->status = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                               (static_cast<std::uint32_t>(b[2]) << 16) |
                                               (static_cast<std::uint32_t>(b[3]) << 24));
    reply_->body.assign(received_, 4, std::string::npos);
    // Drops a single closing zero byte; further ones stay part of the body.
    if (!reply_->body.empty() && reply_->body.back() == '\0') reply_->body.pop_back();
}

// Hands out the queued texts in the order they were added; asking once more after the last one
// ends the exchange.
void ClientDispatcher::GetRequest(std::string& request) {
    if (outgoing_.empty()) {
        // Nothing more to send: the exchange is over.
        request.clear();
        active_ = false;
        return;
    }
    request = outgoing_.front();
    outgoing_.pop_front();
}

}  // namespace Transport
