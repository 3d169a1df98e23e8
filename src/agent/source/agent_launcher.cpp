/*
 * Locates the update agent on disk, starts it when none answers, and keeps the identity it greets
 * with. ConnectOrLaunch drives the flow: it greets first, launches on failure, then polls until
 * the agent answers or the launch wait runs out. A greeting is an HTTP GET on loopback whose reply
 * is parsed into a separate record, compared with the process behind the port when that check is
 * on, and copied into the launcher's members at the end. Pids started here are kept under a lock
 * so that giving up can end them. Each connect remembers the give-up count it began with, and a
 * changed count cancels it.
 */
#include "agent/agent_launcher.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/transport.h"
#include "base/file/file.h"
#include "base/log/log.h"
#include "base/process/process.h"
#include "base/text/string.h"
#include "base/time/time.h"
#include "crv_json/json.h"
#include "crv_json/readers.h"
#include "platform/local_peer.h"
#include "platform/process.h"
#include "platform/user.h"

namespace Agent {

namespace {

constexpr ostr::log::Source kMain("Main");
// How long an agent given up on may take to end before it is forced.
constexpr int kEndGraceMs = 1000;

// A file that cannot be opened reads as empty text, so callers treat missing and empty files
// alike.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool IsFile(const std::string& path) { return Corvane::File::Exists(path.c_str()) == Corvane::File::kKindFile; }

std::string Join(const std::string& folder, const std::string& name) {
    char buffer[1024];
    Corvane::String::JoinPath(buffer, sizeof buffer, folder.c_str(), name.c_str());
    return buffer;
}

// The value after key up to the end of its line.
bool FindKeyValue(const std::string& text, const char* key, std::string* value) {
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const std::size_t start = at + std::char_traits<char>::length(key);
    // Stopping at either character keeps the '\r' of a Windows line end out of the value:
    // "agentdir=/x\r\n" gives "/x". Without a line end the value runs to the end of the text.
    const std::size_t end = text.find_first_of("\r\n", start);
    *value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

// The debug override counts only when neither another user nor the group
// could have written it.
bool OverrideFileIsTrusted(const std::string& path) {
    const auto owner = platform::local_peer::GetFileOwnership(path.c_str());
    if (!owner.exists || !owner.regular || owner.writableByOthers) return false;
    return owner.uid == 0 || owner.uid == platform::user::EffectiveUid();
}

// Puts a Unix uid into SID form, for example 1000 becomes "S-1-22-1-1000".
std::string UserIdForUid(std::int64_t uid) { return "S-1-22-1-" + std::to_string(uid); }

// Resolves symbolic links and dot segments so two spellings of one file compare equal. The file
// must exist; otherwise the result is empty, which PeerIsAgent cannot match because it rejects an
// empty running path first.
std::string Canonical(const std::string& path) {
    std::error_code ec;
    auto p = std::filesystem::canonical(path, ec);
    return ec ? std::string() : p.string();
}

}  // namespace

AgentLauncher::AgentLauncher(const std::string& basePath, const std::string& locale, const std::string& sessionText,
                             int channel)
    : session(sessionText.substr(0, 31)), basePath_(basePath), locale_(locale), channel_(channel) {}

AgentLauncher::~AgentLauncher() { stopRequested_ = true; }

// Ignores case. An unknown or empty name counts as retail rather than as an error.
int AgentLauncher::ChannelFromName(const std::string& name) {
    if (Corvane::String::EqualsNoCase(name.c_str(), "beta")) return AGENT_CHANNEL_BETA;
    if (Corvane::String::EqualsNoCase(name.c_str(), "ptr")) return AGENT_CHANNEL_PTR;
    if (Corvane::String::EqualsNoCase(name.c_str(), "default")) return AGENT_CHANNEL_DEFAULT;
    return AGENT_CHANNEL_RETAIL;
}

// Tries the override folder, then the apps folder derived from basePath_, then the common
// application data folder, and returns at the first file that exists. On failure out holds the
// last path tried, not an empty string, so the return value has to decide.
bool AgentLauncher::FindAgentExecutable(std::string& out) {
    out.clear();
    const std::size_t dot = basePath_.find_last_of('.');
    if (dot != std::string::npos) {
        // The text after the last dot is replaced: "/x/Setup.exe" looks for "/x/Setup.DEBUG".
        const std::string overridePath = basePath_.substr(0, dot + 1) + "DEBUG";
        if (IsFile(overridePath) && OverrideFileIsTrusted(overridePath)) {
            const std::string content = ReadWholeFile(overridePath);
            std::string folder;
            // agentdir names the agent's own folder, while ostrdir names its parent and gets
            // "Agent" appended. A present but empty agentdir still wins over ostrdir; folder then
            // stays empty and the normal search goes on.
            if (FindKeyValue(content, "agentdir=", &folder)) {
            } else if (FindKeyValue(content, "ostrdir=", &folder)) {
                folder = Join(folder, "Agent");
            }
            if (!folder.empty()) {
                out = Join(folder, "/Agent.exe");
                // An override pointing at a folder without the agent does not end the search.
                if (IsFile(out)) return true;
            }
        }
    }
    std::string start = basePath_;
    // basePath_ may name a program or a folder; a program is reduced to the folder it lies in.
    if (IsFile(start)) {
        char directory[1024];
        char name[260];
        Corvane::String::SplitPath(start.c_str(), directory, sizeof directory, name, sizeof name);
        start = directory;
    }
    char slashed[1024];
    Corvane::String::CopyWithForwardSlashes(start.c_str(), slashed, sizeof slashed);
    start = slashed;
    if (const char* apps = Corvane::String::FindOstranaAppsPath(start.c_str())) {
        // The match points into start's own buffer, so it is turned into a length before start is
        // resized. What remains is the part ahead of the match, to which the apps path is then
        // added.
        start.resize(static_cast<std::size_t>(apps - start.c_str()));
    }
    out = Join(Join(start, "Apps/Ostrana/Agent"), "/Agent.exe");
    if (IsFile(out)) return true;
    char appData[1024] = {};
    if (Corvane::System::GetCommonAppDataPath(appData, sizeof appData)) {
        out = Join(Join(appData, "Ostrana/Agent"), "/Agent.exe");
        if (IsFile(out)) return true;
    }
    return false;
}

// Reads the port from the .dat file beside the executable, so "Agent.exe" leads to "Agent.dat".
// With no agent, or a missing or empty file, the default port is returned without a log entry.
int AgentLauncher::GetAgentPort() {
    std::string exe;
    if (!FindAgentExecutable(exe)) return kDefaultAgentPort;
    const std::size_t dot = exe.find_last_of('.');
    const std::string datPath = (dot == std::string::npos ? exe : exe.substr(0, dot)) + ".dat";
    const std::string text = ReadWholeFile(datPath);
    if (text.empty()) return kDefaultAgentPort;
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    long value = 0;
    // std::from_chars accepts neither leading blanks nor a plus sign, so both are stepped over by
    // hand; the bounds test covers a text of blanks alone. Parsing stops at the first non-digit,
    // so " +4000\n" gives 4000, while "70000" parses but fails the range check below.
    const auto parsed = std::from_chars(text.data() + i + (i < text.size() && text[i] == '+'), text.data() + text.size(), value);
    // Only a real port counts; anything else falls back to the default.
    if (parsed.ec != std::errc() || value < 1 || value > 65535) {
        OSTR_LOG(kMain, ostr::log::kWarning) << "Agent port file holds no port, using " << kDefaultAgentPort;
        return kDefaultAgentPort;
    }
    return static_cast<int>(value);
}

std::vector<std::string> AgentLauncher::BuildLaunchArguments() const {
    std::vector<std::string> arguments{"--locale=" + locale_};
    // The session may have been replaced by one from a greeting, so a later launch passes on the
    // last one held.
    if (!session.empty()) arguments.push_back("--session=" + session);
    switch (channel_) {
        case AGENT_CHANNEL_RETAIL: arguments.push_back("--switcherretail"); break;
        case AGENT_CHANNEL_BETA: arguments.push_back("--switcherbeta"); break;
        case AGENT_CHANNEL_PTR: arguments.push_back("--switcherptr"); break;
        // A channel outside these three adds no switch argument.
        default: break;
    }
    return arguments;
}

// Success means the process was started, not that it answers; status_ turns to AGENT_LAUNCH_OK
// only in HandshakeWithin.
bool AgentLauncher::LaunchAgent() {
    std::string exe;
    if (!FindAgentExecutable(exe)) {
        OSTR_LOG(kMain, ostr::log::kError) << "No Agent found";
        status_ = AGENT_LAUNCH_NOT_FOUND;
        return false;
    }
    Corvane::Process::LaunchParams params;
    params.arguments = BuildLaunchArguments();
    Corvane::Process::LaunchResult result;
    Corvane::Process::SignatureResult signature;
    // Checked and started from one descriptor, so the file cannot change in between.
    const bool ok = Corvane::Process::LaunchVerified(exe.c_str(), params, &result, &signature);
    // Tested before ok, so a signature failure is reported under its own status instead of as
    // AGENT_LAUNCH_NOT_FOUND.
    if (signature.status != 0) {
        OSTR_LOG(kMain, ostr::log::kError) << "Code sign verification failed for Agent, err=" << signature.status
                                           << " OS err details1=" << signature.trustResult
                                           << " OS err details2=" << signature.systemError;
        status_ = AGENT_LAUNCH_SIGNATURE;
        return false;
    }
    if (!ok) {
        status_ = AGENT_LAUNCH_NOT_FOUND;
        OSTR_LOG(kMain, ostr::log::kError) << "Failed to launch Agent, launch status=" << result.state.load()
                                           << " launch result=" << result.error.load()
                                           << " OS error=" << result.systemError.load();
        return false;
    }
    {
        // Recorded before the pause below, so a GiveUp during that pause already finds the pid and
        // can end it.
        std::lock_guard<std::mutex> guard(startedLock_);
        startedPids_.push_back(static_cast<int>(result.processId.load()));
        startedPath_ = exe;
    }
    Sleep(timings_.afterLaunchMs);
    return true;
}

// Takes the pids out of the shared list under the lock and ends them after releasing it, because
// each may need up to kEndGraceMs. The swap also means that two callers at once never get the same
// pid, and a second call with nothing new started does nothing.
void AgentLauncher::EndStartedAgents() {
    std::vector<int> pids;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(startedLock_);
        pids.swap(startedPids_);
        path = startedPath_;
    }
    for (int pid : pids) {
        // Only while the pid still runs the agent: it may be another process's by now.
        if (pid > 0 && platform::process::EndProcess(pid, path, kEndGraceMs))
            OSTR_LOG(kMain, ostr::log::kWarning) << "Ended the agent this program started, pid " << pid;
    }
}

// Ties the reply to a process in three steps: the pid it names must own the listening port, that
// process must run the executable this launcher would start, and the file must pass the signature
// check. peerUser is written only when all three hold, and comes from the process's uid rather
// than from the reply.
bool AgentLauncher::PeerIsAgent(int listenPort, int replyPid, std::string* peerUser) {
    const int owner = platform::local_peer::FindLoopbackListener(static_cast<std::uint16_t>(listenPort));
    if (owner <= 0 || owner != replyPid) {
        OSTR_LOG(kMain, ostr::log::kError) << "Agent on port " << listenPort << " is not the process it names";
        return false;
    }
    std::string exe;
    // The result can be ignored: if nothing was found, exe names a path that does not exist,
    // Canonical returns empty and the comparison below fails.
    FindAgentExecutable(exe);
    const std::string running = platform::local_peer::ProcessExecutable(owner);
    if (running.empty() || running != Canonical(exe)) {
        OSTR_LOG(kMain, ostr::log::kError) << "Process on the agent port does not run the agent";
        return false;
    }
    if (Corvane::Process::VerifySignature(running.c_str()).status != 0) {
        OSTR_LOG(kMain, ostr::log::kError) << "Process on the agent port runs an unsigned agent";
        return false;
    }
    *peerUser = UserIdForUid(platform::local_peer::ProcessUid(owner));
    return true;
}

// Version and pid are required; user id, authorization and session are optional and stay unset in
// out when absent. It writes to out and not to the launcher, so a reply refused here or by
// PeerIsAgent changes none of the held identity.
bool AgentLauncher::ReadGreeting(const std::string& body, Greeting* out) {
    // A real JSON read: compact replies and escapes read right, numbers are range-checked.
    json::Object object;
    std::string why;
    if (!json::ParseObject(body, object, &why)) {
        OSTR_LOG(kMain, ostr::log::kError) << "Agent greeting is not a JSON object: " << why;
        OSTR_LOG(kMain, ostr::log::kError) << "Agent did not provide a version";
        return false;
    }
    std::string text;
    if (!Bootstrapper::ReadJsonString(object, "version", text) || text.size() > 31) {
        OSTR_LOG(kMain, ostr::log::kError) << "Agent did not provide a version";
        return false;
    }
    out->version = text;
    double pidNumber = 0;
    // The range is checked before the cast because converting a double that does not fit an int is
    // undefined. The negated form also refuses NaN, for which both comparisons are false; 0 and
    // 2147483648 are refused as well.
    if (!Bootstrapper::ReadJsonDouble(object, "pid", pidNumber) || !(pidNumber >= 1 && pidNumber <= 2147483647.0)) {
        OSTR_LOG(kMain, ostr::log::kError) << "Agent did not provide a pid";
        return false;
    }
    out->pid = static_cast<int>(pidNumber);
    if (Bootstrapper::ReadJsonString(object, "user_id", text)) out->userId = text;
    // Too long a token or session leaves the one held before.
    if (Bootstrapper::ReadJsonString(object, "authorization", text) && text.size() <= 32) out->authorization = text;
    if (Bootstrapper::ReadJsonString(object, "session", text) && text.size() <= 31) out->session = text;
    return true;
}

// Takes the give-up count as it is now, so only a GiveUp from here on cancels this greeting.
bool AgentLauncher::Handshake() { return HandshakeWithin(timings_.handshakeMs, givenUp_.load()); }

void AgentLauncher::GiveUp() {
    // Raised before the list is emptied. A connect that records a new pid just after the emptying
    // then finds the count changed when LaunchAgent returns, and ends that agent itself.
    ++givenUp_;
    EndStartedAgents();
}

// Greets on the last port that worked, then on the port from the file, and takes over the agent's
// identity on success. The epoch comes from the caller, so a GiveUp between the caller's first
// read of the count and this call still cancels the transfer.
bool AgentLauncher::HandshakeWithin(std::uint32_t deadlineMs, unsigned epoch) {
    // Spares the transfer when no agent process exists. This exit leaves lastPort_ and status_ as
    // they were.
    if (!Corvane::Process::IsProcessRunning("Agent.exe")) return false;
    // Both ports share the deadline: the greeting as a whole gets it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::uint32_t>(deadlineMs, 1));
    auto left = [end] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Never below 1, because a deadlineMs of 0 in a request means no limit at all.
        return std::max<long>(static_cast<long>(ms.count()), 1);
    };
    int tryPort = lastPort_;
    // Cleared up front and set again only on success, so after a failed greeting the next one
    // starts from the port file.
    lastPort_ = 0;
    status_ = AGENT_LAUNCH_NO_HANDSHAKE;
    AgentRequest request;
    request.method = "GET";
    request.path = "/agent";
    request.host = "127.0.0.1";
    request.headers["pid"] = std::to_string(platform::process::CurrentProcessId());
    request.transportMode = TRANSPORT_HTTP;
    request.stopped = [this, epoch] { return StopRequested() || givenUp_.load() != epoch; };
    AgentReply reply;
    if (tryPort != 0) {
        request.port = static_cast<std::uint16_t>(tryPort);
        request.deadlineMs = left();
        // Send returns 1 for any HTTP status, so only a transport failure leads on to the port
        // file. An error status on the remembered port fails the greeting below without a second
        // try.
        if (Send(request, reply) != 1) tryPort = 0;
    }
    if (tryPort == 0) {
        tryPort = GetAgentPort();
        reply = AgentReply();
        // The request is used again for another port, so a URL made for the first one must not
        // carry over.
        request.url.clear();
        request.port = static_cast<std::uint16_t>(tryPort);
        request.deadlineMs = left();
        if (Send(request, reply) != 1) return false;
    }
    if (reply.status != 200) {
        OSTR_LOG(kMain, ostr::log::kError) << "Agent init returned status code=" << reply.status;
        return false;
    }
    Greeting greeting;
    if (!ReadGreeting(reply.body, &greeting)) return false;
    const int replyPid = greeting.pid;
    std::string peerUser;
    if (peerCheck_ && !PeerIsAgent(tryPort, replyPid, &peerUser)) return false;
    // From here on nothing can fail, so the members change together or not at all.
    version = greeting.version;
    agentPid = replyPid;
    // The user found from the process takes precedence over the one the reply claims, which counts
    // only when the peer check is off.
    if (!peerUser.empty()) {
        userId = peerUser;
    } else if (greeting.userId) {
        userId = *greeting.userId;
    }
    // Members the greeting left out, or that ReadGreeting found too long, keep their earlier
    // values.
    if (greeting.authorization) authorization = *greeting.authorization;
    if (greeting.session) session = *greeting.session;
    lastPort_ = tryPort;
    status_ = AGENT_LAUNCH_OK;
    connected = true;
    port = tryPort;
    return true;
}

