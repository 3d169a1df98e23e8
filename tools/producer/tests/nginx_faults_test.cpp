// Updates through the network library's standard downloader from nginx
// servers of which some misbehave: each run ends with the new build in place,
// byte for byte, or with the old install intact and a clear error.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "crv_testing/peers.h"
#include "crv_testing/scripted_server.h"
#include "downloader/downloader.h"
#include "game/vaxo/downloadutil.h"
#include "install_fixture.h"
#include "net/network.h"
#include "ovk/base/log.h"

using namespace install_fixture;

namespace {

// Loose objects, archives and patches; not indexes, configurations or tables
// named by other suffixes.
const char kObjectPattern[] = R"(/(data|patch)/[0-9a-f]{2}/[0-9a-f]{2}/[0-9a-f]{32}$)";

enum class Fault { GOOD, CORRUPT, CUT, NOT_FOUND, UNAVAILABLE };

const char* FaultName(Fault f)
{
    switch (f) {
    case Fault::GOOD: return "good";
    case Fault::CORRUPT: return "corrupt";
    case Fault::CUT: return "cut";
    case Fault::NOT_FOUND: return "404";
    case Fault::UNAVAILABLE: return "503";
    }
    return "?";
}

std::string ObjectPath(const char* folder, const std::string& hex)
{
    return std::string("content/agent/") + folder + "/" + hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex;
}

class NginxFaultTest : public InstallTest {
protected:
    // The builds' tables stay good on every server, so that faults reach the file data.
    std::set<std::string> Tables() const
    {
        return {ObjectPath("data", b1_.result.encodingEKey), ObjectPath("data", b1_.result.installEKey),
                ObjectPath("data", b2_.result.encodingEKey), ObjectPath("data", b2_.result.installEKey),
                ObjectPath("patch", b2_.result.patchManifest)};
    }

    // A copy of the CDN folder whose objects are changed by f.
    std::string FaultyRoot(const std::string& name, const std::function<void(Bytes&)>& f)
    {
        const fs::path root = dir_.path() / name;
        fs::remove_all(root);
        fs::copy(cdnRoot_, root, fs::copy_options::recursive);
        const std::regex object(kObjectPattern);
        const std::set<std::string> tables = Tables();
        size_t changed = 0;
        for (auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file() || !std::regex_search(entry.path().generic_string(), object) ||
                tables.count(fs::relative(entry.path(), root).generic_string()))
                continue;
            Bytes bytes = Read(entry.path());
            if (bytes.size() < 2)
                continue;
            f(bytes);
            Write(entry.path(), bytes);
            ++changed;
        }
        EXPECT_GT(changed, 0u) << name;
        return root.string();
    }

    std::unique_ptr<crv_testing::NginxServer> Serve(Fault fault)
    {
        crv_testing::NginxServer::Options o;
        o.root = cdnRoot_.string();
        switch (fault) {
        case Fault::GOOD:
            break;
        case Fault::CORRUPT:
            o.root = FaultyRoot("corrupt", [](Bytes& b) { b[b.size() / 2] ^= 0x5a; });
            break;
        case Fault::CUT:
            o.root = FaultyRoot("cut", [](Bytes& b) { b.resize(b.size() / 2); });
            break;
        case Fault::NOT_FOUND:
        case Fault::UNAVAILABLE:
            // Exact locations win over the pattern.
            for (const std::string& table : Tables())
                o.extraServerConfig += "    location = /" + table + " { }\n";
            o.extraServerConfig += std::string("    location ~ \"") + kObjectPattern + "\" { return " +
                                   (fault == Fault::NOT_FOUND ? "404" : "503") + "; }\n";
            break;
        }
        auto server = std::make_unique<crv_testing::NginxServer>(o);
        EXPECT_TRUE(server->Ok()) << server->Error();
        return server;
    }

    template <class Server>
    static std::string UrlOf(const Server& s)
    {
        return "http://127.0.0.1:" + std::to_string(s.Port()) + "/";
    }

    // Among the errors the run reported is this one.
    static void ExpectReported(const Reporter& r, int code, const std::string& text)
    {
        bool reported = false;
        for (const auto& [c, t] : r.errors)
            reported |= c == code && t == text;
        EXPECT_TRUE(reported) << (r.errors.empty() ? "no error" : r.errors.back().second);
    }

    // The install folder as the first build left it.
    void Restore()
    {
        fs::remove_all(install_);
        fs::copy(snapshot_, install_, fs::copy_options::recursive);
    }

