// agent_bench [idle-seconds]
// Figures of the agent client, each as a ratio against a reference doing the
// same work on the same machine in the same run:
//  - request round trip: the client's HTTP send vs curl's own time_total;
//  - wake-up: a host call to the request arriving at the agent vs a
//    condition-variable ping-pong between two threads;
//  - a games list of 1,000 products: the client's typed read vs a raw parse;
//  - idle CPU of the connected client (fraction of one core);
//  - resident memory after 1,000 and after 10,000 status polls.
// Every side checks its work: replies 200, each wake-up and poll seen by the
// agent, every product read; a failed check ends the run with status 1.

#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crv_testing/process_stats.h"
#include "agent/agent_manager_impl.h"
#include "agent/operation.h"
#include "agent/reply_formats.h"
#include "agent/transport.h"
#include "base/process/process.h"
#include "crv_json/json.h"
#include "crv_testing/code_signing.h"
#include "signtool/signtool.h"

namespace {

using Clock = std::chrono::steady_clock;

// On failure the whole run ends here with status 1, so a figure is not printed once a check it
// depends on has failed.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "agent_bench: check failed: %s\n", what);
        std::exit(1);
    }
}

// Counts newline characters, so a last line still being written, without its newline, is not
// counted yet.
std::size_t Lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Takes its own copy, so the caller's samples keep their order. With an even count it picks the
// upper of the two middle values: of 200 samples, index 100, the 101st smallest. The list must not
// be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Returns what the command wrote to standard output, joined from pieces of at most 255 characters.
// The exit status is dropped and a failed popen gives an empty string, so callers must judge by
// the text.
std::string Run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
    return out;
}

// A file that cannot be opened reads as an empty string; a log that does not exist yet therefore
// has size 0 and no lines.
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A temporary install tree with a signed agent running in it. The constructor returns only once
// the agent has written Agent.pid, and the destructor stops the agent, so the agent lives exactly
// as long as this object.
struct Tree {
    crv_testing::CodeSigningCa ca;
    std::string root;
    pid_t pid = -1;
    Tree() {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/crv-agent-bench.XXXXXX";
        root = ::mkdtemp(pattern);
        Check(ca.Ok(), "the code-signing chain was not made");
        // The agent below is signed with a leaf of this CA, so its root has to be the trust store
        // before a client looks at the signature.
        Corvane::Process::SetTrustStore(ca.RootFile(), "");
        std::filesystem::create_directories(Folder());
        std::filesystem::create_directories(root + "/pipes");
        // Replaces the mode bits, leaving access to the owner alone. The folder is then exported
        // in CRV_PIPE_DIR before the fork, so that this process and the agent both see the same
        // value.
        std::filesystem::permissions(root + "/pipes", std::filesystem::perms::owner_all);
        ::setenv("CRV_PIPE_DIR", (root + "/pipes").c_str(), 1);
        std::filesystem::copy_file(CRV_STANDIN_AGENT, Folder() + "/Agent.exe");
        std::string error;
        signtool::SignOptions options{ca.LeafCert(), ca.LeafKey(), ""};
        if (!signtool::SignFile(Folder() + "/Agent.exe", options, &error)) std::abort();
        // The temporary stream is closed at the end of this statement, so the scenario is complete
        // on disk before the agent starts. It gives port 0; the port really in use is read back
        // from Agent.dat.
        std::ofstream(Folder() + "/Agent.scenario.json")
            << "{\"port\":0,\"installed\":true,\"install_dir\":\"/tmp\",\"check_auth\":false}";
        // The child does nothing but exec. If that fails it leaves through _exit, which skips the
        // destructors and exit handlers copied from the parent, such as the one that would remove
        // the tree.
        pid = ::fork();
        if (pid == 0) {
            const std::string exe = Folder() + "/Agent.exe";
            ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        while (!std::filesystem::exists(Folder() + "/Agent.pid")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Waits for the agent to be gone before deleting, so that it cannot write new files into a
    // folder that is being removed.
    ~Tree() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(root);
    }
    std::string Folder() const { return root + "/Apps/Ostrana/Agent"; }
    std::string Setup() const { return root + "/Apps/Ostrana/Setup.exe"; }
    // Reads the file anew on each call. A missing or empty file gives 0, because atoi finds no
    // digits.
    int Port() const { return std::atoi(Slurp(Folder() + "/Agent.dat").c_str()); }
};

// Compares medians, so a few slow outliers on either side do not move the ratio. The client takes
// 200 samples and curl 50, since each curl sample also costs a process start.
void RoundTrip(const Tree& tree) {
    const int n = 200;
    std::vector<double> client;
    for (int i = 0; i < n; ++i) {
        Agent::AgentRequest request;
        request.method = "GET";
        request.path = "/game/ostrana";
        request.host = "127.0.0.1";
        request.port = static_cast<std::uint16_t>(tree.Port());
        Agent::AgentReply reply;
        // The clock starts after the request is filled in, which keeps the read of Agent.dat in
        // Port() out of the sample.
        const auto start = Clock::now();
        if (Agent::SendHttp(request, reply) != 0 || reply.status != 200) std::abort();
        client.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::vector<double> curl;
    // With -w the output is the status, a space and curl's own time in seconds. As curl measures
    // that time itself, the start of the shell and of the process is not in it.
    const std::string command = "curl -s -o /dev/null -w '%{http_code} %{time_total}' http://127.0.0.1:" + std::to_string(tree.Port()) + "/game/ostrana";
    for (int i = 0; i < 50; ++i) {
        const std::string out = Run(command);
        // rfind with position 0 tests for a prefix. Skipping its 4 characters leaves the seconds:
        // "200 0.001500" gives 1.5 ms.
        Check(out.rfind("200 ", 0) == 0, "curl's reply was not 200");
        curl.push_back(std::atof(out.c_str() + 4) * 1000.0);
    }
    const double c = Median(client), r = Median(curl);
    std::printf("round trip: client %.3f ms, curl time_total %.3f ms, ratio %.2f, difference %+.3f ms\n", c, r, c / r, c - r);
}

// Two threads hand a turn back and forth under one mutex: this thread sets it to 1 and waits for
// 0, the other waits for 1 and sets it to 0. Each round is thus two hand-overs, and the result is
// milliseconds for one.
double PingPong() {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    const int rounds = 2000;
    std::thread other([&] {
        for (int i = 0; i < rounds; ++i) {
            std::unique_lock<std::mutex> lock(m);
            // The predicate covers both a spurious wake-up and a notify sent before this thread
            // began to wait: if turn is already 1, wait returns at once.
            cv.wait(lock, [&] { return turn == 1; });
            turn = 0;
            cv.notify_all();
        }
    });
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::unique_lock<std::mutex> lock(m);
        turn = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return turn == 0; });
    }
    // The join lies inside the timed span, spread over the 2,000 rounds. A total of 40 ms would be
    // 0.02 ms per round and 0.01 ms one way.
    other.join();
    // One way is half a round.
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds / 2;
}

