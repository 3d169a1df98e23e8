/*
 * Runs the agent on behalf of the bootstrapper: starts it, has it update, register and install the
 * client, and launches the client in the end. An operation resets a product record, sends its
 * request through core_ and then loops on the record's event, while the listener slots fill in the
 * record under its lock and signal that event. The waits are cut into slices of 100 ms, so a quit
 * or a failed agent is noticed even when no signal comes. StartAgent has to run before the
 * operations, because it creates the core_ they use. Progress values and session texts are guarded
 * by stateLock_ instead of a record's lock.
 */
#include "agent/host_agent_manager.h"

#include <filesystem>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "agent/agent_manager_impl.h"
#include "agent/simple_install_context.h"
#include "base/log/log.h"
#include "base/process/process.h"
#include "base/text/printable.h"
#include "base/text/string.h"
#include "base/time/time.h"

namespace Bootstrapper {

namespace {

constexpr ostr::log::Source kLog("BSAgentManager");
constexpr int kTypeSession = Agent::AGENT_OP_GAMESESSION;

const char* ZoneName(int zone) {
    switch (zone) {
        case AGENT_ZONE_UPDATEAGENT: return "ZONE_UPDATEAGENT";
        case AGENT_ZONE_UPDATECLIENT: return "ZONE_UPDATECLIENT";
        case AGENT_ZONE_INSTALLCLIENT_WEB: return "ZONE_INSTALLCLIENT_WEB";
        case AGENT_ZONE_UPDATECLIENT_WEB: return "ZONE_UPDATECLIENT_WEB";
        default: return "Unknown";
    }
}

// The code is printed as eight hex digits: 800 is 0x320 and gives CRVOSRAGT00000320. That makes 17
// characters, well within the buffer.
std::string AgentErrorCodeText(int code) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "CRV%3s%3s%08X", "OSR", "AGT", static_cast<unsigned>(code));
    return buffer;
}

// Ids are compared without regard to case, so the slots accept an id however the agent spells it.
bool SameUid(const std::string& a, const char* b) { return Corvane::String::EqualsNoCase(a.c_str(), b); }

using Corvane::String::Printable;

// Per-download data and sessions never reach the log; the rest may come from
// the agent and is escaped.
std::string Redact(const std::string& argument) {
    static const char* const kSecret[] = {"Client.ExternalMetadata=", "--session="};
    for (const char* prefix : kSecret) {
        const std::size_t n = std::char_traits<char>::length(prefix);
        // The prefix stays so the log still shows that the argument was given: "--session=abc"
        // becomes "--session=<redacted>". An argument shorter than the prefix compares unequal and
        // goes on to the next test.
        if (argument.compare(0, n, prefix) == 0) return std::string(prefix) + "<redacted>";
    }
    return Printable(argument);
}

// The last impediment seen while tracking, shared by all tracked products.
struct Impediment {
    // Zero means that no impediment is pending; sinceNs has a meaning only while this is not zero.
    int code = 0;
    std::int64_t sinceNs = 0;
};
Impediment g_impediment;

}  // namespace

AgentManager::AgentManager(std::shared_ptr<AgentHost> host) : host_(std::move(host)) {}

AgentManager::~AgentManager() {
    if (core_) {
        // The listener stays registered until Shutdown has returned, and core_ goes before
        // installContext_, because the core was handed a plain pointer to that context.
        core_->Shutdown();
        core_->RemoveListener(this);
        core_.reset();
    }
    // The view is cleared before the context it points to is freed, so that a load from it cannot
    // yield a dangling pointer.
    installContextView_.store(nullptr);
    installContext_.reset();
}

// Call it before the request is sent: flags left from the last operation would end the new wait at
// once, and a reset after the request could wipe out its answer. The event itself keeps an old
// signal, which is why the loops test the fields and don't take a wake-up as proof.
void AgentManager::ResetError(AgentProductState& record) {
    std::lock_guard<std::mutex> guard(record.lock);
    record.errorCode = 0;
    record.errorDetails.clear();
    record.registrationCode = 0;
    record.operationDone = false;
    record.updateComplete = false;
}

