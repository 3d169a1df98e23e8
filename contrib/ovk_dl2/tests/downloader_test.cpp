// The downloader against real peers on loopback: one nginx per behaviour on
// its own 127.0.0.x address (healthy, slow, 503, 404, closing without reply,
// another file of the same name, stopped mid-body), a port nobody listens on
// and a scripted silent peer; durations shrunk through the settings.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crv_testing/peers.h"
#include "crv_testing/scripted_server.h"
#include "downloader/downloader.h"
#include "fetcher/proxy.h"
#include "net/tls.h"
#include "net_test_support.h"
#include "netlog_capture.h"

using namespace ovk;

namespace {

struct Sink : DownloadSink {
    void Init(uint64_t id, const DownloadRequest&) override { initId = id; }
    bool Begin(uint64_t id, const DownloadInfo& i) override
    {
        ++begins;
        info = i;
        beginId = id;
        return true;
    }
    bool Content(uint64_t, const DownloadContent& c) override
    {
        if (completes || c.fileOffset != info.downloadOffset + body.size())
            ++violations;
        body.append(static_cast<const char*>(c.data), c.size);
        return rejectAfter == 0 || body.size() < rejectAfter;
    }
    void Complete(uint64_t id, DownloadError r) override
    {
        ++completes;
        result = r;
        completeId = id;
    }
    uint64_t initId = 0, beginId = ~0ull, completeId = ~0ull;
    int begins = 0, completes = 0, violations = 0;
    DownloadInfo info;
    std::string body;
    size_t rejectAfter = 0;
    DownloadError result = DOWNLOAD_ERR_FAILURE;
};

std::string Pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

class DownloaderRig : public ::testing::Test {
protected:
    static constexpr size_t kSize = 1 << 20;

    static void SetUpTestSuite()
    {
        dir = new crv_testing::TempDir("crv-dl");
        data = new std::string(Pattern(kSize, 7));
        dir->Write("www/obj.bin", *data);
        dir->Write("other/obj.bin", Pattern(kSize / 2, 9));
        port = crv_testing::FreePort();
        auto make = [](const char* address, const std::string& root, const std::string& extra) {
            crv_testing::NginxServer::Options o;
            o.root = dir->Path() + root;
            o.address = address;
            o.port = port;
            o.extraServerConfig = extra;
            return new crv_testing::NginxServer(o);
        };
        healthyA = make("127.0.0.2", "/www", "");
        healthyB = make("127.0.0.3", "/www", "");
        slow = make("127.0.0.4", "/www", "limit_rate 256k;");
        failing = make("127.0.0.5", "/www", "location / { return 503; }");
        missing = make("127.0.0.6", "/none", "");
        reset = make("127.0.0.7", "/www", "location / { return 444; }");
        otherSize = make("127.0.0.8", "/other", "");
        stopped = make("127.0.0.9", "/www", "limit_rate 128k;");
        for (auto* s : {healthyA, healthyB, slow, failing, missing, reset, otherSize, stopped})
            ASSERT_TRUE(s->Ok()) << s->Error();
    }
    static void TearDownTestSuite()
    {
        for (auto* s : {healthyA, healthyB, slow, failing, missing, reset, otherSize, stopped})
            delete s;
        delete data;
        delete dir;
    }

    void SetUp() override
    {
        network = MakeNetwork();
        statFile = statDir.Path() + "/stat.txt";
        ASSERT_EQ(CreateStandardDownloader(&downloader, Params()), DOWNLOAD_OK);
    }
    // Durations shrunk so that the fault cases run in seconds.
    StandardDownloaderParams Params() const
    {
        StandardDownloaderParams p;
        p.network = network.get();
        p.protocols = 1;
        p.disableProxy = true;
        p.timerInterval = 20000000;
        p.fetchStartSoftTimeout = 200000000;
        p.fetchStartHardTimeout = 800000000;
        p.fetchDataSoftTimeout = 150000000;
        p.fetchDataHardTimeout = 1000000000;
        p.penaltyBase = 50000000;
        p.penaltyMax = 400000000;
        p.penaltyResetTime = 3000000000ull;
        p.stallReportDelay = 300000000;
        p.statFile = statFile.c_str();
        p.fetcherParams.connectTimeout = 300000000;
        p.fetcherParams.responseTimeout = 1000000000;
        p.fetcherParams.updateInterval = 50000000;
        p.fetcherParams.statFile = nullptr;
        return p;
    }
    void TearDown() override
    {
        DropDownloader();
        network->ShutdownAndWait();
    }

    static std::string Prefix(const char* address) { return std::string("http://") + address + ":" + std::to_string(port) + "/"; }
    void AddServers(std::initializer_list<std::string> prefixes)
    {
        std::vector<DownloadServerInfo> infos;
        for (const auto& prefix : prefixes)
            infos.emplace_back(URL(prefix));
        AddServerInfos(infos);
    }
    void AddServerInfos(const std::vector<DownloadServerInfo>& infos)
    {
        auto set = downloader->GetServerSet(nullptr);
        auto pending = std::make_shared<int>(0);
        for (const auto& info : infos) {
            auto hosts = std::make_shared<uint32_t>(0);
            auto result = std::make_shared<DownloadError>(DOWNLOAD_OK);
            ++*pending;
            set->AddServer(info, hosts.get(), result.get(), Action([pending, hosts, result] { --*pending; }));
        }
        ASSERT_TRUE(RunUntil(*network, [&] { return *pending == 0; }));
    }
    struct Run {
        crv::intrusive_ptr<Sink> sink{new Sink};
        DownloadError result = DOWNLOAD_ERR_FAILURE;
        bool done = false;
        uint64_t id = 0;
    };
    // A downloader of its own that analyses retry downloads.
    void UseAnalyzingDownloader()
    {
        DropDownloader();
        StandardDownloaderParams p = Params();
        p.eventAnalyzerFlags = 1;
        p.statFile = nullptr;
        ASSERT_EQ(CreateStandardDownloader(&downloader, p), DOWNLOAD_OK);
    }
    // Shuts the downloader down and lets it go, so that its reports are sent.
    void DropDownloader()
    {
        if (!downloader)
            return;
        bool down = false;
        if (downloader->Shutdown(Action([&down] { down = true; })))
            RunUntil(*network, [&] { return down; }, 5000);
        downloader.reset();
        Settle(50);
    }
    static std::string Record(const NetLogCapture& log, const std::string& kind)
    {
        for (const auto& line : log.Get())
            if (line.find(kind) != std::string::npos)
                return line;
        return {};
    }
    void Start(Run& r, const char* path = "obj.bin", uint64_t offset = 0, uint64_t size = ~0ull, uint32_t flags = 0)
    {
        DownloadRequest request;
        request.resource = URL::FromPath(path);
        request.offset = offset;
        request.size = size;
        request.flags = flags;
        r.id = downloader->Download(request, r.sink.get(), &r.result, Action([&r] { r.done = true; }));
    }
    bool Wait(Run& r, int ms = 8000) { return RunUntil(*network, [&r] { return r.done; }, ms); }
    // Runs the loop a little longer so that late second completions would show.
    void Settle(int ms = 100) { RunUntil(*network, [] { return false; }, ms); }

    // The rig's whole object, one fetch at a time, arrives whole and once.
    void ExpectWholeObjectOneFetchAtATime();

