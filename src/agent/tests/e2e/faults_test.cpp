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
#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "crv_testing/nested_json.h"
#include "crv_testing/process_stats.h"
#include "crv_json/readers.h"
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

// A request straight to the stand-in, none of the client's headers.
Agent::AgentRequest PlainRequest(const std::string& method, const std::string& path, int port) {
    Agent::AgentRequest request;
    request.method = method;
    request.path = path;
    request.host = "127.0.0.1";
    request.port = static_cast<std::uint16_t>(port);
    return request;
}

namespace client_token {
// A greeting of our own: the token the agent hands out now.
std::string Greet(int port) {
    Agent::AgentRequest request = PlainRequest("GET", "/agent", port);
    Agent::AgentReply reply;
    if (Agent::SendHttp(request, reply) != 0) return "";
    json::Object o;
    std::string token;
    if (json::ParseObject(reply.body, o)) Bootstrapper::ReadJsonString(o, "authorization", token);
    return token;
}
}  // namespace client_token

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
            // Megabytes of reply under a sanitizer take longer than a greeting's 10 s.
            Agent::LauncherTimings timings;
            timings.handshakeMs = 20000;
            launcher.SetTimings(timings);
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

// An endless chunked reply fails at the 16 MiB body limit, not at the
// time-out and not by growing without bound, and it is not asked for again.
TEST(AgentFaults, EndlessReplyFailsAtTheBodyLimit) {
    standin::Agent agent(kInstalled);
    ASSERT_TRUE(agent.ok);
    ASSERT_TRUE(agent.Start());
    ASSERT_TRUE(agent.Control("fail", "{\"kind\":\"endless\",\"count\":10,\"route\":\"GET /game\"}"));
    Agent::SetTransportTimeouts({3000, 60000});
    Agent::AgentRequest request = PlainRequest("GET", "/game", agent.Port());
    Agent::AgentReply reply;
    crv_testing::ResetPeakResident();
    const long before = crv_testing::PeakResidentKiB();
    const auto start = Clock::now();
    EXPECT_EQ(Agent::Send(request, reply), 2);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long grownKiB = crv_testing::PeakResidentKiB() - before;
    std::printf("endless reply: failed after %.2f s, peak memory grew by %.1f MiB\n", seconds, grownKiB / 1024.0);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(reply.status, 0);
    EXPECT_LT(seconds, 30.0);
    // The body limit, its string's growth and libcurl's buffers; without the limit it is gigabytes.
    // The sanitizers' own memory fills the peak there.
    if (!crv_testing::kSanitizerMemoryInPeak) {
        EXPECT_LT(grownKiB, 48 * 1024);
    }
    EXPECT_EQ(Count(agent.Keys(), "GET /game"), 1u);
    reply = Agent::AgentReply();
    EXPECT_EQ(Agent::SendHttp(request, reply), CURLE_FILESIZE_EXCEEDED);
}