// May be called again: the server and the core are made once, so transportMode and session count
// only in the call that creates them, while Initialize and the reading of the session run each
// time. Clearing failureLogged_ lets a new failure be logged.
void AgentManager::StartAgent(int transportMode, const std::string& session) {
    std::lock_guard<std::mutex> guard(lock_);
    OSTR_LOG(kLog, ostr::log::kDebug) << "Starting agent";
    failureLogged_ = false;
    if (!core_) {
        std::string basePath = host_->GetProcessPath();
        if (basePath.empty()) basePath = host_->GetSetupPath();
        Corvane::Lock::RefPtr<Agent::AgentServer> server(
            new Agent::AgentServer(basePath, host_->GetLocale(), "default", transportMode, session));
        // The user's quit ends a greeting or the wait for a started agent at once.
        Bootstrapper::AgentHost* host = host_.get();
        // The lambda holds a plain pointer and does not keep the host alive; host_ does that for
        // as long as this manager exists.
        server->Launcher().SetStopCheck([host] { return host->QuitRequested(); });
        core_ = std::make_unique<Agent::AgentManagerImpl>(server.Get());
        // Registered ahead of Initialize, so that what the core reports while starting already
        // reaches the slots.
        core_->AddListener(this);
    }
    core_->Initialize();
    ResetError(agent_);
    std::string text;
    core_->GetAgentSession(text);
    std::string user;
    core_->GetAgentUserId(user);
    // Both texts were fetched into locals first, so stateLock_ is not held across calls into the
    // core; OnProgress takes the same lock.
    std::lock_guard<std::mutex> state(stateLock_);
    agentSession_ = text;
    agentUserId_ = user;
}

std::string AgentManager::GetAgentSession() {
    std::lock_guard<std::mutex> guard(stateLock_);
    return agentSession_;
}

std::string AgentManager::GetAgentUserId() {
    std::lock_guard<std::mutex> guard(stateLock_);
    return agentUserId_;
}

void AgentManager::SetRunOnStartup(bool runOnStartup) {
    std::lock_guard<std::mutex> guard(stateLock_);
    runOnStartup_ = runOnStartup;
}

// The reference matters: the value is read here, under the lock. Passed by value, it would be
// copied by the caller before the lock is taken.
double AgentManager::ReadProgress(const double& progress) {
    std::lock_guard<std::mutex> guard(stateLock_);
    return progress;
}

// Copies code and details and lets go of the record's lock before the host is called. The host is
// expected to throw; the logic_error catches one that returns, since callers rely on not getting
// control back.
void AgentManager::ThrowRecordError(AgentProductState& record) {
    std::map<std::string, std::string> details;
    int code = 0;
    {
        std::lock_guard<std::mutex> guard(record.lock);
        details = record.errorDetails;
        code = record.errorCode;
    }
    host_->ThrowAgentError(code, details);
    throw std::logic_error("agent host did not throw");
}

void AgentManager::HandleTrackedError(AgentProductState& record) {
    const int code = record.errorCode;
    // Codes 800 to 810 are obstacles to wait out, not failures, so tracking goes on. Each is
    // logged when it differs from the pending one: 801 reported twice gives one line, and a change
    // to 802 gives another and restarts the clock.
    if (code >= 800 && code <= 810) {
        if (code != g_impediment.code) {
            OSTR_LOG(kLog, ostr::log::kWarning) << "Impediment received, but not handled: " << AgentErrorCodeText(code);
            g_impediment.code = code;
            g_impediment.sinceNs = Corvane::Time::GetNanosecondCounter();
        }
        return;
    }
    // Any other code ends the tracking with an exception that passes through TrackProgress to its
    // caller.
    if (code != 0) {
        OSTR_LOG(kLog, ostr::log::kError) << "Fatal error occurred while updating: " << code;
        ThrowRecordError(record);
    }
    // Getting here means the record holds no error now, typically after OnErrorCleared, so a
    // pending impediment is over. The duration has two significant digits: 3.456 seconds is
    // printed as 3.5.
    if (g_impediment.code != 0) {
        const double seconds = static_cast<double>(Corvane::Time::GetNanosecondCounter() - g_impediment.sinceNs) / 1e9;
        g_impediment.code = 0;
        std::ostringstream text;
        text << std::setprecision(2) << seconds;
        OSTR_LOG(kLog, ostr::log::kWarning) << "Agent update impedimente resolved in " << text.str() << " seconds";
    }
}

