/*
 * Stands in for both neighbours of the client in the end-to-end tests: it runs the agent as a real
 * process in its own folder tree, and plays the setup program's host and UI. The Agent constructor
 * lays out and signs the tree; Start or the client then launches the program. From there the tests
 * follow it through files it leaves behind: Agent.pid marks readiness, Agent.dat gives the port,
 * Agent.requests.jsonl the traffic. Controller runs pushed UI tasks on its own thread, and a
 * second thread raises quit if a test hangs.
 */
#include "standin.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <rapidjson/document.h>

#include "agent/transport.h"
#include "base/process/process.h"
#include "crv_testing/code_signing.h"
#include "platform/user.h"
#include "signtool/signtool.h"

namespace standin {

namespace {

const crv_testing::CodeSigningCa* g_ca = nullptr;

// A file that can't be opened reads as an empty string, so callers see a missing log as no
// requests and a missing port file as port 0.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Trust store, pipe folder and timeouts are process-wide, so this runs once, before the first
// signing; forked agents inherit CRV_PIPE_DIR through the environment.
void SetUpProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A code-signing chain trusted by this process only; kept to the process's end.
        g_ca = &crv_testing::ProcessCodeSigningCa();
        if (!g_ca->Ok()) std::abort();
        Corvane::Process::SetTrustStore(g_ca->RootFile(), "");
        const std::string pipes = g_ca->Folder() + "/pipes";
        ::mkdir(pipes.c_str(), 0700);
        ::setenv("CRV_PIPE_DIR", pipes.c_str(), 1);
        // Children start as this user, not as a desktop user of an elevated run.
        platform::user::OverrideIsAdmin(false);
        ::Agent::SetTransportTimeouts({1000, 3000});
    });
}

bool SignFile(const std::string& path) {
    SetUpProcess();
    std::string error;
    signtool::SignOptions options{g_ca->LeafCert(), g_ca->LeafKey(), ""};
    return signtool::SignFile(path, options, &error);
}

std::string CaFile() {
    SetUpProcess();
    return g_ca->RootFile();
}

Agent::Agent(const std::string& scenarioJson) {
    SetUpProcess();
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(AgentFolder(), ec);
    fs::create_directories(InstallFolder(), ec);
    const std::string exe = AgentFolder() + "/Agent.exe";
    fs::copy_file(CRV_STANDIN_AGENT, exe, fs::copy_options::overwrite_existing, ec);
    const std::string app = InstallFolder() + "/App.exe";
    fs::copy_file(CRV_STANDIN_APP, app, fs::copy_options::overwrite_existing, ec);
    // Each pass searches from the start again, so the loop ends only if Root() doesn't itself
    // contain the marker. With root /tmp/x, "@ROOT@/Games" becomes "/tmp/x/Games".
    std::string scenario = scenarioJson;
    // Paths of this tree are filled in for the scenario.
    for (std::size_t at; (at = scenario.find("@ROOT@")) != std::string::npos;) scenario.replace(at, 6, Root());
    dir_.Write("Apps/Ostrana/Agent/Agent.scenario.json", scenario);
    ok = !ec && SignFile(exe) && SignFile(app);
}

Agent::~Agent() { Stop(); }

