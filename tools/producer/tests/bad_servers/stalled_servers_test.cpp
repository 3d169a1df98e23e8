// The content-install program against content servers that all take each
// request and then fail to deliver it: a header and then nothing, half a
// body, a byte a second, or two nginx edges in front of an origin that
// stalls after its header. At the default settings each update ends with
// its error within two minutes and the old install keeps every byte. The
// set-ups run side by side, each with servers and an install folder of its
// own.
#include <csignal>
#include <cstdio>

#include <platform/process.h>

#include "crv_testing/peers.h"
#include "crv_testing/scripted_server.h"
#include "install_fixture.h"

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
    struct Run {
        std::vector<std::unique_ptr<ScriptedServer>> peers;
        std::vector<std::unique_ptr<crv_testing::NginxServer>> edges;
        std::string urls;
        fs::path folder;
        int pid = 0;
        bool ended = false;
        uint32_t code = 0;
        double seconds = 0;
    };
    std::vector<Run> runs(setups.size());
    for (size_t i = 0; i < setups.size(); ++i) {
        Run& run = runs[i];
        auto add = [&run](uint16_t port) { run.urls += (run.urls.empty() ? "" : " ") + UrlOf(port); };
        for (const auto& reply : setups[i].servers)
            run.peers.push_back(std::make_unique<ScriptedServer>(Script(reply), ScriptedServer::CONCURRENT));
        if (!setups[i].edges) {
            for (const auto& peer : run.peers)
                add(peer->Port());
        } else {
            for (int e = 0; e < 2; ++e) {
                crv_testing::NginxServer::Options o;
                o.root = dir_.path().string();
                o.extraServerConfig = "    location / { proxy_pass http://127.0.0.1:" +
                                      std::to_string(run.peers[0]->Port()) + "; proxy_buffering off; }\n";
                run.edges.push_back(std::make_unique<crv_testing::NginxServer>(o));
                ASSERT_TRUE(run.edges.back()->Ok()) << run.edges.back()->Error();
                add(run.edges.back()->Port());
            }
        }
        run.folder = dir_.path() / ("install" + std::to_string(i));
        fs::copy(t.snapshot, run.folder, fs::copy_options::recursive);
    }
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < setups.size(); ++i) {
        Run& run = runs[i];
        platform::process::SpawnRequest request;
        request.path = CRV_CONTENT_INSTALL;
        request.arguments = {CRV_CONTENT_INSTALL,   "--servers",          run.urls, "content/agent",
                             t.b2.result.buildConfig, t.b2.result.cdnConfig, run.folder.string(),
                             t.b2.result.oldBuildConfig};
        int error = 0;
        ASSERT_TRUE(platform::process::Spawn(request, &run.pid, &error)) << error;
    }
    // Past the bound a run is stopped: it would have gone on for ever.
    const auto limit = start + std::chrono::seconds(150);
    for (size_t left = runs.size(); left > 0 && std::chrono::steady_clock::now() < limit;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto& run : runs) {
            if (run.ended)
                continue;
            if (platform::process::WaitForExit(run.pid, 0, &run.code) == platform::process::ExitState::Exited) {
                run.ended = true;
                run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                --left;
            }
        }
    }
    for (auto& run : runs) {
        if (run.ended)
            continue;
        ::kill(run.pid, SIGKILL);
        platform::process::WaitForExit(run.pid, 10000, &run.code);
    }
    for (size_t i = 0; i < setups.size(); ++i) {
        SCOPED_TRACE(setups[i].name);
        const Run& run = runs[i];
        if (!run.ended) {
            ADD_FAILURE() << "still running after 150 s";
            continue;
        }
        std::printf("%s: ended with exit code %u after %.1f s\n", setups[i].name, run.code, run.seconds);
        EXPECT_EQ(run.code, 1u);
        EXPECT_LT(run.seconds, 120.0);
        install_ = run.folder;
        ExpectInstalled(t.first);
    }
}