// Can be polled in a loop: exchange lets just the first caller log the reason, until StartAgent
// arms it again. Without a core there is nothing that could have failed.
bool AgentManager::AgentFailed() {
    std::string why;
    if (!core_ || !core_->HasAgentFailed(&why)) return false;
    if (!failureLogged_.exchange(true)) OSTR_LOG(kLog, ostr::log::kError) << "Giving up on the agent: " << why;
    return true;
}

// Past the first test core_ is known to exist, as AgentFailed returns false without it. The agent
// is abandoned before the host is called, because nothing after the throw would run.
void AgentManager::ThrowIfAgentFailed() {
    if (!AgentFailed()) return;
    // What a connect to an agent that does not answer raises.
    core_->AbandonAgent();
    host_->ThrowAgentError(Agent::AGENT_LAUNCH_NO_HANDSHAKE, {});
    throw std::logic_error("agent host did not throw");
}

// progress is a reference to the member that OnProgress writes, so each round shows the current
// value. A quit returns just as completion does; errors and a failed agent leave by exception.
void AgentManager::TrackProgress(AgentController& controller, int zone, AgentProductState& record, const double& progress) {
    OSTR_LOG(kLog, ostr::log::kDebug) << "Tracking agent progress for zone: " << ZoneName(zone);
    for (;;) {
        if (controller.QuitRequested()) return;
        ThrowIfAgentFailed();
        {
            std::lock_guard<std::mutex> guard(record.lock);
            // Tested before the wait, so an update that completed before the loop began returns at
            // once.
            if (record.updateComplete) return;
        }
        // The error is handled first: when it is fatal, the zone's progress is no longer touched.
        if (record.event.Wait(100)) {
            HandleTrackedError(record);
            controller.SetZoneProgress(zone, static_cast<float>(ReadProgress(progress)));
        }
    }
}

// The progress and the record are both cleared before the request goes out, so tracking starts at
// zero and not with the figures of an earlier run.
void AgentManager::UpdateAgent(AgentController& controller) {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        agentProgress_ = 0;
    }
    ResetError(agent_);
    core_->UpdateAgent();
    TrackProgress(controller, AGENT_ZONE_UPDATEAGENT, agent_, agentProgress_);
    core_->SetBetaOptIn(true);
}

void AgentManager::UpdateClient(AgentController& controller) {
    ResetError(client_);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        clientProgress_ = 0;
    }
    OSTR_LOG(kLog, ostr::log::kDebug) << "Performing client update";
    core_->UpdateProduct(clientUid_, true);
    // InstallClient sets installedThisRun_ to 2, so an update that follows an install in the same
    // run is shown under the web zone.
    TrackProgress(controller, installedThisRun_ == 2 ? AGENT_ZONE_UPDATECLIENT_WEB : AGENT_ZONE_UPDATECLIENT, client_,
                  clientProgress_);
}

// Ready means that a valid status has arrived and that no registration is still going on. The
// result is whether the client is installed; after a quit it is simply what the status says at
// that moment.
bool AgentManager::WaitForClientReady(AgentController& controller) {
    Corvane::Lock::RefPtr<Agent::GameResource> resource;
    core_->GetGameResource(resource, clientUid_);
    while (!controller.QuitRequested()) {
        bool valid = false;
        {
            // The block ends the handle before the wait below, so the product's data is not held
            // while this thread sleeps.
            auto handle = resource->gameData->Lock();
            valid = handle.GetStatus().valid;
        }
        if (valid) {
            Corvane::Lock::RefPtr<Agent::Operation> registration;
            resource->FindOperation(registration, Agent::AGENT_OP_REGISTER, true);
            // No registration at all counts the same as a finished one.
            if (!registration || registration->state == Agent::OPSTATE_FINISHED) break;
        }
        if (client_.event.Wait(100) && client_.errorCode != 0) ThrowRecordError(client_);
        ThrowIfAgentFailed();
    }
    auto handle = resource->gameData->Lock();
    return handle.GetStatus().installed;
}

namespace {

bool HasRunningOperation(Agent::AgentManager& core, const std::string& uid, int type) {
    Corvane::Lock::RefPtr<Agent::GameResource> resource;
    core.GetGameResource(resource, uid);
    bool running = false;
    resource->ForEachOperation([&](Agent::Operation& op) {
        // One unfinished operation of the type is enough. The test of running keeps a finished one
        // that comes later in the walk from overwriting the answer.
        if (op.GetType() == type && !running) running = op.state != Agent::OPSTATE_FINISHED;
    });
    return running;
}

}  // namespace

