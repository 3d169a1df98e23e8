// Who the client talks to: only the signed agent of its own tree, found
// listening on the port; a squatter on that port gets nothing but the greeting.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent_manager_impl.h"
#include "agent/agent_server.h"
#include "agent/host_agent_manager.h"
#include "standin.h"

namespace {

TEST(AgentPeer, SquatterOnThePortIsNotTrusted) {
    standin::Agent agent("{\"port\":0,\"installed\":true,\"install_dir\":\"@ROOT@/Games/Ostrana\"}");
    ASSERT_TRUE(agent.ok);
    // A second, equally signed copy elsewhere, answering on a port the real Agent.dat names.
    const std::string evilFolder = agent.Root() + "/evil";
    std::filesystem::create_directories(evilFolder);
    std::filesystem::copy_file(agent.AgentFolder() + "/Agent.exe", evilFolder + "/Agent.exe");
    std::ofstream(evilFolder + "/Agent.scenario.json") << "{\"port\":0,\"token\":\"squatter-token\"}";
    const pid_t evil = ::fork();
    if (evil == 0) {
        const std::string exe = evilFolder + "/Agent.exe";
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 200 && !std::filesystem::exists(evilFolder + "/Agent.pid"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::filesystem::copy_file(evilFolder + "/Agent.dat", agent.AgentFolder() + "/Agent.dat");

    auto host = std::make_shared<standin::Host>(agent.SetupPath());
    {
        Bootstrapper::AgentManager manager(host);
        manager.StartAgent(Agent::TRANSPORT_HTTP, "");
        // The client started its own agent, which took over Agent.dat.
        EXPECT_TRUE(std::filesystem::exists(agent.AgentFolder() + "/Agent.pid"));
        EXPECT_NE(manager.GetAgentSession(), "");
    }
    ::kill(evil, SIGTERM);
    ::waitpid(evil, nullptr, 0);
    std::ifstream log(evilFolder + "/Agent.requests.jsonl");
    std::string line;
    int lines = 0;
    while (std::getline(log, line)) {
        ++lines;
        EXPECT_NE(line.find("\"path\":\"/agent\""), std::string::npos) << line;
        EXPECT_EQ(line.find("Authorization"), std::string::npos) << line;
    }
    EXPECT_GE(lines, 1);
    // The real agent got the traffic, with its own token.
    bool sawAuthorized = false;
    for (const auto& r : agent.Requests()) {
        if (r.headers.count("Authorization")) {
            sawAuthorized = true;
            // The log's masked form of "squatter-token" (sha256sum's first 16 digits).
            EXPECT_NE(r.headers.at("Authorization"), "sha256:b6e3d898c013aee9");
        }
    }
    EXPECT_TRUE(sawAuthorized);
}

// An agent that gives no token gets the placeholder of 32 "0" characters in
// every request after the greeting; the greeting itself carries none.
TEST(AgentPeer, NoTokenGivesThePlaceholder) {
    standin::Agent agent("{\"port\":0,\"installed\":true,\"omit_token\":true,\"check_auth\":false}");
    ASSERT_TRUE(agent.ok);
    ASSERT_TRUE(agent.Start());
    auto host = std::make_shared<standin::Host>(agent.SetupPath());
    standin::Controller controller;
    {
        Bootstrapper::AgentManager manager(host);
        manager.StartAgent(Agent::TRANSPORT_HTTP, "");
        manager.UpdateAgent(controller);
    }
    int later = 0;
    for (const auto& r : agent.Requests()) {
        if (r.Key() == "GET /agent" && r.headers.count("Authorization") == 0) continue;
        ASSERT_EQ(r.headers.count("Authorization"), 1u) << r.Key();
        // The stand-in logs the token masked; the digest is sha256sum's of the 32 characters.
        EXPECT_EQ(r.headers.at("Authorization"), "sha256:84e0c0eafaa95a34") << r.Key();
        ++later;
    }
    EXPECT_GT(later, 2);
}

// A launch the agent never confirms ends in error 93 at the deadline.
TEST(AgentPeer, UnconfirmedLaunchEndsAtTheDeadline) {
    standin::Agent agent("{\"port\":0,\"installed\":true,\"install_dir\":\"@ROOT@/Games/Ostrana\","
                         "\"routes\":{\"POST /gamesession\":[{\"status\":404},{\"status\":404},{\"status\":404},{\"status\":404}]}}");
    ASSERT_TRUE(agent.ok);
    std::filesystem::remove(agent.InstallFolder() + "/App.exe");
    ASSERT_TRUE(agent.Start());
    auto host = std::make_shared<standin::Host>(agent.SetupPath());
    standin::Controller controller;
    Bootstrapper::AgentManager manager(host);
    manager.SetLaunchTimeoutMs(1500);
    manager.StartAgent(Agent::TRANSPORT_HTTP, "");
    EXPECT_TRUE(manager.WaitForClientReady(controller));
    const auto start = std::chrono::steady_clock::now();
    int code = 0;
    try {
        manager.LaunchClientForGame();
    } catch (const standin::HostError& e) {
        code = e.code;
    }
    EXPECT_EQ(code, 93);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