bool Agent::Start() {
    const std::string exe = AgentFolder() + "/Agent.exe";
    pid_ = ::fork();
    if (pid_ == 0) {
        ::execl(exe.c_str(), exe.c_str(), "--locale=enUS", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Readiness is the pid file, not the fork: 200 polls of 10 ms give about two seconds. A failed
    // exec also shows up as this timeout.
    for (int i = 0; i < 200; ++i) {
        if (std::filesystem::exists(AgentFolder() + "/Agent.pid")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void Agent::Stop() {
    // The agent may have been started by the client: its pid file says which.
    const std::string pidText = Slurp(AgentFolder() + "/Agent.pid");
    const int pid = pidText.empty() ? pid_ : std::atoi(pidText.c_str());
    // Zero or a negative pid would make kill signal a whole group of processes. A second Stop ends
    // up here with -1 and does nothing.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        // An exited child still answers signal 0 until it is reaped, so the waitpid inside the
        // loop is what lets it end early.
        for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) {
            ::waitpid(pid, nullptr, WNOHANG);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, WNOHANG);
    }
    // The client may have started another agent beside ours; ours goes too.
    if (pid_ > 0 && pid_ != pid) ::kill(pid_, SIGTERM);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // A leftover pid file would make the next Start report success at once.
    std::filesystem::remove(AgentFolder() + "/Agent.pid");
}

int Agent::Port() const { return std::atoi(Slurp(AgentFolder() + "/Agent.dat").c_str()); }

bool Agent::Control(const std::string& route, const std::string& body) {
    ::Agent::AgentRequest request;
    request.method = "POST";
    request.host = "127.0.0.1";
    request.port = static_cast<std::uint16_t>(Port());
    request.path = "/_standin/" + route;
    request.body = body;
    ::Agent::AgentReply reply;
    return ::Agent::SendHttp(request, reply) == 0 && reply.status == 200;
}

std::vector<LoggedRequest> Agent::Requests() const {
    std::vector<LoggedRequest> out;
    std::istringstream lines(Slurp(AgentFolder() + "/Agent.requests.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        rapidjson::Document d;
        d.Parse(line.c_str());
        // A line caught half-written by a running agent doesn't parse and is left out.
        if (d.HasParseError() || !d.IsObject()) continue;
        LoggedRequest r;
        r.transport = d["transport"].GetString();
        r.method = d["method"].GetString();
        r.path = d["path"].GetString();
        r.body = d["body"].GetString();
        const rapidjson::Value& headers = d["headers"];
        for (rapidjson::SizeType i = 0; i < headers.MemberCount(); ++i) {
            const auto& h = *(headers.MemberBegin() + i);
            r.headers[h.name.GetString()] = h.value.GetString();
        }
        out.push_back(r);
    }
    return out;
}

std::vector<std::string> Agent::Keys() const {
    std::vector<std::string> keys;
    for (const auto& r : Requests()) {
        const bool auth = r.headers.count("Authorization") != 0;
        keys.push_back(r.Key() + (r.Key() == "GET /agent" && !auth ? " (greeting)" : ""));
    }
    return keys;
}

std::string Agent::ReadArgs() const { return Slurp(InstallFolder() + "/App.args"); }

Controller::Controller() {
    ui_ = std::thread([this] {
        std::unique_lock<std::mutex> guard(queueLock_);
        for (;;) {
            queueCv_.wait(guard, [this] { return stop_ || !tasks_.empty(); });
            // Stopping still drains the queue: tasks pushed before Stop run first.
            if (stop_ && tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // The task runs unlocked, so it can push further tasks without deadlocking.
            guard.unlock();
            task();
            guard.lock();
        }
    });
    watchdog_ = std::thread([this] {
        std::unique_lock<std::mutex> guard(queueLock_);
        // Pushed tasks wake this wait too, but only stop_ ends it early; after 45 seconds without
        // it, quit is set.
        if (!queueCv_.wait_for(guard, std::chrono::seconds(45), [this] { return stop_; })) quit = true;
    });
}

Controller::~Controller() { Stop(); }

// Must not be called from a UI task, since the thread would join itself. The joinable checks let
// the destructor repeat an explicit call.
void Controller::Stop() {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        stop_ = true;
    }
    queueCv_.notify_all();
    if (ui_.joinable()) ui_.join();
    if (watchdog_.joinable()) watchdog_.join();
}

void Controller::SetZoneProgress(int zone, float progress) {
    std::lock_guard<std::mutex> guard(lock);
    zones.emplace_back(zone, progress);
}

void Controller::PushUiTask(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> guard(queueLock_);
        tasks_.push_back(std::move(task));
    }
    queueCv_.notify_all();
}

void Controller::OnInstallFormRequested(const InstallFormData& form) {
    ++formsShown;
    if (onForm) onForm(form);
}

// runOnStartup counts only when installedThisRun is set. Installing with all flags true and
// metadata "m" gives the three install arguments, then --runonstartup=true, then
// Client.ExternalMetadata=m.
std::vector<std::string> Host::BuildClientLaunchArguments(bool toInstallGame, bool installedThisRun, bool runOnStartup) {
    std::vector<std::string> arguments;
    if (toInstallGame) {
        arguments = {"--install", "--game=varkesh", "--installlocale=enUS"};
    } else {
        arguments = {"--gamepath=/games/varkesh", "--game=varkesh"};
    }
    if (installedThisRun) arguments.push_back(std::string("--runonstartup=") + (runOnStartup ? "true" : "false"));
    if (toInstallGame && !metadata.empty()) arguments.push_back("Client.ExternalMetadata=" + metadata);
    return arguments;
}

}  // namespace standin