bool AgentManager::IsClientUpdateActive() { return HasRunningOperation(*core_, clientUid_, Agent::AGENT_OP_UPDATE); }
bool AgentManager::IsClientGameSessionActive() { return HasRunningOperation(*core_, clientUid_, kTypeSession); }

std::string AgentManager::GetClientBranch() {
    Corvane::Lock::RefPtr<Agent::GameResource> resource;
    core_->GetGameResource(resource, clientUid_);
    auto handle = resource->gameData->Lock();
    return handle.GetStatus().branch;
}

// Success, a quit and an error on the client record all return quietly, so the caller has to look
// at the record to tell them apart. Only a failed agent throws from the loop.
void AgentManager::RegisterClient(AgentController& controller, const std::string& installFolder) {
    ResetError(client_);
    Agent::ParsedData builder;
    builder.SetString("install_dir", installFolder);
    std::string body;
    builder.Write(body);
    core_->RegisterProduct(clientUid_, body);
    for (;;) {
        if (controller.QuitRequested()) return;
        {
            std::lock_guard<std::mutex> guard(client_.lock);
            // OnOperationStatus sets this once the registration has finished. It is tested ahead
            // of the wait, in case the answer came before the loop began.
            if (client_.operationDone) return;
        }
        if (client_.event.Wait(100) && client_.errorCode != 0) return;
        ThrowIfAgentFailed();
    }
}

// Sends the patch address for the client and waits like RegisterClient, but also keeps the
// controller's busy sign in step with the registration code.
void AgentManager::SendClientPatchInstructions(AgentController& controller, const std::string& product) {
    ResetError(client_);
    core_->SendInstructions(product, host_->GetPatchUrl("patch"), "", "", "", clientUid_);
    for (;;) {
        bool done = false;
        {
            std::lock_guard<std::mutex> guard(client_.lock);
            done = client_.operationDone;
        }
        if (controller.QuitRequested() || done) {
            controller.SetAgentBusy(false);
            return;
        }
        if (client_.event.Wait(100)) {
            int registration = 0;
            {
                std::lock_guard<std::mutex> guard(client_.lock);
                registration = client_.registrationCode;
            }
            // The sign goes on while the loop keeps waiting; the exits for a quit, a finished
            // operation and a failed agent take it off again.
            if (registration == 1008) controller.SetAgentBusy(true);
            if (client_.errorCode != 0) return;
        }
        // AgentFailed is asked separately because the busy sign has to be cleared before
        // ThrowIfAgentFailed leaves by exception.
        if (AgentFailed()) {
            controller.SetAgentBusy(false);
            ThrowIfAgentFailed();
        }
    }
}

void AgentManager::InstallClient(AgentController& controller, const std::string& patchUrl, const std::string& product,
                                 const std::string& locale, const std::string& region, bool createShortcuts,
                                 const std::string& installFolder) {
    ResetError(client_);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        clientProgress_ = 0;
    }
    // One manager takes one install: the context stays until the destructor, so a further call
    // that finds it raises 2600.
    if (installContext_) host_->ThrowAgentError(2600, {});
    installContext_ = std::make_unique<SimpleInstallContext>(core_.get(), &controller, "ostrana", patchUrl, product,
                                                             locale, region);
    // Published after the context is fully built; installContext_ remains the owner.
    installContextView_.store(installContext_.get());
    if (!core_->RequestInstall(installContext_.get())) {
        // Already installed (the status said so meanwhile): nothing would ever start.
        OSTR_LOG(kLog, ostr::log::kInfo) << "Client already installed, no install started";
        return;
    }
    installContext_->AddLanguage(locale);
    // A given folder stands in for the user's answers, so the form is filled in and finalized
    // right here. createShortcuts has an effect only in this case.
    if (!installFolder.empty()) {
        installContext_->SetInstallDir(installFolder);
        installContext_->SetShortcuts(createShortcuts);
        installContext_->SetPreAnswered();
        FinalizeForm();
    }
    // The wait for the user ends when the agent fails meanwhile.
    installContext_->WaitForUserConfiguration([this] { return client_.errorCode != 0 || AgentFailed(); });
    // The wait above also ends when the agent fails, so this must be ruled out before tracking
    // begins.
    ThrowIfAgentFailed();
    installedThisRun_ = 2;
    TrackProgress(controller, AGENT_ZONE_INSTALLCLIENT_WEB, client_, clientProgress_);
}

