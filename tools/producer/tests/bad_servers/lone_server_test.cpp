// A lone content server that takes every request for a file and then fails
// it: says nothing, sends half a body, or a byte a second. Each such fetch
// ends as a failed attempt by the start hard time-out (15 s) or the low-speed
// window (20 s), and a host that failed twice in a row is held out for the
// longest penalty (120 s), during which every download fails at once. So a
// whole update ends with its error within two failed fetches of the server's
// first bad answer, about 41 s at the default settings (two low-speed windows
// and a tick), however many objects come after: the build here has 48 small
// files, each its own object, as many small objects as the demo publishes (47
// under 64 KiB over its three products' two builds, 48 with the shared
// product configuration). The tables stay good, so that the files are
// asked for.
#include "crv_testing/peers.h"
#include "crv_testing/scripted_server.h"
#include "install_runs.h"

using namespace install_fixture;
using crv_testing::ScriptedServer;

namespace {

const char kObjectPattern[] = R"(/data/[0-9a-f]{2}/[0-9a-f]{2}/[0-9a-f]{32}$)";

std::string UrlOf(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

class LoneServerTest : public InstallTest {};

}  // namespace

TEST_F(LoneServerTest, ALoneBadServerEndsTheUpdateInBoundedTime)
{
    options_ = [](producer::BuildOptions& o) { o.looseEvery = 1; };
    std::mt19937 rng(38);
    std::map<std::string, Bytes> first, second;
    for (int i = 0; i < 48; ++i) {
        const std::string name = "small/f" + std::to_string(i);
        first[name] = MakeContent(rng, 300 + rng() % 2700, i % 2);
        second[name] = MakeContent(rng, 300 + rng() % 2700, i % 2);
    }
    const Build b1 = Publish(first);
    Reporter installed;
    ASSERT_TRUE(Update(b1, Key(), installed));
    // Whole files, no patches: every file of the next build is a download.
    const Build b2 = Publish(second);
    const fs::path snapshot = dir_.path() / "snapshot";
    fs::copy(install_, snapshot, fs::copy_options::recursive);

    ScriptedServer silent({}, ScriptedServer::SILENT);
    ScriptedServer half(std::vector<ScriptedServer::Reply>(
                            4000, {{"HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + std::string(2000, 'h'), ""},
                                   3600 * 1000,
                                   false}),
                        ScriptedServer::CONCURRENT);
    const struct {
        const char* name;
        std::string files;  // the nginx location of every file object
    } setups[] = {
        {"a lone silent server", "proxy_pass http://127.0.0.1:" + std::to_string(silent.Port()) + ";"},
        {"a lone server sending half a body",
         "proxy_pass http://127.0.0.1:" + std::to_string(half.Port()) + "; proxy_buffering off;"},
        {"a lone server sending a byte a second", "limit_rate 1;"},
    };
    std::vector<std::unique_ptr<crv_testing::NginxServer>> servers;
    std::vector<InstallRun> runs(std::size(setups));
    for (size_t i = 0; i < runs.size(); ++i) {
        crv_testing::NginxServer::Options o;
        o.root = cdnRoot_.string();
        for (const std::string& table : {b1.result.encodingEKey, b1.result.installEKey, b2.result.encodingEKey,
                                         b2.result.installEKey})
            o.extraServerConfig += "    location = /content/agent/data/" + table.substr(0, 2) + "/" +
                                   table.substr(2, 2) + "/" + table + " { }\n";
        o.extraServerConfig += std::string("    location ~ \"") + kObjectPattern + "\" { " + setups[i].files + " }\n";
        servers.push_back(std::make_unique<crv_testing::NginxServer>(o));
        ASSERT_TRUE(servers.back()->Ok()) << servers.back()->Error();
        runs[i].servers = UrlOf(servers.back()->Port());
        runs[i].folder = dir_.path() / ("install" + std::to_string(i));
        fs::copy(snapshot, runs[i].folder, fs::copy_options::recursive);
    }
    ASSERT_TRUE(RunSideBySide(runs, b2.result, b1.result.buildConfig, std::chrono::seconds(150)));
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(setups[i].name);
        // The bound with room for a loaded machine.
        ExpectEndedWithItsError(runs[i], setups[i].name, 60.0);
        install_ = runs[i].folder;
        ExpectInstalled(first);
    }
}