    void InstallFirst()
    {
        first_ = FirstFiles();
        std::mt19937 rng(8);
        // Large enough that its body is still on the way when a server is stopped.
        first_["big"] = MakeContent(rng, 3 << 20, 0);
        b1_ = Publish(first_);
        Reporter r;
        ASSERT_TRUE(Update(b1_, Key(), r)) << (r.errors.empty() ? "" : r.errors[0].second);
        second_ = first_;
        for (int i = 0; i < 40; i += 3) {
            Bytes& b = second_["dir" + std::to_string(i % 4) + "/f" + std::to_string(i)];
            b.insert(b.begin() + long(b.size() / 2), 200, 'n');
        }
        second_["big"][12345] ^= 1;
        second_.erase("dir2/f2");
        second_["new/one"] = MakeContent(rng, 20000, 0);
        b2_ = Publish(second_, &first_);
        ASSERT_GT(b2_.result.patches, 0u);
        snapshot_ = dir_.path() / "snapshot";
        fs::copy(install_, snapshot_, fs::copy_options::recursive);
    }

    std::map<std::string, Bytes> first_, second_;
    Build b1_, b2_;
    fs::path snapshot_;
};

bool HasObjectRequest(const std::string& accessLog)
{
    return std::regex_search(accessLog, std::regex(R"(GET /content/agent/(data|patch)/[0-9a-f/]{38} )"));
}

}  // namespace

// Bad servers among good ones cost retries, never bytes: the update completes
// with every file right, and each bad server was asked for objects.
TEST_F(NginxFaultTest, BadServersAmongGoodOnesAreWorkedAround)
{
    InstallFirst();
    for (Fault bad : {Fault::CORRUPT, Fault::CUT, Fault::NOT_FOUND, Fault::UNAVAILABLE}) {
        SCOPED_TRACE(FaultName(bad));
        Restore();
        // Three of each kind of fault, so no server order avoids them all.
        std::vector<std::unique_ptr<crv_testing::NginxServer>> servers;
        std::vector<std::string> urls;
        for (Fault f : {bad, Fault::GOOD, bad, bad}) {
            servers.push_back(Serve(f));
            urls.push_back(UrlOf(*servers.back()));
        }
        Reporter r;
        EXPECT_TRUE(Update(b2_, KeyOf(b2_.result.oldBuildConfig), r, true, "", "", nullptr, urls))
            << (r.errors.empty() ? "" : r.errors[0].second);
        EXPECT_TRUE(r.errors.empty()) << r.errors[0].second;
        ExpectInstalled(second_);
        bool asked = false;
        for (size_t i : {0u, 2u, 3u})
            asked |= HasObjectRequest(servers[i]->AccessLog());
        EXPECT_TRUE(asked) << "no object was asked of a bad server";
    }
}

// When no server has good bytes, the update fails with the reason and the
// folder keeps the old build exactly.
TEST_F(NginxFaultTest, AllServersBadLeaveTheOldInstall)
{
    InstallFirst();
    const struct {
        std::vector<Fault> servers;
        int code;
        const char* text;
    } rows[] = {
        {{Fault::NOT_FOUND, Fault::UNAVAILABLE}, clupdater::CLU_ERR_NOT_AVAILABLE,
         "Failed to install - error: E_NOT_AVAILABLE"},
        {{Fault::CORRUPT, Fault::CUT}, clupdater::CLU_ERR_INSTALL, "Failed to install - error: E_DATA_ERROR"},
    };
    for (const auto& row : rows) {
        std::string name;
        std::vector<std::unique_ptr<crv_testing::NginxServer>> servers;
        std::vector<std::string> urls;
        for (Fault f : row.servers) {
            name += std::string(FaultName(f)) + " ";
            servers.push_back(Serve(f));
            urls.push_back(UrlOf(*servers.back()));
        }
        SCOPED_TRACE(name);
        Restore();
        Reporter r;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(Update(b2_, KeyOf(b2_.result.oldBuildConfig), r, true, "", "", nullptr, urls));
        ExpectReported(r, row.code, row.text);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "gave up in bounded time";
        ExpectInstalled(first_);
    }
}

