// A stand-in for the platform's local update agent: the same handshake,
// requests, replies and pipe framing over real sockets, driven by a scenario
// file, with scripted per-route replies and control routes for faults.
//
// Files beside the executable: Agent.dat (the port it listens on),
// Agent.pid, Agent.scenario.json (or $CRV_STANDIN_SCENARIO), and
// Agent.requests.jsonl (one JSON line per request received, the owner's
// alone; an Authorization value stands there as "sha256:" and the first 16
// hexadecimal digits of its SHA-256, so the log shows which token came
// without holding it), and its versioned copy Agent.<build>/Agent.exe, the
// build from its version note.
//
// With "install_command" or "update_command" (argument vectors, "{dir}"
// standing for the install folder) an install or update of the product runs
// that program and is done when it exits: the demo installs the desktop
// application from the content servers this way.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// One scripted outcome for a request. The defaults mean the usual answer: with status 200 and no
// body, Answer keeps the route's own reply, so a step that sets only a delay merely slows it down.
struct Step {
    int status = 200;
    std::string body;
    // Tells a scripted empty body from no scripted body.
    bool haveBody = false;
    int delayMs = 0;
    bool closeWithoutReply = false;
    // WaitFault holds the request, then the connection closes without a reply.
    bool hang = false;
    bool cut = false;          // HTTP: half the body, then close
    bool endless = false;      // HTTP: a chunked body that never ends
    int shortMessage = -1;     // pipe: a message of this many bytes (0-3)
};

// A request in one shape for both transports, filled by ServeHttp or ParsePipeRequest, so Answer
// and Route need not care how it came.
struct Request {
    std::string transport;
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
};

// What Answer hands back to a transport. status and body are what to send; fault says how to
// disturb the sending and counts only when faulted is set.
struct Reply {
    int status = 200;
    std::string body = "{}";
    Step fault;
    bool faulted = false;
};

// Set in main before any other thread starts and not changed after, so it is read without g_lock.
std::string g_folder;
std::mutex g_lock;  // everything below
// Wakes requests held by a hang fault when the process is to end.
std::condition_variable g_exitCv;
// Atomic because the accept loops and WatchFolder test it without g_lock.
std::atomic<bool> g_exit{false};

// Identity.
std::string g_version = "1.0.0";
// What the Authorization header must equal. An empty token matches no request; main and the
// greeting fill in a random one when it is empty.
std::string g_token;
std::string g_session = "standin-session";
std::string g_userId;
// Gives each token-free greeting a new token, so a client still holding the earlier one gets 401.
bool g_rotateToken = false;
bool g_checkAuth = true;
// Leaves the token out of the identity and also turns off the token-free greeting: GET /agent then
// has to pass Authorized like the rest.
bool g_omitToken = false;
bool g_exitOnGoodbye = false;
// Switches both pipe names together; the next two choose between them while this is on.
bool g_pipesOn = true;
bool g_pipeWithPort = true;
bool g_pipeNoPort = true;
bool g_httpOn = true;

// Product "ostrana".
bool g_installed = false;
// When false, POST /install starts the install at once instead of returning a form.
bool g_formRequired = true;
std::string g_defaultDir;
std::string g_dirname = "Ostrana";
std::string g_installDir;
std::string g_binary = "App.exe";
std::vector<std::string> g_launchArguments;
int g_progressSteps = 3;
// The bytes the product needs; the form refuses a folder with less free.
double g_requiredSpace = 1048576;
bool g_updatePending = false;
bool g_agentUpdatePending = false;
int g_launchError = 0;
// With "immediate" the registration is answered without an address to poll; any other value gives
// one.
std::string g_registerMode = "poll";
int g_registerBusyPolls = 1;
// A piece of a path: a chosen folder that contains it anywhere is refused. Empty refuses nothing.
std::string g_refuseDir;
std::string g_impediment;  // "805": one poll reports it, the next clears it
int g_progressError = 0;   // a fatal error in the install progress
// After this many requests (its greeting among them) every request hangs: an
// agent that freezes; -1 never.
int g_freezeAfter = -1;
// Counts requests toward g_freezeAfter. Control requests and those already frozen are not counted.
int g_answered = 0;
// A stand-in nobody talks to for this long ends, so a test that died leaves
// no agent behind for good.
int g_idleExitSeconds = 300;
// Renewed by every request that reaches Answer, control requests included; the accept loop in main
// compares it with g_idleExitSeconds.
Clock::time_point g_lastRequest = Clock::now();
std::vector<std::string> g_installCommand;
std::vector<std::string> g_updateCommand;

// Running operations.
int g_installPoll = 0;
int g_updatePoll = 0;
int g_agentPoll = 0;
int g_registerPoll = 0;
int g_sessionPoll = 0;
bool g_installStarted = false;
// The form answers so far. They outlast a single request, so a client can send them one by one and
// get them back in the next form.
std::string g_answersDir;
std::vector<std::string> g_answersLanguages;
bool g_answersEula = false;
// Shared by the install, update and agent polls and not reset, so an impediment shows once in the
// life of the process.
bool g_impedimentShown = false;

// Scripted steps by "METHOD /path", as in "GET /agent". Each request takes one from the front, and
// an empty queue means the default behaviour.
std::map<std::string, std::deque<Step>> g_routes;
// A fault set through the control route. It applies to the next count matching requests and is
// then dropped.
struct Injection {
    int count = 0;
    std::string route;  // empty: any route
    Step step;
};
std::deque<Injection> g_injections;

// Replaced by Rebind, so the accept loop copies it under g_lock on each turn.
int g_listener = -1;
std::uint16_t g_port = 0;
std::string g_exePath;

std::string File(const std::string& name) { return g_folder + "/" + name; }

std::string RandomToken() {
    std::random_device device;
    std::mt19937_64 rng(device());
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    // The low four bits of each draw pick one hexadecimal digit, giving 32 characters.
    for (int i = 0; i < 32; ++i) token.push_back(kHex[rng() & 15]);
    return token;
}

