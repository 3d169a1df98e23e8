// The HTTP fetcher against real peers: nginx for ranges, whole bodies and
// statuses, and a scripted peer for what nginx will not do (redirects, cut
// bodies, over-long bodies, silence).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <string>

#include "crv_testing/peers.h"
#include "crv_testing/scripted_server.h"
#include "fetcher/fetcher.h"
#include "net_test_support.h"
#include "netlog_capture.h"

using namespace ovk;
using crv_testing::ScriptedServer;

namespace {

// Keeps what the fetcher reports so that a test can look at it after the end. The fields
// acceptBegin and rejectAfter are the test's side: they decide what Begin and Content answer.
struct RecordingSink : FetchSink {
    void Init(uint64_t id, const FetchRequest&) override { fetchId = id; }
    void Issue(uint64_t, const FetchResource& resource) override { issued.push_back(resource.url.ToString()); }
    bool Begin(uint64_t, const FetchResource& resource) override
    {
        ++begins;
        begun = resource;
        // Answering false refuses the resource; the fetch then ends with FETCH_ERR_REJECTED and no
        // content.
        return acceptBegin;
    }
    bool Content(uint64_t, const void* bytes, uint64_t offset, uint32_t count) override
    {
        // The first piece is exempt, since a range may start anywhere: for offset 1000 nextOffset
        // would still be 0. Later pieces have to continue exactly where the last one stopped.
        if (offset != nextOffset && !body.empty())
            outOfOrder = true;
        // Has to come before the append, because an empty body is what marks the first piece.
        if (body.empty())
            firstOffset = offset;
        nextOffset = offset + count;
        body.append(static_cast<const char*>(bytes), count);
        // The bytes are kept before the answer is given, so a rejected body can be longer than
        // rejectAfter by part of one piece. The default limit is never reached.
        return body.size() < rejectAfter;
    }
    void End(uint64_t, FetchError error) override
    {
        ++ends;
        result = error;
    }
    void Release() override { released = true; }

    uint64_t fetchId = 0;
    std::vector<std::string> issued;
    int begins = 0, ends = 0;
    FetchResource begun;
    std::string body;
    uint64_t firstOffset = 0, nextOffset = 0;
    bool outOfOrder = false;
    bool acceptBegin = true;
    size_t rejectAfter = ~size_t(0);
    FetchError result = FETCH_ERR_FAILURE;
    bool released = false;
};

// One fetch as a test sees it. The fetcher gets pointers to sink and result and its action refers
// to done, so the object has to stay in place until done is set.
struct Fetch {
    RecordingSink sink;
    FetchError result = FETCH_ERR_FAILURE;
    bool done = false;
};

class FetcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        network = MakeNetwork();
        HTTPFetcherParams params;
        params.statFile = nullptr;
        params.network = network.get();
        // The timeouts are set well below the 5000 ms that Wait allows, so a silent peer ends as a
        // failed fetch and not as a test that ran out of time.
        params.updateInterval = 50000000;
        params.responseTimeout = 400000000;
        params.connectTimeout = 400000000;
        Make(params);
    }
    // Shutdown finishes through an action, so the network has to keep running until that action
    // was called. The fetcher goes before the network because it was given only a raw pointer to
    // it.
    void TearDown() override
    {
        bool down = false;
        fetcher->Shutdown(Action([&down] { down = true; }));
        RunUntil(*network, [&] { return down; });
        fetcher.reset();
        network->ShutdownAndWait();
    }
    // A failed ASSERT leaves just this function; a test that calls Make itself goes on to its next
    // line.
    void Make(const HTTPFetcherParams& params) { ASSERT_EQ(CreateHTTPFetcher(&fetcher, params), 0u); }

    // The default size, the largest value, asks for everything from offset to the end. The
    // returned id is what Cancel takes.
    uint64_t Start(Fetch& f, const char* url, uint64_t offset = 0, uint64_t size = ~uint64_t(0),
                   uint32_t type = FETCH_REQ_GET, NetworkAddress address = {})
    {
        FetchRequest request;
        request.type = type;
        request.resource.url = URL(url);
        request.resource.address = address;
        request.resource.offset = offset;
        request.resource.size = size;
        // Starts as success, so an error found later was written by the fetcher and is not left
        // over from the initial FETCH_ERR_FAILURE.
        f.result = FETCH_OK;
        return fetcher->Fetch(request, &f.sink, &f.result, Action([&f] { f.done = true; }));
    }
    // Runs the network until this fetch is done. Other started fetches advance meanwhile, so tests
    // start several and then wait for them in turn.
    bool Wait(Fetch& f, int ms = 5000) { return RunUntil(*network, [&f] { return f.done; }, ms); }

    crv_testing::TempDir statDir{"crv-fetch-stat"};
    std::string statFile;
    std::shared_ptr<Network> network;
    std::shared_ptr<Fetcher> fetcher;
};