    static crv_testing::TempDir* dir;
    static std::string* data;
    static uint16_t port;
    static crv_testing::NginxServer *healthyA, *healthyB, *slow, *failing, *missing, *reset, *otherSize, *stopped;
    crv_testing::TempDir statDir{"crv-dl-stat"};
    std::string statFile;
    std::shared_ptr<Network> network;
    std::shared_ptr<Downloader> downloader;
};
crv_testing::TempDir* DownloaderRig::dir;
std::string* DownloaderRig::data;
uint16_t DownloaderRig::port;
crv_testing::NginxServer *DownloaderRig::healthyA, *DownloaderRig::healthyB, *DownloaderRig::slow,
    *DownloaderRig::failing, *DownloaderRig::missing, *DownloaderRig::reset, *DownloaderRig::otherSize,
    *DownloaderRig::stopped;

// Requests for the rig's object in a server's access log.
size_t Asked(crv_testing::NginxServer& server)
{
    const std::string log = server.AccessLog();
    size_t n = 0;
    for (size_t at = log.find("GET /obj.bin "); at != std::string::npos; at = log.find("GET /obj.bin ", at + 1))
        ++n;
    return n;
}

void ExpectOneComplete(const Sink& s, DownloadError result)
{
    EXPECT_EQ(s.completes, 1);
    EXPECT_EQ(s.begins, 1);
    EXPECT_EQ(s.result, result) << GetDownloadErrorName(s.result);
    EXPECT_EQ(s.violations, 0);
}

void DownloaderRig::ExpectWholeObjectOneFetchAtATime()
{
    Run r;
    Start(r, "obj.bin", 0, ~0ull, DOWNLOAD_FLAG_DISABLE_HOST_RACING);
    ASSERT_TRUE(Wait(r, 15000));
    Settle();
    ExpectOneComplete(*r.sink, DOWNLOAD_OK);
    EXPECT_TRUE(r.sink->body == *data) << r.sink->body.size();
}

TEST_F(DownloaderRig, HealthyHostsRaceAndRangesArriveWhole)
{
    AddServers({Prefix("127.0.0.2"), Prefix("127.0.0.3"), Prefix("127.0.0.4")});
    Run whole, range, size;
    Start(whole);
    Start(range, "obj.bin", 1000, 70000);
    DownloadRequest sizeRequest;
    sizeRequest.type = DOWNLOAD_REQ_SIZE;
    sizeRequest.resource = URL::FromPath("obj.bin");
    size.id = downloader->Download(sizeRequest, size.sink.get(), &size.result, Action([&size] { size.done = true; }));
    for (Run* r : {&whole, &range, &size})
        ASSERT_TRUE(Wait(*r));
    Settle();
    ExpectOneComplete(*whole.sink, DOWNLOAD_OK);
    EXPECT_TRUE(whole.sink->body == *data);
    EXPECT_EQ(whole.result, DOWNLOAD_OK);
    ExpectOneComplete(*range.sink, DOWNLOAD_OK);
    EXPECT_EQ(range.sink->info.downloadOffset, 1000u);
    EXPECT_EQ(range.sink->info.downloadSize, 70000u);
    EXPECT_TRUE(range.sink->body == data->substr(1000, 70000));
    ExpectOneComplete(*size.sink, DOWNLOAD_OK);
    EXPECT_EQ(size.sink->info.totalSize, kSize);
    EXPECT_EQ(whole.id, 1u);
    EXPECT_EQ(whole.sink->initId, 1u);
}

TEST_F(DownloaderRig, FaultyServersAreFailedOverAndPenalised)
{
    const uint16_t dead = crv_testing::FreePort();
    AddServers({Prefix("127.0.0.5"), Prefix("127.0.0.6"), Prefix("127.0.0.7"),
                "http://127.0.0.1:" + std::to_string(dead) + "/", Prefix("127.0.0.2")});
    Run runs[4];
    for (auto& r : runs)
        Start(r);
    // The penalties are short here: one may run out before the last write of
    // the statistics file, so every write is looked at.
    bool penaltyShown = false;
    auto done = [&] {
        if (!penaltyShown)
            penaltyShown = crv_testing::ReadFile(statFile).find("errors)") != std::string::npos;
        for (auto& r : runs)
            if (!r.done)
                return false;
        return true;
    };
    ASSERT_TRUE(RunUntil(*network, done, 15000));
    Settle();
    for (auto& r : runs) {
        ExpectOneComplete(*r.sink, DOWNLOAD_OK);
        EXPECT_TRUE(r.sink->body == *data);
    }
    EXPECT_TRUE(penaltyShown);
    const std::string stat = crv_testing::ReadFile(statFile);
    EXPECT_NE(stat.find("host 127.0.0.2:" + std::to_string(port)), std::string::npos) << stat;
    EXPECT_NE(healthyA->AccessLog().find("GET /obj.bin HTTP/1.1"), std::string::npos);
}

// One fetch at a time over seven servers that fail at once and one good
// one, with penalties that run out between attempts: the download tries
// every host once before it tries any again, past the attempt limit, so it
// reaches the good one; no failing nginx is asked twice.
TEST_F(DownloaderRig, EveryHostIsTriedBeforeAnyAgain)
{
    std::vector<std::string> prefixes{Prefix("127.0.0.5"), Prefix("127.0.0.6"), Prefix("127.0.0.7")};
    for (int i = 0; i < 4; ++i)
        prefixes.push_back("http://127.0.0.1:" + std::to_string(crv_testing::FreePort()) + "/");
    prefixes.push_back(Prefix("127.0.0.2"));
    std::vector<DownloadServerInfo> infos;
    for (const auto& prefix : prefixes)
        infos.emplace_back(URL(prefix));
    AddServerInfos(infos);
    const size_t before[3] = {Asked(*failing), Asked(*missing), Asked(*reset)};
    ExpectWholeObjectOneFetchAtATime();
    EXPECT_LE(Asked(*failing) - before[0], 1u);
    EXPECT_LE(Asked(*missing) - before[1], 1u);
    EXPECT_LE(Asked(*reset) - before[2], 1u);
}

// Six downloads at once, one fetch each, over three unmeasured servers: each
// server gets two. A random first pick among unmeasured hosts gave all three
// an even share in one run of eight (90 of 729 ways), and left one idle often.
TEST_F(DownloaderRig, OneFetchDownloadsSpreadOverUnmeasuredHosts)
{
    // Rate-limited alike, so that every fetch is still open when the last
    // download picks its host: 128 KiB take an eighth of a second.
    std::vector<std::unique_ptr<crv_testing::NginxServer>> servers;
    for (const char* address : {"127.0.0.21", "127.0.0.22", "127.0.0.23"}) {
        crv_testing::NginxServer::Options o;
        o.root = dir->Path() + "/www";
        o.address = address;
        o.port = port;
        o.extraServerConfig = "limit_rate 1m;";
        servers.push_back(std::make_unique<crv_testing::NginxServer>(o));
        ASSERT_TRUE(servers.back()->Ok()) << servers.back()->Error();
    }
    // A start time-out of the defaults' order, so that no hedge on a loaded
    // machine adds a request.
    DropDownloader();
    StandardDownloaderParams p = Params();
    p.fetchStartSoftTimeout = 5000000000;
    p.fetchStartHardTimeout = 15000000000;
    ASSERT_EQ(CreateStandardDownloader(&downloader, p), DOWNLOAD_OK);
    AddServers({Prefix("127.0.0.21"), Prefix("127.0.0.22"), Prefix("127.0.0.23")});
    constexpr uint64_t kRange = 128 * 1024;
    Run runs[6];
    for (uint64_t i = 0; i < 6; ++i)
        Start(runs[i], "obj.bin", i * kRange, kRange, DOWNLOAD_FLAG_DISABLE_HOST_RACING);
    for (uint64_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(Wait(runs[i]));
        ExpectOneComplete(*runs[i].sink, DOWNLOAD_OK);
        EXPECT_TRUE(runs[i].sink->body == data->substr(i * kRange, kRange));
    }
    Settle();
    for (const auto& server : servers)
        EXPECT_EQ(Asked(*server), 2u) << server->AccessLog();
}

// One server that stalls the large object after its header and drips the
// small ones (100 bytes, ten at a time every 50 ms: 200 bytes a second, far
// below the low-speed floor) to their end within the low-speed window, after
// their soft time-out. Those slow finishes are no success that clears the
// host's time-outs, so the large download ends after its second time-out in
// a row, not after its whole attempt limit (six here: five plus the one host).
TEST_F(DownloaderRig, SlowFinishesDoNotClearAHostsTimeouts)
{
    const std::string small = Pattern(100, 3);
    crv_testing::ScriptedServer server({}, crv_testing::ScriptedServer::CONCURRENT);
    crv_testing::ScriptedServer::Reply stall;
    stall.segments = {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n"};
    server.AddReplies("/obj.bin", std::vector<crv_testing::ScriptedServer::Reply>(8, stall));
    crv_testing::ScriptedServer::Reply drip;
    drip.segments = {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"};
    for (size_t at = 0; at < small.size(); at += 10)
        drip.segments.push_back(small.substr(at, 10));
    drip.pauseMs = 50;
    server.AddReplies("/small.bin", std::vector<crv_testing::ScriptedServer::Reply>(40, drip));
    DropDownloader();
    StandardDownloaderParams p = Params();
    p.lowSpeedTime = 1000000000;
    p.fetchDataHardTimeout = 3000000000ull;
    p.fetcherParams.responseTimeout = 5000000000ll;
    ASSERT_EQ(CreateStandardDownloader(&downloader, p), DOWNLOAD_OK);
    AddServers({"http://127.0.0.1:" + std::to_string(server.Port()) + "/"});
    Run large;
    Start(large);
    std::vector<std::unique_ptr<Run>> smalls;
    ASSERT_TRUE(RunUntil(
        *network,
        [&] {
            if (!large.done && (smalls.empty() || smalls.back()->done)) {
                smalls.push_back(std::make_unique<Run>());
                Start(*smalls.back(), "small.bin");
            }
            return large.done && smalls.back()->done;
        },
        20000));
    Settle();
    EXPECT_EQ(large.result, DOWNLOAD_ERR_NOT_AVAILABLE) << GetDownloadErrorName(large.result);
    int smallOk = 0;
    for (const auto& r : smalls)
        if (r->result == DOWNLOAD_OK && r->sink->body == small)
            ++smallOk;
    EXPECT_GE(smallOk, 2);
    size_t asked = 0;
    for (const auto& request : server.Requests())
        asked += request.rfind("GET /obj.bin ", 0) == 0;
    EXPECT_EQ(asked, 2u);
}

// A server that states a longer length than the object's and closes after
// the real bytes, beside nginx, one fetch at a time: nginx's 416 for the rest
// past the real end ends the download with the real bytes; it never shuts
// nginx out of the path, so every download completes, whichever server it
// met first.
TEST_F(DownloaderRig, ARangePastTheRealEndEndsTheObjectThere)
{
    crv_testing::ScriptedServer::Reply lie{
        {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize + 1000) + "\r\n\r\n" + *data}, 0, true};
    crv_testing::ScriptedServer liar(std::vector<crv_testing::ScriptedServer::Reply>(40, lie),
                                     crv_testing::ScriptedServer::CONCURRENT);
    AddServers({"http://127.0.0.1:" + std::to_string(liar.Port()) + "/", Prefix("127.0.0.2")});
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        ExpectWholeObjectOneFetchAtATime();
    }
    EXPECT_GT(liar.Requests().size(), 0u);
}

// A whole object that a server stops sending early, beside a server
// without it: the 404 for the rest is a host that has no such object, not an
// object that ends there, so the rest comes from the first server and the
// download never completes with the first bytes alone.
TEST_F(DownloaderRig, ANotFoundRestDoesNotEndTheObject)
{
    constexpr size_t kCut = 65536;
    const std::string cut = std::to_string(kCut);
    crv_testing::ScriptedServer::Reply stops{
        {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n" + data->substr(0, kCut), ""},
        3000,
        true};
    crv_testing::ScriptedServer::Reply rest{{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + cut + "-" +
                                             std::to_string(kSize - 1) + "/" + std::to_string(kSize) +
                                             "\r\nContent-Length: " + std::to_string(kSize - kCut) + "\r\n\r\n" +
                                             data->substr(kCut)},
                                            0,
                                            true};
    crv_testing::ScriptedServer cutting({stops, rest, rest, rest}, crv_testing::ScriptedServer::CONCURRENT);
    AddServers({"http://127.0.0.1:" + std::to_string(cutting.Port()) + "/"});
    const size_t before = Asked(*missing);
    Run r;
    Start(r, "obj.bin", 0, ~0ull, DOWNLOAD_FLAG_DISABLE_HOST_RACING);
    // The server without the object comes in once the first has begun.
    ASSERT_TRUE(RunUntil(*network, [&] { return !cutting.Requests().empty(); }, 5000));
    AddServers({Prefix("127.0.0.6")});
    ASSERT_TRUE(Wait(r, 15000));
    Settle();
    ExpectOneComplete(*r.sink, DOWNLOAD_OK);
    EXPECT_TRUE(r.sink->body == *data) << r.sink->body.size();
    EXPECT_GT(Asked(*missing), before);
}

// Copies that end half-way cannot serve a range that reaches past their
// end: the fetch is refused and the download goes on to the whole copy,
// where the sink would otherwise have been handed the short body.
TEST_F(DownloaderRig, ShortCopiesArePassedOverForARange)
{
    std::vector<std::unique_ptr<crv_testing::NginxServer>> shortCopies;
    std::vector<std::string> prefixes;
    for (int i = 0; i < 3; ++i) {
        crv_testing::NginxServer::Options o;
        o.root = dir->Path() + "/other";
        shortCopies.push_back(std::make_unique<crv_testing::NginxServer>(o));
        ASSERT_TRUE(shortCopies.back()->Ok()) << shortCopies.back()->Error();
        prefixes.push_back("http://127.0.0.1:" + std::to_string(shortCopies.back()->Port()) + "/");
    }
    prefixes.push_back(Prefix("127.0.0.2"));
    std::vector<DownloadServerInfo> infos;
    for (const auto& prefix : prefixes)
        infos.emplace_back(URL(prefix));
    AddServerInfos(infos);
    // The first pick is random: eight downloads meet a short copy first but
    // for a chance of 4^-8.
    const uint64_t offset = 1000, size = kSize - 2000;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        Run r;
        Start(r, "obj.bin", offset, size, DOWNLOAD_FLAG_DISABLE_HOST_RACING);
        ASSERT_TRUE(Wait(r, 15000));
        ExpectOneComplete(*r.sink, DOWNLOAD_OK);
        EXPECT_EQ(r.sink->info.downloadSize, size);
        EXPECT_TRUE(r.sink->body == data->substr(offset, size));
    }
    bool shortAsked = false;
    for (auto& s : shortCopies)
        shortAsked |= s->AccessLog().find("GET /obj.bin ") != std::string::npos;
    EXPECT_TRUE(shortAsked);
}

// A first server that sends the object chunked, so without its size, and
// then stalls; the download goes on at a server of a lower priority from
// where it stands. The size that answer tells counts from the download's
// start, not from where the answer starts: the download ends with every
// byte, whether more or less than half of them had come first.
TEST_F(DownloaderRig, ASizeLearntFromALaterAnswerCountsFromTheStart)
{
    auto chunk = [](const std::string& bytes) {
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        return size + bytes + "\r\n";
    };
    for (const size_t sent : {size_t(100000), size_t(700000)}) {
        SCOPED_TRACE(sent);
        crv_testing::ScriptedServer first({{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                 chunk(data->substr(0, sent)),
                                             chunk(data->substr(sent)) + "0\r\n\r\n"},
                                            20000}});
        DropDownloader();
        ASSERT_EQ(CreateStandardDownloader(&downloader, Params()), DOWNLOAD_OK);
        std::vector<DownloadServerInfo> infos;
        infos.emplace_back(URL("http://127.0.0.1:" + std::to_string(first.Port()) + "/"));
        infos.back().priority = 1;
        infos.emplace_back(URL(Prefix("127.0.0.2")));
        AddServerInfos(infos);
        ExpectWholeObjectOneFetchAtATime();
        EXPECT_FALSE(first.Requests().empty());
    }
}