// The only server dies while a body is on the way and a new one comes up on
// its port: the download resumes there and the update completes.
TEST_F(NginxFaultTest, ServerDyingMidBody)
{
    InstallFirst();
    // Installed from nothing, so the large file comes whole.
    fs::remove_all(install_);
    fs::create_directories(install_);
    crv_testing::NginxServer::Options slow;
    slow.root = cdnRoot_.string();
    slow.extraServerConfig = "    limit_rate 2m;\n";
    slow.reusePort = true;
    auto server = std::make_unique<crv_testing::NginxServer>(slow);
    ASSERT_TRUE(server->Ok()) << server->Error();
    const uint16_t port = server->Port();
    std::unique_ptr<crv_testing::NginxServer> replacement;
    bool killed = false;
    uint64_t killedAt = 0;
    Reporter r;
    // Runs on the downloader's thread, which waits here while the server is replaced.
    r.onProgress = [&](int32_t code, uint64_t a, uint64_t b) {
        if (killed || code != clupdater::CLU_PROGRESS_FILE_DATA || b < (1u << 20) || a == 0 || a >= b / 2)
            return;
        killed = true;
        killedAt = a;
        // The new server listens before the old one dies, so a reconnect never
        // meets a closed port; the dead one is reaped before the downloader
        // goes on, so no reconnect can reach its socket.
        crv_testing::NginxServer::Options again;
        again.root = cdnRoot_.string();
        again.port = port;
        again.reusePort = true;
        replacement = std::make_unique<crv_testing::NginxServer>(again);
        ::kill(server->Pid(), SIGKILL);
        server.reset();
    };
    EXPECT_TRUE(Update(b2_, Key(), r, true, "", "", nullptr, {UrlOf(*server)}))
        << (r.errors.empty() ? "" : r.errors[0].second);
    ASSERT_TRUE(killed) << "no large body was seen on the way";
    EXPECT_GT(killedAt, 0u);
    ASSERT_TRUE(replacement && replacement->Ok()) << (replacement ? replacement->Error() : "");
    EXPECT_TRUE(HasObjectRequest(replacement->AccessLog()));
    ExpectInstalled(second_);
}

namespace {

// The target of a redirect logs each request's Range header ("-" when none).
const char kRangeLogFormat[] = R"($request_method $uri "$http_range" $status)";

// md5sum's listing of every file below folder, by name: a witness of the
// folder's bytes that does not go through the code under test.
std::string Md5Listing(const fs::path& folder)
{
    std::string out;
    EXPECT_TRUE(crv_testing::RunProgram(
        {"sh", "-c", "cd '" + folder.string() + "' && find . -type f | LC_ALL=C sort | xargs -d '\\n' md5sum"},
        &out));
    return out;
}

}  // namespace