// A linear congruential sequence with a fixed seed: the same length gives the same bytes on each
// run, and content taken from a wrong offset does not match. The top byte is used because the low
// bits of such a sequence repeat after short periods.
std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// One nginx serves all tests of this suite, so its access log also holds the requests of tests
// that ran earlier. An exact count therefore needs a request text that no other test sends, such
// as the looping paths with their range parameters.
class FetcherNginx : public FetcherTest {
protected:
    static void SetUpTestSuite()
    {
        dir = new crv_testing::TempDir("crv-fetch");
        data = Pattern(300000);
        dir->Write("www/data.bin", data);
        crv_testing::NginxServer::Options options;
        options.root = dir->Path() + "/www";
        // $1 is the path behind the prefix: /moved/data.bin leads to /data.bin. Return does not
        // pass on the query by itself, so only the two locations with $is_args$args carry it:
        // /carry/data.bin?offset=1000&size=500 leads to /data.bin?offset=1000&size=500.
        options.extraServerConfig = "location = /loop { return 302 http://127.0.0.1:$server_port/loop; }\n"
                                    "location ~ ^/moved(/.*)$ { return 302 http://127.0.0.1:$server_port$1; }\n"
                                    "location = /qloop { return 302 http://127.0.0.1:$server_port/qloop$is_args$args; }\n"
                                    "location ~ ^/carry(/.*)$ { return 302 http://127.0.0.1:$server_port$1$is_args$args; }";
        nginx = new crv_testing::NginxServer(options);
        ASSERT_TRUE(nginx->Ok()) << nginx->Error();
    }
    static void TearDownTestSuite()
    {
        // The server goes first, as it serves files from the directory and has to be gone before
        // that is removed.
        delete nginx;
        delete dir;
    }
    // Uses the name localhost while the redirects point to the loopback address, so following one
    // also changes the host.
    std::string Url(const char* path) { return "http://localhost:" + std::to_string(nginx->Port()) + path; }
    // nginx logs a request after its answer went out: a line may come a moment after the fetch ended.
    static std::string LogOnceItHolds(const std::function<bool(const std::string&)>& holds)
    {
        std::string log = nginx->AccessLog();
        // Tries for about two seconds at most. The last log is returned even when the condition
        // never held, so the caller's own check fails and can print it.
        for (int i = 0; i < 100 && !holds(log); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            log = nginx->AccessLog();
        }
        return log;
    }
    static size_t Count(const std::string& log, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        return n;
    }
    static crv_testing::TempDir* dir;
    static crv_testing::NginxServer* nginx;
    static std::string data;
};
crv_testing::TempDir* FetcherNginx::dir;
crv_testing::NginxServer* FetcherNginx::nginx;
std::string FetcherNginx::data;