std::string Json(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Small object builder for replies.
class Obj {
public:
    // A new document is null, and AddMember needs an object.
    Obj() { doc_.SetObject(); }
    Obj& S(const char* k, const std::string& v) {
        // Key and value are copied into the document, so the caller's strings may go. The value is
        // taken as a C string and ends at its first zero byte.
        doc_.AddMember(rapidjson::Value(k, a()), rapidjson::Value(v.c_str(), a()), a());
        return *this;
    }
    Obj& N(const char* k, double v) {
        doc_.AddMember(rapidjson::Value(k, a()), rapidjson::Value(v), a());
        return *this;
    }
    Obj& I(const char* k, int v) {
        doc_.AddMember(rapidjson::Value(k, a()), rapidjson::Value(v), a());
        return *this;
    }
    Obj& B(const char* k, bool v) {
        doc_.AddMember(rapidjson::Value(k, a()), rapidjson::Value(v), a());
        return *this;
    }
    Obj& L(const char* k, const std::vector<std::string>& v) {
        rapidjson::Value array(rapidjson::kArrayType);
        for (const auto& s : v) array.PushBack(rapidjson::Value(s.c_str(), a()), a());
        doc_.AddMember(rapidjson::Value(k, a()), array, a());
        return *this;
    }
    Obj& O(const char* k, Obj& child) {
        // A deep copy into this document's allocator: the child's memory goes with the child, and
        // the child itself stays usable.
        rapidjson::Value copy(child.doc_, a());
        doc_.AddMember(rapidjson::Value(k, a()), copy, a());
        return *this;
    }
    std::string Text() const { return Json(doc_); }

private:
    rapidjson::Document::AllocatorType& a() { return doc_.GetAllocator(); }
    rapidjson::Document doc_;
};

// Like Bool and Int, gives the fallback for a missing member and for one of the wrong type, so
// callers can pass the present value to keep it.
std::string Str(const rapidjson::Value& o, const char* k, const std::string& fallback) {
    auto it = o.FindMember(k);
    return it != o.MemberEnd() && it->value.IsString() ? it->value.GetString() : fallback;
}
bool Bool(const rapidjson::Value& o, const char* k, bool fallback) {
    auto it = o.FindMember(k);
    return it != o.MemberEnd() && it->value.IsBool() ? it->value.GetBool() : fallback;
}
int Int(const rapidjson::Value& o, const char* k, int fallback) {
    auto it = o.FindMember(k);
    // Read as a double, so a number with a fraction is accepted and cut: 3.7 gives 3.
    return it != o.MemberEnd() && it->value.IsNumber() ? static_cast<int>(it->value.GetDouble()) : fallback;
}
// Has no fallback: a missing member and an empty array both give an empty list. Callers that must
// keep an old value check HasMember first. Elements that are not strings are skipped.
std::vector<std::string> List(const rapidjson::Value& o, const char* k) {
    std::vector<std::string> out;
    auto it = o.FindMember(k);
    if (it == o.MemberEnd() || !it->value.IsArray()) return out;
    for (const auto& e : it->value.GetArray())
        if (e.IsString()) out.push_back(e.GetString());
    return out;
}

Step ParseStep(const rapidjson::Value& v) {
    Step s;
    s.status = Int(v, "status", 200);
    auto body = v.FindMember("body");
    if (body != v.MemberEnd()) {
        s.haveBody = true;
        // A string is sent just as it stands, which allows bodies that are not JSON; any other
        // value is written out as JSON, so {"a":1} is sent as that text.
        s.body = body->value.IsString() ? body->value.GetString() : Json(body->value);
    }
    s.delayMs = Int(v, "delay_ms", 0);
    s.closeWithoutReply = Bool(v, "close_without_reply", false);
    s.hang = Bool(v, "hang", false);
    s.cut = Bool(v, "cut", false);
    s.shortMessage = Int(v, "short_message", -1);
    return s;
}

// Applies the members of a state object (scenario or control request).
void ApplyState(const rapidjson::Value& o) {
    // Each setting falls back to its present value, so a control request can change one of them
    // and leave the others alone.
    g_version = Str(o, "version", g_version);
    if (o.HasMember("token")) g_token = Str(o, "token", g_token);
    g_session = Str(o, "session", g_session);
    g_userId = Str(o, "user_id", g_userId);
    g_rotateToken = Bool(o, "rotate_token", g_rotateToken);
    g_checkAuth = Bool(o, "check_auth", g_checkAuth);
    g_omitToken = Bool(o, "omit_token", g_omitToken);
    g_exitOnGoodbye = Bool(o, "exit_on_goodbye", g_exitOnGoodbye);
    g_httpOn = Bool(o, "http", g_httpOn);
    g_pipeWithPort = Bool(o, "pipe_with_port", g_pipeWithPort);
    g_pipeNoPort = Bool(o, "pipe_without_port", g_pipeNoPort);
    g_pipesOn = Bool(o, "pipes", g_pipesOn);
    g_installed = Bool(o, "installed", g_installed);
    g_formRequired = Bool(o, "form_required", g_formRequired);
    g_defaultDir = Str(o, "default_dir", g_defaultDir);
    g_dirname = Str(o, "dirname", g_dirname);
    g_installDir = Str(o, "install_dir", g_installDir);
    g_binary = Str(o, "binary", g_binary);
    // List can't tell an absent member from an empty one, hence the check; an empty array clears
    // the arguments.
    if (o.HasMember("launch_arguments")) g_launchArguments = List(o, "launch_arguments");
    g_progressSteps = Int(o, "progress_steps", g_progressSteps);
    if (auto it = o.FindMember("required_space"); it != o.MemberEnd() && it->value.IsNumber())
        g_requiredSpace = it->value.GetDouble();
    g_updatePending = Bool(o, "update_pending", g_updatePending);
    g_agentUpdatePending = Bool(o, "agent_update_pending", g_agentUpdatePending);
    g_launchError = Int(o, "launch_error", g_launchError);
    g_registerMode = Str(o, "register_mode", g_registerMode);
    g_registerBusyPolls = Int(o, "register_busy_polls", g_registerBusyPolls);
    g_refuseDir = Str(o, "refuse_dir", g_refuseDir);
    g_impediment = Str(o, "impediment", g_impediment);
    g_progressError = Int(o, "progress_error", g_progressError);
    g_freezeAfter = Int(o, "freeze_after_requests", g_freezeAfter);
    g_idleExitSeconds = Int(o, "idle_exit_s", g_idleExitSeconds);
    if (o.HasMember("install_command")) g_installCommand = List(o, "install_command");
    if (o.HasMember("update_command")) g_updateCommand = List(o, "update_command");
    auto routes = o.FindMember("routes");
    if (routes != o.MemberEnd() && routes->value.IsObject()) {
        const rapidjson::Value& all = routes->value;
        for (rapidjson::SizeType i = 0; i < all.MemberCount(); ++i) {
            const auto& route = *(all.MemberBegin() + i);
            // Replaces the steps of the routes named here and leaves other routes as they were. An
            // empty array puts a route back to its default behaviour.
            auto& steps = g_routes[route.name.GetString()];
            steps.clear();
            if (route.value.IsArray())
                for (const auto& step : route.value.GetArray()) steps.push_back(ParseStep(step));
        }
    }
}

void LoadScenario() {
    const char* env = std::getenv("CRV_STANDIN_SCENARIO");
    const std::string path = env && *env ? env : File("Agent.scenario.json");
    std::ifstream in(path);
    // The scenario is optional; without the file the defaults above hold.
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document doc;
    doc.Parse(text.str().c_str());
    if (doc.HasParseError() || !doc.IsObject()) {
        std::fprintf(stderr, "Agent.exe: scenario is not a JSON object\n");
        // A broken scenario ends the process with code 2 instead of running a test on defaults it
        // didn't ask for.
        std::exit(2);
    }
    // No lock here: main calls this before it starts any thread.
    ApplyState(doc);
}

// Loops because write may take only part of the text. An interrupted call is repeated; any other
// error gives up without a report, so callers can't rely on the text being complete.
void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string MaskToken(const std::string& token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string text = "sha256:";
    for (unsigned int i = 0; i < 8 && i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 15]);
    }
    return text;
}

