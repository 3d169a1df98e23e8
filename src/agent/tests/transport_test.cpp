/*
 * Exercises the agent transport from the bytes up: pipe requests and replies as plain strings,
 * then names and URLs, then whole sends against local peers that answer by script or stay silent.
 * Send picks HTTP, the pipe or one after the other by transportMode, while SendHttp is also called
 * directly to see its own result codes. Time-outs and the pipe folder are process-wide, so a test
 * that changes them puts them back before it ends, or later tests would run with its values.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_server.h"
#include "agent/transport.h"
#include "crv_testing/peers.h"
#include "crv_testing/scripted_server.h"
#include "platform/pipe.h"

namespace {

using Agent::AgentReply;
using Agent::AgentRequest;

// A request is method, path, header block and body, each closed by a zero byte. With no headers
// and no body the last two are just their zeros: 3+1+6+1+1+1 = 13 bytes. The length is passed
// explicitly because a string built from the literal alone would stop at the first zero.
TEST(PipeFraming, RequestBytesFollowTheFraming) {
    AgentRequest bare;
    bare.method = "GET";
    bare.path = "/agent";
    std::string text;
    Agent::BuildPipeRequest(bare, text);
    EXPECT_EQ(text, std::string("GET\0/agent\0\0\0", 13));

    AgentRequest full = bare;
    full.method = "POST";
    full.headers = {{"pid", "42"}, {"Authorization", "tok"}};
    full.body = "{}";
    // The same string is used again, so the longer request must replace the first and not follow
    // it.
    Agent::BuildPipeRequest(full, text);
    // Upper-case names sort first; each header ends in a line feed.
    EXPECT_EQ(text, std::string("POST\0/agent\0Authorization:tok\npid:42\n\0{}\0", 41));
}

TEST(PipeFraming, RepliesAreDecodedOrRefused) {
    struct Case {
        std::string message;
        bool malformed;
        int status;
        std::string body;
    };
    // A reply is a four-byte status, lowest byte first, then the body: C8 00 00 00 is 200, and 94
    // 01 00 00 is 0x0194, or 404. At most one trailing zero is taken off the body. Fewer than four
    // bytes cannot hold a status, so the reply is malformed and stays at status 0.
    const std::string json = "{\"a\":1}";
    const Case cases[] = {
        {std::string("\xC8\0\0\0", 4) + json + std::string(1, '\0'), false, 200, json},
        {std::string("\xC8\0\0\0", 4) + json, false, 200, json},                        // no trailing zero
        {std::string("\x94\x01\0\0", 4) + std::string("x\0\0", 3), false, 404, std::string("x\0", 2)},  // one zero dropped
        {std::string("\xC8\0\0\0", 4), false, 200, ""},
        {"", true, 0, ""},
        {"\xC8", true, 0, ""},
        {std::string("\xC8\0", 2), true, 0, ""},
        {std::string("\xC8\0\0", 3), true, 0, ""},
    };
    for (const Case& c : cases) {
        AgentReply reply;
        const std::string name = "pipe";
        Transport::ClientDispatcher dispatcher(&reply, &name);
        // The last argument marks the final piece. It ends the exchange even for a malformed
        // message, so the dispatcher is inactive in every case.
        dispatcher.OnReceive(reinterpret_cast<const std::uint8_t*>(c.message.data()),
                             static_cast<std::uint32_t>(c.message.size()), true);
        EXPECT_FALSE(dispatcher.IsActive());
        EXPECT_EQ(dispatcher.Malformed(), c.malformed) << c.message.size();
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

TEST(PipeFraming, LongReplyIsReassembledFromPieces) {
    std::string message("\xC8\0\0\0", 4);
    message += std::string(40000, 'x');
    AgentReply reply;
    const std::string name = "pipe";
    Transport::ClientDispatcher dispatcher(&reply, &name);
    // The 40004 bytes go in as 16384, 16384 and 7236. Only the third piece carries the final flag,
    // so the dispatcher must stay active after the first two, and the four status bytes must be
    // taken off once, not per piece.
    for (std::size_t at = 0; at < message.size(); at += 16384) {
        const std::size_t n = std::min<std::size_t>(16384, message.size() - at);
        dispatcher.OnReceive(reinterpret_cast<const std::uint8_t*>(message.data() + at), static_cast<std::uint32_t>(n),
                             at + n == message.size());
        if (at + n < message.size()) {
            EXPECT_TRUE(dispatcher.IsActive());
        }
    }
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), 40000u);
}

TEST(PipeName, WindowsAndPosixForms) {
    struct Case {
        const char* base;
        int port;
        bool withPort;
        const char* name;
    };
    // The drive prefix "C:" is dropped and the slashes stay as they are written. A base that does
    // not start with a separator gets a backslash, so "A" becomes \\.\pipe\A.pipe. The port goes
    // between the base and the ending only when the flag asks for it.
    const Case cases[] = {
        {"C:\\ProgramData\\Ostrana\\Agent\\Agent.exe", 1120, true, "\\\\.\\pipe\\ProgramData\\Ostrana\\Agent\\Agent.exe.1120.pipe"},
        {"C:\\ProgramData\\Ostrana\\Agent\\Agent.exe", 0, false, "\\\\.\\pipe\\ProgramData\\Ostrana\\Agent\\Agent.exe.pipe"},
        {"/var/lib/Ostrana/Agent/Agent.exe", 1121, true, "\\\\.\\pipe/var/lib/Ostrana/Agent/Agent.exe.1121.pipe"},
        {"A", 0, false, "\\\\.\\pipe\\A.pipe"},
        {"", 0, false, "\\\\.\\pipe\\.pipe"},
    };
    for (const Case& c : cases) EXPECT_EQ(Agent::MakePipeName(c.base, c.port, c.withPort), c.name) << c.base;
}

TEST(Transport, UnknownModeSendsNothingAndUrlIsCached) {
    AgentRequest request;
    request.transportMode = 7;
    AgentReply reply;
    // An unknown mode returns 0, the same as success, so a caller can tell that nothing was sent
    // only from the reply, not from the result.
    EXPECT_EQ(Agent::Send(request, reply), 0);
    request.path = "/x";
    EXPECT_EQ(Agent::GetUrl(request), "/x");  // no host: the path is the URL
    request.host = "127.0.0.1";
    request.port = 1120;
    EXPECT_EQ(Agent::GetUrl(request), "http://127.0.0.1:1120/x");
    // Once built with a host, the URL is kept in the request, and a later change of port has no
    // effect. The bare path returned earlier was not kept, or the host would not have shown up.
    request.port = 1;
    EXPECT_EQ(Agent::GetUrl(request), "http://127.0.0.1:1120/x");
}

AgentRequest Local(std::uint16_t port, const char* method, const char* path) {
    AgentRequest request;
    request.method = method;
    request.path = path;
    request.host = "127.0.0.1";
    request.port = port;
    return request;
}

TEST(HttpTransport, HeadersInNameOrderAndTypeOnlyWithABody) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    // One scripted answer per connection: the replies say "Connection: close", so the second send
    // needs a connection of its own.
    crv_testing::ScriptedServer server({{{ok}}, {{ok}}});
    AgentRequest get = Local(server.Port(), "DELETE", "/agent");
    get.headers = {{"pid", "7"}, {"Authorization", "abc"}};
    AgentReply reply;
    ASSERT_EQ(Agent::SendHttp(get, reply), 0);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{}");
    AgentRequest post = get;
    post.method = "POST";
    // The copy brings along the url of the first request; an empty one is built again from host,
    // port and path.
    post.url.clear();
    post.body = "{\"opt_in_feedback\":true}";
    ASSERT_EQ(Agent::SendHttp(post, reply), 0);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string& first = requests[0];
    EXPECT_EQ(first.rfind("DELETE /agent HTTP/1.1\r\n", 0), 0u) << first;
    EXPECT_NE(first.find("User-Agent: tarsel-agent/1.0\r\n"), std::string::npos);
    // The headers were given with pid first, so this order shows sorting by name and not the order
    // of insertion.
    EXPECT_LT(first.find("Authorization: abc"), first.find("pid: 7"));
    EXPECT_EQ(first.find("Content-Type"), std::string::npos);
    const std::string& second = requests[1];
    EXPECT_LT(second.find("pid: 7"), second.find("Content-Type: text/plain"));
    EXPECT_NE(second.find("Content-Length: 24\r\n"), std::string::npos);
    EXPECT_EQ(second.substr(second.size() - 24), post.body);
}

// A redirect is reported as it came, never followed to another host.
TEST(HttpTransport, RedirectsAreNotFollowed) {
    crv_testing::ScriptedServer server(
        {{{"HTTP/1.1 302 Found\r\nLocation: http://198.51.100.1/steal\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}}});
    AgentRequest request = Local(server.Port(), "GET", "/game");
    AgentReply reply;
    // A 302 is a completed transfer, so the result is 0 and the redirect shows only in the status.
    ASSERT_EQ(Agent::SendHttp(request, reply), 0);
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(server.Requests().size(), 1u);
}

// A peer that accepts and never answers costs three bounded attempts, then a failure.
TEST(HttpTransport, SilentPeerTimesOut) {
    crv_testing::ScriptedServer server({}, crv_testing::ScriptedServer::SILENT);
    const auto saved = Agent::GetTransportTimeouts();
    // Short limits keep the test quick: three attempts at 200 and 300 ms come to 1.5 s at the
    // most, which leaves room under the 3 s checked below.
    Agent::SetTransportTimeouts({200, 300});
    AgentRequest request = Local(server.Port(), "GET", "/agent");
    AgentReply reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(Agent::SendHttp(request, reply), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(server.Connections(), 3);
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(reply.body.empty());
    AgentRequest pipe = request;
    pipe.transportMode = Agent::TRANSPORT_HTTP_THEN_PIPE;
    pipe.pipeName = "\\\\.\\pipe\\crv-none-a";
    pipe.pipeNameNoPort = "\\\\.\\pipe\\crv-none-b";
    // Nobody listens on either pipe name, so the fallback fails as well and Send returns its own
    // failure value 2, not a curl code.
    EXPECT_EQ(Agent::Send(pipe, reply), 2);
    Agent::SetTransportTimeouts(saved);
}

// A peer that accepts and never answers, with the program's own 30 s
// time-outs: a deadline ends the whole send, all attempts included, and a
// stop ends a transfer in flight within its 50 ms step; over HTTP and over
// the pipe alike.
TEST(Transport, DeadlineAndStopEndASilentExchange) {
    crv_testing::ScriptedServer server({}, crv_testing::ScriptedServer::SILENT);
    crv_testing::TempDir dir("crv-pipes");
    ::chmod(dir.Path().c_str(), 0700);
    const char* saved = std::getenv("CRV_PIPE_DIR");
    ::setenv("CRV_PIPE_DIR", dir.Path().c_str(), 1);
    std::uint32_t error = 0;
    const int listener = platform::pipe::Listen("\\\\.\\pipe/x/Silent.pipe", 8, &error);
    // This must come before the thread starts: returning with a joinable std::thread in scope
    // would terminate the process. For the same reason the loop below uses only EXPECT, so that
    // the join is always reached.
    ASSERT_GE(listener, 0);
    // Accepts every connection and keeps it, unanswered.
    std::vector<int> accepted;
    std::atomic<bool> done{false};
    // Waiting in 20 ms slices lets the thread notice the done flag soon. The connections are kept
    // open because closing one would end the client's wait early. Only this thread touches the
    // list until it is joined; after that the test closes them.
    std::thread acceptor([&] {
        while (!done) {
            if (!platform::pipe::WaitReadable(listener, 20)) continue;
            const int fd = platform::pipe::Accept(listener);
            if (fd >= 0) accepted.push_back(fd);
        }
    });
    const auto savedTimeouts = Agent::GetTransportTimeouts();
    Agent::SetTransportTimeouts({3000, 30000});
    struct Case {
        int mode;
        bool stop;  // else a 400 ms deadline
    };
    for (const Case& c : {Case{Agent::TRANSPORT_HTTP, false}, Case{Agent::TRANSPORT_HTTP, true},
                          Case{Agent::TRANSPORT_PIPE, false}, Case{Agent::TRANSPORT_PIPE, true},
                          Case{Agent::TRANSPORT_HTTP_THEN_PIPE, false}}) {
        AgentRequest request = Local(server.Port(), "GET", "/game");
        request.transportMode = c.mode;
        request.pipeName = "\\\\.\\pipe/x/Silent.pipe";
        request.pipeNameNoPort = request.pipeName;
        const auto start = std::chrono::steady_clock::now();
        if (c.stop) {
            // The start time is captured by value, so the callback turns true 300 ms after the
            // case began, however often it is asked.
            request.stopped = [start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); };
        } else {
            request.deadlineMs = 400;
        }
        AgentReply reply;
        EXPECT_EQ(Agent::Send(request, reply), 2) << c.mode << c.stop;
        const auto took = std::chrono::steady_clock::now() - start;
        // The lower bound of 280 ms shows that the send really waited, with a little slack under
        // the 300 ms stop. The upper bound of 1500 ms is below both time-outs set above, so
        // neither of them can have ended the exchange.
        EXPECT_GE(took, std::chrono::milliseconds(280)) << c.mode << c.stop;
        EXPECT_LT(took, std::chrono::milliseconds(1500)) << c.mode << c.stop;
        EXPECT_EQ(reply.status, 0);
    }
    // One HTTP connection per send: nothing was tried again after its end.
    EXPECT_EQ(server.Connections(), 3);
    Agent::SetTransportTimeouts(savedTimeouts);
    done = true;
    acceptor.join();
    for (int fd : accepted) platform::pipe::Close(fd);
    platform::pipe::Close(listener);
    if (saved) ::setenv("CRV_PIPE_DIR", saved, 1); else ::unsetenv("CRV_PIPE_DIR");
}

// A reply body beyond 16 MiB fails the transfer; one of exactly 16 MiB is read.
TEST(HttpTransport, BodiesBeyondTheLimitFail) {
    const std::size_t limit = 16 * 1024 * 1024;
    struct Case {
        std::string head;
        std::size_t size;
        int result;
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // The limit is 16777216 bytes. With a Content-Length the excess is known from the header; a
    // chunked reply announces no total, so there it shows only as the data arrives.
    for (const Case& c : {Case{"", limit, CURLE_OK}, Case{"", limit + 1, CURLE_FILESIZE_EXCEEDED},
                          Case{chunked, limit + 1, CURLE_FILESIZE_EXCEEDED}}) {
        std::vector<std::string> segments;
        if (c.head.empty()) {
            segments.push_back("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.size) +
                               "\r\nConnection: close\r\n\r\n" + std::string(c.size, 'b'));
        } else {
            // 1 MiB chunks (hexadecimal 100000) and the one byte over.
            segments.push_back(c.head);
            // 16777217 / 1048576 gives 16 full chunks, and the closing one-byte chunk brings the
            // total to the limit plus one. The fixed last chunk fits only that size.
            for (std::size_t i = 0; i < c.size / (1u << 20); ++i)
                segments.push_back("100000\r\n" + std::string(1u << 20, 'b') + "\r\n");
            segments.push_back("1\r\nb\r\n0\r\n\r\n");
        }
        // The answer is scripted three times so that a repeated request would be served and
        // counted, which the single connection expected below then rules out.
        crv_testing::ScriptedServer server({{segments, 0, true}, {segments, 0, true}, {segments, 0, true}});
        AgentRequest request = Local(server.Port(), "GET", "/game");
        AgentReply reply;
        EXPECT_EQ(Agent::SendHttp(request, reply), c.result) << c.size;
        // On failure the body is empty, not cut at the limit, so a caller never sees part of a
        // reply.
        EXPECT_EQ(reply.body.size(), c.result == CURLE_OK ? c.size : 0u) << c.size;
        // Too large is not asked for again.
        EXPECT_EQ(server.Connections(), 1) << c.size;
    }
}

}  // namespace