TEST_F(FetcherNginx, RangesWholeBodiesSizesAndMissingFiles)
{
    Fetch range, whole, size, missing, tail;
    Start(range, Url("/data.bin").c_str(), 1000, 500);
    Start(whole, Url("/data.bin").c_str());
    Start(size, Url("/data.bin").c_str(), 0, ~uint64_t(0), FETCH_REQ_SIZE);
    Start(missing, Url("/none.bin").c_str());
    // From 299000 with no size given: the last 1000 of the 300000 bytes.
    Start(tail, Url("/data.bin").c_str(), 299000);
    for (Fetch* f : {&range, &whole, &size, &missing, &tail})
        ASSERT_TRUE(Wait(*f));

    EXPECT_EQ(range.result, FETCH_OK);
    EXPECT_EQ(range.sink.begun.offset, 1000u);
    EXPECT_EQ(range.sink.begun.size, 500u);
    // The total is the length of the whole file, not of the 500 bytes asked for.
    EXPECT_EQ(range.sink.begun.totalSize, data.size());
    EXPECT_EQ(range.sink.firstOffset, 1000u);
    EXPECT_EQ(range.sink.body, data.substr(1000, 500));

    EXPECT_EQ(whole.result, FETCH_OK);
    EXPECT_EQ(whole.sink.body, data);
    EXPECT_FALSE(whole.sink.outOfOrder);
    EXPECT_EQ(tail.sink.body, data.substr(299000));

    // A size request goes out as HEAD: Begin reports the total and no content follows.
    EXPECT_EQ(size.result, FETCH_OK);
    EXPECT_EQ(size.sink.begun.totalSize, data.size());
    EXPECT_EQ(size.sink.body, "");

    EXPECT_EQ(missing.result, FETCH_ERR_NOT_FOUND);
    // An error status ends the fetch without Begin, so a sink must cope with End as its only
    // result.
    EXPECT_EQ(missing.sink.begins, 0);
    // Success or failure, each fetch issues one request here and ends once.
    for (Fetch* f : {&range, &whole, &size, &missing, &tail}) {
        EXPECT_EQ(f->sink.ends, 1);
        EXPECT_EQ(f->sink.issued.size(), 1u);
    }
    // Range lines as sent: "bytes=first-last" and "bytes=first-" (from the access log).
    const std::string log = nginx->AccessLog();
    EXPECT_NE(log.find("GET /data.bin HTTP/1.1\" 206 500"), std::string::npos) << log;
    EXPECT_NE(log.find("HEAD /data.bin HTTP/1.1\" 200"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /none.bin HTTP/1.1\" 404"), std::string::npos) << log;
}

TEST_F(FetcherNginx, ARedirectLoopStopsAtTheBound)
{
    Fetch f;
    Start(f, Url("/loop").c_str());
    ASSERT_TRUE(Wait(f));
    EXPECT_EQ(f.result, FETCH_ERR_PROTOCOL);
    EXPECT_EQ(f.sink.ends, 1);
    EXPECT_EQ(f.sink.begins, 0);
    // The first request and the default bound of eight redirects.
    EXPECT_EQ(f.sink.issued.size(), 9u);
}