TEST_F(DownloaderRig, NoServerCanServeEndsWithNotAvailable)
{
    AddServers({Prefix("127.0.0.5"), Prefix("127.0.0.6")});
    NetLogCapture log;
    Run r;
    Start(r);
    ASSERT_TRUE(Wait(r, 15000));
    Settle();
    ExpectOneComplete(*r.sink, DOWNLOAD_ERR_NOT_AVAILABLE);
    EXPECT_EQ(r.result, DOWNLOAD_ERR_NOT_AVAILABLE);
    EXPECT_TRUE(log.Contains("fetch limit exceeded for download ID"));
}

TEST_F(DownloaderRig, StalledAndSilentHostsAreRacedAndCancelled)
{
    crv_testing::ScriptedServer silent({}, crv_testing::ScriptedServer::SILENT);
    AddServers({"http://127.0.0.1:" + std::to_string(silent.Port()) + "/", Prefix("127.0.0.9")});
    Run r;
    Start(r);
    // The slow host starts, then stops mid-body.
    RunUntil(*network, [] { return false; }, 300);
    kill(stopped->Pid(), SIGSTOP);
    AddServers({Prefix("127.0.0.2")});
    const bool finished = Wait(r, 15000);
    kill(stopped->Pid(), SIGCONT);
    ASSERT_TRUE(finished);
    Settle();
    ExpectOneComplete(*r.sink, DOWNLOAD_OK);
    EXPECT_TRUE(r.sink->body == *data);
}

