// What a misbehaving agent does to the client: every fault ends in an error
// the host sees, or in a clean retry, within bounded time; none hangs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/agent_manager_impl.h"
#include "agent/agent_server.h"
#include "agent/host_agent_manager.h"
#include "agent/transport.h"
#include "crv_testing/nested_json.h"
#include "standin.h"

namespace {

using Clock = std::chrono::steady_clock;

class Recorder : public Agent::AgentListener {
public:
    void OnError(const Agent::AgentErrorData& data) override {
        std::lock_guard<std::mutex> guard(lock_);
        errors_.push_back(data);
        cv_.notify_all();
    }
    void OnGameList(const std::vector<std::string>& products) override {
        std::lock_guard<std::mutex> guard(lock_);
        lists_.push_back(products);
        cv_.notify_all();
    }
    void OnUpdateComplete(const std::string& uid, bool freshInstall) override {
        std::lock_guard<std::mutex> guard(lock_);
        completed_.push_back(uid);
        cv_.notify_all();
    }
    template <typename Pred>
    bool WaitFor(Pred pred, int seconds) {
        std::unique_lock<std::mutex> guard(lock_);
        return cv_.wait_for(guard, std::chrono::seconds(seconds), [&] { return pred(*this); });
    }
    bool HasError(const std::string& target, int code) const {
        return std::any_of(errors_.begin(), errors_.end(),
                           [&](const auto& e) { return e.target == target && e.code == code; });
    }
    std::size_t Lists() const { return lists_.size(); }
    std::vector<std::string> LastList() const { return lists_.empty() ? std::vector<std::string>{} : lists_.back(); }
    bool Completed(const std::string& uid) const {
        return std::find(completed_.begin(), completed_.end(), uid) != completed_.end();
    }
    std::size_t ErrorCount() {
        std::lock_guard<std::mutex> guard(lock_);
        return errors_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<Agent::AgentErrorData> errors_;
    std::vector<std::vector<std::string>> lists_;
    std::vector<std::string> completed_;
};

// The core on a running stand-in, with short limits so faults end quickly.
struct Client {
    explicit Client(standin::Agent& agent, int transport = Agent::TRANSPORT_HTTP) {
        Agent::SetTransportTimeouts({500, 1000});
        Corvane::Lock::RefPtr<Agent::AgentServer> server(
            new Agent::AgentServer(agent.SetupPath(), "enUS", "default", transport, ""));
        core = std::make_unique<Agent::AgentManagerImpl>(server.Get());
        core->SetResendLimits({2, 2, 20});
        core->AddListener(&recorder);
    }
    ~Client() {
        core->Shutdown();
        core->RemoveListener(&recorder);
    }
    Recorder recorder;
    std::unique_ptr<Agent::AgentManagerImpl> core;
};

std::size_t Count(const std::vector<std::string>& keys, const std::string& key) {
    return static_cast<std::size_t>(std::count(keys.begin(), keys.end(), key));
}

const char kInstalled[] = "{\"port\":0,\"installed\":true,\"install_dir\":\"@ROOT@/Games/Ostrana\"}";

// Statuses and bodies that are not a usable reply: the games list run fails,
// the error table decides what the host hears, and nothing is resent without bound.
TEST(AgentFaults, BadRepliesToTheGamesList) {
    struct Case {
        const char* kind;
        int error;          // 0: none, else an error with target "agent"
        std::size_t maxSends;
    };
    for (const Case& c : {Case{"401", 2300, 3}, Case{"400", 2300, 1}, Case{"500", 0, 1}, Case{"nonjson", 0, 1},
                          Case{"404", 0, 1}}) {
        standin::Agent agent(kInstalled);
        ASSERT_TRUE(agent.ok);
        ASSERT_TRUE(agent.Start());
        ASSERT_TRUE(agent.Control("fail", std::string("{\"kind\":\"") + c.kind + "\",\"count\":100,\"route\":\"GET /game\"}"));
        {
            Client client(agent);
            client.core->Initialize();
            if (c.error) {
                EXPECT_TRUE(client.recorder.WaitFor([&](Recorder& r) { return r.HasError("agent", c.error); }, 15)) << c.kind;
            } else {
                // The poll of the product runs after the failed list in the same pass.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                EXPECT_EQ(client.recorder.ErrorCount(), 0u) << c.kind;
            }
            EXPECT_EQ(client.recorder.Lists(), 0u) << c.kind;
        }
        const auto keys = agent.Keys();
        EXPECT_GE(Count(keys, "GET /game"), 1u) << c.kind;
        EXPECT_LE(Count(keys, "GET /game"), c.maxSends) << c.kind;
    }
}

// A peer that accepts and never answers, or hangs up without a reply: each
// send ends at its time-out, the transport is switched, and the run ends
// with an error after the bounded resends; shutting down stays prompt.
TEST(AgentFaults, SilentOrClosingPeerEndsInAnError) {
    for (const char* kind : {"hang", "reset"}) {
        standin::Agent agent(std::string(kInstalled).insert(1, "\"pipes\":false,"));
        ASSERT_TRUE(agent.ok);
        ASSERT_TRUE(agent.Start());
        ASSERT_TRUE(agent.Control("fail", std::string("{\"kind\":\"") + kind + "\",\"count\":1000,\"route\":\"GET /game\"}"));
        const auto start = Clock::now();
        {
            Client client(agent);
            client.core->Initialize();
            EXPECT_TRUE(client.recorder.WaitFor([](Recorder& r) { return r.HasError("agent", 2300); }, 30)) << kind;
            const auto shutdownStart = Clock::now();
            client.core->Shutdown();
            EXPECT_LT(Clock::now() - shutdownStart, std::chrono::seconds(3)) << kind;
        }
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << kind;
        // Three performs per send over HTTP; the pipe is off, so its attempts fail at once.
        EXPECT_LE(Count(agent.Keys(), "GET /game"), 3u * 3u) << kind;
        agent.Control("exit", "{}");
    }
}

// A reply cut short is retried from an empty body: the list reads right.
TEST(AgentFaults, CutReplyIsRetriedWhole) {
    standin::Agent agent(kInstalled);
    ASSERT_TRUE(agent.ok);
    ASSERT_TRUE(agent.Start());
    ASSERT_TRUE(agent.Control("fail", "{\"kind\":\"cut\",\"count\":1,\"route\":\"GET /game\"}"));
    Client client(agent);
    client.core->Initialize();
    ASSERT_TRUE(client.recorder.WaitFor([](Recorder& r) { return r.Lists() > 0; }, 10));
    client.core->Shutdown();
    EXPECT_EQ(Count(agent.Keys(), "GET /game"), 2u);
    EXPECT_EQ(client.recorder.LastList(), std::vector<std::string>{"ostrana"});
}

// Pipe messages of 0 to 3 bytes hold no status: both pipe names fail, the
// client switches to HTTP and the request goes through there.
TEST(AgentFaults, ShortPipeMessagesSwitchToHttp) {
    for (int bytes : {0, 1, 2, 3}) {
        standin::Agent agent(kInstalled);
        ASSERT_TRUE(agent.ok);
        ASSERT_TRUE(agent.Start());
        ASSERT_TRUE(agent.Control("fail", "{\"kind\":\"short\",\"bytes\":" + std::to_string(bytes) +
                                              ",\"count\":2,\"route\":\"GET /game\"}"));
        {
            Client client(agent, Agent::TRANSPORT_PIPE);
            client.core->Initialize();
            EXPECT_TRUE(client.recorder.WaitFor([](Recorder& r) { return r.Lists() > 0; }, 10)) << bytes;
            EXPECT_EQ(client.core->Server().GetTransportMode(), Agent::TRANSPORT_HTTP);
        }
        const auto requests = agent.Requests();
        auto list = std::find_if(requests.rbegin(), requests.rend(), [](auto& r) { return r.Key() == "GET /game"; });
        ASSERT_NE(list, requests.rend());
        EXPECT_EQ(list->transport, "http") << bytes;
    }
}

// The agent moves to another port: the old one refuses, the client greets
// again at the port Agent.dat now names, and goes on without launching.
TEST(AgentFaults, AgentRestartOnAnotherPort) {
    standin::Agent agent(std::string(kInstalled).insert(1, "\"pipes\":false,"));
    ASSERT_TRUE(agent.ok);
    ASSERT_TRUE(agent.Start());
    Client client(agent);
    client.core->Initialize();
    ASSERT_TRUE(client.recorder.WaitFor([](Recorder& r) { return r.Lists() > 0; }, 10));
    const int oldPort = agent.Port();
    ASSERT_TRUE(agent.Control("rebind", "{}"));
    ASSERT_NE(agent.Port(), oldPort);
    client.core->UpdateAgent();
    EXPECT_TRUE(client.recorder.WaitFor([](Recorder& r) { return r.Completed(Agent::kAgentUid); }, 20));
    EXPECT_EQ(client.core->Server().GetPort(), agent.Port());
    EXPECT_EQ(client.recorder.ErrorCount(), 0u);
}

// A token that changes at every greeting gives 401 on every request: the
// resends stop at their bound and the host hears of it.
TEST(AgentFaults, RotatingTokenGivesBoundedResends) {
    standin::Agent agent(std::string(kInstalled).insert(1, "\"rotate_token\":true,"));
    ASSERT_TRUE(agent.ok);
    ASSERT_TRUE(agent.Start());
    ASSERT_TRUE(agent.Control("fail", "{\"kind\":\"401\",\"count\":1000,\"route\":\"POST /agent\"}"));
    Client client(agent);
    client.core->Initialize();
    EXPECT_TRUE(client.recorder.WaitFor([](Recorder& r) { return r.HasError("agent", 2300); }, 15));
    client.core->Shutdown();
    EXPECT_LE(Count(agent.Keys(), "POST /agent"), 3u);
}

// No agent at all: the launch error reaches the host with the launcher's
// status and the path searched.
TEST(AgentFaults, NoAgentGivesTheLaunchError) {
    standin::Agent agent(kInstalled);
    ASSERT_TRUE(agent.ok);
    std::filesystem::remove(agent.AgentFolder() + "/Agent.exe");
    Client client(agent);
    std::string session;
    client.core->GetAgentSession(session);
    EXPECT_TRUE(client.recorder.WaitFor([](Recorder& r) { return r.HasError("agent", Agent::AGENT_LAUNCH_NOT_FOUND); }, 5));
}

// An agent executable that fails its check is never started.
TEST(AgentFaults, UnsignedAgentIsNotStarted) {
    standin::Agent agent(kInstalled);
    ASSERT_TRUE(agent.ok);
    std::filesystem::copy_file(CRV_STANDIN_AGENT, agent.AgentFolder() + "/Agent.exe",
                               std::filesystem::copy_options::overwrite_existing);
    Client client(agent);
    std::string session;
    client.core->GetAgentSession(session);
    EXPECT_TRUE(client.recorder.WaitFor([](Recorder& r) { return r.HasError("agent", Agent::AGENT_LAUNCH_SIGNATURE); }, 5));
    EXPECT_FALSE(std::filesystem::exists(agent.AgentFolder() + "/Agent.pid"));
}

// A 404 to an operation's first request restarts it, a bounded number of times per run.
TEST(AgentFaults, NotFoundRestartsAreBounded) {
    standin::Agent agent("{\"port\":0,\"installed\":false}");
    ASSERT_TRUE(agent.ok);
    ASSERT_TRUE(agent.Start());
    ASSERT_TRUE(agent.Control("fail", "{\"kind\":\"404\",\"count\":1000,\"route\":\"POST /install\"}"));
    {
        Client client(agent);
        client.core->Initialize();
        client.core->Install("ostrana", "http://us.localhost:1119/patch", "ostr", "enUS", "", Agent::INSTALL_TYPE_TORRENT);
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    const auto installs = Count(agent.Keys(), "POST /install");
    EXPECT_GE(installs, 1u);
    EXPECT_LE(installs, 3u);
}

// Replies nested far deeper than any reply of the agent, to the greeting and
// to a request: each is an invalid reply (the greeting fails, the games list
// run fails), nothing reaches the stack, and the client goes on.
TEST(AgentFaults, DeeplyNestedRepliesAreInvalid) {
    for (std::size_t depth : {std::size_t{129}, std::size_t{60000}, std::size_t{1000000}}) {
        for (bool objects : {false, true}) {
            const std::string deep = crv_testing::NestedJson(depth, objects);
            const std::string what = std::to_string(depth) + (objects ? " objects" : " arrays");
            // The body goes to the stand-in as a JSON string: its quotes escaped.
            std::string escaped;
            for (char ch : deep) {
                if (ch == '"') escaped += '\\';
                escaped += ch;
            }
            const std::string fail =
                "{\"kind\":\"200\",\"count\":1,\"route\":\"GET /agent\",\"body\":\"" + escaped + "\"}";
            standin::Agent agent(std::string(kInstalled).insert(1, "\"pipes\":false,"));
            ASSERT_TRUE(agent.ok);
            ASSERT_TRUE(agent.Start());
            // The greeting: refused once, accepted when the agent answers plainly.
            ASSERT_TRUE(agent.Control("fail", fail));
            Agent::AgentLauncher launcher(agent.SetupPath(), "enUS", "", Agent::AGENT_CHANNEL_DEFAULT);
            EXPECT_FALSE(launcher.Handshake()) << what;
            EXPECT_EQ(launcher.GetStatus(), Agent::AGENT_LAUNCH_NO_HANDSHAKE) << what;
            EXPECT_TRUE(launcher.Handshake()) << what;
            // A request: the run fails without a list; the policy thread lives on.
            std::string failList = fail;
            failList.replace(failList.find("GET /agent"), 10, "GET /game");
            ASSERT_TRUE(agent.Control("fail", failList));
            Client client(agent);
            client.core->Initialize();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(client.recorder.Lists(), 0u) << what;
            client.core->UpdateAgent();
            EXPECT_TRUE(client.recorder.WaitFor([](Recorder& r) { return r.Completed(Agent::kAgentUid); }, 20)) << what;
            EXPECT_GE(Count(agent.Keys(), "GET /game"), 1u) << what;
        }
    }
}

}  // namespace