// A redirect answers with its own length (0 here): the request goes on with
// its own range. A whole fetch had come back as "bytes=0-" minus one, which
// wraps to the largest offset and is refused with 416.
TEST_F(FetcherNginx, ARedirectKeepsTheRangeOfTheRequest)
{
    const std::string target = "http://127.0.0.1:" + std::to_string(nginx->Port()) + "/data.bin";
    const std::string moved = "HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n";
    // Three answers are scripted but two are used: each fetch through this server should ask it
    // just once.
    ScriptedServer redirector({{{moved}}, {{moved}}, {{moved}}});
    const std::string viaScript = "http://127.0.0.1:" + std::to_string(redirector.Port()) + "/data.bin";
    Fetch whole, range, nginxWhole, nginxRange;
    // Finished before the ranged fetch starts, so the redirector's first request is known to be
    // the whole one and the second the ranged one.
    Start(whole, viaScript.c_str());
    ASSERT_TRUE(Wait(whole));
    Start(range, viaScript.c_str(), 1000, 500);
    ASSERT_TRUE(Wait(range));
    Start(nginxWhole, Url("/moved/data.bin").c_str());
    // 299990 + 10 is exactly the file length, so this range ends on the last byte.
    Start(nginxRange, Url("/moved/data.bin").c_str(), 299990, 10);
    for (Fetch* f : {&nginxWhole, &nginxRange})
        ASSERT_TRUE(Wait(*f));
    for (Fetch* f : {&whole, &nginxWhole}) {
        EXPECT_EQ(f->result, FETCH_OK);
        // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes.
        EXPECT_TRUE(f->sink.body == data);
        EXPECT_EQ(f->sink.begins, 1);
        ASSERT_EQ(f->sink.issued.size(), 2u);
        EXPECT_EQ(f->sink.issued[1], target);
    }
    EXPECT_EQ(range.result, FETCH_OK);
    EXPECT_EQ(range.sink.begun.offset, 1000u);
    EXPECT_EQ(range.sink.body, data.substr(1000, 500));
    EXPECT_EQ(nginxRange.result, FETCH_OK);
    EXPECT_EQ(nginxRange.sink.body, data.substr(299990, 10));
    // The target saw a whole GET (200, every byte) and the two ranges (206).
    const std::string log =
        LogOnceItHolds([](const std::string& l) { return Count(l, "\"GET /data.bin HTTP/1.1\"") >= 4; });
    EXPECT_NE(log.find("\"GET /data.bin HTTP/1.1\" 200 300000"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /data.bin HTTP/1.1\" 206 500"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /data.bin HTTP/1.1\" 206 10"), std::string::npos) << log;
    EXPECT_EQ(log.find("\" 416 "), std::string::npos) << log;
    // The redirector's requests: no Range for the whole fetch, the range for the other.
    const auto requests = redirector.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].find("Range:"), std::string::npos) << requests[0];
    // The last byte is inclusive: 1000 + 500 - 1 = 1499.
    EXPECT_NE(requests[1].find("Range: bytes=1000-1499\r\n"), std::string::npos) << requests[1];
}