// Only a stop request ends the wait early; a GiveUp does not, so callers look at the count again
// afterwards.
void AgentLauncher::Sleep(std::uint32_t ms) {
    // Short steps, so a stop request ends the wait quickly.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!StopRequested() && std::chrono::steady_clock::now() < end) {
        // The cast drops fractions, so with 0.4 ms left it yields 0; the added millisecond keeps
        // the loop from spinning through that rest.
        std::this_thread::sleep_for(std::min(std::chrono::milliseconds(10),
                                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 end - std::chrono::steady_clock::now()) +
                                                 std::chrono::milliseconds(1)));
    }
}

// Returns true once a greeting succeeded, whether from an agent already running or from one
// launched here. At most one launch is made per call.
bool AgentLauncher::ConnectOrLaunch() {
    // A connect the client gave up on meanwhile starts nothing more.
    const unsigned epoch = givenUp_.load();
    auto stopped = [this, epoch] { return StopRequested() || givenUp_.load() != epoch; };
    if (HandshakeWithin(timings_.handshakeMs, epoch)) return true;
    if (stopped()) return false;
    // An agent started here that no longer greets is replaced, not left beside the new one.
    EndStartedAgents();
    if (!LaunchAgent()) {
        if (!StopRequested()) OSTR_LOG(kMain, ostr::log::kError) << "Failed to start Agent";
        return false;
    }
    if (stopped()) {
        EndStartedAgents();
        return false;
    }
    // Taken after LaunchAgent returns, so its afterLaunchMs pause does not count against
    // launchWaitMs.
    const std::int64_t t0 = Corvane::Time::GetMillisecondCounter();
    auto elapsed = [t0] { return static_cast<std::uint64_t>(Corvane::Time::GetMillisecondCounter() - t0); };
    int attempts = 0;
    // The test comes at the end, so at least one greeting is tried even with a launchWaitMs of 0.
    do {
        ++attempts;
        // A greeting inside the wait ends with it, so the wait stays the wait.
        const std::uint64_t left = timings_.launchWaitMs - std::min<std::uint64_t>(elapsed(), timings_.launchWaitMs);
        // The greeting gets the shorter of its own limit and the rest of the wait: with a wait of
        // 10000 and 9000 gone, at most 1000 ms. A rest of 0 is raised to 1 ms by HandshakeWithin.
        if (HandshakeWithin(static_cast<std::uint32_t>(std::min<std::uint64_t>(timings_.handshakeMs, left)), epoch))
            return true;
        Sleep(timings_.pollMs);
        if (StopRequested()) return false;
        if (stopped()) {
            EndStartedAgents();
            return false;
        }
    } while (elapsed() <= timings_.launchWaitMs);
    ++attempts;
    // One last greeting with the full handshakeMs, for an agent that came up just as the wait ran
    // out. The call can therefore last longer than launchWaitMs by about that much.
    if (HandshakeWithin(timings_.handshakeMs, epoch)) return true;
    OSTR_LOG(kMain, ostr::log::kError) << "Failed to communicate with Agent after launch, attempts=" << attempts;
    // The agent started here never answered: it is not left running.
    EndStartedAgents();
    return false;
}

}  // namespace Agent