// Measures from the host's call to the time the agent itself noted for the request, found by
// watching the agent's log grow. The server is declared before the manager that gets its bare
// pointer, so it is released after it.
void WakeUp(const Tree& tree) {
    Corvane::Lock::RefPtr<Agent::AgentServer> server(new Agent::AgentServer(tree.Setup(), "enUS", "default", 0, ""));
    Agent::AgentManagerImpl core(server.Get());
    core.Initialize();
    // Lets the start-up traffic pass first; a late start-up request in the log would be taken for
    // the first refresh.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string log = tree.Folder() + "/Agent.requests.jsonl";
    std::vector<double> latency;
    for (int i = 0; i < 30; ++i) {
        const std::size_t before = Slurp(log).size();
        std::this_thread::sleep_for(std::chrono::milliseconds(120));  // past the refresh window
        // Wall-clock time in seconds, because it is subtracted from the time the agent wrote in
        // its own process.
        const double sent = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        core.RefreshGameList();
        std::string text;
        // Polls for up to 400 waits of 1 ms. The polling step does not blur the result, as the end
        // time comes from the log entry and not from when it is noticed.
        for (int w = 0; w < 400 && (text = Slurp(log)).size() == before; ++w)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Only what was added since the size was taken. After a time-out this is empty, the parse
        // fails and the sample is left out, which the count of 30 below then catches.
        const std::string line = text.substr(before);
        rapidjson::Document d;
        // One refresh may log several requests; the first new line is the one that counts.
        d.Parse(line.substr(0, line.find('\n')).c_str());
        if (d.HasParseError() || !d.HasMember("t")) continue;
        // Seconds to milliseconds: a request logged 0.0021 s after the call gives 2.1.
        latency.push_back((d["t"].GetDouble() - sent) * 1000.0);
    }
    core.Shutdown();
    Check(latency.size() == 30, "a refresh did not reach the agent");
    const double ping = PingPong();
    const double wake = Median(latency);
    std::printf("wake-up: host call to request at the agent %.3f ms, condition-variable hand-over %.4f ms, ratio %.0f\n",
                wake, ping, wake / ping);
}