// The core on a running stand-in with the program's own time-outs (30 s a
// request), greeted once.
struct GreetedClient {
    explicit GreetedClient(standin::Agent& agent) {
        Agent::SetTransportTimeouts({3000, 30000});
        Corvane::Lock::RefPtr<Agent::AgentServer> server(
            new Agent::AgentServer(agent.SetupPath(), "enUS", "default", Agent::TRANSPORT_HTTP, ""));
        core = std::make_unique<Agent::AgentManagerImpl>(server.Get());
        core->AddListener(&recorder);
        std::string session;
        core->GetAgentSession(session);
    }
    ~GreetedClient() {
        core->Shutdown();
        core->RemoveListener(&recorder);
    }
    double ShutdownSeconds() {
        const auto start = Clock::now();
        core->Shutdown();
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    Recorder recorder;
    std::unique_ptr<Agent::AgentManagerImpl> core;
};

// An agent that greets, then accepts every request and never answers: with a
// request in flight or with nothing in flight, shutting down ends the request
// at once and says goodbye once, briefly.
TEST(AgentFaults, SilentAgentAfterTheGreetingLetsTheRunEnd) {
    for (bool inFlight : {true, false}) {
        standin::Agent agent(std::string(kInstalled).insert(1, "\"pipes\":false,"));
        ASSERT_TRUE(agent.ok);
        ASSERT_TRUE(agent.Start());
        double seconds = 0;
        std::size_t greeted = 0;
        {
            GreetedClient client(agent);
            greeted = agent.Keys().size();
            ASSERT_NE(client.core->Server().GetPort(), 0);
            ASSERT_TRUE(agent.Control("fail", "{\"kind\":\"hang\",\"count\":1000,\"route\":\"\"}"));
            if (inFlight) {
                client.core->Initialize();
                // The first request of the policy thread is sent and waits for its answer.
                for (int i = 0; i < 100 && agent.Keys().size() == greeted; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            seconds = client.ShutdownSeconds();
        }
        std::printf("silent agent, %s: shut down in %.2f s\n", inFlight ? "request in flight" : "nothing in flight",
                    seconds);
        EXPECT_LT(seconds, 2.0) << inFlight;
        const auto keys = agent.Keys();
        EXPECT_EQ(Count(keys, "DELETE /agent"), 1u) << inFlight;
        // The request in flight was sent once; nothing followed it but the goodbye.
        EXPECT_EQ(keys.size() - greeted, inFlight ? 2u : 1u) << inFlight;
        agent.Control("exit", "{}");
    }
}

// An agent that accepts the greeting and never answers it, also after the
// client starts it again: the connect gives up with the launch error within
// the first greeting (10 s), the 30 s wait after the launch and the last
// greeting (10 s); a quit ends it at once.
TEST(AgentFaults, SilentGreetingEndsInTheLaunchErrorWithinItsBound) {
    std::string hangs;
    for (int i = 0; i < 200; ++i) hangs += std::string(i ? "," : "") + "{\"hang\":true}";
    const std::string scenario = std::string(kInstalled).insert(1, "\"pipes\":false,\"routes\":{\"GET /agent\":[" + hangs + "]},");
    for (bool quit : {false, true}) {
        standin::Agent agent(scenario);
        ASSERT_TRUE(agent.ok);
        ASSERT_TRUE(agent.Start());
        Agent::SetTransportTimeouts({3000, 30000});
        auto host = std::make_shared<standin::Host>(agent.SetupPath());
        const auto start = Clock::now();
        std::thread quitter;
        if (quit) {
            quitter = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::seconds(3));
                host->quit = true;
            });
        }
        double seconds = 0;
        {
            Bootstrapper::AgentManager manager(host);
            manager.StartAgent(Agent::TRANSPORT_HTTP, "");
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            EXPECT_EQ(manager.GetAgentSession(), "");
        }
        const double exitSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (quitter.joinable()) quitter.join();
        std::printf("silent greeting%s: connect gave up after %.2f s, manager gone after %.2f s\n",
                    quit ? ", quit after 3 s" : "", seconds, exitSeconds);
        if (quit) {
            EXPECT_LT(seconds, 3.0 + 2.0);
        } else {
            EXPECT_GT(seconds, 30.0);
            EXPECT_LT(seconds, 10.0 + 30.0 + 10.0 + 4.0);
        }
        EXPECT_LT(exitSeconds - seconds, 2.0);
        agent.Control("exit", "{}");
    }
}

// The stand-in's request log is its owner's alone and holds no token: an
// Authorization stands there as the first 16 digits of its SHA-256.
TEST(AgentFaults, RequestLogIsPrivateAndMasksTokens) {
    standin::Agent agent(kInstalled);
    ASSERT_TRUE(agent.ok);
    ASSERT_TRUE(agent.Start());
    {
        Client client(agent);
        client.core->Initialize();
        ASSERT_TRUE(client.recorder.WaitFor([](Recorder& r) { return r.Lists() > 0; }, 10));
    }
    const std::string token = client_token::Greet(agent.Port());
    ASSERT_EQ(token.size(), 32u);
    const std::string path = agent.AgentFolder() + "/Agent.requests.jsonl";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find(token), std::string::npos);
    // The digest from sha256sum, not from the stand-in's own code.
    std::string digest;
    if (FILE* p = ::popen(("printf %s " + token + " | sha256sum").c_str(), "r")) {
        char buffer[128] = {};
        if (std::fgets(buffer, sizeof buffer, p)) digest = std::string(buffer).substr(0, 16);
        ::pclose(p);
    }
    ASSERT_EQ(digest.size(), 16u);
    EXPECT_NE(log.find("\"Authorization\":\"sha256:" + digest + "\""), std::string::npos) << log.substr(0, 400);
}

}  // namespace