// Called by Answer with g_lock held, which keeps the lines whole and in the order the requests are
// handled. If the file can't be opened, the request is still answered, only not logged.
void LogRequest(const Request& r) {
    Obj headers;
    // Compared without regard to case, so the value is masked however the client spells the
    // header.
    for (const auto& [name, value] : r.headers)
        headers.S(name.c_str(), strcasecmp(name.c_str(), "Authorization") == 0 ? MaskToken(value) : value);
    Obj line;
    const double t = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    line.N("t", t).S("transport", r.transport).S("method", r.method).S("path", r.path).O("headers", headers).S("body", r.body);
    // O_NOFOLLOW makes the open fail on a symbolic link, so the log is not written through one to
    // some other file.
    const int fd = ::open(File("Agent.requests.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // An older log made before it was private becomes so.
    ::fchmod(fd, 0600);
    WriteAll(fd, line.Text() + "\n");
    ::close(fd);
}

// The members shared by the greeting and the agent's update poll; Route adds the update state for
// the latter.
Obj Identity() {
    Obj o;
    o.S("version", g_version).I("pid", static_cast<int>(::getpid())).S("user_id", g_userId);
    if (!g_omitToken) o.S("authorization", g_token);
    o.S("session", g_session);
    return o;
}

// Free bytes of the volume of the folder's nearest existing parent; -1 when
// none can be read.
double FreeSpace(std::string folder) {
    // Climbs until a folder exists, because the install folder is usually not there yet: "/a/b" is
    // tried, then "/a", then "/".
    while (!folder.empty()) {
        struct statvfs volume {};
        // f_bavail counts the blocks an ordinary user may fill, without those reserved for root.
        if (::statvfs(folder.c_str(), &volume) == 0)
            return static_cast<double>(volume.f_bavail) * static_cast<double>(volume.f_frsize);
        const std::size_t slash = folder.find_last_of('/');
        if (slash == std::string::npos || folder == "/") break;
        // Keeps the single slash when the last parent is the root; cutting to length 0 would skip
        // it.
        folder.resize(slash == 0 ? 1 : slash);
    }
    return -1;
}

// Builds the install form from the answers so far. POST /install sends it first, and POST
// /install/ostrana sends it again as long as the answers don't start the install.
Obj Form() {
    Obj space;
    space.N("size", g_requiredSpace).I("state", 1009);
    Obj gameDir;
    gameDir.O("required_space_info", space).S("default", g_defaultDir).S("dirname", g_dirname).S("game_dir", g_answersDir);
    const bool refused = !g_refuseDir.empty() && g_answersDir.find(g_refuseDir) != std::string::npos;
    // Before the client has chosen a folder, space is measured where the default would put the
    // product.
    const std::string target = g_answersDir.empty() ? g_defaultDir + "/" + g_dirname : g_answersDir;
    // A refused folder reports 2311 whatever the space. Otherwise 500000 free bytes against
    // 1048576 needed give 801, and an unreadable volume (-1) counts as no error.
    const double free = FreeSpace(target);
    // 801: not enough free space for the product in the chosen folder.
    gameDir.I("error", refused ? 2311 : (free >= 0 && free < g_requiredSpace ? 801 : 0));
    Obj language;
    language.L("list", {"enUS", "deDE", "frFR"}).L("default", {"enUS"}).L("language", g_answersLanguages);
    Obj eula;
    eula.S("url", "").B("eula", g_answersEula);
    Obj form;
    form.O("game_dir", gameDir).O("language", language).O("eula", eula);
    return form;
}

Obj Status() {
    Obj o;
    o.S("install_dir", g_installDir).S("current_version", "1.0").S("local_version", "1.0").B("playable", true);
    o.S("binary_launch_path", g_binary).L("launch_arguments", g_launchArguments).S("branch", "");
    return o;
}

// A program that does the work of an install or update; its end is the
// operation's end.
struct Job {
    // Stays -1 both before a start and after a failed one; finished tells the two apart.
    pid_t pid = -1;
    bool finished = false;
    int exitCode = 0;
};
Job g_installJob;
Job g_updateJob;

// Resets the job first, so an empty command leaves one that JobDone treats as ended with success.
void StartJob(Job& job, const std::vector<std::string>& command) {
    job = Job{};
    if (command.empty()) return;
    std::vector<std::string> args = command;
    // Works on the copy, so the command keeps its "{dir}" for a later run into another folder.
    for (auto& a : args)
        for (std::size_t at; (at = a.find("{dir}")) != std::string::npos;) a.replace(at, 5, g_installDir);
    std::vector<char*> argv;
    // These pointers lead into args, which must not change or go away before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = File("Agent.jobs.log");
    // The program's output is appended to Agent.jobs.log, and the next action sends its error
    // output to the same place.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn doesn't search PATH, so the command's first element has to be a path.
    if (posix_spawn(&job.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        job.pid = -1;
        // Marks the failed start as ended with 127, which JobProgress reports as an error; it also
        // keeps the install poll from trying the start again.
        job.finished = true;
        job.exitCode = 127;
    }
    posix_spawn_file_actions_destroy(&actions);
}

// True once the job has ended (at once without a job).
bool JobDone(Job& job) {
    if (job.pid < 0) return true;
    if (!job.finished) {
        int status = 0;
        // WNOHANG keeps the poll from blocking, which matters because the caller holds g_lock. The
        // result is stored, since a child can be reaped only once.
        if (::waitpid(job.pid, &status, WNOHANG) == job.pid) {
            job.finished = true;
            // A program ended by a signal has no exit code; 128 stands in and counts as a failure.
            job.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
    }
    return job.finished;
}

// The progress of one poll of an install or update that takes `steps` polls.
std::string Progress(int& poll, int steps, bool* done) {
    // The counter belongs to the calling operation and goes up even on polls that report an error.
    // Paths that return early leave *done alone, so callers set it to false beforehand.
    ++poll;
    Obj o;
    if (!g_impediment.empty() && !g_impedimentShown && poll == 1) {
        g_impedimentShown = true;
        o.I("state", 1001).N("progress", 0.0).I("error", std::atoi(g_impediment.c_str()));
        return o.Text();
    }
    // A scripted fatal error is repeated on every poll, so the operation doesn't finish while it
    // is set.
    if (g_progressError != 0 && poll >= 1) {
        Obj details;
        details.S("reason", "scripted");
        o.I("state", 1001).I("error", g_progressError).O("error_details", details);
        return o.Text();
    }
    if (poll <= steps) {
        // With three steps the polls give 0.25, 0.5 and 0.75, with 2000, 1000 and 0 bytes
        // remaining; the fourth is done.
        o.I("state", 1001).N("progress", static_cast<double>(poll) / (steps + 1)).N("playable_progress", 0.0);
        o.I("download_rate", 1000).N("download_remaining", 1000.0 * (steps - poll));
        // The explicit 0 is what clears the impediment reported by the first poll.
        if (!g_impediment.empty()) o.I("error", 0);
        *done = false;
    } else {
        o.I("state", 1004).N("progress", 1.0).S("current_version", "1.0");
        *done = true;
    }
    return o.Text();
}

constexpr int kInstallDiskFull = 3;

// After the scripted polls: still running while the job runs; a job that
// failed is a fatal error of the operation.
std::string JobProgress(Job& job, int poll, bool* done) {
    Obj o;
    // Progress stays at 0.9 while the program runs, so the client doesn't take the operation for
    // finished.
    if (!JobDone(job)) {
        *done = false;
        o.I("state", 1001).N("progress", 0.9).N("playable_progress", 0.0).I("download_rate", 1000).N("download_remaining", 1000.0);
        return o.Text();
    }
    // Done stays false after a failure, so the product isn't marked installed and later polls
    // repeat the same error.
    if (job.exitCode != 0) {
        *done = false;
        Obj details;
        details.S("reason", "install program exited with " + std::to_string(job.exitCode)).I("poll", poll);
        // The install program's exit code 3 is a full disk: the write error
        // that asks the user for free space, not the generic failure.
        o.I("state", 1001).I("error", job.exitCode == kInstallDiskFull ? 2117 : 2000).O("error_details", details);
        return o.Text();
    }
    *done = true;
    o.I("state", 1004).N("progress", 1.0).S("current_version", "1.0");
    return o.Text();
}

bool Authorized(const Request& r) {
    // With the check off, requests pass with a wrong token or none.
    if (!g_checkAuth) return true;
    auto it = r.headers.find("Authorization");
    return it != r.headers.end() && !g_token.empty() && it->second == g_token;
}

// The default behaviour of every route.
Reply Route(const Request& r) {
    // Answer calls this with g_lock held, so the state is used freely here. The greeting comes
    // before the authorisation check, because a new client has no token yet; after that the first
    // matching route returns.
    Reply reply;
    const std::string& m = r.method;
    const std::string& p = r.path;
    auto ok = [&](const std::string& body) {
        reply.status = 200;
        reply.body = body;
        return reply;
    };
    // Without a token a greeting and an update poll look alike: both get the update state.
    if (m == "GET" && p == "/agent" && r.headers.find("Authorization") == r.headers.end() && !g_omitToken) {
        // The token is made before Identity is built, so the reply carries the value that later
        // requests must send.
        if (g_rotateToken || g_token.empty()) g_token = RandomToken();
        return ok(Identity().Text());
    }
    if (!Authorized(r)) {
        reply.status = 401;
        return reply;
    }
    if (p == "/agent") {
        if (m == "GET") {
            Obj o = Identity();
            if (g_agentUpdatePending) {
                bool done = false;
                Obj progress;
                // Progress yields text, so its state and progress are parsed back out to be joined
                // with the identity in one object.
                const std::string text = Progress(g_agentPoll, g_progressSteps, &done);
                rapidjson::Document d;
                d.Parse(text.c_str());
                o.I("state", Int(d, "state", 1004)).N("progress", d.HasMember("progress") ? d["progress"].GetDouble() : 1.0);
                // Later polls then take the other branch and report the finished state.
                if (done) g_agentUpdatePending = false;
            } else {
                o.I("state", 1004).N("progress", 1.0);
            }
            return ok(o.Text());
        }
        if (m == "DELETE" && g_exitOnGoodbye) g_exit = true;
        return ok("{}");
    }
    if (m == "GET" && p == "/game") return ok("{\"ostrana\":{\"link\":\"/game/ostrana\"}}");
    if (m == "GET" && p == "/game/ostrana") {
        if (!g_installed) {
            reply.status = 404;
            reply.body = "{}";
            return reply;
        }
        return ok(Status().Text());
    }
    if (m == "POST" && p == "/game/ostrana") return ok("{}");
    if (m == "POST" && p == "/register") {
        g_registerPoll = 0;
        if (g_registerMode == "immediate") return ok("{}");
        return ok("{\"response_uri\":\"/register/ostrana\"}");
    }
    if (m == "GET" && p == "/register/ostrana") {
        // With one busy poll the first GET answers 1008 and the second 1009 with the result
        // address.
        if (++g_registerPoll <= g_registerBusyPolls) return ok("{\"status\":1008}");
        return ok("{\"status\":1009,\"result_uri\":\"/game/ostrana\"}");
    }
    if (m == "POST" && p == "/install") {
        // A new install request drops the poll count and the job of the one before, but keeps the
        // answers already given.
        g_installPoll = 0;
        g_installStarted = false;
        g_installJob = Job{};
        if (g_formRequired) {
            Obj form = Form();
            Obj o;
            o.O("form", form).S("response_uri", "/install/ostrana");
            // 201 with a form means that the install waits for answers; polling alone doesn't
            // start the job until they are finalized.
            reply.status = 201;
            reply.body = o.Text();
            return reply;
        }
        g_installStarted = true;
        return ok("{\"response_uri\":\"/install/ostrana\"}");
    }
    if (m == "POST" && p == "/install/ostrana") {
        rapidjson::Document answers;
        answers.Parse(r.body.c_str());
        if (!answers.HasParseError() && answers.IsObject()) {
            // An answer that is missing keeps its earlier value.
            g_answersDir = Str(answers, "game_dir", g_answersDir);
            if (answers.HasMember("language")) g_answersLanguages = List(answers, "language");
            g_answersEula = Bool(answers, "eula", g_answersEula);
            const bool refused = !g_refuseDir.empty() && g_answersDir.find(g_refuseDir) != std::string::npos;
            // Finalizing counts only with a folder that is set and not refused. Otherwise the form
            // goes back with 201, and its error member tells a refused folder.
            if (Bool(answers, "finalized", false) && !refused && !g_answersDir.empty()) {
                g_installStarted = true;
                // Set before the job can start, because StartJob puts this folder in place of
                // "{dir}".
                g_installDir = g_answersDir;
                return ok("{}");
            }
        }
        Obj form = Form();
        Obj o;
        o.O("form", form).S("response_uri", "/install/ostrana");
        reply.status = 201;
        reply.body = o.Text();
        return reply;
    }
    if (m == "GET" && p == "/install/ostrana") {
        // The program starts at the first poll after the install was accepted. Testing both pid
        // and finished makes it start once, even if the spawn failed.
        if (g_installStarted && g_installJob.pid < 0 && !g_installJob.finished && !g_installCommand.empty())
            StartJob(g_installJob, g_installCommand);
        bool done = false;
        std::string text = Progress(g_installPoll, g_progressSteps, &done);
        // The scripted polls come first; after them the job decides, and it may set done back to
        // false.
        if (done) text = JobProgress(g_installJob, g_installPoll, &done);
        if (done) g_installed = true;
        return ok(text);
    }
    if (m == "POST" && p == "/update") {
        g_updatePoll = 0;
        g_updateJob = Job{};
        // The program runs only when an update is pending; without one the job stays empty and
        // counts as done.
        if (g_updatePending) StartJob(g_updateJob, g_updateCommand);
        return ok("{\"response_uri\":\"/update/ostrana\"}");
    }
    if (m == "GET" && p == "/update/ostrana") {
        bool done = false;
        // With nothing pending there are zero steps, so the first poll already reports completion
        // unless an impediment or error is scripted.
        std::string text = Progress(g_updatePoll, g_updatePending ? g_progressSteps : 0, &done);
        if (done) text = JobProgress(g_updateJob, g_updatePoll, &done);
        if (done) g_updatePending = false;
        return ok(text);
    }
    if (m == "POST" && p == "/gamesession") {
        g_sessionPoll = 0;
        if (g_launchError != 0) return ok("{\"error\":" + std::to_string(g_launchError) + "}");
        return ok("{\"response_uri\":\"/gamesession/ostrana\"}");
    }
    if (m == "GET" && p == "/gamesession/ostrana") {
        // The first poll shows one running session and later ones an empty object, as if the
        // program had ended.
        if (++g_sessionPoll <= 1) return ok("{\"s1\":{\"pid\":1234,\"launch_path\":\"App.exe\",\"launch_arguments\":\"\"}}");
        return ok("{}");
    }
    if (m == "POST" && p == "/version") return ok("{\"response_uri\":\"/version/ostrana\"}");
    if (m == "GET" && p == "/version/ostrana") return ok("{\"state\":1004,\"playable\":true,\"current_version\":\"1.0\"}");
    // Reached by any DELETE other than /agent, which was answered above.
    if (m == "DELETE") return ok("{}");
    if (m == "POST" && (p == "/backfill" || p == "/createshortcut")) return ok("{}");
    reply.status = 404;
    reply.body = "{}";
    return reply;
}

bool Rebind(std::uint16_t port);

// Control routes for the tests: never used by the client.
bool Control(const Request& r, Reply* reply) {
    // False hands the request back to Answer for the normal path; an unknown name under this
    // prefix still counts as a control request and gets 404.
    if (r.path.rfind("/_standin/", 0) != 0) return false;
    rapidjson::Document body;
    body.Parse(r.body.empty() ? "{}" : r.body.c_str());
    // Text that is malformed or not an object is treated as {}, because the member lookups below
    // need an object.
    if (body.HasParseError() || !body.IsObject()) body.Parse("{}");
    reply->status = 200;
    reply->body = "{}";
    if (r.path == "/_standin/state") {
        ApplyState(body);
    } else if (r.path == "/_standin/fail") {
        Injection injection;
        injection.count = Int(body, "count", 1);
        injection.route = Str(body, "route", "");
        const std::string kind = Str(body, "kind", "500");
        Step& s = injection.step;
        // Each named kind sets up one fault. Any other text is read as a status number, so "503"
        // answers with 503; without a kind it is 500.
        if (kind == "reset") s.closeWithoutReply = true;
        else if (kind == "hang") s.hang = true;
        else if (kind == "cut") s.cut = true;
        else if (kind == "endless") s.endless = true;
        else if (kind == "nonjson") { s.haveBody = true; s.body = "this is not json"; }
        else if (kind == "short") s.shortMessage = Int(body, "bytes", 2);
        else s.status = std::atoi(kind.c_str());
        // A given body wins over the text that "nonjson" sets, and it can go with a status kind as
        // well.
        if (body.HasMember("body")) {
            s.haveBody = true;
            s.body = Str(body, "body", "");
        }
        g_injections.push_back(injection);
    } else if (r.path == "/_standin/rebind") {
        // Port 0 lets the kernel choose. The reply names the port in force, which after a failed
        // bind is still the old one.
        if (!Rebind(static_cast<std::uint16_t>(Int(body, "port", 0)))) reply->status = 500;
        reply->body = "{\"port\":" + std::to_string(g_port) + "}";
    } else if (r.path == "/_standin/pipes") {
        g_pipesOn = Bool(body, "on", true);
    } else if (r.path == "/_standin/exit") {
        // Set while Answer holds g_lock, so a request about to wait in WaitFault can't miss the
        // notification between its test and its sleep.
        g_exit = true;
        g_exitCv.notify_all();
    } else {
        reply->status = 404;
    }
    return true;
}

// What one request gets: a scripted step, an injected fault, or the default.
Reply Answer(const Request& r) {
    // Held for the whole decision, so requests from all connections are handled one after another.
    // Delays, hangs and the sending happen in the transports after the lock is released.
    std::lock_guard<std::mutex> guard(g_lock);
    g_lastRequest = Clock::now();
    Reply reply;
    // Before the log, the freeze and the faults: control requests are neither recorded nor
    // disturbed, so a test can still steer or end a frozen agent.
    if (Control(r, &reply)) return reply;
    LogRequest(r);
    // With g_freezeAfter 2, two requests are answered and the third hangs. The return skips Route,
    // so a frozen request doesn't change the state.
    if (g_freezeAfter >= 0 && g_answered >= g_freezeAfter) {
        reply.fault.hang = true;
        reply.faulted = true;
        return reply;
    }
    ++g_answered;
    const std::string key = r.method + " " + r.path;
    for (auto it = g_injections.begin(); it != g_injections.end(); ++it) {
        // The oldest matching injection is used; an empty route matches every request.
        if (!it->route.empty() && it->route != key) continue;
        reply.fault = it->step;
        reply.faulted = true;
        // erase makes the iterator invalid, so the loop has to end right after it.
        if (--it->count <= 0) g_injections.erase(it);
        break;
    }
    // An injected fault goes first, and the route's own script then keeps its step for a later
    // request.
    if (!reply.faulted) {
        auto route = g_routes.find(key);
        if (route != g_routes.end() && !route->second.empty()) {
            reply.fault = route->second.front();
            reply.faulted = true;
            route->second.pop_front();
        }
    }
    // Runs even when the reply is faulted, so the request still takes effect: a poll counts
    // although its answer is cut or lost.
    Reply normal = Route(r);
    if (!reply.faulted) return normal;
    reply.status = reply.fault.status;
    // A scripted body is sent as given. Without one, status 200 keeps the route's body and any
    // other status sends {}.
    reply.body = reply.fault.haveBody ? reply.fault.body : (reply.fault.status == 200 ? normal.body : "{}");
    // A step without status or body changes only the delivery, so a route's own 404 or 201 must
    // survive the default 200.
    if (reply.fault.status == 200 && !reply.fault.haveBody) reply.status = normal.status;
    return reply;
}

// Called without g_lock, so a delayed or hanging request doesn't hold up others. The delay comes
// before the hang when both are set.
void WaitFault(const Step& s) {
    if (s.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
    if (s.hang) {
        std::unique_lock<std::mutex> lock(g_lock);
        // The wait releases g_lock while it sleeps. It ends when the process is to stop or after
        // 120 seconds, and the transport then closes the connection.
        g_exitCv.wait_for(lock, std::chrono::seconds(120), [] { return g_exit.load(); });
    }
}

const char* Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 500: return "Internal Server Error";
        // Other codes, such as a scripted 503, get this word; clients go by the number.
        default: return "Status";
    }
}

bool SendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; the SIGPIPE it replaces would end
        // the whole process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Serves one request and returns; the thread that called it closes fd. Bytes gather in data until
// the blank line shows up, then until the body is complete, and only then does Answer see the
// request.
void ServeHttp(int fd) {
    std::string data;
    char buffer[16384];
    for (;;) {
        const std::size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            Request r;
            r.transport = "http";
            std::istringstream head(data.substr(0, end));
            std::string line;
            std::getline(head, line);
            std::istringstream requestLine(line);
            std::string target;
            requestLine >> r.method >> target;
            r.path = target;
            std::size_t length = 0;
            while (std::getline(head, line)) {
                // getline splits at the newline and leaves the carriage return of each CRLF.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const std::size_t colon = line.find(':');
                if (colon == std::string::npos) continue;
                std::string value = line.substr(colon + 1);
                // For a value of nothing but blanks the search gives npos, and erase then clears
                // it all.
                value.erase(0, value.find_first_not_of(' '));
                const std::string name = line.substr(0, colon);
                r.headers[name] = value;
                if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::strtoull(value.c_str(), nullptr, 10);
            }
            // With the blank line at 100 and a length of 20, the request is complete at 124 bytes.
            while (data.size() < end + 4 + length) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                // A peer that leaves before its body is complete gets no answer, and the request
                // isn't logged.
                if (n <= 0) return;
                data.append(buffer, static_cast<std::size_t>(n));
            }
            r.body = data.substr(end + 4, length);
            data.erase(0, end + 4 + length);
            // Taken out before Answer, so the request log doesn't list these three.
            r.headers.erase("Host");
            r.headers.erase("Accept");
            r.headers.erase("Content-Length");
            Reply reply = Answer(r);
            if (reply.faulted) {
                WaitFault(reply.fault);
                if (reply.fault.closeWithoutReply || reply.fault.hang) return;
            }
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
                              "\r\nConnection: close\r\n\r\n";
            if (reply.faulted && reply.fault.endless) {
                // Chunks of 64 KiB until the client hangs up.
                std::string chunk = "10000\r\n" + std::string(65536, ' ') + "\r\n";
                // Replaces the prepared header, because an endless body can't state a length. No
                // closing chunk follows, so the client has to give up by itself.
                if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
                    return;
                while (SendAll(fd, chunk)) {
                }
                return;
            }
            if (reply.faulted && reply.fault.cut) {
                // The header still announces the full length: of a 100-byte body 50 bytes go out,
                // and the client sees the connection close too early.
                SendAll(fd, out + reply.body.substr(0, reply.body.size() / 2));
                return;
            }
            SendAll(fd, out + reply.body);
            return;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// Splits a message into method, path, header lines and body, parted by zero bytes. For "GET",
// "/agent" and no headers the zeros are at 3, 10 and 11. Fewer than three of them is a refusal, on
// which ServePipe drops the connection.
bool ParsePipeRequest(const std::vector<std::uint8_t>& m, Request* r) {
    std::string text(m.begin(), m.end());
    std::size_t a = text.find('\0');
    if (a == std::string::npos) return false;
    std::size_t b = text.find('\0', a + 1);
    if (b == std::string::npos) return false;
    std::size_t c = text.find('\0', b + 1);
    if (c == std::string::npos) return false;
    r->transport = "pipe";
    r->method = text.substr(0, a);
    r->path = text.substr(a + 1, b - a - 1);
    std::istringstream headers(text.substr(b + 1, c - b - 1));
    std::string line;
    while (std::getline(headers, line)) {
        const std::size_t colon = line.find(':');
        // The value starts right after the colon; unlike ServeHttp, no blanks are taken off.
        if (colon != std::string::npos) r->headers[line.substr(0, colon)] = line.substr(colon + 1);
    }
    r->body = text.substr(c + 1);
    // Removes one closing zero, so the body compares with what HTTP delivers.
    if (!r->body.empty() && r->body.back() == '\0') r->body.pop_back();
    return true;
}

// Unlike ServeHttp, answers request after request on one connection, until the peer ends it or a
// fault breaks it. It owns fd and closes it at the end.
void ServePipe(int fd) {
    std::vector<std::uint8_t> message;
    std::uint32_t error = 0;
    while (platform::pipe::ReceiveMessage(fd, &message, &error)) {
        Request r;
        if (!ParsePipeRequest(message, &r)) break;
        Reply reply = Answer(r);
        if (reply.faulted) {
            WaitFault(reply.fault);
            if (reply.fault.closeWithoutReply || reply.fault.hang) break;
            if (reply.fault.shortMessage >= 0) {
                // The start of a status of 200 that breaks off: at most three of its four bytes
                // are sent, and the connection stays open for the next request.
                const char bytes[4] = {'\xC8', 0, 0, 0};
                platform::pipe::SendMessage(fd, bytes, static_cast<std::size_t>(std::min(reply.fault.shortMessage, 3)), &error);
                continue;
            }
        }
        // A reply is the status in four bytes, lowest first, then the body and a zero byte; 404
        // goes out as 94 01 00 00.
        std::string out(4, '\0');
        const auto status = static_cast<std::uint32_t>(reply.status);
        for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((status >> (8 * i)) & 0xFF);
        out += reply.body;
        out.push_back('\0');
        if (!platform::pipe::SendMessage(fd, out.data(), out.size(), &error)) break;
    }
    platform::pipe::Close(fd);
}

// For /opt/x/Agent.exe on port 1120 this gives \\.\pipe/opt/x/Agent.exe.1120.pipe. It reads
// g_port, so the caller must hold g_lock.
std::string PipeName(bool withPort) {
    std::string text = g_exePath;
    if (withPort) text += "." + std::to_string(g_port);
    return "\\\\.\\pipe" + text + ".pipe";
}

// Runs once for each of the two names, on its own thread. Every turn it compares what the switches
// ask for with what is open, so a change made by a control request takes effect within moments.
void PipeListener(bool withPort) {
    std::uint32_t error = 0;
    std::uint16_t boundPort = 0;
    int listener = -1;
    while (!g_exit) {
        bool want = false;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            want = g_pipesOn && (withPort ? g_pipeWithPort : g_pipeNoPort);
            // A name with a port goes stale when Rebind changes the port, so its listener is
            // closed here and opened again just below.
            if (listener >= 0 && (!want || (withPort && boundPort != g_port))) {
                ::close(listener);
                ::unlink(platform::pipe::SocketPath(PipeName(withPort)).c_str());
                listener = -1;
            }
            if (want && listener < 0) {
                listener = platform::pipe::Listen(PipeName(withPort), 16, &error);
                // Remembered to notice a later change of port.
                boundPort = g_port;
            }
        }
        if (listener < 0) {
            // The pipe is switched off or couldn't be opened; a short rest comes before the next
            // try.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd p{listener, POLLIN, 0};
        // The short timeout brings the loop back to g_exit and the switches even when nobody
        // connects.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = platform::pipe::Accept(listener);
        if (fd >= 0) std::thread(ServePipe, fd).detach();
    }
    if (listener >= 0) ::close(listener);
}

int Bind(std::uint16_t port) {
    // Close-on-exec keeps the listening socket out of the install and update programs that
    // StartJob spawns.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Loopback only: the agent can't be reached from other machines.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 64) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Needed because port 0 leaves the choice to the kernel.
std::uint16_t BoundPort(int s) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

void WriteFileAtomically(const std::string& name, const std::string& text) {
    const std::string temp = File(name + ".tmp");
    {
        // The block closes the stream, and so writes it out, before the rename. A reader then
        // finds the old content or the new, not half a file.
        std::ofstream out(temp, std::ios::trunc);
        out << text;
    }
    std::rename(temp.c_str(), File(name).c_str());
}

// Called with g_lock held.
bool Rebind(std::uint16_t port) {
    const int s = Bind(port);
    // The new socket is opened before anything changes, so a busy port leaves the old listener
    // working.
    if (s < 0) return false;
    const int old = g_listener;
    g_listener = s;
    g_port = BoundPort(s);
    WriteFileAtomically("Agent.dat", std::to_string(g_port) + "\n");
    // Closed only after Agent.dat names the new port, so the file doesn't point at a port that is
    // already gone.
    if (old >= 0) ::close(old);
    return true;
}

// The build number of this program's version note (owner "Corvane", type 1,
// four little-endian numbers, the fourth the build); 0 without one.
std::uint32_t OwnBuild() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned char header[12] = {8, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0};
    // Both lengths are given because the parts hold zero bytes, at which a plain C string would
    // end.
    const std::string note = std::string(reinterpret_cast<const char*>(header), 12) + std::string("Corvane\0", 8);
    const std::size_t at = bytes.find(note);
    if (at == std::string::npos || at + note.size() + 16 > bytes.size()) return 0;
    std::uint32_t build = 0;
    // The fourth number starts 12 bytes in, after three of four bytes each. memcpy is used because
    // that place need not be aligned.
    std::memcpy(&build, bytes.data() + at + note.size() + 12, 4);
    return build;
}

// An installed agent keeps a copy of itself under its build beside it
// (Agent.<build>/Agent.exe): that is where the setup program finds which
// agent is installed. A copy that runs from such a folder makes none.
void LayOutVersionedCopy() {
    const std::string name = g_folder.substr(g_folder.find_last_of('/') + 1);
    if (name.rfind("Agent.", 0) == 0) return;
    const std::uint32_t build = OwnBuild();
    if (build == 0) return;
    const std::string folder = File("Agent." + std::to_string(build));
    const std::string target = folder + "/Agent.exe";
    // A folder that exists is fine, but a copy already in it is kept, so each build is copied
    // once.
    if ((::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) || ::access(target.c_str(), F_OK) == 0) return;
    std::ifstream in("/proc/self/exe", std::ios::binary);
    // Written under another name and renamed when complete and executable, so nobody finds a
    // half-written Agent.exe.
    const std::string temp = target + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!out) {
            ::unlink(temp.c_str());
            return;
        }
    }
    ::chmod(temp.c_str(), 0755);
    if (::rename(temp.c_str(), target.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace

// A stand-in left behind by a test that died must not live on: it ends once
// its folder is gone.
void WatchFolder() {
    while (!g_exit) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // _exit ends the process at once, without waiting for the other threads; the files that
        // normal cleanup would remove went with the folder.
        if (::access(g_folder.c_str(), F_OK) != 0) ::_exit(0);
    }
}

int main(int argc, char** argv) {
    // Descriptors of whoever started us (a test runner's lock file, say) are
    // not the agent's to keep open.
    ::close_range(3, ~0U, 0);
    std::string self = argv[0];
    char resolved[4096];
    // argv[0] may be relative or a link; the resolved path decides the folder of all files and the
    // names of the pipes.
    if (::realpath("/proc/self/exe", resolved)) self = resolved;
    g_exePath = self;
    g_folder = self.substr(0, self.find_last_of('/'));
    // Only a default, set before LoadScenario so that the scenario can replace it.
    g_userId = "S-1-22-1-" + std::to_string(::getuid());
    LayOutVersionedCopy();
    std::string locale;
    std::vector<std::string> switches;
    // Unknown arguments are ignored. A session given here is replaced if the scenario names one,
    // because the scenario is applied later.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--locale=", 0) == 0) locale = a.substr(9);
        else if (a.rfind("--session=", 0) == 0) g_session = a.substr(10);
        else if (a == "--switcherretail" || a == "--switcherbeta" || a == "--switcherptr") switches.push_back(a);
    }
    int port = 0;
    {
        // The port is read here because ApplyState doesn't handle it. A broken file is passed over
        // at this point; LoadScenario reads it again and ends the process.
        const char* env = std::getenv("CRV_STANDIN_SCENARIO");
        std::ifstream in(env && *env ? env : File("Agent.scenario.json"));
        std::stringstream text;
        text << in.rdbuf();
        rapidjson::Document doc;
        doc.Parse(text.str().c_str());
        if (!doc.HasParseError() && doc.IsObject()) port = Int(doc, "port", 0);
    }
    LoadScenario();
    // After the scenario, which may have set a token of its own.
    if (g_token.empty()) g_token = RandomToken();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Writes Agent.dat as well, so the port is known on disk before Agent.pid appears.
        if (!Rebind(static_cast<std::uint16_t>(port))) {
            std::fprintf(stderr, "Agent.exe: port %d is busy\n", port);
            return 1;
        }
    }
    WriteFileAtomically("Agent.pid", std::to_string(::getpid()) + "\n");
    {
        Obj start;
        start.S("locale", locale).L("switches", switches).I("port", g_port).I("pid", static_cast<int>(::getpid()));
        // Appended, so the file keeps one line for each start with its language, switches and
        // port.
        std::ofstream(File("Agent.started.jsonl"), std::ios::app) << start.Text() << "\n";
    }
    std::thread(WatchFolder).detach();
    std::thread pipeWith(PipeListener, true);
    std::thread pipeWithout(PipeListener, false);
    while (!g_exit) {
        int listener = -1;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            // Copied on every turn, because Rebind may have put another socket in its place.
            listener = g_listener;
            if (Clock::now() - g_lastRequest > std::chrono::seconds(g_idleExitSeconds)) {
                std::fprintf(stderr, "Agent.exe: no request for %d s, ending\n", g_idleExitSeconds);
                // Ends both pipe loops as well, so the joins below can return.
                g_exit = true;
                break;
            }
        }
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // Rebind may have closed the copied listener in the meantime; the accept then fails and
        // the next turn takes the new one.
        if (fd < 0) continue;
        bool http = false;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            http = g_httpOn;
        }
        // With HTTP off the port still accepts, but the client gets a closed connection without a
        // reply.
        if (!http) {
            ::close(fd);
            continue;
        }
        // One thread for each connection, so a request that hangs or is delayed doesn't keep
        // others from being accepted.
        std::thread([fd] {
            ServeHttp(fd);
            ::close(fd);
        }).detach();
    }
    // Wakes the requests still held by a hang fault, also when the end came from the idle limit or
    // a goodbye.
    g_exitCv.notify_all();
    pipeWith.join();
    pipeWithout.join();
    ::unlink(File("Agent.pid").c_str());
    return 0;
}