// Ranges no request line can carry, and a redirect loop met by a fetch that
// asks past caches, end as failed fetches; the process goes on.
TEST_F(FetcherNginx, BadRangesAndLoopsOnCacheAvoidingFetchesFail)
{
    Fetch empty, pastTheEnd, loop;
    // With size 0 the last byte would be 9, before the first one at 10.
    Start(empty, Url("/data.bin").c_str(), 10, 0);
    // The offset is 6 below 2^64, so its last byte, offset + 9, would wrap around to 3.
    Start(pastTheEnd, Url("/data.bin").c_str(), ~uint64_t(0) - 5, 10);
    // Built by hand because Start has no parameter for flags. This flag puts the range into the
    // query as offset=100&size=50.
    FetchRequest request;
    request.type = FETCH_REQ_GET;
    request.resource.url = URL(Url("/loop").c_str());
    request.resource.offset = 100;
    request.resource.size = 50;
    request.flags = FETCH_FLAG_QUERY_RANGE;
    loop.result = FETCH_OK;
    fetcher->Fetch(request, &loop.sink, &loop.result, Action([&loop] { loop.done = true; }));
    for (Fetch* f : {&empty, &pastTheEnd, &loop})
        ASSERT_TRUE(Wait(*f));
    EXPECT_EQ(empty.result, FETCH_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(pastTheEnd.result, FETCH_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(loop.result, FETCH_ERR_PROTOCOL);
    EXPECT_EQ(loop.sink.issued.size(), 9u);
    for (Fetch* f : {&empty, &pastTheEnd, &loop}) {
        EXPECT_EQ(f->sink.ends, 1);
        EXPECT_EQ(f->sink.begins, 0);
    }
    // Every hop asked for the same range.
    const char hop[] = "GET /loop?offset=100&size=50 ";
    const std::string log = LogOnceItHolds([&](const std::string& l) { return Count(l, hop) >= 9; });
    EXPECT_EQ(Count(log, hop), 9u) << log;
    // The connection still serves.
    Fetch after;
    Start(after, Url("/data.bin").c_str(), 5, 10);
    ASSERT_TRUE(Wait(after));
    EXPECT_EQ(after.sink.body, data.substr(5, 10));
}

// Locations that carry the request's query: a fetch with the range in its
// query sends the range parameters once after each redirect, not once more
// per hop.
TEST_F(FetcherNginx, ARedirectThatCarriesTheQueryGetsTheRangeOnce)
{
    // Does what Start does, with the range in the query. The action refers to f, so f must outlive
    // the fetch.
    auto start = [this](Fetch& f, const std::string& path, uint64_t offset, uint64_t size) {
        FetchRequest request;
        request.type = FETCH_REQ_GET;
        request.resource.url = URL(Url(path.c_str()).c_str());
        request.resource.offset = offset;
        request.resource.size = size;
        request.flags = FETCH_FLAG_QUERY_RANGE;
        f.result = FETCH_OK;
        fetcher->Fetch(request, &f.sink, &f.result, Action([&f] { f.done = true; }));
    };
    Fetch carried, loop;
    start(carried, "/carry/data.bin", 1000, 500);
    start(loop, "/qloop", 100, 50);
    for (Fetch* f : {&carried, &loop})
        ASSERT_TRUE(Wait(*f));
    EXPECT_EQ(carried.result, FETCH_OK);
    EXPECT_EQ(carried.sink.body, data.substr(1000, 500));
    ASSERT_EQ(carried.sink.issued.size(), 2u);
    // The issued URL already contains the range parameters, once, although the Location had
    // brought them along too.
    EXPECT_EQ(carried.sink.issued[1], "http://127.0.0.1:" + std::to_string(nginx->Port()) + "/data.bin?offset=1000&size=500");
    EXPECT_EQ(loop.result, FETCH_ERR_PROTOCOL);
    EXPECT_EQ(loop.sink.issued.size(), 9u);
    const char hop[] = "GET /qloop?offset=100&size=50 HTTP/1.1";
    const std::string log = LogOnceItHolds([&](const std::string& l) {
        return Count(l, hop) >= 9 && Count(l, "GET /data.bin?offset=1000&size=500 ") >= 1;
    });
    EXPECT_EQ(Count(log, hop), 9u) << log;
    EXPECT_NE(log.find("GET /data.bin?offset=1000&size=500 HTTP/1.1\" 206 500"), std::string::npos) << log;
    // The first parameter follows a question mark, so "&offset=" would appear only if the range
    // were added to a query that already had one. The search covers the log of the whole suite.
    EXPECT_EQ(log.find("&offset="), std::string::npos) << log;
}

TEST_F(FetcherNginx, CancelEndsOnceAndRejectionStopsTheBody)
{
    Fetch cancelled, rejected, refusedBegin;
    const uint64_t id = Start(cancelled, Url("/data.bin").c_str());
    cancelled.sink.rejectAfter = ~size_t(0);
    Start(rejected, Url("/data.bin").c_str());
    rejected.sink.rejectAfter = 1000;
    refusedBegin.sink.acceptBegin = false;
    Start(refusedBegin, Url("/data.bin").c_str());
    fetcher->Cancel(id);
    // Cancelling the same id again must change nothing: the check at the end still expects a
    // single End.
    fetcher->Cancel(id);
    for (Fetch* f : {&cancelled, &rejected, &refusedBegin})
        ASSERT_TRUE(Wait(*f));
    EXPECT_EQ(cancelled.result, FETCH_CANCELED);
    EXPECT_EQ(rejected.result, FETCH_ERR_REJECTED);
    // The piece that crosses the limit of 1000 is kept whole, so the test asks only that the body
    // stopped short of the full file.
    EXPECT_LT(rejected.sink.body.size(), data.size());
    EXPECT_EQ(refusedBegin.result, FETCH_ERR_REJECTED);
    EXPECT_EQ(refusedBegin.sink.body, "");
    // A later fetch on the same host still works.
    Fetch after;
    // A cancelled or rejected body leaves unread bytes behind, and none of them may turn up in
    // this answer.
    Start(after, Url("/data.bin").c_str(), 5, 10);
    ASSERT_TRUE(Wait(after));
    EXPECT_EQ(after.sink.body, data.substr(5, 10));
    for (Fetch* f : {&cancelled, &rejected, &refusedBegin, &after})
        EXPECT_EQ(f->sink.ends, 1);
}

TEST_F(FetcherTest, RedirectsAreFollowedAndLoopsEnd)
{
    ScriptedServer target({{{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}}});
    const std::string to = "http://127.0.0.1:" + std::to_string(target.Port()) + "/final";
    // The redirect has a body of its own. Its three bytes must not reach the sink, which is why
    // the body below is exactly "hello" and Begin is counted once.
    ScriptedServer first({{{"HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 3\r\n\r\nxyz"}}});
    Fetch f;
    Start(f, ("http://127.0.0.1:" + std::to_string(first.Port()) + "/start").c_str());
    ASSERT_TRUE(Wait(f));
    EXPECT_EQ(f.result, FETCH_OK);
    EXPECT_EQ(f.sink.body, "hello");
    EXPECT_EQ(f.sink.begins, 1);
    ASSERT_EQ(f.sink.issued.size(), 2u);
    EXPECT_EQ(f.sink.issued[1], to);

    // A relative Location has no host: the redirect is discarded and the 301 is an error.
    ScriptedServer relative({{{"HTTP/1.1 301 Moved\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"}}});
    Fetch g;
    Start(g, ("http://127.0.0.1:" + std::to_string(relative.Port()) + "/a").c_str());
    ASSERT_TRUE(Wait(g));
    EXPECT_EQ(g.result, FETCH_ERR_PROTOCOL);
    EXPECT_EQ(g.sink.ends, 1);
}

TEST_F(FetcherTest, CutOverlongAndIgnoredRangeBodies)
{
    // A correct length with the connection closed early: every byte that came is delivered, then an error.
    ScriptedServer cut({{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"}, 0, true}});
    // A body longer than announced: the fetch gets exactly what was announced.
    ScriptedServer overlong({{{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcdEXTRA"}, 0, true}});
    // A 200 to a ranged request: the resource comes from offset 0, as the server said.
    ScriptedServer ignores({{{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef"}}});
    Fetch a, b, c;
    Start(a, ("http://127.0.0.1:" + std::to_string(cut.Port()) + "/f").c_str());
    Start(b, ("http://127.0.0.1:" + std::to_string(overlong.Port()) + "/f").c_str());
    Start(c, ("http://127.0.0.1:" + std::to_string(ignores.Port()) + "/f").c_str(), 2, 3);
    for (Fetch* f : {&a, &b, &c})
        ASSERT_TRUE(Wait(*f));
    // Ten of the announced 100 bytes came: the sink keeps them, and only the result tells that the
    // body is incomplete.
    EXPECT_EQ(a.result, FETCH_ERR_NETWORK);
    EXPECT_EQ(a.sink.body, "0123456789");
    EXPECT_EQ(b.result, FETCH_OK);
    EXPECT_EQ(b.sink.body, "abcd");
    EXPECT_EQ(c.result, FETCH_OK);
    // The fetch asked for bytes 2 to 4 and gets all six from offset 0, still as FETCH_OK. A sink
    // has to place content by the offset it is given, not by the one requested.
    EXPECT_EQ(c.sink.begun.offset, 0u);
    EXPECT_EQ(c.sink.firstOffset, 0u);
    EXPECT_EQ(c.sink.body, "abcdef");
    ASSERT_EQ(ignores.Requests().size(), 1u);
    EXPECT_NE(ignores.Requests()[0].find("Range: bytes=2-4\r\n"), std::string::npos);
}

TEST_F(FetcherTest, SilenceRefusalAndBadHostsEndWithErrors)
{
    ScriptedServer silent({}, ScriptedServer::SILENT);
    Fetch quiet, refused, injected;
    Start(quiet, ("http://127.0.0.1:" + std::to_string(silent.Port()) + "/f").c_str());
    // Nothing listens on this port, so the connection is refused, while the silent peer accepts
    // and never answers.
    Start(refused, ("http://127.0.0.1:" + std::to_string(crv_testing::FreePort()) + "/f").c_str());
    FetchRequest request;
    request.type = FETCH_REQ_GET;
    // The host holds a line break that would start a header line of its own in the request. The
    // URL is built from parts so that the host is given exactly as written.
    request.resource.url = URL("http", nullptr, "h\r\nX-Injected: 1", 80, "f", nullptr, nullptr);
    // Points to the silent server on purpose: if this request were sent, the connection count
    // checked at the end would be 2 and not 1.
    request.resource.address = NetworkAddress::IPv4(127, 0, 0, 1, silent.Port());
    injected.result = FETCH_OK;
    fetcher->Fetch(request, &injected.sink, &injected.result, Action([&injected] { injected.done = true; }));
    for (Fetch* f : {&quiet, &refused, &injected})
        ASSERT_TRUE(Wait(*f, 5000));
    EXPECT_EQ(quiet.result, FETCH_ERR_NETWORK);
    EXPECT_EQ(refused.result, FETCH_ERR_NETWORK);
    EXPECT_EQ(injected.result, FETCH_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(silent.Connections(), 1);
}

TEST_F(FetcherTest, PipelinedSmallRequestsShareOneConnection)
{
    std::vector<ScriptedServer::Reply> replies;
    // Reply i covers ten bytes from i * 10 and fills them with its own letter: i = 2 announces
    // bytes 20-29 of 100 and carries ten times "c". An answer given to the wrong fetch shows by
    // its letter.
    for (int i = 0; i < 4; ++i)
        replies.push_back({{"HTTP/1.1 206 Partial\r\nContent-Range: bytes " + std::to_string(i * 10) + "-" +
                            std::to_string(i * 10 + 9) + "/100\r\nContent-Length: 10\r\n\r\n" +
                            std::string(10, char('a' + i))}});
    ScriptedServer server(replies);
    HTTPFetcherParams params = fetcher->GetParams();
    // The fetcher keeps the pointer: the path lives as long as the fixture.
    statFile = statDir.Path() + "/stat.txt";
    params.statFile = statFile.c_str();
    // The fetcher from SetUp has had no fetch yet, so it is replaced without waiting for a
    // shutdown.
    fetcher.reset();
    Make(params);
    // The four ranges match the scripted replies in order. HTTP/1.1 answers on one connection come
    // in the order of the requests, so fetch i has to get reply i.
    Fetch f[4];
    for (int i = 0; i < 4; ++i)
        Start(f[i], ("http://127.0.0.1:" + std::to_string(server.Port()) + "/f").c_str(), i * 10, 10, FETCH_REQ_GET,
              NetworkAddress::IPv4(127, 0, 0, 1, server.Port()));
    for (auto& one : f)
        ASSERT_TRUE(Wait(one)) << crv_testing::ReadFile(statFile);
    // The state file names the scheduler runs and the pooled connection.
    const std::string state = crv_testing::ReadFile(statFile);
    // Searching backwards from position 0 can match only there, which makes this a test for the
    // prefix.
    EXPECT_EQ(state.rfind("Iteration ", 0), 0u) << state;
    EXPECT_NE(state.find("Connections for host 127.0.0.1:" + std::to_string(server.Port()) + ":\n  ["),
              std::string::npos)
        << state;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(f[i].result, FETCH_OK);
        EXPECT_EQ(f[i].sink.body, std::string(10, char('a' + i)));
    }
    // One connection for four answers shows that the requests were shared out on it and did not
    // open their own.
    EXPECT_EQ(server.Connections(), 1);
}

} // namespace