void GamesList() {
    // Builds one object of the form {"product0":{"link":"/game/product0"},...}, with a comma
    // before each member but the first.
    std::string body = "{";
    for (int i = 0; i < 1000; ++i) {
        if (i) body += ",";
        body += "\"product" + std::to_string(i) + "\":{\"link\":\"/game/product" + std::to_string(i) + "\"}";
    }
    body += "}";
    const int rounds = 300;
    auto start = Clock::now();
    std::size_t links = 0;
    for (int r = 0; r < rounds; ++r) {
        json::Object object;
        json::ParseObject(body, object);
        // Copying the names is part of the client's timed work, and their number shows that the
        // parse kept every member.
        std::vector<std::string> names;
        for (std::size_t i = 0; i < object.Size(); ++i) names.emplace_back(object.NameAt(i));
        std::vector<std::pair<std::string, std::string>> products;
        Agent::ReadGameList(object, &products);
        // Testing the last link as well as the counts shows that the order and the values
        // survived, not just the number of entries.
        Check(names.size() == 1000 && products.size() == 1000 && products.back().second == "/game/product999",
              "the client read another games list");
        // Both loops add to this sum and it is printed, so the compiler cannot drop the parsing. A
        // full run gives 300 x 1,000 x 2 = 600,000.
        links += products.size();
    }
    const double client = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
    start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        rapidjson::Document d;
        d.Parse(body.c_str(), body.size());
        Check(!d.HasParseError() && d.MemberCount() == 1000, "the raw parse read another games list");
        links += d.MemberCount();
    }
    const double raw = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
    std::printf("games list of 1,000: client read %.3f ms, raw parse %.3f ms, ratio %.2f (%zu links)\n", client, raw,
                client / raw, links);
}

// The second field of statm is the resident size in pages. With 4,096-byte pages, 2,500 of them
// give 10,000 KiB. An unreadable file gives 0.
long RssKb() {
    std::istringstream statm(Slurp("/proc/self/statm"));
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE) / 1024;
}

// Two separate phases. The inner block ends the connected client before the polls begin, so its
// threads and requests do not mix with theirs.
void IdleAndPolls(const Tree& tree, int idleSeconds) {
    Corvane::Lock::RefPtr<Agent::AgentServer> server(new Agent::AgentServer(tree.Setup(), "enUS", "default", 0, ""));
    {
        Agent::AgentManagerImpl core(server.Get());
        core.Initialize();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Taken after the settling time, so the cost of connecting is not counted as idle. For
        // example, 0.06 CPU seconds over 60 s is 0.1 % of a core.
        const double cpu0 = crv_testing::SelfCpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const double cpu = crv_testing::SelfCpuSeconds() - cpu0;
        std::printf("idle: %.3f CPU seconds over %d s, %.4f%% of one core\n", cpu, idleSeconds, 100.0 * cpu / idleSeconds);
        core.Shutdown();
    }
    Corvane::Lock::RefPtr<Agent::AgentServer> pollServer(new Agent::AgentServer(tree.Setup(), "enUS", "default", 0, ""));
    Agent::AgentManagerImpl core(pollServer.Get());
    // This manager is not initialized; each poll is run by hand on this thread through RunMessage.
    core.SetPassive(true);
    Corvane::Lock::RefPtr<Agent::GameResource> resource;
    core.GetGameResource(resource, "ostrana");
    long rss1000 = 0;
    const std::string log = tree.Folder() + "/Agent.requests.jsonl";
    // Earlier phases wrote to the same log, so only the growth from here on counts.
    const std::size_t before = Lines(Slurp(log));
    const auto start = Clock::now();
    for (int i = 1; i <= 10000; ++i) {
        // A new message per poll, all on the one resource: memory kept per message would show as
        // growth between the two readings.
        Corvane::Lock::RefPtr<Agent::BaseMessage> poll(new Agent::GameMessage(resource.Get()));
        core.RunMessage(poll);
        // The first 1,000 polls let caches and the allocator fill up, so the ratio compares two
        // warm states.
        if (i == 1000) rss1000 = RssKb();
    }
    const double perPoll = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / 10000;
    const long rss10000 = RssKb();
    // At least, not exactly, 10,000 new lines, since other requests may be logged too.
    Check(Lines(Slurp(log)) >= before + 10000, "a poll did not reach the agent");
    std::printf("10,000 status polls: RSS %ld KiB after 1,000, %ld KiB after 10,000, ratio %.3f; %.3f ms per poll\n",
                rss1000, rss10000, static_cast<double>(rss10000) / static_cast<double>(rss1000), perPoll);
}

}  // namespace

int main(int argc, char** argv) {
    const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
    // Set before the first request, so that all phases run with the same limits.
    Agent::SetTransportTimeouts({3000, 30000});
    // Lives until main returns, so all phases that need the agent talk to the same process and
    // share its log.
    Tree tree;
    RoundTrip(tree);
    WakeUp(tree);
    GamesList();
    IdleAndPolls(tree, idleSeconds);
    return 0;
}
