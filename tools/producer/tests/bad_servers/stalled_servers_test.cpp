// The content-install program against content servers that all take each
// request and then fail to deliver it: a header and then nothing, half a
// body, a byte a second, or two nginx edges in front of an origin that
// stalls after its header. At the default settings each update ends with
// its error within two minutes and the old install keeps every byte. The
// set-ups run side by side, each with servers and an install folder of its
// own.
#include "crv_testing/peers.h"
#include "crv_testing/scripted_server.h"
#include "install_runs.h"

using namespace install_fixture;
using crv_testing::ScriptedServer;

namespace {

constexpr int kHeaderBytes = 4000;

std::string Header()
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kHeaderBytes) + "\r\n\r\n";
}

// Enough replies for every request a run can make; the pause outlasts the test.
std::vector<ScriptedServer::Reply> Script(const ScriptedServer::Reply& reply)
{
    return std::vector<ScriptedServer::Reply>(4000, reply);
}

// The header, then silence.
ScriptedServer::Reply Stall()
{
    return {{Header(), ""}, 3600 * 1000, false};
}

// The header and half the body, then silence.
ScriptedServer::Reply Half()
{
    return {{Header() + std::string(kHeaderBytes / 2, 'h'), ""}, 3600 * 1000, false};
}

// The header, then a byte a second.
ScriptedServer::Reply Drip()
{
    ScriptedServer::Reply r{{Header()}, 1000, false};
    for (int i = 0; i < kHeaderBytes; ++i)
        r.segments.push_back("d");
    return r;
}

std::string UrlOf(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

class StalledServersTest : public InstallTest {};

}  // namespace

TEST_F(StalledServersTest, OnlyStalledServersEndTheUpdateWithItsError)
{
    const TwoBuilds t = InstallFirstPublishSecond();
    struct Setup {
        const char* name;
        std::vector<ScriptedServer::Reply> servers;
        bool edges = false;  // two nginx edges in front of the first server
    };
    const std::vector<Setup> setups = {
        {"2 stalled", {Stall(), Stall()}},
        {"3 stalled", {Stall(), Stall(), Stall()}},
        {"2 half-body", {Half(), Half()}},
        {"2 dripping", {Drip(), Drip()}},
        {"stalled, half-body, dripping", {Stall(), Half(), Drip()}},
        {"2 nginx edges over a stalled origin", {Stall()}, true},
    };
    // The servers of each run.
    struct Peers {
        std::vector<std::unique_ptr<ScriptedServer>> scripted;
        std::vector<std::unique_ptr<crv_testing::NginxServer>> edges;
    };
    std::vector<Peers> peers(setups.size());
    std::vector<InstallRun> runs(setups.size());
    for (size_t i = 0; i < setups.size(); ++i) {
        InstallRun& run = runs[i];
        Peers& own = peers[i];
        auto add = [&run](uint16_t port) { run.servers += (run.servers.empty() ? "" : " ") + UrlOf(port); };
        for (const auto& reply : setups[i].servers)
            own.scripted.push_back(std::make_unique<ScriptedServer>(Script(reply), ScriptedServer::CONCURRENT));
        if (!setups[i].edges) {
            for (const auto& peer : own.scripted)
                add(peer->Port());
        } else {
            for (int e = 0; e < 2; ++e) {
                crv_testing::NginxServer::Options o;
                o.root = dir_.path().string();
                o.extraServerConfig = "    location / { proxy_pass http://127.0.0.1:" +
                                      std::to_string(own.scripted[0]->Port()) + "; proxy_buffering off; }\n";
                own.edges.push_back(std::make_unique<crv_testing::NginxServer>(o));
                ASSERT_TRUE(own.edges.back()->Ok()) << own.edges.back()->Error();
                add(own.edges.back()->Port());
            }
        }
        run.folder = dir_.path() / ("install" + std::to_string(i));
        fs::copy(t.snapshot, run.folder, fs::copy_options::recursive);
    }
    // Past the bound a run is stopped: it would have gone on for ever.
    ASSERT_TRUE(RunSideBySide(runs, t.b2.result, t.b2.result.oldBuildConfig, std::chrono::seconds(150)));
    for (size_t i = 0; i < setups.size(); ++i) {
        SCOPED_TRACE(setups[i].name);
        ExpectEndedWithItsError(runs[i], setups[i].name, 120.0);
        install_ = runs[i].folder;
        ExpectInstalled(t.first);
    }
}