void AgentManager::FinalizeForm() {
    if (installContext_) installContext_->Finalize();
}

// The outputs are written only after every check has passed, so a false return leaves them as they
// were. status and binary lead into the locked data, which is why the handle lives until the
// values are copied. An empty relative path yields the install folder itself.
bool AgentManager::GetClientLaunch(std::string* path, std::vector<std::string>* arguments, std::string* installDir) {
    if (!core_) return false;
    Corvane::Lock::RefPtr<Agent::GameResource> resource;
    core_->GetGameResource(resource, clientUid_);
    auto handle = resource->gameData->Lock();
    const Agent::GameStatus& status = handle.GetStatus();
    if (!status.valid || !status.installed) return false;
    const Agent::BinaryInfo* binary = status.GetLaunchBinary();
    if (!binary) return false;
    *installDir = status.install_dir;
    char buffer[1024];
    Corvane::String::JoinPath(buffer, sizeof buffer, status.install_dir.c_str(), binary->relative_path.c_str());
    *path = binary->relative_path.empty() ? status.install_dir : std::string(buffer);
    *arguments = binary->launch_arguments;
    return true;
}

// Returns false whenever the client was not started here; LaunchClient then turns to the agent.
// The caller's arguments come first and the agent's follow.
bool AgentManager::LaunchClientDirect(const std::vector<std::string>& arguments) {
    std::string path;
    std::string installDir;
    std::vector<std::string> agentArguments;
    if (!GetClientLaunch(&path, &agentArguments, &installDir)) return false;
    // The program must lie inside its install folder, whatever the relative path says.
    std::error_code pathError;
    std::error_code rootError;
    // canonical resolves links and ".." and fails for a path that does not exist, so the test
    // below compares real places and not spellings.
    const auto resolved = std::filesystem::canonical(path, pathError);
    const auto root = std::filesystem::canonical(installDir, rootError);
    if (pathError || rootError) {
        OSTR_LOG(kLog, ostr::log::kError) << "Could not launch " << Printable(path) << " (PATH_DOES_NOT_EXIST)";
        return false;
    }
    const auto relative = resolved.lexically_relative(root);
    // With the root /games/app, /games/app/bin/x gives bin/x and passes, while /games/other/x
    // gives ../other/x and is refused. An empty result means that no relative path exists, as
    // between two drives.
    if (relative.empty() || *relative.begin() == "..") {
        OSTR_LOG(kLog, ostr::log::kError) << "Corvane code signature check failed on '" << Printable(path)
                                          << "', not launching. Error=outside install folder";
        return false;
    }
    std::vector<std::string> finalArguments = arguments;
    // Each given argument cancels one equal entry of the agent's list, not every one: "-a" against
    // "-a -b -a" leaves "-b -a" to append. The break is needed, as erase invalidates the iterator.
    for (const auto& given : arguments) {
        for (auto it = agentArguments.begin(); it != agentArguments.end(); ++it) {
            if (*it == given) {
                agentArguments.erase(it);
                break;
            }
        }
    }
    finalArguments.insert(finalArguments.end(), agentArguments.begin(), agentArguments.end());
    Corvane::Process::LaunchParams params;
    params.arguments = finalArguments;
    params.elevation = Corvane::Process::LaunchParams::kAsDesktopUser;
    Corvane::Process::LaunchResult result;
    result.monitor = true;
    Corvane::Process::SignatureResult signature;
    // Verified and started from the same descriptor.
    const bool ok = Corvane::Process::LaunchVerified(resolved.c_str(), params, &result, &signature);
    // Looked at before ok, so that a failed signature is logged with its own details and not as a
    // general launch error.
    if (signature.status != 0) {
        OSTR_LOG(kLog, ostr::log::kError) << "Corvane code signature check failed on '" << Printable(path)
                                          << "', not launching. Error=" << signature.status
                                          << " OS err details1=" << signature.trustResult
                                          << " OS err details2=" << signature.systemError;
        return false;
    }
    if (!ok) {
        const int code = result.error.load();
        const char* name = code == 1 ? " (PATH_DOES_NOT_EXIST)" : code == 2 ? " (BAD_ARGUMENT)" : code == 3 ? " (FAILED)" : nullptr;
        if (name) {
            OSTR_LOG(kLog, ostr::log::kError) << "Could not launch " << Printable(path) << name;
        } else {
            OSTR_LOG(kLog, ostr::log::kError) << "Could not launch " << Printable(path) << " (" << code << ")";
        }
        return false;
    }
    std::ostringstream line;
    line << "Launched " << Printable(path) << " with args:";
    for (const auto& a : finalArguments) line << " " << Redact(a);
    line << ", pid: " << result.processId.load();
    OSTR_LOG(kLog, ostr::log::kInfo) << line.str();
    return true;
}