// Every server the update is given sends each request on to another nginx
// with the same paths: the update completes, and the redirected requests keep
// their ranges (none for whole objects, the original one for ranged reads).
TEST_F(NginxFaultTest, UpdateThroughARedirectingCdn)
{
    InstallFirst();
    const struct {
        const char* name;
        bool fresh;  // from an empty folder: whole objects, no patches
    } rows[] = {{"update", false}, {"fresh install", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Restore();
        if (row.fresh) {
            fs::remove_all(install_);
            fs::create_directories(install_);
        }
        crv_testing::NginxServer::Options t;
        t.root = cdnRoot_.string();
        crv_testing::NginxServer target(t, kRangeLogFormat);
        ASSERT_TRUE(target.Ok()) << target.Error();
        std::vector<std::unique_ptr<crv_testing::NginxServer>> redirectors;
        std::vector<std::string> urls;
        for (int i = 0; i < 2; ++i) {
            crv_testing::NginxServer::Options o;
            o.root = dir_.path().string();  // holds nothing at the CDN's paths
            o.extraServerConfig =
                "    return 302 http://127.0.0.1:" + std::to_string(target.Port()) + "$request_uri;\n";
            redirectors.push_back(std::make_unique<crv_testing::NginxServer>(o));
            ASSERT_TRUE(redirectors.back()->Ok()) << redirectors.back()->Error();
            urls.push_back(UrlOf(*redirectors.back()));
        }
        Reporter r;
        EXPECT_TRUE(Update(b2_, row.fresh ? Key() : KeyOf(b2_.result.oldBuildConfig), r, true, "", "", nullptr, urls))
            << (r.errors.empty() ? "" : r.errors[0].second);
        EXPECT_TRUE(r.errors.empty()) << r.errors[0].second;
        ExpectInstalled(second_);

        bool redirected = false;
        for (const auto& s : redirectors)
            redirected |= std::regex_search(
                s->AccessLog(), std::regex(R"(GET /content/agent/(data|patch)/[0-9a-f/]{38} HTTP/1\.1" 302 )"));
        EXPECT_TRUE(redirected) << "no object was redirected";
        const std::string log = target.AccessLog();
        const std::regex line(R"re(GET (\S+) "([^"]*)" (\d+))re");
        const std::regex range(R"(bytes=(\d+)-(\d+))");
        size_t whole = 0, ranged = 0;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
            const std::string uri = (*it)[1], header = (*it)[2], status = (*it)[3];
            if (!std::regex_search(uri, std::regex(kObjectPattern)))
                continue;
            std::smatch m;
            if (header == "-") {
                ++whole;
                EXPECT_EQ(status, "200") << uri;
            } else if (std::regex_match(header, m, range)) {
                ++ranged;
                // Each object here is far below 4 GiB: a wrapped end such as
                // 2^64 - 1 is a lost size, not a range anybody asked for.
                EXPECT_LT(std::stoull(m[2].str()), 1ull << 32) << uri << " " << header;
                EXPECT_LE(std::stoull(m[1].str()), std::stoull(m[2].str())) << uri << " " << header;
                EXPECT_EQ(status, "206") << uri << " " << header;
            } else {
                ADD_FAILURE() << "unexpected Range " << header << " for " << uri;
            }
        }
        EXPECT_EQ(log.find("18446744073709551615"), std::string::npos);
        EXPECT_GT(whole, 0u) << log;
        EXPECT_GT(ranged, 0u) << log;
    }
}

// A server that redirects every object to itself: each fetch stops at the
// redirect bound, the update fails with its error instead of ending the
// process, and the old install keeps every byte.
TEST_F(NginxFaultTest, RedirectLoopLeavesTheOldInstall)
{
    InstallFirst();
    const std::string before = Md5Listing(install_);
    ASSERT_NE(before.find("./big"), std::string::npos) << before;
    crv_testing::NginxServer::Options o;
    o.root = cdnRoot_.string();
    for (const std::string& table : Tables())
        o.extraServerConfig += "    location = /" + table + " { }\n";
    o.extraServerConfig += std::string("    location ~ \"") + kObjectPattern +
                           "\" { return 302 http://127.0.0.1:$server_port$request_uri; }\n";
    crv_testing::NginxServer loop(o);
    ASSERT_TRUE(loop.Ok()) << loop.Error();
    Reporter r;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Update(b2_, KeyOf(b2_.result.oldBuildConfig), r, true, "", "", nullptr, {UrlOf(loop)}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "gave up in bounded time";
    // Every fetch stops at the bound: an object's requests come in runs of
    // one request and the eight redirects it follows (the fetcher's default).
    const std::string log = loop.AccessLog();
    std::map<std::string, size_t> requests;
    const std::regex line(R"re(GET (/content/agent/(data|patch)/[0-9a-f/]{38})[ ?].*" 302 )re");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        ++requests[(*it)[1]];
    EXPECT_FALSE(requests.empty()) << log;
    for (const auto& [path, count] : requests)
        EXPECT_EQ(count % 9, 0u) << path << ": " << count;
    ExpectReported(r, clupdater::CLU_ERR_NOT_AVAILABLE, "Failed to install - error: E_NOT_AVAILABLE");
    ExpectInstalled(first_);
    EXPECT_EQ(Md5Listing(install_), before);
}

namespace {

// The update's downloader with every duration of its settings divided by
// scale, its network driven by a thread of its own as the update's own is.
struct ScaledDownloader {
    ScaledDownloader(const std::vector<std::string>& servers, int64_t scale)
    {
        EXPECT_EQ(ovk::CreateStandardNetwork(&network), ovk::NET_OK);
        ovk::StandardDownloaderParams p;
        p.network = network.get();
        p.protocols = 1;
        p.disableProxy = true;
        p.statFile = nullptr;
        p.fetcherParams.statFile = nullptr;
        p.fetcherParams.maxPipelineRequests = 0;
        for (uint64_t* d : {&p.fetchStartSoftTimeout, &p.fetchStartHardTimeout, &p.fetchDataSoftTimeout,
                            &p.fetchDataHardTimeout, &p.lowSpeedTime, &p.penaltyBase, &p.penaltyMax,
                            &p.notFoundHoldTime, &p.retryHoldTime, &p.timerInterval})
            *d /= static_cast<uint64_t>(scale);
        p.fetcherParams.connectTimeout /= scale;
        p.fetcherParams.responseTimeout /= scale;
        EXPECT_EQ(ovk::CreateStandardDownloader(&downloader, p), ovk::DOWNLOAD_OK);
        auto set = downloader->GetServerSet("default");
        for (const auto& url : servers)
            EXPECT_EQ(set->AddServer(ovk::DownloadServerInfo(ovk::URL(url))), ovk::DOWNLOAD_OK);
        thread = std::thread([n = network] {
            ovk::Dispatcher* dispatcher = n->GetDispatcher();
            while (dispatcher && dispatcher->RunOne()) {
            }
        });
    }
    ~ScaledDownloader()
    {
        vaxo::DownloadUtil::ShutdownDownloader(downloader);
        network->ShutdownAndWait();
        thread.join();
    }
    std::shared_ptr<ovk::Network> network;
    std::shared_ptr<ovk::Downloader> downloader;
    std::thread thread;
};

}  // namespace

// Only servers that take the request and never answer (for everything),
// stop after the first kilobyte or drip (for every object; the builds'
// tables stay good on the two nginx, so that the faults reach the file
// data): the update ends with its error and the old install keeps every
// byte. A host that timed out twice in a row is held out for the longest
// penalty (two minutes at the defaults), so meanwhile each host costs at most
// two time-outs, each ended by the start time-out or the low-speed window (at
// most 20 s); downloads race the hosts, so the six fall into about three
// rounds, within the longest penalty, which the test takes as its bound.
// Durations are a tenth of the defaults.
TEST_F(NginxFaultTest, OnlySilentStalledAndDrippingServersEndInBoundedTime)
{
    constexpr int64_t kScale = 10;
    InstallFirst();
    const std::string before = Md5Listing(install_);
    crv_testing::ScriptedServer silent({}, crv_testing::ScriptedServer::SILENT);
    std::vector<std::unique_ptr<crv_testing::NginxServer>> servers;
    std::vector<std::string> urls{UrlOf(silent)};
    for (const char* rate : {"limit_rate_after 1k; limit_rate 1;", "limit_rate 1;"}) {
        crv_testing::NginxServer::Options o;
        o.root = cdnRoot_.string();
        for (const std::string& table : Tables())
            o.extraServerConfig += "    location = /" + table + " { }\n";
        o.extraServerConfig += std::string("    location ~ \"") + kObjectPattern + "\" { " + rate + " }\n";
        servers.push_back(std::make_unique<crv_testing::NginxServer>(o));
        ASSERT_TRUE(servers.back()->Ok()) << servers.back()->Error();
        urls.push_back(UrlOf(*servers.back()));
    }
    Restore();
    ScaledDownloader scaled(urls, kScale);
    downloader_ = scaled.downloader;
    Reporter r;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Update(b2_, KeyOf(b2_.result.oldBuildConfig), r, true, "", "", nullptr, urls));
    const auto took = std::chrono::steady_clock::now() - start;
    downloader_.reset();
    EXPECT_LT(took, std::chrono::seconds(120 / kScale));
    ExpectReported(r, clupdater::CLU_ERR_NOT_AVAILABLE, "Failed to install - error: E_NOT_AVAILABLE");
    ExpectInstalled(first_);
    EXPECT_EQ(Md5Listing(install_), before);
    std::printf("update against only bad servers ended after %.1f s\n",
                std::chrono::duration<double>(took).count());
}

// One good server beside one that never answers, one that stops after the
// first kilobyte and one that drips (every request, tables too), at the
// default settings: a server that falls behind has another asked beside it
// within a fraction of the soft time-out and loses its penalty, so the
// update completes well before one soft time-out (5 s) per bad first pick
// would have let it.
TEST_F(NginxFaultTest, OneGoodServerAmongBadOnesIsFoundQuickly)
{
    InstallFirst();
    crv_testing::ScriptedServer silent({}, crv_testing::ScriptedServer::SILENT);
    std::vector<std::unique_ptr<crv_testing::NginxServer>> servers;
    std::vector<std::string> urls{UrlOf(silent)};
    for (const char* rate : {"limit_rate_after 1k; limit_rate 1;", "limit_rate 1;", ""}) {
        crv_testing::NginxServer::Options o;
        o.root = cdnRoot_.string();
        o.extraServerConfig = std::string("    ") + rate + "\n";
        servers.push_back(std::make_unique<crv_testing::NginxServer>(o));
        ASSERT_TRUE(servers.back()->Ok()) << servers.back()->Error();
        urls.push_back(UrlOf(*servers.back()));
    }
    auto timedUpdate = [&](const std::vector<std::string>& with) {
        Restore();
        Reporter r;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(Update(b2_, KeyOf(b2_.result.oldBuildConfig), r, true, "", "", nullptr, with))
            << (r.errors.empty() ? "" : r.errors[0].second);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ExpectInstalled(second_);
        return took;
    };
    const double alone = timedUpdate({urls.back()});
    const double beside = timedUpdate(urls);
    std::printf("update from the good server alone %.3f s, beside the three bad ones %.3f s\n", alone, beside);
    EXPECT_LT(beside, 5.0);
}

// An object refused for bad bytes is asked for again with the retry flag;
// each such request says at info level where it finished: the object's path,
// its range and the server of its last bytes.
TEST_F(NginxFaultTest, RetriedRequestsSayWhereTheyFinished)
{
    InstallFirst();
    Restore();
    struct Lines {
        std::mutex mutex;
        std::vector<std::pair<uint32_t, std::string>> lines;
        static void Sink(void* cookie, uint32_t level, const char*, const char* text)
        {
            auto* self = static_cast<Lines*>(cookie);
            std::lock_guard<std::mutex> lock(self->mutex);
            if (std::strstr(text, "A retried request is finished: "))
                self->lines.emplace_back(level, text);
        }
    } seen;
    ovk::RegisterLogSink(&seen, nullptr, &Lines::Sink);
    std::vector<std::unique_ptr<crv_testing::NginxServer>> servers;
    std::vector<std::string> urls;
    for (Fault f : {Fault::CORRUPT, Fault::GOOD}) {
        servers.push_back(Serve(f));
        urls.push_back(UrlOf(*servers.back()));
    }
    Reporter r;
    EXPECT_TRUE(Update(b2_, KeyOf(b2_.result.oldBuildConfig), r, true, "", "", nullptr, urls))
        << (r.errors.empty() ? "" : r.errors[0].second);
    ovk::UnregisterLogSink(&seen, &Lines::Sink);
    ExpectInstalled(second_);
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_FALSE(seen.lines.empty()) << "no object was retried";
    const std::regex line(R"(A retried request is finished: content/agent/(data|patch)/[0-9a-f/]{38} \(\d+, \d+\) from 127\.0\.0\.1:(\d+))");
    bool fromGood = false;
    for (const auto& [level, text] : seen.lines) {
        EXPECT_EQ(level, ovk::LOG_LEVEL_INFO) << text;
        std::cmatch m;
        if (std::regex_search(text.c_str(), m, line))
            fromGood |= m[2].str() == std::to_string(servers[1]->Port());
    }
    EXPECT_TRUE(fromGood) << seen.lines.front().second;
}

// Good servers are not all asked for the same bytes: a first attempt goes to
// one server, so a fresh install and a patching update ask each object (and
// each range of one) of one server. Raced, nearly every small object went to
// all three. A request moved on after a slow start may repeat one now and
// then, so up to one in ten may be asked twice.
TEST_F(NginxFaultTest, EachObjectIsAskedOfOneServer)
{
    InstallFirst();
    for (const bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "fresh install" : "update");
        Restore();
        if (fresh) {
            fs::remove_all(install_);
            fs::create_directories(install_);
        }
        std::vector<std::unique_ptr<crv_testing::NginxServer>> servers;
        std::vector<std::string> urls;
        for (int i = 0; i < 3; ++i) {
            crv_testing::NginxServer::Options o;
            o.root = cdnRoot_.string();
            servers.push_back(std::make_unique<crv_testing::NginxServer>(o, kRangeLogFormat));
            ASSERT_TRUE(servers.back()->Ok()) << servers.back()->Error();
            urls.push_back(UrlOf(*servers.back()));
        }
        Reporter r;
        EXPECT_TRUE(Update(b2_, fresh ? Key() : KeyOf(b2_.result.oldBuildConfig), r, true, "", "", nullptr, urls))
            << (r.errors.empty() ? "" : r.errors[0].second);
        ExpectInstalled(second_);
        std::map<std::string, std::set<size_t>> askedOf;
        const std::regex line(R"re(GET (\S+) "([^"]*)" \d+)re");
        for (size_t i = 0; i < servers.size(); ++i) {
            const std::string log = servers[i]->AccessLog();
            for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
                askedOf[(*it)[1].str() + " " + (*it)[2].str()].insert(i);
        }
        size_t twice = 0;
        for (const auto& [request, of] : askedOf)
            twice += of.size() > 1;
        EXPECT_GT(askedOf.size(), 10u);
        EXPECT_LE(twice * 10, askedOf.size()) << twice << " of " << askedOf.size() << " asked of several servers";
    }
}