// Peers that take the request and then say nothing, stop half-way or drip a
// byte at a time. A hard time-out or a stall (below the low-speed floor over
// its window) is a failed attempt that penalises the host, and a host that
// failed so twice in a row is not chosen while its penalty runs: a lone such
// server ends the download after two fetches, and beside a good one the
// download completes from the good one.
class SilentAndStalledPeers : public DownloaderRig {
protected:
    static constexpr int kDripBytes = 1000;
    void SetUp() override
    {
        network = MakeNetwork();
        StandardDownloaderParams p = Params();
        p.statFile = nullptr;
        p.lowSpeedLimit = 1024;
        p.lowSpeedTime = 500000000;
        // The fetcher's own quiet-connection limit stays out of the way.
        p.fetcherParams.responseTimeout = 30000000000ll;
        ASSERT_EQ(CreateStandardDownloader(&downloader, p), DOWNLOAD_OK);
    }
    static std::vector<crv_testing::ScriptedServer::Reply> Repeat(const crv_testing::ScriptedServer::Reply& r)
    {
        return std::vector<crv_testing::ScriptedServer::Reply>(20, r);
    }
    static std::string Local(const crv_testing::ScriptedServer& s)
    {
        return "http://127.0.0.1:" + std::to_string(s.Port()) + "/";
    }
    // The right length, then a byte every 50 ms (20 bytes/s).
    static crv_testing::ScriptedServer::Reply Drip()
    {
        crv_testing::ScriptedServer::Reply r;
        r.segments.push_back("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
        for (int i = 0; i < kDripBytes; ++i)
            r.segments.push_back(data->substr(size_t(i), 1));
        r.pauseMs = 50;
        return r;
    }
    // The right length for the object, and only its first 500 bytes.
    static crv_testing::ScriptedServer::Reply Half()
    {
        return {{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n" + data->substr(0, 500)}};
    }
    double Seconds(std::chrono::steady_clock::time_point since)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    }
    // Starts the runs at once, each one fetch at a time, and waits for them
    // all: the seconds that took.
    template <size_t N>
    double RunOneFetchEach(Run (&runs)[N], int waitMs)
    {
        const auto start = std::chrono::steady_clock::now();
        for (auto& r : runs)
            Start(r, "obj.bin", 0, ~0ull, DOWNLOAD_FLAG_DISABLE_HOST_RACING);
        for (auto& r : runs)
            EXPECT_TRUE(Wait(r, waitMs));
        return Seconds(start);
    }
};

TEST_F(SilentAndStalledPeers, ALoneBadServerEndsTheDownloadAfterTwoFetches)
{
    crv_testing::ScriptedServer silent({}, crv_testing::ScriptedServer::SILENT);
    crv_testing::ScriptedServer half(Repeat(Half()));
    crv_testing::ScriptedServer drip(Repeat(Drip()));
    const struct {
        const char* name;
        std::string prefix;
        std::function<int()> requests;
    } rows[] = {
        {"silent", Local(silent), [&] { return silent.Connections(); }},
        {"half body", Local(half), [&] { return int(half.Requests().size()); }},
        {"drip", Local(drip), [&] { return int(drip.Requests().size()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DropDownloader();
        SetUp();
        AddServers({row.prefix});
        NetLogCapture log;
        Run r;
        const auto start = std::chrono::steady_clock::now();
        Start(r, "obj.bin", 0, 1000);
        ASSERT_TRUE(Wait(r, 10000));
        Settle();
        // Two fetches of at most the 0.8 s start time-out each, ticks and cancels besides.
        EXPECT_LT(Seconds(start), 4.0);
        ExpectOneComplete(*r.sink, DOWNLOAD_ERR_NOT_AVAILABLE);
        EXPECT_EQ(row.requests(), 2);
        EXPECT_TRUE(log.Contains("timed out (attempt"));
    }
}

// More downloads at once than the host's two connections carry: the fetches
// queued behind them are not sent once the first two have failed the host,
// so every download ends at the first time-out (0.8 s), not one window after
// another as each queued fetch is sent in turn (1.6 s, 2.4 s, ...).
TEST_F(SilentAndStalledPeers, FetchesQueuedOnALoneBadServerEndWithTheFirstTwo)
{
    crv_testing::ScriptedServer silent({}, crv_testing::ScriptedServer::SILENT);
    AddServers({Local(silent)});
    Run runs[6];
    EXPECT_LT(RunOneFetchEach(runs, 10000), 1.5);
    Settle();
    for (auto& r : runs)
        ExpectOneComplete(*r.sink, DOWNLOAD_ERR_NOT_AVAILABLE);
    EXPECT_EQ(silent.Connections(), 2);
}

TEST_F(SilentAndStalledPeers, ANginxStoppedMidBodyIsALoneBadServer)
{
    AddServers({Prefix("127.0.0.9")});
    Run r;
    Start(r);
    RunUntil(*network, [&] { return r.sink->body.size() > 0; }, 3000);
    ASSERT_FALSE(r.sink->body.empty());
    kill(stopped->Pid(), SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    const bool finished = Wait(r, 10000);
    const double seconds = Seconds(start);
    kill(stopped->Pid(), SIGCONT);
    ASSERT_TRUE(finished);
    Settle();
    EXPECT_LT(seconds, 4.0);
    ExpectOneComplete(*r.sink, DOWNLOAD_ERR_NOT_AVAILABLE);
    // What came before the stop is in order, and no more than the object.
    EXPECT_LT(r.sink->body.size(), kSize);
    EXPECT_TRUE(r.sink->body == data->substr(0, r.sink->body.size()));
}

TEST_F(SilentAndStalledPeers, BesideAGoodServerTheDownloadCompletesFromIt)
{
    crv_testing::ScriptedServer silent({}, crv_testing::ScriptedServer::SILENT);
    crv_testing::ScriptedServer half(Repeat(Half()));
    crv_testing::ScriptedServer drip(Repeat(Drip()));
    AddServers({Local(silent), Local(half), Local(drip), Prefix("127.0.0.2")});
    Run runs[4];
    const auto start = std::chrono::steady_clock::now();
    for (auto& r : runs)
        Start(r);
    for (auto& r : runs)
        ASSERT_TRUE(Wait(r, 10000));
    Settle();
    // Racing starts after the 0.2 s soft time-outs.
    EXPECT_LT(Seconds(start), 3.0);
    for (auto& r : runs) {
        ExpectOneComplete(*r.sink, DOWNLOAD_OK);
        EXPECT_TRUE(r.sink->body == *data);
    }
}

// A download completed while a raced fetch is still open (the silent host's)
// ends once; a dynamic download's next fetch restarts at the requested offset.
TEST_F(SilentAndStalledPeers, RacedAndRestartedDownloadsEndOnce)
{
    crv_testing::ScriptedServer silent({}, crv_testing::ScriptedServer::SILENT);
    AddServers({Local(silent), Prefix("127.0.0.2")});
    Run raced;
    Start(raced);
    ASSERT_TRUE(Wait(raced));
    Settle();
    ExpectOneComplete(*raced.sink, DOWNLOAD_OK);
    EXPECT_TRUE(raced.sink->body == *data);
    EXPECT_EQ(silent.Connections(), 1);

    DropDownloader();
    SetUp();
    crv_testing::ScriptedServer half(Repeat(Half()));
    AddServers({Local(half)});
    Run dynamic;
    Start(dynamic, "obj.bin", 0, ~0ull, DOWNLOAD_FLAG_DYNAMIC);
    ASSERT_TRUE(Wait(dynamic));
    Settle();
    EXPECT_EQ(dynamic.sink->completes, 1);
    EXPECT_EQ(dynamic.sink->result, DOWNLOAD_ERR_NOT_AVAILABLE);
    // The second fetch asked from the start again, not from the 500 bytes held,
    // and the sink was given the bytes from the start again.
    EXPECT_EQ(dynamic.sink->violations, 1);
    const auto requests = half.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].find("Range:"), std::string::npos) << requests[0];
    EXPECT_NE(requests[1].find("Range: bytes=0-"), std::string::npos) << requests[1];
}

// Bytes that trickle in (20 a second, below the floor) race another host at
// the data soft time-out as silence would, long before the stall cancels the
// fetch: a good server that comes up takes the download over at once.
TEST_F(SilentAndStalledPeers, ATrickleRacesAnotherHostAtTheSoftTimeOut)
{
    DropDownloader();
    StandardDownloaderParams p = Params();
    p.statFile = nullptr;
    p.lowSpeedTime = 5000000000ull;
    p.fetcherParams.responseTimeout = 30000000000ll;
    ASSERT_EQ(CreateStandardDownloader(&downloader, p), DOWNLOAD_OK);
    crv_testing::ScriptedServer drip(Repeat(Drip()));
    AddServers({Local(drip)});
    Run r;
    Start(r);
    RunUntil(*network, [] { return false; }, 300);
    const auto start = std::chrono::steady_clock::now();
    AddServers({Prefix("127.0.0.2")});
    ASSERT_TRUE(Wait(r, 10000));
    // Well inside the 5 s stall window.
    EXPECT_LT(Seconds(start), 2.5);
    Settle();
    ExpectOneComplete(*r.sink, DOWNLOAD_OK);
    EXPECT_TRUE(r.sink->body == *data);
}

// A download that takes one fetch at a time leaves a silent or dripping host
// at the soft time-out for another one, long before the hard time-out.
TEST_F(SilentAndStalledPeers, OneFetchAtATimeMovesOnAtTheSoftTimeOut)
{
    DropDownloader();
    StandardDownloaderParams p = Params();
    p.statFile = nullptr;
    p.fetchStartHardTimeout = 5000000000ull;
    p.fetchDataHardTimeout = 5000000000ull;
    p.lowSpeedTime = 5000000000ull;
    p.fetcherParams.responseTimeout = 30000000000ll;
    ASSERT_EQ(CreateStandardDownloader(&downloader, p), DOWNLOAD_OK);
    crv_testing::ScriptedServer silent({}, crv_testing::ScriptedServer::SILENT);
    crv_testing::ScriptedServer drip(Repeat(Drip()));
    AddServers({Local(silent), Local(drip), Prefix("127.0.0.2")});
    Run runs[3];
    // At most two soft time-outs (0.2 s, 0.15 s) each, far from the 5 s limits.
    EXPECT_LT(RunOneFetchEach(runs, 15000), 2.5);
    Settle();
    for (auto& r : runs) {
        ExpectOneComplete(*r.sink, DOWNLOAD_OK);
        EXPECT_TRUE(r.sink->body == *data);
    }
}

TEST_F(DownloaderRig, AThroughputLimitCapsEachFetch)
{
    AddServers({Prefix("127.0.0.2")});
    ASSERT_TRUE(downloader->GetServerSet(nullptr)->SetThroughputLimit(4e6));
    Run r;
    Start(r, "obj.bin", 0, 200000);
    ASSERT_TRUE(Wait(r));
    ExpectOneComplete(*r.sink, DOWNLOAD_OK);
    EXPECT_TRUE(r.sink->body == data->substr(0, 200000));
    // 20 ms ticks at 4 MB/s on one host: 80,000 bytes a fetch.
    EXPECT_NE(healthyA->AccessLog().find("\"GET /obj.bin HTTP/1.1\" 206 80000"), std::string::npos);
}

// A download whose sink refused its Begin ends once as rejected, with no
// data, however many hosts raced for it.
TEST_F(DownloaderRig, ARefusedBeginEndsTheDownloadOnce)
{
    AddServers({Prefix("127.0.0.2"), Prefix("127.0.0.3"), Prefix("127.0.0.4")});
    struct Refusing : Sink {
        bool Begin(uint64_t id, const DownloadInfo& i) override
        {
            Sink::Begin(id, i);
            return false;
        }
    };
    Run r;
    r.sink = new Refusing;
    Start(r);
    ASSERT_TRUE(Wait(r));
    Settle(300);
    EXPECT_EQ(r.sink->completes, 1);
    EXPECT_EQ(r.sink->result, DOWNLOAD_ERR_REJECTED);
    EXPECT_EQ(r.result, DOWNLOAD_ERR_REJECTED);
    EXPECT_EQ(r.sink->body, "");
}

TEST_F(DownloaderRig, AnotherFileOfTheSameNameNeverMixesIn)
{
    AddServers({Prefix("127.0.0.8"), Prefix("127.0.0.2")});
    Run r;
    Start(r);
    ASSERT_TRUE(Wait(r, 15000));
    Settle();
    ExpectOneComplete(*r.sink, DOWNLOAD_OK);
    // Which copy wins is the race's; the bytes are wholly one of them.
    EXPECT_TRUE(r.sink->body == *data || r.sink->body == Pattern(kSize / 2, 9));
}

TEST_F(DownloaderRig, RefusedRequestsCompleteOnceWithIdZero)
{
    AddServers({Prefix("127.0.0.2")});
    NetLogCapture log;
    Run zero, unknown;
    Start(zero, "obj.bin", 0, 0);
    DownloadRequest request;
    request.serverSet = "nowhere";
    request.resource = URL::FromPath("obj.bin");
    unknown.id = downloader->Download(request, unknown.sink.get(), &unknown.result,
                                      Action([&unknown] { unknown.done = true; }));
    for (Run* r : {&zero, &unknown}) {
        ASSERT_TRUE(Wait(*r));
        EXPECT_EQ(r->id, 0u);
        ExpectOneComplete(*r->sink, DOWNLOAD_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(r->result, DOWNLOAD_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(r->sink->info.totalSize, ~0ull);
        EXPECT_EQ(r->sink->completeId, 0u);
    }
    EXPECT_TRUE(log.Contains("zero size download request"));
    EXPECT_TRUE(log.Contains("invalid server set 'nowhere' in download request"));
}

TEST_F(DownloaderRig, CancelAndShutdownCompleteEverySink)
{
    AddServers({Prefix("127.0.0.4")});
    Run cancelled, inFlight[2];
    Start(cancelled);
    for (auto& r : inFlight)
        Start(r);
    RunUntil(*network, [&] { return !cancelled.sink->body.empty(); }, 3000);
    downloader->Cancel(cancelled.id);
    ASSERT_TRUE(Wait(cancelled));
    ExpectOneComplete(*cancelled.sink, DOWNLOAD_CANCELED);
    bool down = false;
    ASSERT_TRUE(downloader->Shutdown(Action([&] {
        // Every sink has completed before the shut-down's own completion.
        EXPECT_TRUE(inFlight[0].done && inFlight[1].done);
        down = true;
    })));
    ASSERT_TRUE(RunUntil(*network, [&] { return down; }));
    Settle();
    for (auto& r : inFlight)
        ExpectOneComplete(*r.sink, DOWNLOAD_CANCELED);
}

TEST_F(DownloaderRig, RetryDownloadsAskPastCaches)
{
    AddServers({Prefix("127.0.0.3")});
    Run r;
    Start(r, "obj.bin", 100, 5000, DOWNLOAD_FLAG_RETRY);
    ASSERT_TRUE(Wait(r));
    ExpectOneComplete(*r.sink, DOWNLOAD_OK);
    EXPECT_TRUE(r.sink->body == data->substr(100, 5000));
    EXPECT_NE(healthyB->AccessLog().find("GET /obj.bin?offset=100&size=5000 HTTP/1.1"), std::string::npos)
        << healthyB->AccessLog();
}

// Lines below info reach no log sink; the library's ring buffers keep every
// level, a few kilobytes back, so they are read after each step of the loop.
// Only lines logged after the object was made count: a mark line tells where
// they start while it is still held (once it is gone, all held lines are newer).
class DiagLines {
public:
    explicit DiagLines(std::vector<std::string> wanted) : m_wanted(std::move(wanted)), m_found(m_wanted.size())
    {
        static int made = 0;
        m_mark = "wanted lines start here: " + std::to_string(++made);
        OVK_LOG(ovk::LOG_LEVEL_NOISE, "Test", "%s", m_mark.c_str());
        m_mark += "\n";
    }
    // The whole line of each wanted text once seen ("" until then).
    void Look()
    {
        std::string held = ovk::ReadDiagLogBuffer(0);
        if (const size_t mark = held.find(m_mark); mark != std::string::npos)
            held.erase(0, mark + m_mark.size());
        for (size_t i = 0; i < m_wanted.size(); ++i) {
            if (!m_found[i].empty())
                continue;
            const size_t at = held.find(m_wanted[i]);
            if (at == std::string::npos)
                continue;
            const size_t begin = held.rfind('\n', at) == std::string::npos ? 0 : held.rfind('\n', at) + 1;
            m_found[i] = held.substr(begin, held.find('\n', at) - begin);
        }
    }
    const std::string& Line(size_t i) const { return m_found[i]; }

private:
    std::vector<std::string> m_wanted;
    std::vector<std::string> m_found;
    std::string m_mark;
};

// The noise lines of a set held to a throughput limit and of dynamic content
// that starts again at its offset.
TEST_F(DownloaderRig, SchedulingLinesAreLoggedAtNoiseLevel)
{
    {
        // One server and a limit of 1,000,000 bytes a second with a 20 ms
        // tick: each fetch gets 20 ms of the limit, 20,000 bytes = 20 kb.
        AddServers({Prefix("127.0.0.2")});
        ASSERT_TRUE(downloader->GetServerSet(nullptr)->SetThroughputLimit(1000000.0));
        DiagLines lines({"limiting throughput to "});
        Run r;
        Start(r, "obj.bin", 0, 100000);
        ASSERT_TRUE(RunUntil(*network, [&] { lines.Look(); return r.done; }, 15000));
        ExpectOneComplete(*r.sink, DOWNLOAD_OK);
        EXPECT_TRUE(r.sink->body == data->substr(0, 100000));
        EXPECT_NE(lines.Line(0).find("noise: download ID " + std::to_string(r.id) +
                                     ": limiting throughput to 20.000000 kb/s per selected host"),
                  std::string::npos)
            << lines.Line(0);
    }
    {
        // Half the body, then the connection closes: the next fetch of
        // dynamic content starts again at the requested offset.
        crv_testing::ScriptedServer half({{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                                            "\r\n\r\n" + data->substr(0, 5000)},
                                           0,
                                           true}});
        DropDownloader();
        network = MakeNetwork();
        ASSERT_EQ(CreateStandardDownloader(&downloader, Params()), DOWNLOAD_OK);
        AddServers({"http://127.0.0.1:" + std::to_string(half.Port()) + "/"});
        Run r;
        DiagLines lines({"dynamic content, restarting at offset "});
        Start(r, "obj.bin", 0, ~0ull, DOWNLOAD_FLAG_DYNAMIC);
        // The half server has nothing more to say; the healthy one comes in for the second fetch.
        ASSERT_TRUE(RunUntil(*network, [&] { return r.sink->body.size() >= 5000; }, 15000));
        AddServers({Prefix("127.0.0.2")});
        ASSERT_TRUE(RunUntil(*network, [&] { lines.Look(); return r.done; }, 15000));
        EXPECT_EQ(r.result, DOWNLOAD_OK);
        EXPECT_NE(lines.Line(0).find("noise: dynamic content, restarting at offset 0"), std::string::npos)
            << lines.Line(0);
    }
}

// A raced download that completes while its fetch on a silent host is still
// open: the header and the whole body come in one read, so the winner ends
// in the same turn of the loop as the cancellation of the other is posted,
// and the retired download is tracked until that fetch ends too.
TEST_F(DownloaderRig, ARetiredDownloadIsTrackedUntilItsCancelledFetchEnds)
{
    const std::string body = Pattern(1000, 5);
    crv_testing::ScriptedServer silent({}, crv_testing::ScriptedServer::SILENT);
    crv_testing::ScriptedServer answer({{{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body}, 0, false}});
    AddServers({"http://127.0.0.1:" + std::to_string(silent.Port()) + "/",
                "http://127.0.0.1:" + std::to_string(answer.Port()) + "/"});
    DiagLines lines({"tracking retired download ID ", "noise: retired download ID "});
    Run r;
    Start(r, "obj.bin");
    ASSERT_TRUE(RunUntil(*network, [&] { lines.Look(); return r.done; }, 15000));
    // The tracked download goes once the cancelled fetch has ended.
    ASSERT_TRUE(RunUntil(*network, [&] { lines.Look(); return !lines.Line(1).empty(); }, 5000));
    ExpectOneComplete(*r.sink, DOWNLOAD_OK);
    EXPECT_EQ(r.sink->body, body);
    EXPECT_EQ(silent.Connections(), 1);
    EXPECT_NE(lines.Line(0).find("noise: tracking retired download ID " + std::to_string(r.id) +
                                 ", 1 fetch operations remaining"),
              std::string::npos)
        << lines.Line(0);
    EXPECT_NE(lines.Line(1).find("noise: retired download ID " + std::to_string(r.id) + " complete"), std::string::npos)
        << lines.Line(1);
}

// One fetch's life as the noise lines tell it: a 1,000-byte range of the
// rig's 1 MiB object from one server.
TEST_F(DownloaderRig, AFetchsLifeIsLoggedAtNoiseLevel)
{
    AddServers({Prefix("127.0.0.2")});
    Run r;
    // The fetches start as the loop runs, after the lines are watched for.
    Start(r, "obj.bin", 0, 1000);
    const std::string id = std::to_string(r.id);
    const std::vector<std::string> wanted = {
        "noise: requesting resource '", "noise: Init() called for fetch ID ", "noise: added fetch ID ",
        "noise: Issue() called for fetch ID ", "noise: Begin() called for fetch ID ",
        "noise: Content() called for fetch ID ", "noise: flushing ", "noise: End() called for fetch ID ",
        "noise: removed fetch ID ", "noise: download ID " + id + " deleted"};
    DiagLines lines(wanted);
    ASSERT_TRUE(RunUntil(*network, [&] { lines.Look(); return r.done; }, 15000));
    ASSERT_TRUE(RunUntil(*network, [&] { lines.Look(); return !lines.Line(9).empty(); }, 5000));
    ExpectOneComplete(*r.sink, DOWNLOAD_OK);
    for (size_t i = 0; i < wanted.size(); ++i)
        ASSERT_FALSE(lines.Line(i).empty()) << wanted[i];
    // The fetch ID as the Init line names it: "... fetch ID <n> of download <id>".
    const std::string& init = lines.Line(1);
    const size_t at = init.find("fetch ID ") + 9;
    const std::string fetch = init.substr(at, init.find(' ', at) - at);
    const std::string server = "127.0.0.2:" + std::to_string(port);
    EXPECT_NE(lines.Line(0).find("from host address " + server + ", http://" + server + "/obj.bin, offset=0, size=1000"),
              std::string::npos)
        << lines.Line(0);
    EXPECT_NE(init.find("of download " + id), std::string::npos) << init;
    EXPECT_NE(lines.Line(2).find("added fetch ID " + fetch + " to download " + id +
                                 " (1 total fetch operations for request)"),
              std::string::npos)
        << lines.Line(2);
    EXPECT_NE(lines.Line(3).find("Issue() called for fetch ID " + fetch + " of download " + id), std::string::npos);
    // The server answers the range 0-999 of 1,048,576 bytes.
    EXPECT_NE(lines.Line(4).find("Begin() called for fetch ID " + fetch + " of download " + id +
                                 ": resource.offset=0, resource.size=1000, resource.totalSize=1048576"),
              std::string::npos)
        << lines.Line(4);
    EXPECT_NE(lines.Line(5).find("of download " + id + " with offset 0 and size "), std::string::npos) << lines.Line(5);
    // All 1,000 bytes sit in the staging buffer until the download completes.
    EXPECT_NE(lines.Line(6).find("flushing 1000 bytes of data at offset 0 for fetch ID " + fetch + " and download " + id),
              std::string::npos)
        << lines.Line(6);
    EXPECT_NE(lines.Line(7).find("End() called for fetch ID " + fetch + " of download " + id + ": FETCH_OK"),
              std::string::npos)
        << lines.Line(7);
    EXPECT_NE(lines.Line(8).find("removed fetch ID " + fetch + " from download " + id +
                                 " (0 fetch operations remaining)"),
              std::string::npos)
        << lines.Line(8);
}

// Two silent servers and two attempts: the soft time-outs ask for another
// host and find none; once the attempts are used up, the fetches not yet
// ended are listed as the download waits for them.
TEST_F(DownloaderRig, SilentServersDownloadLogsWhatItWaitsFor)
{
    crv_testing::ScriptedServer silentA({}, crv_testing::ScriptedServer::SILENT);
    crv_testing::ScriptedServer silentB({}, crv_testing::ScriptedServer::SILENT);
    DropDownloader();
    StandardDownloaderParams p = Params();
    p.maxFetchAttempts = 2;
    ASSERT_EQ(CreateStandardDownloader(&downloader, p), DOWNLOAD_OK);
    AddServers({"http://127.0.0.1:" + std::to_string(silentA.Port()) + "/",
                "http://127.0.0.1:" + std::to_string(silentB.Port()) + "/"});
    Run r;
    Start(r, "obj.bin");
    const std::string id = std::to_string(r.id);
    DiagLines lines({"noise: no additional hosts available for download " + id,
                     "noise: failed download ID " + id + ": pending fetch operations:",
                     "noise: failed download ID " + id + ": pending fetch ID "});
    ASSERT_TRUE(RunUntil(*network, [&] { lines.Look(); return r.done; }, 30000));
    EXPECT_EQ(r.result, DOWNLOAD_ERR_NOT_AVAILABLE) << GetDownloadErrorName(r.result);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_FALSE(lines.Line(i).empty()) << i;
}

// The statistics file's lines of a download in flight on a silent server.
TEST_F(DownloaderRig, TheStatusDumpOfADownloadInFlight)
{
    crv_testing::ScriptedServer silent({}, crv_testing::ScriptedServer::SILENT);
    AddServers({"http://127.0.0.1:" + std::to_string(silent.Port()) + "/"});
    Run r;
    Start(r, "obj.bin", 100, ~0ull, DOWNLOAD_FLAG_DISABLE_HOST_RACING);
    std::string stat;
    ASSERT_TRUE(RunUntil(*network, [&] {
        stat = crv_testing::ReadFile(statFile);
        return stat.find(", init ") != std::string::npos;
    }, 10000)) << stat;
    const std::string downloads = stat.substr(stat.find("\nDownloads:\n") + 12);
    const std::string id = std::to_string(r.id);
    EXPECT_EQ(downloads.rfind("  [" + id + "] DOWNLOAD_REQ_GET /obj.bin, offset 100, size ULONGLONG_MAX, priority 0, "
                              "flags disable-host-racing\n"
                              "    DOWNLOAD_OK, offset 100, 1 fetch attempts\n"
                              "    fetch ID ",
                              0),
              0u)
        << downloads;
    const std::string host = "host 127.0.0.1:" + std::to_string(silent.Port()) + "<";
    EXPECT_NE(downloads.find(host), std::string::npos) << downloads;
    EXPECT_NE(downloads.find(", init "), std::string::npos) << downloads;
    EXPECT_NE(downloads.find(", data "), std::string::npos) << downloads;
    EXPECT_NE(downloads.find(", update "), std::string::npos) << downloads;
    downloader->Cancel(r.id);
    ASSERT_TRUE(Wait(r));
}

TEST_F(DownloaderRig, PendingDownloadsStartAsFetchesEndNotAtATick)
{
    // One host taking two fetches at a time leaves most of the eight pending,
    // and no tick comes during the test: they must start as fetches end.
    DropDownloader();
    StandardDownloaderParams p = Params();
    p.timerInterval = 3600000000000ull;
    p.serverSetLimit = 1;
    ASSERT_EQ(CreateStandardDownloader(&downloader, p), DOWNLOAD_OK);
    AddServers({Prefix("127.0.0.2")});
    Run runs[8];
    for (size_t i = 0; i < 8; ++i)
        Start(runs[i], "obj.bin", i * 1000, 100000);
    for (auto& r : runs)
        ASSERT_TRUE(Wait(r));
    for (size_t i = 0; i < 8; ++i) {
        ExpectOneComplete(*runs[i].sink, DOWNLOAD_OK);
        EXPECT_TRUE(runs[i].sink->body == data->substr(i * 1000, 100000)) << i;
    }
}

TEST_F(DownloaderRig, SameBytesFromTwoServersForARetryAreReported)
{
    UseAnalyzingDownloader();
    AddServers({Prefix("127.0.0.2"), Prefix("127.0.0.3")});
    NetLogCapture log;
    // The second retry of a range avoids the host that served the first.
    Run first, second;
    Start(first, "obj.bin", 100, 5000, DOWNLOAD_FLAG_RETRY);
    ASSERT_TRUE(Wait(first));
    Start(second, "obj.bin", 100, 5000, DOWNLOAD_FLAG_RETRY);
    ASSERT_TRUE(Wait(second));
    ExpectOneComplete(*first.sink, DOWNLOAD_OK);
    ExpectOneComplete(*second.sink, DOWNLOAD_OK);
    EXPECT_TRUE(second.sink->body == data->substr(100, 5000));
    const std::string a = "127.0.0.2:" + std::to_string(port), b = "127.0.0.3:" + std::to_string(port);
    const std::string pattern = Record(log, "|pattern=transparentProxy");
    const bool aFirst = pattern.find("|host_one=" + b + "|host_two=" + a) != std::string::npos;
    EXPECT_TRUE(aFirst || pattern.find("|host_one=" + a + "|host_two=" + b) != std::string::npos) << pattern;
    EXPECT_NE(pattern.find("|path=obj.bin|offset=100|size=5000|status=FLAGGED|"), std::string::npos) << pattern;
    EXPECT_NE(pattern.find("|fallback=false"), std::string::npos) << pattern;
    for (auto* server : {healthyA, healthyB})
        EXPECT_NE(server->AccessLog().find("GET /obj.bin?offset=100&size=5000 HTTP/1.1"), std::string::npos);

    DropDownloader();
    // Each host reports what it carried; 5000 bytes each.
    for (const auto& host : {a, b}) {
        const std::string perf = Record(log, "|summary=performance|hostname=" + host.substr(0, 9) + "|hostip=" + host);
        EXPECT_EQ(perf.find("analytic: level=info|subsystem=ovk_downloader|summary=performance"), 0u) << perf;
        EXPECT_NE(perf.find("|totalbytes=5000"), std::string::npos) << perf;
    }
    // No fallback server was used, but the first tier failed once.
    EXPECT_EQ(Record(log, "|summary=fallback"),
              "analytic: level=info|subsystem=Downloader|summary=fallback|success=0|totalbytes=0|totalcalls=0"
              "|tier2Failed=0|diffMD5other=0|diffMD5same=0|sameMD5other=0|sameMD5same=0|tier1Failed=1");
    EXPECT_TRUE(log.Contains("Fllback: total calls 0, total bytes 0, success 0"));
}

TEST_F(DownloaderRig, RepeatedPrimaryRetryMovesThePathToTheFallbackServer)
{
    UseAnalyzingDownloader();
    DownloadServerInfo primary{URL(Prefix("127.0.0.2"))}, fallback{URL(Prefix("127.0.0.4"))};
    fallback.fallback = true;
    AddServerInfos({primary, fallback});
    NetLogCapture log;
    Run runs[3];
    for (auto& r : runs) {
        Start(r, "obj.bin", 0, 3000, DOWNLOAD_FLAG_RETRY);
        ASSERT_TRUE(Wait(r));
        ExpectOneComplete(*r.sink, DOWNLOAD_OK);
        EXPECT_TRUE(r.sink->body == data->substr(0, 3000));
    }
    // Two retries from the primary tier: the path goes to the fallback
    // server, which hands out the same bytes as the primary did.
    EXPECT_TRUE(log.Contains("Enabled Tier two no cache method: /obj.bin"));
    const std::string fallbackLog = slow->AccessLog();
    EXPECT_NE(fallbackLog.find("GET /obj.bin?offset=0&size=3000 HTTP/1.1"), std::string::npos) << fallbackLog;
    const std::string pattern = Record(log, "|pattern=transparentProxy");
    EXPECT_NE(pattern.find("|status=FLAGGED|host_one=127.0.0.4:" + std::to_string(port) + "|host_two=127.0.0.2:" +
                           std::to_string(port) + "|fallback=true"),
              std::string::npos)
        << pattern;
    EXPECT_TRUE(log.Contains("Download by using fallback server: 127.0.0.4"));

    // The fallback server now holds that range as delivered for a retry:
    // asking for it again with a retry reports it, a plain download does not.
    auto brokenRecords = [&log] {
        size_t n = 0;
        for (const auto& line : log.Get())
            n += line.find("|error=broken") != std::string::npos;
        return n;
    };
    const std::string fallbackAddress = "127.0.0.4:" + std::to_string(port);
    Run again, plain;
    Start(again, "obj.bin", 0, 3000, DOWNLOAD_FLAG_RETRY);
    ASSERT_TRUE(Wait(again));
    ExpectOneComplete(*again.sink, DOWNLOAD_OK);
    const std::string broken = Record(log, "|error=broken");
    EXPECT_EQ(broken.find("analytic: level=ERROR|subsystem=Downloader|source="), 0u) << broken;
    const std::string tail = "|error=broken|host=127.0.0.4|addr=" + fallbackAddress + "|path=obj.bin|offset=0|size=3000";
    ASSERT_GE(broken.size(), tail.size());
    EXPECT_EQ(broken.substr(broken.size() - tail.size()), tail) << broken;
    EXPECT_TRUE(log.Contains("broken data 127.0.0.4(" + fallbackAddress + "): obj.bin 0 3000"));
    const size_t reported = brokenRecords();
    Start(plain, "obj.bin", 0, 3000);
    ASSERT_TRUE(Wait(plain));
    ExpectOneComplete(*plain.sink, DOWNLOAD_OK);
    EXPECT_TRUE(plain.sink->body == data->substr(0, 3000));
    EXPECT_EQ(brokenRecords(), reported);
    // The second fallback retry matches the second primary one: that path was
    // flagged before.
    EXPECT_TRUE(log.Contains("|status=FAILED|host_one=" + fallbackAddress));

    DropDownloader();
    EXPECT_EQ(Record(log, "|summary=fallback"),
              "analytic: level=info|subsystem=Downloader|summary=fallback|success=0|totalbytes=9000|totalcalls=3"
              "|tier2Failed=2|diffMD5other=0|diffMD5same=0|sameMD5other=0|sameMD5same=0|tier1Failed=1");
}

TEST_F(DownloaderRig, ADownloaderWithoutFallbackOrFailedTierSendsNoSummary)
{
    AddServers({Prefix("127.0.0.2")});
    NetLogCapture log;
    Run r;
    Start(r, "obj.bin", 0, 1000, DOWNLOAD_FLAG_RETRY);
    ASSERT_TRUE(Wait(r));
    DropDownloader();
    EXPECT_EQ(Record(log, "|summary=fallback"), "");
    EXPECT_FALSE(log.Contains("Fllback"));
    EXPECT_NE(Record(log, "|summary=performance|hostname=127.0.0.2|"), "");
}

TEST_F(DownloaderRig, ProxyAndTlsServersServeTheSameBytes)
{
    // Plain HTTP through tinyproxy: the proxy service names it, the request line carries the absolute URL.
    crv_testing::TinyProxy proxy;
    ASSERT_TRUE(proxy.Ok()) << proxy.Log();
    const std::string proxyText = "127.0.0.1:" + std::to_string(proxy.Port());
    StandardProxyInfoServiceParams proxyParams;
    proxyParams.network = network.get();
    proxyParams.syncService = std::make_shared<EnvSyncProxyInfoService>([proxyText](const char* name) -> const char* {
        return std::string(name) == "http_proxy" ? proxyText.c_str() : nullptr;
    });
    std::shared_ptr<ProxyInfoService> proxyService;
    ASSERT_EQ(CreateStandardProxyInfoService(&proxyService, proxyParams), FETCH_OK);
    StandardDownloaderParams p;
    p.network = network.get();
    p.protocols = 3;
    p.proxyInfoService = proxyService.get();
    p.timerInterval = 20000000;
    p.statFile = nullptr;
    std::shared_ptr<Downloader> proxied;
    ASSERT_EQ(CreateStandardDownloader(&proxied, p), DOWNLOAD_OK);
    downloader.swap(proxied);
    AddServers({Prefix("127.0.0.3")});
    Run viaProxy;
    Start(viaProxy, "obj.bin", 0, 200000);
    ASSERT_TRUE(Wait(viaProxy));
    ExpectOneComplete(*viaProxy.sink, DOWNLOAD_OK);
    EXPECT_TRUE(viaProxy.sink->body == data->substr(0, 200000));
    EXPECT_NE(proxy.Log().find("127.0.0.3"), std::string::npos) << proxy.Log();
    bool down = false;
    downloader->Shutdown(Action([&down] { down = true; }));
    RunUntil(*network, [&] { return down; });
    downloader.swap(proxied);

    // HTTPS from nginx under a test CA, the name checked against the certificate.
    crv_testing::TempDir tlsDir("crv-dl-tls");
    crv_testing::TestCa ca(tlsDir.Path());
    auto leaf = ca.Issue("localhost", {"localhost"});
    crv_testing::NginxServer::Options o;
    o.root = dir->Path() + "/www";
    o.certFile = leaf.cert;
    o.keyFile = leaf.key;
    crv_testing::NginxServer tlsServer(o);
    ASSERT_TRUE(tlsServer.Ok()) << tlsServer.Error();
    SetTlsTrustFile(ca.CertFile());
    StandardDownloaderParams t;
    t.network = network.get();
    t.protocols = 3;
    t.disableProxy = true;
    t.timerInterval = 20000000;
    t.statFile = nullptr;
    std::shared_ptr<Downloader> secure;
    ASSERT_EQ(CreateStandardDownloader(&secure, t), DOWNLOAD_OK);
    downloader.swap(secure);
    AddServers({"https://localhost:" + std::to_string(tlsServer.TlsPort()) + "/"});
    Run overTls;
    Start(overTls);
    ASSERT_TRUE(Wait(overTls));
    ExpectOneComplete(*overTls.sink, DOWNLOAD_OK);
    EXPECT_TRUE(overTls.sink->body == *data);
    down = false;
    downloader->Shutdown(Action([&down] { down = true; }));
    RunUntil(*network, [&] { return down; });
    downloader.swap(secure);
    SetTlsTrustFile("");
}

TEST_F(DownloaderRig, StatisticsFileOfAnIdleDownloaderAndAnUnwritablePath)
{
    RunUntil(*network, [this] { return !crv_testing::ReadFile(statFile).empty(); }, 2000);
    EXPECT_EQ(crv_testing::ReadFile(statFile),
              "Total Throughput: average = 0 kb/s, current = 0 kb/s, total bytes = 0 bytes\n\nHost Statistics:\n\n"
              "Downloads:\n");
    NetLogCapture log;
    StandardDownloaderParams p;
    p.network = network.get();
    p.disableProxy = true;
    p.timerInterval = 10000000;
    const std::string bad = statDir.Path() + "/missing/folder/stat.txt";
    p.statFile = bad.c_str();
    std::shared_ptr<Downloader> second;
    ASSERT_EQ(CreateStandardDownloader(&second, p), DOWNLOAD_OK);
    RunUntil(*network, [] { return false; }, 200);
    int warnings = 0;
    for (const auto& line : log.Get(LOG_LEVEL_WARNING))
        warnings += line.find("error updating stat file '" + bad + "'") != std::string::npos;
    EXPECT_EQ(warnings, 1);
    second->Shutdown();
    RunUntil(*network, [] { return false; }, 50);
}

} // namespace