// Returns only once the agent has confirmed the launch; the other outcomes are handed to the host
// as bootstrapper errors. The arguments are logged as {[0]=first, [1]=second}, each passed through
// Redact.
void AgentManager::LaunchClientViaAgent(const std::vector<std::string>& arguments) {
    std::ostringstream list;
    list << "{";
    for (std::size_t i = 0; i < arguments.size(); ++i) list << (i ? ", " : "") << "[" << i << "]=" << Redact(arguments[i]);
    list << "}";
    OSTR_LOG(kLog, ostr::log::kInfo) << "Launching Tarsel: arguments=" << list.str();
    ResetError(client_);
    core_->LaunchGame(clientUid_, arguments);
    // Bounded, and a quit or a failed agent ends it: an agent that never
    // confirms must not hold the exit.
    const std::int64_t deadline = Corvane::Time::GetMillisecondCounter() + launchTimeoutMs_;
    bool done = false;
    while (client_.errorCode == 0) {
        {
            std::lock_guard<std::mutex> guard(client_.lock);
            // For a launch this turns true when OnOperationStatus sees the game session running.
            done = client_.operationDone;
        }
        if (done || host_->QuitRequested() || Corvane::Time::GetMillisecondCounter() >= deadline || AgentFailed()) break;
        client_.event.Wait(100);
    }
    const int code = client_.errorCode;
    // Must come before the range test: 2410 lies between 2100 and 3003 and would otherwise be
    // raised as 93 instead of 94.
    if (code == 2410) {
        OSTR_LOG(kLog, ostr::log::kError) << "Failed to launch Ostrana due to conflict: " << code;
        host_->ThrowBootstrapperError(94);
    }
    if ((code >= 2100 && code <= 3003) || (code >= 1 && code <= 3)) {
        OSTR_LOG(kLog, ostr::log::kError) << "Failed to launch Ostrana via agent: " << code;
        host_->ThrowBootstrapperError(93);
    }
    if (done) {
        OSTR_LOG(kLog, ostr::log::kInfo) << "Ostrana launched successfully.";
        return;
    }
    // The rest ends here: the deadline, a quit, a failed agent, or an error code outside the
    // ranges above without a confirmation.
    OSTR_LOG(kLog, ostr::log::kInfo) << "Failed to launch Ostrana due to ongoing operations (or unknown).";
    host_->ThrowBootstrapperError(93);
}

void AgentManager::LaunchClient(bool toInstallGame) {
    bool runOnStartup = true;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // Copied out so that the host builds the arguments without stateLock_ being held.
        runOnStartup = runOnStartup_;
    }
    const std::vector<std::string> arguments =
        host_->BuildClientLaunchArguments(toInstallGame, installContext_ != nullptr, runOnStartup);
    const std::string uid = host_->GetProductUid();
    OSTR_LOG(kLog, ostr::log::kInfo) << (toInstallGame ? "Launching client to install " : "Launching client to launch ") << uid;
    // The agent is asked only when the direct start did not work, so the client is not started
    // twice.
    if (LaunchClientDirect(arguments)) return;
    OSTR_LOG(kLog, ostr::log::kInfo) << (toInstallGame ? "Asking Agent to launch client to install " : "Agent launching client to launch ")
                                     << uid;
    LaunchClientViaAgent(arguments);
}

void AgentManager::LaunchClientToInstallGame() { LaunchClient(true); }
void AgentManager::LaunchClientForGame() { LaunchClient(false); }

// Listener slots: write the record under its lock, then wake the worker.

