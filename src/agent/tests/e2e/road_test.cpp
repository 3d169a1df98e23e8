// The roads a user meets, end to end against the stand-in agent over real
// sockets: a fresh install, the update of an installed product, the launch
// of a current one, over HTTP and over the named pipe.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "agent/host_agent_manager.h"
#include "agent/transport.h"
#include "base/log/log.h"
#include "standin.h"

namespace {

// Every line the client logs, for the checks of what it must never write.
class CaptureSink : public ostr::log::Sink {
public:
    void Write(const ostr::log::Entry& entry) override {
        std::lock_guard<std::mutex> guard(Lock());
        Text() += entry.message + "\n";
    }
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    static std::string& Text() {
        static std::string t;
        return t;
    }
    static std::string Read() {
        std::lock_guard<std::mutex> guard(Lock());
        return Text();
    }
};

void CaptureLogs() {
    static std::once_flag once;
    std::call_once(once, [] { ostr::log::GetSinkRegistry().AddSink(new CaptureSink); });
}

// The keys in the order given must appear in the log in that order (others may interleave).
::testing::AssertionResult InOrder(const std::vector<std::string>& log, const std::vector<std::string>& wanted) {
    std::size_t at = 0;
    for (const auto& key : wanted) {
        auto it = std::find(log.begin() + static_cast<std::ptrdiff_t>(at), log.end(), key);
        if (it == log.end()) {
            std::string all;
            for (const auto& k : log) all += "  " + k + "\n";
            return ::testing::AssertionFailure() << "missing '" << key << "' after position " << at << " in:\n" << all;
        }
        at = static_cast<std::size_t>(it - log.begin()) + 1;
    }
    return ::testing::AssertionSuccess();
}

// The given members come first: the first of two equal names wins.
std::string Scenario(const std::string& extra) {
    return "{" + (extra.empty() ? std::string() : extra.substr(1) + ",") +
           "\"port\":0,\"installed\":false,\"form_required\":true,\"default_dir\":\"@ROOT@/Games\","
           "\"dirname\":\"Ostrana\",\"progress_steps\":2,\"session\":\"agent-session-77\"}";
}

void FreshInstallRoad(int transportMode) {
    CaptureLogs();
    standin::Agent agent(Scenario(""));
    ASSERT_TRUE(agent.ok);
    auto host = std::make_shared<standin::Host>(agent.SetupPath());
    host->metadata = "client-id=secret-metadata-91";
    standin::Controller controller;
    {
        Bootstrapper::AgentManager manager(host);
        controller.onForm = [&manager](const Bootstrapper::AgentController::InstallFormData& form) {
            // The user accepts the proposed folder.
            EXPECT_EQ(form.location, form.spaceCheckPath);
            manager.FinalizeForm();
        };
        manager.StartAgent(transportMode, "setup-session-secret-55");
        EXPECT_EQ(manager.GetAgentSession(), "agent-session-77");
        EXPECT_EQ(manager.GetAgentUserId(), "S-1-22-1-" + std::to_string(::getuid()));
        manager.UpdateAgent(controller);
        EXPECT_FALSE(manager.WaitForClientReady(controller));
        manager.SendClientPatchInstructions(controller, "ostr");
        manager.InstallClient(controller, "http://us.localhost:1119/patch", "ostr", "enUS", "us", true, "");
        EXPECT_EQ(controller.requestedState.load(), Bootstrapper::kUiStateRunningInstallProgress);
        EXPECT_GE(controller.formsShown.load(), 1);
        manager.UpdateClient(controller);
        manager.LaunchClientToInstallGame();
    }
    const auto keys = agent.Keys();
    // The two greetings of the start (the thread's and the session read) race; one comes first.
    EXPECT_TRUE(InOrder(keys, {"GET /agent (greeting)", "POST /agent", "GET /game",
                               "GET /agent", "POST /register", "GET /register/ostrana",
                               "POST /install", "POST /install/ostrana", "POST /install/ostrana",
                               "GET /install/ostrana", "GET /game/ostrana", "POST /update", "GET /update/ostrana",
                               "DELETE /agent"}));
    EXPECT_EQ(keys.back(), "DELETE /agent");
    const auto requests = agent.Requests();
    for (const auto& r : requests) {
        if (r.Key() == "GET /agent" && r.headers.count("Authorization") == 0) continue;
        // Every later request is authorized and names the client.
        EXPECT_EQ(r.headers.count("Authorization"), 1u) << r.Key();
        EXPECT_EQ(r.headers.at("pid"), std::to_string(::getpid())) << r.Key();
        EXPECT_EQ(r.transport, transportMode == Agent::TRANSPORT_PIPE ? "pipe" : "http") << r.Key();
    }
    // The install carries the instructions; the confirmed answer the folder the form proposed.
    auto install = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.Key() == "POST /install"; });
    ASSERT_NE(install, requests.end());
    EXPECT_EQ(install->body,
              "{\"uid\":\"ostrana\",\"instructions_patch_url\":\"http://us.localhost:1119/patch\","
              "\"instructions_product\":\"ostr\",\"instructions_dataset\":[\"torrent\",\"win\",\"ostrana\",\"enUS\"]}");
    auto last = std::find_if(requests.rbegin(), requests.rend(), [](auto& r) { return r.Key() == "POST /install/ostrana"; });
    EXPECT_NE(last->body.find("\"game_dir\":\"" + agent.Root() + "/Games/Ostrana\""), std::string::npos) << last->body;
    EXPECT_NE(last->body.find("\"finalized\":true"), std::string::npos) << last->body;
    // Launched directly from its install folder with the setup program's arguments.
    EXPECT_EQ(agent.ReadArgs(), "--install\n--game=varkesh\n--installlocale=enUS\n--runonstartup=true\n"
                                "Client.ExternalMetadata=client-id=secret-metadata-91\n--end--\n");
    const std::string logs = CaptureSink::Read();
    EXPECT_EQ(logs.find("secret-metadata-91"), std::string::npos);
    EXPECT_EQ(logs.find("setup-session-secret-55"), std::string::npos);
    EXPECT_NE(logs.find("Agent opted into beta successfully"), std::string::npos);
    EXPECT_NE(logs.find("AgentManager is now initialized"), std::string::npos);
}

