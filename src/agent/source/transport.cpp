#include "agent/transport.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace Agent {

namespace {

std::atomic<long> g_connectMs{3000};
std::atomic<long> g_totalMs{30000};

void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    try {
        body->append(data, size * count);
    } catch (...) {
        return 0;
    }
    return size * count;
}

}  // namespace

void SetTransportTimeouts(const TransportTimeouts& timeouts) {
    g_connectMs = timeouts.connectMs;
    g_totalMs = timeouts.totalMs;
}

TransportTimeouts GetTransportTimeouts() { return {g_connectMs.load(), g_totalMs.load()}; }

const std::string& GetUrl(AgentRequest& request) {
    if (request.host.empty()) return request.path;
    if (request.url.empty()) {
        request.url = "http://" + request.host + ":" + std::to_string(request.port) + request.path;
    }
    return request.url;
}

int SendHttp(AgentRequest& request, AgentReply& reply) {
    InitCurlOnce();
    CURL* curl = curl_easy_init();
    if (!curl) return CURLE_FAILED_INIT;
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
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, g_totalMs.load());
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    if (!request.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        list = curl_slist_append(list, "Content-Type: text/plain");
        // Loopback peers answer at once; waiting for 100-continue only adds delay.
        list = curl_slist_append(list, "Expect:");
    }
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    CURLcode result = CURLE_OK;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Each attempt starts from an empty reply, so a cut attempt leaves nothing behind.
        reply.body.clear();
        reply.status = 0;
        result = curl_easy_perform(curl);
        if (result == CURLE_OK) break;
    }
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    reply.status = result == CURLE_OK ? static_cast<std::int32_t>(code) : 0;
    if (result != CURLE_OK) reply.body.clear();
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return static_cast<int>(result);
}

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

int SendPipe(AgentRequest& request, AgentReply& reply) {
    std::string text;
    BuildPipeRequest(request, text);
    int result = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) request.useSecondPipe = !request.useSecondPipe;
        const std::string& name = request.useSecondPipe ? request.pipeNameNoPort : request.pipeName;
        reply.status = 0;
        reply.body.clear();
        Transport::ClientDispatcher dispatcher(&reply, &name);
        dispatcher.Queue(text);
        result = Corvane::NamedPipe::SendRequest(dispatcher);
        if (result == 0 && dispatcher.Malformed()) result = -1;
        if (result == 0) return 0;
    }
    reply.status = 0;
    reply.body.clear();
    return result;
}

int Send(AgentRequest& request, AgentReply& reply) {
    int r = 0;
    switch (request.transportMode) {
        case TRANSPORT_HTTP: r = SendHttp(request, reply); break;
        case TRANSPORT_PIPE: r = SendPipe(request, reply); break;
        case TRANSPORT_HTTP_THEN_PIPE:
            r = SendHttp(request, reply);
            if (r != 0) r = SendPipe(request, reply);
            break;
        case TRANSPORT_PIPE_THEN_HTTP:
            r = SendPipe(request, reply);
            if (r != 0) r = SendHttp(request, reply);
            break;
        default: return 0;
    }
    return r == 0 ? 1 : 2;
}

}  // namespace Agent

namespace Transport {

void ClientDispatcher::OnReceive(const std::uint8_t* data, std::uint32_t count, bool complete) {
    received_.append(reinterpret_cast<const char*>(data), count);
    if (!complete) return;
    // Every complete message ends the exchange; one too short for its status fails it.
    active_ = false;
    if (received_.size() < 4) {
        malformed_ = true;
        return;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(received_.data());
    reply_->status = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                                               (static_cast<std::uint32_t>(b[2]) << 16) |
                                               (static_cast<std::uint32_t>(b[3]) << 24));
    reply_->body.assign(received_, 4, std::string::npos);
    if (!reply_->body.empty() && reply_->body.back() == '\0') reply_->body.pop_back();
}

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