void AgentManager::OnInitialized() { initialized_.Signal(); }

void AgentManager::OnRegistrationCode(const std::string& uid, int code) {
    // An id that is neither the agent's nor the client's is dropped without waking anyone.
    AgentProductState* record = SameUid(uid, Agent::kAgentUid) ? &agent_ : SameUid(uid, "ostrana") ? &client_ : nullptr;
    if (!record) return;
    {
        std::lock_guard<std::mutex> guard(record->lock);
        record->registrationCode = code;
    }
    record->event.Signal();
}

void AgentManager::OnError(const Agent::AgentErrorData& data) {
    OSTR_LOG(kLog, ostr::log::kError) << "Error reported by agent: target=" << Printable(data.target)
                                      << " code=" << data.code << " message=" << Printable(data.message);
    auto store = [&data](AgentProductState& record) {
        {
            std::lock_guard<std::mutex> guard(record.lock);
            record.errorCode = data.code;
            record.errorDetails = data.details;
        }
        record.event.Signal();
    };
    // An error aimed at the agent in general concerns whichever operation is running, so both
    // records get it and a wait on either one ends.
    if (SameUid(data.target, "agent")) {
        store(agent_);
        store(client_);
    } else if (SameUid(data.target, Agent::kAgentUid)) {
        store(agent_);
    } else if (SameUid(data.target, "ostrana")) {
        store(client_);
    }
}

void AgentManager::OnErrorCleared(const std::string& uid, int code) {
    if (!SameUid(uid, "ostrana")) return;
    {
        std::lock_guard<std::mutex> guard(client_.lock);
        // Clears only the error it names: if 801 has meanwhile been replaced by 2410, a late
        // clearing of 801 leaves 2410 in place. The signal afterwards lets HandleTrackedError see
        // the zero and report the impediment as over.
        if (client_.errorCode != code) return;
        client_.errorCode = 0;
    }
    client_.event.Signal();
}

void AgentManager::OnProgress(const std::string& uid, const Agent::Scoped<Agent::InstallProgressInfo>& progress) {
    AgentProductState* record = nullptr;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (SameUid(uid, Agent::kAgentUid)) {
            agentProgress_ = progress->progress;
            record = &agent_;
        } else if (SameUid(uid, "ostrana")) {
            clientProgress_ = progress->progress;
            record = &client_;
        }
    }
    // Signalled after stateLock_ is released, because the woken worker takes the same lock in
    // ReadProgress.
    if (record) record->event.Signal();
}

void AgentManager::OnOperationStatus(const std::string& uid, Agent::AgentOpType type, Agent::OperationStatus status) {
    if (!SameUid(uid, "ostrana") && !SameUid(uid, "osa_undetermined_")) return;
    // What counts as done depends on the type: a game session is done when it runs, a registration
    // when it has finished. Other combinations wake nobody.
    const bool done = (type == Agent::AGENT_OP_GAMESESSION && status == Agent::OPSTATUS_RUNNING) ||
                      (type == Agent::AGENT_OP_REGISTER && status == Agent::OPSTATUS_FINISHED);
    if (!done) return;
    {
        std::lock_guard<std::mutex> guard(client_.lock);
        client_.operationDone = true;
    }
    client_.event.Signal();
}

void AgentManager::OnGameDataChanged(const std::string& uid, const std::shared_ptr<Agent::GameData>& data) {
    // Just a wake-up: WaitForClientReady reads the status again by itself.
    if (SameUid(uid, "ostrana")) client_.event.Signal();
}

void AgentManager::OnUninstallComplete(const std::string& uid) { client_.event.Signal(); }

// The flag is set before the signal, so a worker that wakes finds it in its next round.
// freshInstall makes no difference here.
void AgentManager::OnUpdateComplete(const std::string& uid, bool freshInstall) {
    AgentProductState* record = SameUid(uid, Agent::kAgentUid) ? &agent_ : SameUid(uid, "ostrana") ? &client_ : nullptr;
    if (!record) return;
    {
        std::lock_guard<std::mutex> guard(record->lock);
        record->updateComplete = true;
    }
    record->event.Signal();
}

// A reported result ends the tracking just like a completed update; the version is not looked at.
void AgentManager::OnUpdateResult(const std::string& uid, const std::string& version) { OnUpdateComplete(uid, false); }

}  // namespace Bootstrapper