TEST(AgentRoad, FreshInstallOverHttp) { FreshInstallRoad(Agent::TRANSPORT_HTTP); }
TEST(AgentRoad, FreshInstallOverPipe) { FreshInstallRoad(Agent::TRANSPORT_PIPE); }

}  // namespace

namespace {

TEST(AgentRoad, UpdateOfAnInstalledProductThenDirectLaunch) {
    standin::Agent agent(Scenario(",\"installed\":true,\"update_pending\":true,\"install_dir\":\"@ROOT@/Games/Ostrana\","
                                  "\"launch_arguments\":[\"--game=varkesh\",\"--agentflag\"]"));
    ASSERT_TRUE(agent.ok);
    ASSERT_TRUE(agent.Start());
    auto host = std::make_shared<standin::Host>(agent.SetupPath());
    standin::Controller controller;
    {
        Bootstrapper::AgentManager manager(host);
        manager.StartAgent(Agent::TRANSPORT_HTTP, "");
        manager.UpdateAgent(controller);
        EXPECT_TRUE(manager.WaitForClientReady(controller));
        manager.UpdateClient(controller);
        manager.LaunchClientForGame();
    }
    EXPECT_TRUE(InOrder(agent.Keys(), {"GET /game/ostrana", "POST /update", "GET /update/ostrana",
                                       "GET /update/ostrana", "GET /update/ostrana", "DELETE /agent"}));
    for (const auto& key : agent.Keys()) EXPECT_NE(key, "POST /install");
    // The agent's own arguments follow; the one both name is passed once, in the setup program's place.
    EXPECT_EQ(agent.ReadArgs(), "--gamepath=/games/varkesh\n--game=varkesh\n--agentflag\n--end--\n");
    std::lock_guard<std::mutex> guard(controller.lock);
    ASSERT_FALSE(controller.zones.empty());
    EXPECT_EQ(controller.zones.back().first, Bootstrapper::AGENT_ZONE_UPDATECLIENT);
}

// A current product whose program fails its check is launched by the agent;
// the agent's answer decides the outcome.
TEST(AgentRoad, LaunchThroughTheAgentWhenTheProgramIsNotTrusted) {
    struct Case {
        int launchError;
        int thrown;  // 0: success
    };
    for (const Case& c : {Case{0, 0}, Case{2410, 94}, Case{2100, 93}, Case{3, 93}}) {
        standin::Agent agent(Scenario(",\"installed\":true,\"install_dir\":\"@ROOT@/Games/Ostrana\",\"launch_error\":" +
                                      std::to_string(c.launchError)));
        ASSERT_TRUE(agent.ok);
        // An unsigned copy: the direct start is refused.
        std::filesystem::copy_file(CRV_STANDIN_APP, agent.InstallFolder() + "/App.exe",
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(agent.Start());
        auto host = std::make_shared<standin::Host>(agent.SetupPath());
        standin::Controller controller;
        Bootstrapper::AgentManager manager(host);
        manager.StartAgent(Agent::TRANSPORT_HTTP, "");
        EXPECT_TRUE(manager.WaitForClientReady(controller));
        int thrown = 0;
        try {
            manager.LaunchClientForGame();
        } catch (const standin::HostError& e) {
            EXPECT_FALSE(e.agent);
            thrown = e.code;
        }
        EXPECT_EQ(thrown, c.thrown) << c.launchError;
        EXPECT_TRUE(agent.ReadArgs().empty());
        const auto requests = agent.Requests();
        auto launch = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.Key() == "POST /gamesession"; });
        ASSERT_NE(launch, requests.end());
        EXPECT_EQ(launch->body, "{\"uid\":\"ostrana\",\"launch_arguments\":[\"--gamepath=/games/varkesh\",\"--game=varkesh\"]}");
    }
}

// A launch path that leaves the install folder is never started.
TEST(AgentRoad, ProgramOutsideTheInstallFolderIsNotStartedDirectly) {
    standin::Agent agent(Scenario(",\"installed\":true,\"install_dir\":\"@ROOT@/Games/Ostrana\",\"binary\":\"../Outside/App.exe\""));
    ASSERT_TRUE(agent.ok);
    std::filesystem::create_directories(agent.Root() + "/Games/Outside");
    std::filesystem::copy_file(agent.InstallFolder() + "/App.exe", agent.Root() + "/Games/Outside/App.exe");
    ASSERT_TRUE(agent.Start());
    auto host = std::make_shared<standin::Host>(agent.SetupPath());
    standin::Controller controller;
    Bootstrapper::AgentManager manager(host);
    manager.StartAgent(Agent::TRANSPORT_HTTP, "");
    EXPECT_TRUE(manager.WaitForClientReady(controller));
    manager.LaunchClientForGame();  // through the agent instead
    EXPECT_FALSE(std::filesystem::exists(agent.Root() + "/Games/Outside/App.args"));
    EXPECT_TRUE(InOrder(agent.Keys(), {"POST /gamesession"}));
}

}  // namespace
