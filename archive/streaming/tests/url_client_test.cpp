// The URL client against real nginx (ranges, TLS) and a scripted peer for
// answers nginx cannot give on demand (late first byte, short body, wrong
// ranges, statuses).
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crv_testing/peers.h"
#include "crv_testing/scripted_server.h"
#include "streaming/url_client.h"

namespace Corvane::URL {
namespace {

using crv_testing::NginxServer;
using crv_testing::ScriptedServer;
using crv_testing::TempDir;

// Records what the client reports, for the assertions.
class Recorder : public HttpCallback {
public:
    // The base class gets a string buffer, which is what makes the downcast in Body() valid.
    explicit Recorder(std::uint32_t timeoutMs = 3000)
        : HttpCallback(std::make_shared<StringBuffer_T>(), timeoutMs) {}
    void OnResponseStarted() override { started = true; }
    void OnStatusCode(std::uint32_t status) override {
        // The status is noted before the base class handles it, and both calls are needed: the
        // base still has to see the status.
        statuses.push_back(status);
        HttpCallback::OnStatusCode(status);
    }
    bool OnData(const void* data, std::uint32_t size) override {
        // Counting deliveries tells a body that never arrived from one that was merely empty,
        // which Body() alone cannot show.
        ++chunks;
        return HttpCallback::OnData(data, size);
    }
    const std::string& Body() { return static_cast<StringBuffer_T&>(*Buffer()).Text(); }
    std::atomic<bool> started{false};
    std::vector<std::uint32_t> statuses;
    std::atomic<int> chunks{0};
};

// An empty path gives the bare address, the form the server lists take; the object's path is then
// joined on by the download.
std::string Url(std::uint16_t port, const std::string& path = "/f") {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Each header passed in must bring its own CRLF, because the closing header and the blank line are
// appended directly after it.
std::string Response(const std::string& status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

// The repeating alphabet ties each byte to its offset, so a shifted range shows unless the shift
// is a multiple of 26. Offset 500 holds 'g', since 500 % 26 is 6.
std::string Bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

TEST(UrlClient, RangedRequestsAgainstNginx) {
    TempDir root("crv-url");
    const std::string content = Bytes(100000);
    root.Write("data.bin", content);
    NginxServer nginx({root.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();

    // Both ends are inclusive: 500 to 16883 is 16384 bytes, and 99990 to 99999 is the last ten of
    // the file. Hence the + 1 in the expected length.
    for (auto [first, last] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 99}, {500, 16883}, {99990, 99999}}) {
        auto request = std::make_shared<Recorder>();
        request->SetRange(first, last);
        ASSERT_TRUE(ExecuteRequest(Url(nginx.Port(), "/data.bin"), request));
        EXPECT_EQ(request->ResultCode(), kResultSuccess);
        EXPECT_EQ(request->statuses, std::vector<std::uint32_t>{206});
        EXPECT_EQ(request->Body(), content.substr(static_cast<std::size_t>(first),
                                                  static_cast<std::size_t>(last - first + 1)));
    }
    auto whole = std::make_shared<Recorder>();
    ASSERT_TRUE(ExecuteRequest(Url(nginx.Port(), "/data.bin"), whole));
    EXPECT_EQ(whole->ResultCode(), kResultSuccess);
    EXPECT_EQ(whole->Body(), content);

    auto missing = std::make_shared<Recorder>();
    ASSERT_TRUE(ExecuteRequest(Url(nginx.Port(), "/none.bin"), missing));
    EXPECT_EQ(missing->ResultCode(), kResultNotFound);
    EXPECT_EQ(missing->statuses, std::vector<std::uint32_t>{404});
    // nginx sends an error page with its 404; zero chunks means that page was not passed on as
    // file data.
    EXPECT_EQ(missing->chunks.load(), 0);

    auto headOnly = std::make_shared<Recorder>();
    headOnly->SetWantsBody(false);
    ASSERT_TRUE(ExecuteRequest(Url(nginx.Port(), "/data.bin"), headOnly));
    EXPECT_EQ(headOnly->ResultCode(), kResultSuccess);
    EXPECT_EQ(headOnly->chunks.load(), 0);
}

// ExecuteRequest returns false for a request it will not start, which differs from returning true
// with a failing result code. The connection count of zero at the end shows that the refusals with
// a valid address came before any traffic.
TEST(UrlClient, RequestsThatDoNotStart) {
    ScriptedServer server({});
    auto backwards = std::make_shared<Recorder>();
    backwards->SetRange(100, 50);
    EXPECT_FALSE(ExecuteRequest(Url(server.Port()), backwards));
    EXPECT_FALSE(ExecuteRequest("", std::make_shared<Recorder>()));
    EXPECT_FALSE(ExecuteRequest("ftp://127.0.0.1/x", std::make_shared<Recorder>()));
    EXPECT_FALSE(ExecuteRequest("file:///etc/passwd", std::make_shared<Recorder>()));
    auto injected = std::make_shared<Recorder>();
    // A line break in a value would end this header and begin another, so the whole request is
    // refused.
    injected->Headers()["X-Test"] = "a\r\nInjected: yes";
    EXPECT_FALSE(ExecuteRequest(Url(server.Port()), injected));
    auto badName = std::make_shared<Recorder>();
    // HTTP does not allow a space in a header name.
    badName->Headers()["Bad Name"] = "v";
    EXPECT_FALSE(ExecuteRequest(Url(server.Port()), badName));
    // A refused request is not marked completed, so the return value is what tells the caller.
    EXPECT_FALSE(backwards->Completed());
    EXPECT_EQ(server.Connections(), 0);
}

TEST(UrlClient, ScriptedAnswers) {
    struct Case {
        const char* name;
        std::string reply;
        // Inclusive range; -1 in both asks for the whole file and must leave the Range header out.
        std::int64_t first, last;
        std::int32_t result;
        std::string body;
    };
    const std::string ten = "0123456789";
    // The result and the kept bytes are checked together, because a failing request may still hold
    // data. The short body keeps its 600 of 1000 bytes and is incomplete; a whole 150-byte answer
    // to 0..99 keeps 100 and is stopped; the same answer to 100..109 keeps none.
    const std::vector<Case> cases = {
        {"short body against Content-Length", Response("200 OK", "Content-Length: 1000\r\n", Bytes(600)), -1, -1,
         kResultIncomplete, Bytes(600)},
        {"304", Response("304 Not Modified", "", ""), -1, -1, kResultNotModified, ""},
        {"400", Response("400 Bad Request", "Content-Length: 0\r\n", ""), -1, -1, kResultBadRequest, ""},
        {"403", Response("403 Forbidden", "Content-Length: 0\r\n", ""), -1, -1, kResultForbidden, ""},
        {"500", Response("500 Oops", "Content-Length: 0\r\n", ""), -1, -1, kResultFailure, ""},
        // A range from 0 answered whole: the client keeps what it asked for and stops.
        {"200 for a range from 0", Response("200 OK", "Content-Length: 150\r\n", Bytes(150)), 0, 99, kResultStopped,
         Bytes(100)},
        // The start of the file is not bytes 100..109.
        {"200 for a range from 100", Response("200 OK", "Content-Length: 150\r\n", Bytes(150)), 100, 109,
         kResultFailure, ""},
        {"206 of another range",
         Response("206 Partial Content", "Content-Range: bytes 0-9/150\r\nContent-Length: 10\r\n", ten), 100, 109,
         kResultFailure, ""},
        {"206 of the range",
         Response("206 Partial Content", "Content-Range: bytes 100-109/150\r\nContent-Length: 10\r\n", ten), 100, 109,
         kResultSuccess, ten},
    };
    for (const Case& c : cases) {
        // Each case gets its own server with one reply: the segments to send, no pause between
        // them, then a close. The close is what ends the short body early.
        ScriptedServer server({{{c.reply}, 0, true}});
        auto request = std::make_shared<Recorder>();
        request->SetRange(c.first, c.last);
        ASSERT_TRUE(ExecuteRequest(Url(server.Port()), request)) << c.name;
        EXPECT_EQ(request->ResultCode(), c.result) << c.name;
        EXPECT_EQ(request->Body(), c.body) << c.name;
        const auto requests = server.Requests();
        // Exactly one request also shows that a failing answer is not asked for again.
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].find("Range:") != std::string::npos, c.first >= 0) << c.name;
        EXPECT_NE(requests[0].find("User-Agent: Corvane Web Client\r\n"), std::string::npos) << c.name;
    }
}

TEST(UrlClient, TimeOutsAndRefusedConnections) {
    // The peer never answers, so only the request's own 1000 ms limit can end it.
    ScriptedServer silent({}, ScriptedServer::SILENT);
    auto stalled = std::make_shared<Recorder>(1000);
    ASSERT_TRUE(ExecuteRequest(Url(silent.Port()), stalled));
    EXPECT_EQ(stalled->ResultCode(), kResultTimeout);

    auto refused = std::make_shared<Recorder>(1000);
    // Nothing is expected to listen on a free port, so the connection is refused, which must be
    // reported apart from a time-out.
    ASSERT_TRUE(ExecuteRequest(Url(crv_testing::FreePort()), refused));
    EXPECT_EQ(refused->ResultCode(), kResultCannotConnect);

    auto unknown = std::make_shared<Recorder>(1000);
    // The .invalid top-level domain is reserved and does not resolve, so this fails at the name
    // lookup, before any connection.
    ASSERT_TRUE(ExecuteRequest("http://no-such-host.invalid/x", unknown));
    EXPECT_EQ(unknown->ResultCode(), kResultHostNotResolved);
}

TEST(UrlClient, TlsIsVerified) {
    TempDir root("crv-url-tls");
    root.Write("x.txt", "secret bytes");
    TempDir caDir("crv-url-ca");
    crv_testing::TestCa ca(caDir.Path());
    ASSERT_TRUE(ca.Ok());
    // The certificate has to name the host used in the URL below, or the first request would fail
    // on the name and not test the CA.
    const auto good = ca.Issue("localhost", {"localhost", "127.0.0.1"});
    NginxServer nginx({root.Path(), good.cert, good.key, ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    const std::string url = "https://localhost:" + std::to_string(nginx.TlsPort()) + "/x.txt";

    // The CA file is set for the client as a whole, not per request, so it stays in force for
    // later requests until it is set again.
    SetCaFile(ca.CertFile());
    auto trusted = std::make_shared<Recorder>();
    ASSERT_TRUE(ExecuteRequest(url, trusted));
    EXPECT_EQ(trusted->ResultCode(), kResultSuccess);
    EXPECT_EQ(trusted->Body(), "secret bytes");

    // Only the CA file changes between the two requests, so the failure comes from verification.
    // The body must stay empty: no bytes are handed over from a peer that was not verified.
    SetCaFile("/nonexistent-ca.pem");
    auto untrusted = std::make_shared<Recorder>();
    ASSERT_TRUE(ExecuteRequest(url, untrusted));
    EXPECT_EQ(untrusted->ResultCode(), kResultFailure);
    EXPECT_TRUE(untrusted->Body().empty());
    SetCaFile("");
}

TEST(ServerList, ScoresByHand) {
    Lock::RefPtr<ServerList> list(new ServerList);
    ServerList::Server fresh;
    // With no history each of the four factors is at its full 1.1, and 100 x 1.1^4 is 146.41. An
    // untried server therefore outranks the tried one below, which scores 43.56.
    EXPECT_DOUBLE_EQ(list->Score(fresh), 146.41);
    ServerList::Server tried;
    tried.attempts = 2;
    tried.failures = 1;
    // Latency samples are in nanoseconds: 500e6 is 500 ms.
    tried.latency.Add(500e6);  // half the 1000 ms scale
    // (1.1 - 0.5) x 100 x (1.1 - 1/2) x (1.1 - 0) x 1.1 (no throughput yet)
    EXPECT_NEAR(list->Score(tried), 0.6 * 100 * 0.6 * 1.1 * 1.1, 1e-9);

    // The window holds two samples, so after the third Add it has 7 and 3, which average 5.
    MovingAverage average(2);
    average.Add(1);
    average.Add(3);
    average.Add(7);  // replaces the first sample
    EXPECT_DOUBLE_EQ(average.Average(), 5.0);
}

TEST(ServerList, SlowFirstServerIsAbandoned) {
    const std::string body = Bytes(64);
    const std::string ok = Response("200 OK", "Content-Length: 64\r\n", body);
    // The empty first segment followed by an 800 ms pause delays the first byte, while the
    // connection itself is accepted at once.
    ScriptedServer slow({{{"", ok}, 800, true}});
    ScriptedServer fast({{{ok}, 0, true}});
    Lock::RefPtr<ServerList> list(new ServerList);
    list->AddServer(Url(slow.Port(), ""));
    list->AddServer(Url(fast.Port(), ""));
    // The delay must lie well under the slow server's 800 ms, so that the switch happens before
    // its answer can arrive.
    list->SetSwitchDelayMs(200);
    // Both untried servers score alike; pick draws until the slow one sorts first.
    std::uint32_t seed = 1;
    // The search looks for a seed whose first draw is above its second, as the slow server was
    // added first and so takes the first draw.
    for (;; ++seed) {
        RuntimeRandom::Seed(seed);
        const std::uint32_t a = RuntimeRandom::Next() % 100, b = RuntimeRandom::Next() % 100;
        if (a > b) break;
    }
    // The search used up two draws, so the generator is seeded again right before the download to
    // make it see the same pair.
    RuntimeRandom::Seed(seed);
    auto request = std::make_shared<Recorder>();
    ASSERT_TRUE(DownloadFromServers(list.Get(), "/obj", request));
    EXPECT_EQ(request->ResultCode(), kResultSuccess);
    EXPECT_EQ(request->Body(), body);
    // One request on each side shows that the slow server really was tried first and that the fast
    // one took over.
    EXPECT_EQ(slow.Requests().size(), 1u);
    EXPECT_EQ(fast.Requests().size(), 1u);
    ASSERT_EQ(list->ServerCount(), 2u);
    // Starts at a value no counter can have, so a server missing from the list fails the check.
    // The search goes by address and does not rely on the list's order.
    double slowTimeouts = -1;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto server = list->Snapshot(i);
        if (server.address == Url(slow.Port(), "")) slowTimeouts = server.timeouts;
    }
    // Being abandoned counts as a time-out for the server.
    EXPECT_EQ(slowTimeouts, 1.0);
    list->ClearTried();
}

// A peer that keeps sending, but below the low-speed rule: never idle for
// the request's time-out, yet it must not hold the request for ever.
TEST(UrlClient, TricklingPeerEndsByTheLowSpeedRule) {
    const std::string body = Bytes(20000);
    ScriptedServer::Reply drip;
    drip.segments.push_back("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\nConnection: close\r\n\r\n");
    // 200 pieces of 100 bytes, each 250 ms apart, stay far inside the 3000 ms idle limit of the
    // request.
    for (std::size_t at = 0; at < body.size(); at += 100) drip.segments.push_back(body.substr(at, 100));
    drip.pauseMs = 250;  // 400 bytes a second, 50 s for the whole body
    drip.closeAfter = true;
    ScriptedServer trickle({drip});
    // Below 1024 bytes a second for 2 seconds ends a transfer; the 400 sent here fall under that.
    // The rule is shared by later requests, so it is relaxed to 20 seconds once this one is done.
    SetLowSpeedRule(1024, 2);
    auto request = std::make_shared<Recorder>(3000);
    request->SetBlocking(true);
    ASSERT_TRUE(ExecuteRequest(Url(trickle.Port()), request));
    SetLowSpeedRule(1024, 20);
    EXPECT_EQ(request->ResultCode(), kResultTimeout);
    // The transfer was cut off partway, so the time-out did not come after a full body.
    EXPECT_LT(request->Body().size(), body.size());
    EXPECT_GT(request->chunks.load(), 1) << "bytes kept coming: the idle time-out did not end it";
}

TEST(ServerList, AbsoluteUrlsBypassTheServers) {
    const std::string ok = Response("200 OK", "Content-Length: 2\r\n", "ok");
    ScriptedServer direct({{{ok}, 0, true}});
    ScriptedServer listed({});
    Lock::RefPtr<ServerList> list(new ServerList);
    list->AddServer(Url(listed.Port(), ""));
    auto request = std::make_shared<Recorder>();
    // The upper-case scheme checks that a full URL is recognised whatever its case; otherwise it
    // would be joined to the listed server's address.
    ASSERT_TRUE(DownloadFromServers(list.Get(), "HTTP://127.0.0.1:" + std::to_string(direct.Port()) + "/x", request));
    EXPECT_EQ(request->Body(), "ok");
    // The listed server must not even be contacted, although it is the only one in the list.
    EXPECT_EQ(listed.Connections(), 0);
    list->ClearTried();
}

}  // namespace
}  // namespace Corvane::URL
