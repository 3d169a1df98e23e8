#include "bootstrapper/bootstrap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/file/file.h"
#include "base/log/sinks.h"
#include "base/text/string.h"
#include "base/thread/thread.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/gui_controller.h"
#include "bootstrapper/log.h"
#include "ovk/base/log.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/string_table.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/thread.h"

namespace Bootstrapper {

namespace {

std::mutex g_stateNameLock;
std::string g_stateName;

const char* const kStateNames[] = {
    "STATE_INVALID_PROGRESS_STATE", "STATE_CHECK_ENVIRONMENT", "STATE_UPDATE_BOOTSTRAPPER",
    "STATE_EXTRACT_AGENT", "STATE_START_AGENT", "STATE_CHECK_AGENT", "STATE_UPDATE_AGENT", "STATE_CHECK_CLIENT",
    "STATE_UPDATE_CLIENT", "STATE_LAUNCH_CLIENT", "STATE_CHECK_UNREGISTERED_CLIENT", "STATE_INSTALL_CLIENT",
    "STATE_SELECT_LANGUAGE", "STATE_TRIGGER_RESTART", "STATE_EXITING",
};

std::string Describe(const BootstrapperException& e)
{
    std::ostringstream out;
    DescribeException(out, e);
    return out.str();
}

[[noreturn]] void Raise(int code, ErrorDetails details = {})
{
    throw BootstrapperException(code, std::move(details));
}

}  // namespace

std::uint32_t DebugCrashThreadProc(void* seconds)
{
    const std::uintptr_t delay = std::min<std::uintptr_t>(reinterpret_cast<std::uintptr_t>(seconds), 4000000);
    platform::SleepMilliseconds(static_cast<std::uint32_t>(delay * 1000));
    // A write to an address no program maps: an access violation.
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 0;
    return 0;
}

std::ostream& StateName(std::ostream& stream, std::int32_t state)
{
    if (state < -1 || state > STATE_EXITING) {
        return stream << "Unknown";
    }
    return stream << kStateNames[state + 1];
}

std::string StateNameText(std::int32_t state)
{
    std::ostringstream out;
    StateName(out, state);
    return out.str();
}

std::ostream& RestartReasonName(std::ostream& stream, std::int32_t reason)
{
    switch (reason) {
    case RESTART_RUN_SETUP:
        return stream << "RESTART_RUN_SETUP";
    case RESTART_RUN_ORIGINAL:
        return stream << "RESTART_RUN_ORIGINAL";
    case RESTART_ELEVATE:
        return stream << "RESTART_ELEVATE";
    default:
        return stream << "Unknown";
    }
}

std::string GetSharedStateName()
{
    std::lock_guard<std::mutex> hold(g_stateNameLock);
    return g_stateName;
}

Bootstrap::Bootstrap(WorkerController* controller, WorkerParts parts)
    : locator_(std::move(parts.locator)),
      agent_(std::move(parts.agent)),
      selfUpdateProduct_(std::move(parts.selfUpdateProduct)),
      agentProduct_(std::move(parts.agentProduct)),
      analytics_(std::move(parts.analytics)),
      system_(std::move(parts.system)),
      controller_(controller)
{
    const auto& options = GetInstallerCommandLine();
    if (!locator_) {
        locator_ = std::make_shared<Locator>();
    }
    if (!options.mode.empty()) {
        setupMode_ = Corvane::String::EqualsNoCase(options.mode.c_str(), "launcher") ? 0 : 1;
    } else if (!locator_->hasProcessPath) {
        setupMode_ = GetSettings().IsLauncher ? 0 : 1;
    } else {
        const std::string& name =
            locator_->processFileName.empty() ? locator_->setupFileName : locator_->processFileName;
        setupMode_ = ContainsSetup(name) ? 1 : 0;
    }
    selfUpdateAllowed_ = !locator_->hasProcessPath && (options.forceupdate || IsSetupMode());
    if (!selfUpdateAllowed_ && locator_->hasProcessPath && IsSetupMode() && options.cmdver < kCommandLineVersion) {
        LogMain(LOG_INFO, "We were launched by cmdver=" + std::to_string(options.cmdver) + " and we are cmdver=" +
                              std::to_string(kCommandLineVersion) + ", allowing self-patching to occur");
        selfUpdateAllowed_ = true;
    }
    agentUpdateWanted_ = updateInstalledClient_ = IsSetupMode();
    ErrorCodes::Load();
    InitCrashReporting(locator_->agentFolder, kProgramBuild);
    if (!locator_->foundLocale.empty()) {
        StringTable::Instance().SetLocale(locator_->foundLocale);
        SetLocale(locator_->foundLocale);
    }
    ovk::RegisterLogSink(this, nullptr, &LogAnalyticsMessage);
    const bool askLanguage =
        locator_->foundLocale.empty() || (options.selectlang && !locator_->hasProcessPath && options.cmdver == 0);
    nextState_ = askLanguage ? STATE_SELECT_LANGUAGE : STATE_CHECK_ENVIRONMENT;
}

Bootstrap::Bootstrap(std::unique_ptr<WorkerController> controller, WorkerParts parts)
    : Bootstrap(controller.get(), std::move(parts))
{
    ownedController_ = std::move(controller);
}

Bootstrap::~Bootstrap()
{
    if (thread_) {
        auto* record = static_cast<Corvane::Thread::ThreadRecord*>(thread_);
        Corvane::Thread::WaitForThread(record);
        Corvane::Thread::CloseThread(record);
    }
    selfUpdateProduct_.reset();
    agentProduct_.reset();
    agent_.reset();
    LogMain(LOG_INFO, "Bootstrapper work completed. Shutting down.");
    ErrorCodes::Clear();
    ovk::UnregisterLogSink(this, &LogAnalyticsMessage);
    telemetry_.Reset();
}

void Bootstrap::CreateSelfUpdateTelemetry()
{
    CreateTelemetry("product=bts");
}

void Bootstrap::CreateAgentTelemetry()
{
    CreateTelemetry("product=Agent");
}

void Bootstrap::CreateTelemetry(const char* defaultFields)
{
    // The converter keeps the analytics alive for records still on their way.
    std::shared_ptr<WorkerAnalytics> analytics = analytics_;
    telemetry_.Reset(std::make_shared<vaxo::TelemetryDispatcher>(
        [analytics](const google::protobuf::MessageLite& message) {
            if (analytics) {
                analytics->SendTransferTelemetry(message);
            }
        },
        defaultFields, true, true));
}

void Bootstrap::SetInstallDir(const std::string& folder)
{
    if (agent_) {
        agent_->SetInstallDir(folder);
    }
}

void Bootstrap::SetShortcuts(bool all)
{
    if (agent_) {
        agent_->SetShortcuts(all);
    }
}

void Bootstrap::SetAgentRunOnStartup(bool value)
{
    if (agent_) {
        agent_->SetRunOnStartup(value);
    }
}

void Bootstrap::FinalizeForm()
{
    if (agent_) {
        agent_->FinalizeForm();
    }
}

std::uint32_t Bootstrap::ThreadProc(void* worker)
{
    static_cast<Bootstrap*>(worker)->ThreadMain();
    return 0;
}

bool Bootstrap::StartThread()
{
    Corvane::Thread::ThreadRecord* record = nullptr;
    if (!Corvane::Thread::CreateThread(&ThreadProc, this, &record, "Bootstrapper", 0)) {
        return false;
    }
    thread_ = record;
    return true;
}

void Bootstrap::SetLocale(const std::string& locale)
{
    if (locale != locator_->installLocale) {
        locator_->installLocale = locale;
        locator_->productUid.clear();
        locator_->patchUrlBase.clear();
    }
    ErrorCodes::Relocalize(locale);
}

void Bootstrap::SetNextState(std::int32_t state)
{
    {
        std::lock_guard<std::mutex> hold(wakeLock_);
        nextState_ = state;
    }
    wake_.notify_all();
}

void Bootstrap::CancelUpdates()
{
    // The controller's quit comes through here: the loop's wait ends.
    {
        std::lock_guard<std::mutex> hold(wakeLock_);
    }
    wake_.notify_all();
    std::lock_guard<std::mutex> hold(productsLock_);
    if (!running_.load()) {
        return;
    }
    if (selfUpdateProduct_) {
        selfUpdateProduct_->CancelAll();
    }
    if (agentProduct_) {
        agentProduct_->CancelAll();
    }
}

void Bootstrap::ReleaseProducts()
{
    // The products' networks belong to the thread that ran their transfers:
    // they go there, once nothing can cancel them any more.
    std::unique_ptr<WorkerProduct> self;
    std::unique_ptr<WorkerProduct> agent;
    {
        std::lock_guard<std::mutex> hold(productsLock_);
        self = std::move(selfUpdateProduct_);
        agent = std::move(agentProduct_);
    }
    self.reset();
    agent.reset();
}

void Bootstrap::SetZone(int zone, float fraction)
{
    if (controller_) {
        controller_->SetZoneProgress(zone, fraction);
    }
}

void Bootstrap::InitSessionHash(const std::string& fromMetadata, bool* generated)
{
    *generated = false;
    if (IsSetupMode()) {
        sessionHash_ = fromMetadata;
    }
    if (sessionHash_.empty()) {
        sessionHash_ = GenerateSessionHash();
        *generated = true;
        LogMain(LOG_INFO, "Session hash generated. hash=" + sessionHash_);
    } else {
        LogMain(LOG_INFO, "Session hash extracted from process. hash=" + sessionHash_);
    }
}

void Bootstrap::ThreadMain()
{
    running_.exchange(true);
    LogMain(LOG_DEBUG, "Bootstrapper thread started");
    const auto& options = GetInstallerCommandLine();
    try {
        if (options.crashdelay > 0) {
            LogMain(LOG_WARNING, "A crash delay ws set via command line argument.");
            Corvane::Thread::ThreadRecord* crash = nullptr;
            if (Corvane::Thread::CreateThread(&DebugCrashThreadProc,
                                              reinterpret_cast<void*>(static_cast<std::uintptr_t>(options.crashdelay)),
                                              &crash, "Debug Crash Thread", 0)) {
                Corvane::Thread::CloseThread(crash);
            }
        }
        const std::string modulePath = system_.modulePath();
        if (modulePath.size() >= 260) {
            Raise(90);
        }
        CreateOstranaDirectory();
        InitLogging();
        LogMain(LOG_INFO, std::string("Ostrana ") + (IsSetupMode() ? "Setup" : "Launcher") + " " + kProgramVersion +
                              " started. ");
        LogMain(LOG_INFO, "Running from: " + locator_->setupPath);
        LogMain(LOG_INFO, "Configuration: locale=" + locator_->installLocale + " uid=" + locator_->GetProductUid());
        if (IsAdmin()) {
            LogMain(LOG_INFO, "Running as admin");
        }
        const int leftCopies = Corvane::Process::RemoveLeftElevatedCopies();
        if (leftCopies > 0) {
            LogMain(LOG_INFO, "Removed " + std::to_string(leftCopies) + " copies left by earlier elevated starts");
        }
        const EmbeddedMetadata metadata = LoadEmbeddedMetadata(system_.imagePath ? system_.imagePath() : modulePath);
        if (!options.metadata.empty()) {
            perDownloadData_ = options.metadata;
            LogMain(LOG_INFO, "Embedded data found on command line: " + std::to_string(perDownloadData_.size()) +
                                  " bytes");
        } else {
            perDownloadData_ = metadata.ToBase64();
            // Its length only: the data is outside input and carries identifiers.
            LogMain(LOG_INFO, "Embedded data found in binary: " + std::to_string(perDownloadData_.size()) + " bytes");
        }
        locator_->perDownloadData = perDownloadData_;
        bool generated = false;
        if (!options.session.empty()) {
            sessionHash_ = options.session;
            LogMain(LOG_INFO, "Session hash found: " + sessionHash_);
        } else {
            InitSessionHash(metadata.GetString("session"), &generated);
        }
        if (analytics_) {
            analytics_->SetClientId(metadata.GetString("client_id"));
            analytics_->ReportSessionStart(locator_->GetRegion(), sessionHash_, generated,
                                           locator_->platformFolderLocated, IsSetupMode(), GetSettings().ProductUid,
                                           locator_->installLocale);
        }
        if (options.error > 0) {
            LogMain(LOG_WARNING, "An error code is set via command line argument. Raising that error now");
            Raise(options.error);
        }
        if (options.agenterror > 0) {
            LogMain(LOG_WARNING, "An agent error code is set via command line argument. Raising that error now");
            throw AgentException(options.agenterror, {});
        }
        MainLoop();
    } catch (const BootstrapperException& e) {
        PostExceptionToController(e);
    } catch (const std::exception& e) {
        PostExceptionToController(BootstrapperException(2000, {{"message", e.what() ? e.what() : ""}}));
    }
    running_.exchange(false);
    ReleaseProducts();
    LogMain(LOG_DEBUG, "Bootstrapper thread completed");
    if (controller_) {
        controller_->SetWorkerDone();
    }
}

void Bootstrap::MainLoop()
{
    LogMain(LOG_DEBUG, "Entering main loop.");
    for (;;) {
        if (controller_ && controller_->IsQuitRequested()) {
            return;
        }
        if (libraryFatal_.load()) {
            throw std::runtime_error("Unrecoverable error in the network or content library");
        }
        const std::int32_t next = nextState_.load();
        if (next == currentState_) {
            // Only the language screen waits here, until the user picks or
            // quits; both wake the wait, which also ends after 100 ms.
            std::unique_lock<std::mutex> hold(wakeLock_);
            wake_.wait_for(hold, std::chrono::milliseconds(100), [&] {
                return nextState_.load() != currentState_ || (controller_ && controller_->IsQuitRequested());
            });
            continue;
        }
        currentState_ = next;
        const std::string name = StateNameText(currentState_);
        {
            std::lock_guard<std::mutex> hold(g_stateNameLock);
            g_stateName = name;
        }
        if (analytics_) {
            analytics_->SetStateName(name);
        }
        LogMain(LOG_INFO, "Bootstrapper State: " + name);
        if (currentState_ == STATE_EXITING) {
            return;
        }
        try {
            RunState(currentState_);
        } catch (const BootstrapperException& e) {
            HandleException(e);
        }
        if (nextState_.load() == currentState_ && currentState_ != STATE_SELECT_LANGUAGE) {
            // Every step but the language screen names another state.
            throw std::logic_error("State " + name + " did not name its next state");
        }
    }
}

void Bootstrap::RunState(std::int32_t state)
{
    const auto& options = GetInstallerCommandLine();
    switch (state) {
    case STATE_CHECK_ENVIRONMENT:
        return CheckEnvironment();
    case STATE_UPDATE_BOOTSTRAPPER:
        return UpdateBootstrapper();
    case STATE_EXTRACT_AGENT:
        return ExtractAgent();
    case STATE_START_AGENT:
        agent_->StartAgent(options.transport, sessionHash_);
        nextState_ = STATE_CHECK_AGENT;
        return;
    case STATE_CHECK_AGENT:
        return CheckAgent();
    case STATE_UPDATE_AGENT:
        if (agentUpdateWanted_ && !agentUpdateDone_) {
            agentUpdateDone_ = true;
            agent_->UpdateAgent();
        }
        nextState_ = STATE_CHECK_CLIENT;
        return;
    case STATE_CHECK_CLIENT:
        return CheckClient();
    case STATE_UPDATE_CLIENT:
        return UpdateClient();
    case STATE_LAUNCH_CLIENT:
        return LaunchClient();
    case STATE_CHECK_UNREGISTERED_CLIENT:
        return CheckUnregisteredClient();
    case STATE_INSTALL_CLIENT:
        return InstallClient();
    case STATE_SELECT_LANGUAGE:
        if (controller_) {
            controller_->RequestUiState(1);
        }
        return;
    case STATE_TRIGGER_RESTART:
        return Restart();
    default:
        throw std::runtime_error("Invalid transition to state: " + StateNameText(state));
    }
}

namespace {

// Ends the run with x: a copy, since x may be the converted exception that
// lives only inside the policy.
[[noreturn]] void EndWith(const BootstrapperException& x)
{
    if (const auto* agent = dynamic_cast<const AgentException*>(&x)) {
        throw AgentException(*agent);
    }
    throw BootstrapperException(x);
}

}  // namespace

void Bootstrap::HandleException(const BootstrapperException& e)
{
    LogMain(LOG_ERROR, "Handling exception in state " + StateNameText(currentState_) + ": " + Describe(e));
    // A volume whose free space cannot be read counts as full.
    std::uint64_t freeBytes = 0;
    if (!system_.freeSpace(locator_->platformFolder, &freeBytes)) {
        freeBytes = 0;
    }
    if (freeBytes < kMinimumFreeSpace) {
        Raise(12);
    }
    if (++exceptionCount_ >= kMaximumExceptionCount) {
        if (analytics_) {
            analytics_->ReportError(2, "Exceeded maximum exception count", MakeBootstrapperErrorCode(e.GetCode()));
        }
        EndWith(e);
    }
    Converted c = ConvertException(e);
    if (c.converted && c.exception->GetCode() != e.GetCode()) {
        LogMain(LOG_WARNING, "Exception converted to: " + Describe(*c.exception));
    }
    const BootstrapperException& x = c.converted ? *c.exception : e;
    if (x.GetCode() == 92) {
        if (!agentExtracted_) {
            nextState_ = STATE_EXTRACT_AGENT;
        } else {
            FallBackToSelfUpdate(x);
        }
        return;
    }
    switch (currentState_) {
    case STATE_UPDATE_BOOTSTRAPPER:
    case STATE_EXTRACT_AGENT:
        return FallBackToSelfUpdate(x);
    case STATE_UPDATE_AGENT:
        return OnAgentUpdateFailed(x);
    case STATE_CHECK_CLIENT:
        if (!agentExtracted_) {
            nextState_ = STATE_EXTRACT_AGENT;
            return;
        }
        return FallBackToSelfUpdate(x);
    case STATE_UPDATE_CLIENT:
        return OnClientUpdateFailed(x);
    case STATE_LAUNCH_CLIENT:
        return OnClientLaunchFailed(x);
    case STATE_CHECK_UNREGISTERED_CLIENT:
        if (unregisteredCheckRetries_ > 3) {
            EndWith(x);
        }
        ++unregisteredCheckRetries_;
        nextState_ = STATE_CHECK_CLIENT;
        return;
    default:
        EndWith(x);
    }
}

Bootstrap::Converted Bootstrap::ConvertException(const BootstrapperException& e)
{
    Converted c;
    auto make = [&](int code, ErrorDetails details) {
        c.converted = true;
        c.exception = std::make_unique<BootstrapperException>(code, std::move(details));
    };
    if (e.GetCode() == kAgentErrorCode) {
        const int agentCode = e.GetAgentCode();
        if (agentCode >= 800 && agentCode <= 810) {
            EndWith(e);
        }
        if (agentCode == 2602) {
            throw BootstrapperException(13, e.GetDetails());
        }
        if (agentCode >= 2200 && agentCode <= 2299) {
            make(74, {});
        } else if (agentCode == 3) {
            make(17, {});
        } else if (agentCode == 1 || agentCode == 2) {
            make(92, {});
        }
    } else if (e.GetCode() == 75 && !IsSetupMode()) {
        make(77, e.GetDetails());
    }
    return c;
}

void Bootstrap::FallBackToSelfUpdate(const BootstrapperException& x)
{
    if (!selfUpdateAttempted_ && x.GetCode() != 37) {
        selfUpdateAllowed_ = true;
        nextState_ = STATE_UPDATE_BOOTSTRAPPER;
        return;
    }
    EndWith(x);
}

void Bootstrap::OnAgentUpdateFailed(const BootstrapperException& x)
{
    if (agentUpdateFailed_) {
        if (!agentExtracted_) {
            nextState_ = STATE_EXTRACT_AGENT;
            return;
        }
        return FallBackToSelfUpdate(x);
    }
    LogMain(LOG_WARNING, "Failed to update agent. Continuing on.");
    agentUpdateFailed_ = true;
    nextState_ = STATE_CHECK_CLIENT;
}

void Bootstrap::OnClientOperationFailed(const BootstrapperException& x)
{
    if (!agentUpdateWanted_) {
        agentUpdateWanted_ = true;
        nextState_ = STATE_UPDATE_AGENT;
        agent_->ResetAgentError();
        return;
    }
    if (agentUpdateFailed_) {
        return OnAgentUpdateFailed(x);
    }
    FallBackToSelfUpdate(x);
}

void Bootstrap::OnClientUpdateFailed(const BootstrapperException& x)
{
    if (clientUpdateFailed_) {
        return OnClientOperationFailed(x);
    }
    clientUpdateFailed_ = true;
    nextState_ = STATE_LAUNCH_CLIENT;
}

void Bootstrap::OnClientLaunchFailed(const BootstrapperException& x)
{
    if (!system_.isSecondaryLogonAvailable()) {
        Raise(37);
    }
    if (!clientUpdated_) {
        nextState_ = STATE_UPDATE_CLIENT;
        return;
    }
    OnClientOperationFailed(x);
}

void Bootstrap::PostExceptionToController(const BootstrapperException& e)
{
    LogMain(LOG_ERROR, "Posting exception to controller: " + Describe(e));
    if (controller_) {
        controller_->PostError(MakeErrorCode(e), DescribeErrorForScreen(e), e.GetShowMessageBox());
    }
}

void Bootstrap::ThrowUpdateError(ProductError code, const std::string& text)
{
    switch (code) {
    case ProductError::Network:
    case ProductError::Sync:
        Raise(41);
    case ProductError::Cdn:
        Raise(40);
    case ProductError::Update:
    case ProductError::Config:
        Raise(74);
    case ProductError::File:
        Raise(52, {{"file", text}});
    case ProductError::Directory:
        Raise(50, {{"directory", text}});
    case ProductError::DirectoryAccess:
        Raise(15, {{"directory", text}});
    case ProductError::DiskFull:
        Raise(12);
    default:
        Raise(2000, {{"message", text}});
    }
}

// ---- Environment, logging and restarts ----

namespace {

// The folders of the path that do not exist yet, the deepest first.
std::vector<std::string> MissingFolders(const std::string& path)
{
    std::vector<std::string> missing;
    std::string at = path;
    while (!at.empty() && Corvane::File::Exists(at.c_str()) == Corvane::File::kKindNone) {
        missing.push_back(at);
        const std::size_t cut = at.find_last_of("/\\");
        if (cut == std::string::npos || cut == 0) {
            break;
        }
        at.resize(cut);
    }
    return missing;
}

bool CreateDirectoryOrThrow(const std::string& path, bool checkErrors)
{
    const std::vector<std::string> missing = MissingFolders(path);
    if (Corvane::File::CreateDirectory(path.c_str(), true)) {
        return true;
    }
    if (Corvane::File::Exists(path.c_str()) == Corvane::File::kKindDirectory) {
        return true;
    }
    // A path too long for the system gets part way: what this call made goes
    // again (only folders still empty).
    for (const std::string& folder : missing) {
        std::error_code ignored;
        std::filesystem::remove(folder, ignored);
    }
    if (!checkErrors) {
        return true;
    }
    if (Corvane::File::GetLastError() == 11) {
        Raise(12);
    }
    return false;
}

[[noreturn]] void RefuseFolder(const std::string& folder, const std::string& problem)
{
    const std::string line = "Refusing the folder '" + folder + "': " + problem;
    LogMain(LOG_ERROR, line);
    // The log file would go into that folder: whoever started the run learns why.
    std::fprintf(stderr, "%s\n", line.c_str());
    Raise(15, {{"directory", folder}});
}

}  // namespace

bool Bootstrap::CreateOstranaDirectory()
{
    const std::string folder = locator_->platformFolder;
    // Data and settings go only where no other user can have put or may
    // change the folders.
    std::string problem;
    if (!platform::security::IsPrivateFolder(folder, &problem)) {
        RefuseFolder(folder, problem);
    }
    if (!platform::registry::CheckStoreFolder(platform::registry::Hive::CurrentUser, &problem)) {
        RefuseFolder(platform::registry::StoreFolder(platform::registry::Hive::CurrentUser), problem);
    }
    switch (Corvane::File::Exists(folder.c_str())) {
    case Corvane::File::kKindFile:
        Raise(14, {{"filename", folder}});
    case Corvane::File::kKindDirectory:
        break;
    default:
        if (!CreateDirectoryOrThrow(folder, true)) {
            if (!IsAdmin() && system_.isElevationAvailable() && !GetInstallerCommandLine().elevated) {
                if (analytics_) {
                    analytics_->ReportError(2, "Failed to create Ostrana directory", "");
                }
                TriggerRestart(RESTART_ELEVATE);
            } else {
                Raise(15, {{"directory", folder}});
            }
        }
    }
    return Corvane::File::Exists(folder.c_str()) == Corvane::File::kKindDirectory;
}

void Bootstrap::InitLogging()
{
    if (logFolder_.empty()) {
        logFolder_ = JoinPath(locator_->GetProductSetupFolder(), "Logs");
    }
    if (CheckPathPermissions(logFolder_, 0)) {
        TriggerRestart(RESTART_ELEVATE);
    }
    const int kind = Corvane::File::Exists(logFolder_.c_str());
    if (kind == Corvane::File::kKindNone ||
        (kind == Corvane::File::kKindFile && Corvane::File::Delete(logFolder_.c_str()))) {
        CreateDirectoryOrThrow(logFolder_, false);
    }
    if (Corvane::File::Exists(logFolder_.c_str()) != Corvane::File::kKindDirectory) {
        // The run goes on without a log file; whoever started it learns why.
        std::fprintf(stderr, "Log folder could not be created: %s\n", logFolder_.c_str());
    }
    ostr::log::InitializeFileLog(logFolder_, IsSetupMode() ? "ostrana-setup.log" : "ostrana-launcher.log");
    ReplayEarlyLogLines();
    ostr::log::RemoveOldLogFiles(logFolder_, {"ostrana-setup", "ostrana-launcher"});
}

bool Bootstrap::CheckPathPermissions(const std::string& path, int depth)
{
    const bool elevated = GetInstallerCommandLine().elevated;
    if (system_.repairPermissions(path, depth, elevated)) {
        return false;
    }
    if (!IsAdmin() && system_.isElevationAvailable() && !elevated) {
        LogMain(LOG_WARNING, "Permissions problem detected for path and elevation is required. path=" + path);
        return true;
    }
    LogMain(LOG_WARNING, "Failed to repair file/folder permissions: path=" + path);
    return false;
}

void Bootstrap::CheckEnvironment()
{
    const auto& options = GetInstallerCommandLine();
    bool elevationNeeded = false;
    if (!locator_->hasProcessPath && IsSetupMode() && !options.elevated) {
        std::uint32_t count = 0;
        if (!system_.countProcesses(locator_->setupFileName, &count)) {
            LogMain(LOG_ERROR, "Failed to check if another instance of bootstrapper is running. Shutting down...");
            nextState_ = STATE_EXITING;
            return;
        }
        if (count > 0) {
            LogMain(LOG_WARNING, "Another instance of bootstrapper is running. Shutting down...");
            nextState_ = STATE_EXITING;
            if (!locator_->platformFolderLocated) {
                Raise(11);
            }
            return;
        }
    }
    for (const Locator::CheckPath& entry : locator_->GetPermissionCheckPaths()) {
        LogMain(LOG_DEBUG, "Checking permissions on path: " + entry.path + " depth=" + std::to_string(entry.depth));
        if (CheckPathPermissions(entry.path, entry.depth)) {
            elevationNeeded = true;
            break;
        }
    }
    if (!locator_->hasProcessPath && IsSetupMode()) {
        if (IsAdmin()) {
            LogMain(LOG_DEBUG, "Elevation is unnecessary. The current user is an administrator.");
        } else {
            elevationNeeded = true;
        }
    }
    if (elevationNeeded) {
        TriggerRestart(RESTART_ELEVATE);
    } else {
        nextState_ = STATE_UPDATE_BOOTSTRAPPER;
    }
}

void Bootstrap::TriggerRestart(std::int32_t reason)
{
    std::ostringstream name;
    RestartReasonName(name, reason);
    LogMain(LOG_DEBUG, "Restart triggered with reason: " + name.str());
    restartReason_ = reason;
    nextState_ = STATE_TRIGGER_RESTART;
}

std::vector<std::string> Bootstrap::RestartArguments(std::int32_t reason, std::string* executable, bool* elevate)
{
    const auto& own = GetInstallerCommandLine();
    InstallerCommandLine options(own);
    options.SetIntArgument(options.cmdverArg, kCommandLineVersion);
    if (!sessionHash_.empty()) {
        options.SetStringArgument(options.sessionArg, sessionHash_);
    }
    if (!perDownloadData_.empty()) {
        options.SetStringArgument(options.metadataArg, perDownloadData_);
    }
    options.SetStringArgument(options.modeArg, IsSetupMode() ? "setup" : "launcher");
    if (!own.installpath.empty()) {
        options.SetStringArgument(options.installpathArg, own.installpath);
    }
    if (!locator_->installLocale.empty()) {
        options.SetStringArgument(options.localeArg, locator_->installLocale);
    }
    if (!locator_->startRegion.empty()) {
        options.SetStringArgument(options.regionArg, locator_->startRegion);
    }
    *elevate = false;
    executable->clear();
    switch (reason) {
    case RESTART_RUN_SETUP:
        *executable = locator_->GetSetupExecutablePath();
        options.SetStringArgument(options.processpathArg,
                                  locator_->processPath.empty() ? locator_->setupPath : locator_->processPath);
        break;
    case RESTART_ELEVATE:
        if (!own.elevated && system_.isElevationAvailable()) {
            options.SetBoolArgument(options.elevatedArg, true);
            if (controller_) {
                controller_->SetStayHidden();
            }
            *executable = locator_->setupPath;
            *elevate = true;
        } else if (system_.isSecondaryLogonAvailable()) {
            Raise(GetSettings().IsTarselTool ? 36 : 35);
        } else {
            Raise(37);
        }
        break;
    case RESTART_RUN_ORIGINAL:
        *executable = locator_->processPath.empty() ? locator_->setupPath : locator_->processPath;
        break;
    default:
        break;
    }
    std::vector<std::string> arguments;
    options.GetArguments(arguments);
    return arguments;
}

void Bootstrap::Restart()
{
    std::string executable;
    bool elevate = false;
    const std::vector<std::string> arguments = RestartArguments(restartReason_, &executable, &elevate);
    int errorCode = 0;
    if (Respawn(executable, arguments, elevate, &errorCode)) {
        nextState_ = STATE_EXITING;
        return;
    }
    if (errorCode != 0) {
        Raise(errorCode);
    }
    Raise(elevate && !system_.isSecondaryLogonAvailable() ? 37 : 91);
}

bool Bootstrap::Respawn(const std::string& executable, const std::vector<std::string>& arguments, bool elevate,
                        int* errorCode)
{
    auto refuse = [&](const Corvane::Process::SignatureResult& signature) {
        LogMain(LOG_ERROR, "Corvane code signature check failed on '" + executable +
                               "', not launching. Error=" + std::to_string(signature.status) +
                               " OS err details1=" + std::to_string(signature.trustResult) +
                               " OS err details2=" + std::to_string(signature.systemError));
        *errorCode = 17;
        return false;
    };
    const Corvane::Process::SignatureResult signature = system_.verifySignature(executable);
    if (signature.status != Corvane::Process::SignatureResult::kTrusted) {
        return refuse(signature);
    }
    std::ostringstream line;
    line << "Respawning bootstrapper: path=" << executable << " elevate=" << (elevate ? 1 : 0) << " arguments=";
    // The per-download data goes to the log by its length only.
    std::vector<std::string> logged = arguments;
    const std::string metadataPrefix = "--metadata=";
    for (std::string& argument : logged) {
        if (argument.compare(0, metadataPrefix.size(), metadataPrefix) == 0) {
            argument = metadataPrefix + "<" + std::to_string(argument.size() - metadataPrefix.size()) + " bytes>";
        }
    }
    FormatTextList(line, logged);
    LogMain(LOG_INFO, line.str());
    // The start checks again what it runs: a file changed since the check
    // above is refused there, and that is the same signature error.
    Corvane::Process::SignatureResult second;
    second.status = Corvane::Process::SignatureResult::kTrusted;
    if (system_.launch(executable, arguments, elevate, &second)) {
        return true;
    }
    if (second.status != Corvane::Process::SignatureResult::kTrusted) {
        return refuse(second);
    }
    return false;
}

// ---- Self-update and agent extraction ----

void Bootstrap::UpdateBootstrapper()
{
    if (selfUpdateAllowed_) {
        CreateSelfUpdateTelemetry();
        selfUpdateAttempted_ = true;
        LogMain(LOG_DEBUG, "Checking for bootstrapper updates.");
        selfUpdateProduct_->FetchRemoteVersionInfo([this](float) { SetZone(ZONE_REPLACESETUP, 0.0f); });
        if (selfUpdateProduct_->GetInstalledVersion() < selfUpdateProduct_->GetRemoteBuildNumber()) {
            if (Corvane::String::EqualsNoCase(locator_->runningFolder.c_str(),
                                              locator_->GetProductSetupFolder().c_str())) {
                LogMain(LOG_WARNING,
                        "We need to patch but are running from the patching location. Continuing without patching.");
                nextState_ = STATE_EXTRACT_AGENT;
                return;
            }
            const bool downloaded =
                selfUpdateProduct_->Download([this](float f) { SetZone(ZONE_REPLACESETUP, f); });
            // The file decides what was installed: read it again.
            locator_->setupVersion = -1;
            if (downloaded) {
                const FileVersion version = system_.fileVersion(locator_->GetSetupExecutablePath());
                if (analytics_) {
                    analytics_->ReportSelfPatch(version.parts[3]);
                }
            } else {
                LogMain(LOG_WARNING, "The setup program could not be updated.");
            }
        } else {
            LogMain(LOG_INFO, "We are currently up to date.");
        }
    }
    // Hand over only to a setup program that is there and newer, and never
    // to this one itself.
    const bool runningThere = Corvane::String::EqualsNoCase(locator_->runningFolder.c_str(),
                                                            locator_->GetProductSetupFolder().c_str());
    if (IsSetupMode() && !runningThere && locator_->GetSetupVersion() > kProgramBuild) {
        TriggerRestart(RESTART_RUN_SETUP);
        return;
    }
    nextState_ = STATE_EXTRACT_AGENT;
}

void Bootstrap::ExtractAgent()
{
    bool missing = true;
    if (system_.fileVersion(locator_->agentExecutablePath).Read() && locator_->FindHighestExecutableVersion(-1) > 0) {
        missing = false;
    }
    bool download = missing;
    CreateAgentTelemetry();
    if (missing) {
        LogMain(LOG_INFO, "Agent is missing. Will download Agent.");
    } else if (!IsSetupMode()) {
        agentExtracted_ = true;
    } else {
        agentProduct_->FetchRemoteVersionInfo([](float) {});
        if (agentProduct_->GetInstalledVersion() < agentProduct_->GetRemoteBuildNumber()) {
            LogMain(LOG_INFO, "The installed agent is older than the one remotely available. Will download Agent.");
            download = true;
        } else {
            LogMain(LOG_INFO, "Agent is currently up to date.");
            agentExtracted_ = true;
        }
    }
    if (download) {
        if (agentProduct_->GetRemoteBuildNumber() == 0) {
            agentProduct_->FetchRemoteVersionInfo([this](float) { SetZone(ZONE_INSTALLAGENT, 0.0f); });
        }
        agentExtracted_ = agentProduct_->Download([this](float f) { SetZone(ZONE_INSTALLAGENT, f); });
        if (agentExtracted_) {
            InitCrashReporting(locator_->agentFolder, kProgramBuild);
        }
        agentUpdateWanted_ = true;
        agentDownloaded_ = true;
    }
    if (!system_.removeAgentDebuggerOverride() && !IsAdmin() && !GetInstallerCommandLine().elevated) {
        LogMain(LOG_INFO, "Elevation required: Restarting to fix Image File Execution options.");
        TriggerRestart(RESTART_ELEVATE);
        return;
    }
    nextState_ = STATE_START_AGENT;
}

// ---- Agent and desktop-application states ----

void Bootstrap::CheckAgent()
{
    nextState_ = STATE_UPDATE_AGENT;
    const std::string agentUser = agent_->GetAgentUserSid();
    const std::string ownUser = system_.currentUserSid();
    if (!agentUser.empty() && agentUser != ownUser) {
        LogMain(LOG_WARNING, "Agent is running as another user. We can't safely perform work with agent. Shutting down...");
        nextState_ = STATE_EXITING;
        if (!locator_->platformFolderLocated) {
            Raise(10);
        }
    }
}

void Bootstrap::CheckClient()
{
    if (agent_->WaitForClientReady()) {
        if (agent_->IsClientUpdateActive()) {
            LogMain(LOG_DEBUG, "An update is in progress. Transitioning to update state to track the update.");
            nextState_ = STATE_UPDATE_CLIENT;
        } else if (agent_->IsClientGameSessionActive()) {
            nextState_ = STATE_LAUNCH_CLIENT;
        } else {
            nextState_ = updateInstalledClient_ ? STATE_UPDATE_CLIENT : STATE_LAUNCH_CLIENT;
        }
        return;
    }
    nextState_ = unregisteredClientChecked_ ? STATE_INSTALL_CLIENT : STATE_CHECK_UNREGISTERED_CLIENT;
}

void Bootstrap::UpdateClient()
{
    if (!clientUpdated_) {
        if (!GetInstallerCommandLine().installpath.empty() && !agent_->GetClientBranch().empty()) {
            LogMain(LOG_INFO, "Beta branch detected on client, setting to retail branch");
            agent_->SetClientBranch("");
        }
        clientUpdated_ = true;
        agent_->UpdateClient();
    } else {
        LogMain(LOG_DEBUG, "Already updated client. Skipping update");
    }
    nextState_ = STATE_LAUNCH_CLIENT;
}

void Bootstrap::CheckUnregisteredClient()
{
    const auto& options = GetInstallerCommandLine();
    if (IsSetupMode()) {
        agent_->SendClientPatchInstructions(GetSettings().ClientProductCode);
    } else {
        std::string folder;
        if (locator_->platformFolderLocated) {
            folder = options.clientdir.empty() ? AppendOstranaFolder(locator_->platformFolder) : options.clientdir;
        } else if (GetSettings().IsTarselTool) {
            folder = locator_->processFolder.empty() ? locator_->runningFolder : locator_->processFolder;
        }
        if (!folder.empty()) {
            agent_->RegisterClient(folder);
        } else {
            agent_->SendClientPatchInstructions(GetSettings().ClientProductCode);
        }
    }
    unregisteredClientChecked_ = true;
    nextState_ = STATE_CHECK_CLIENT;
}

void Bootstrap::InstallClient()
{
    std::string region = locator_->GetRegion();
    for (char& c : region) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string folder = GetInstallerCommandLine().installpath;
    if (locator_->platformFolderLocated) {
        folder = AppendOstranaFolder(locator_->platformFolder);
    }
    agent_->InstallClient(locator_->GetPatchUrl("patch"), GetSettings().ClientProductCode, locator_->installLocale,
                          region, locator_->platformFolderLocated, folder);
    nextState_ = STATE_UPDATE_CLIENT;
}

void Bootstrap::LaunchClient()
{
    SetZone(ZONE_DONE, 0.0f);
    if (IsSetupMode()) {
        agent_->LaunchClientToInstallGame();
    } else {
        agent_->LaunchClientForGame();
    }
    SetZone(ZONE_DONE, 1.0f);
    if (controller_) {
        controller_->ReportRunOnStartupChoice();
    }
    nextState_ = STATE_EXITING;
}

void LogAnalyticsMessage(void* cookie, std::uint32_t level, const char* channel, const char* message)
{
    const std::string name = channel ? channel : "";
    if (Corvane::String::EqualsNoCase(name.c_str(), "analytic")) {
        if (cookie && message) {
            static_cast<Bootstrap*>(cookie)->telemetry_.Forward(message);
        }
        return;
    }
    std::string text = message ? message : "";
    const std::size_t cut = text.find("] ");
    if (cut != std::string::npos) {
        text = text.substr(cut + 2);
    }
    const unsigned mapped = level >= 2 && level <= 5 ? level : LOG_DEBUG;
    LogMain(mapped, name + " - " + text);
    if (level == 5 && cookie) {
        static_cast<Bootstrap*>(cookie)->libraryFatal_ = true;
    }
}

void Bootstrap::WriteRegistryString(const std::string& subkey, const std::string& name, const std::string& value)
{
    const std::string key = "Software\\Corvane Entertainment\\" + subkey;
    platform::registry::SetValue(platform::registry::Hive::CurrentUser, key, name, platform::registry::kTypeSz,
                                 value.data(), value.size());
}

std::uint64_t Bootstrap::GetAvailableDiskSpace(const InstallFormData& form) const
{
    // The nearest folder of the path that exists.
    std::filesystem::path at(form.spaceCheckPath);
    std::error_code error;
    while (!at.empty() && !std::filesystem::is_directory(at, error)) {
        if (at == at.parent_path()) {
            return 0;
        }
        at = at.parent_path();
    }
    std::uint64_t bytes = 0;
    return !at.empty() && system_.freeSpace(at.string(), &bytes) ? bytes : 0;
}

WorkerFactory MakeInstallWorkerFactory(std::function<WorkerParts(GuiController& controller)> makeParts)
{
    return [makeParts](GuiController& controller) -> std::shared_ptr<ControllerWorker> {
        return std::make_shared<Bootstrap>(MakeGuiWorkerController(controller), makeParts(controller));
    };
}

namespace {

class GuiWorkerController final : public WorkerController {
public:
    explicit GuiWorkerController(GuiController& controller) : controller_(controller) {}
    bool IsQuitRequested() const override { return controller_.IsQuitRequested(); }
    void SetWorkerDone() override { controller_.SetWorkerDone(); }
    void SetStayHidden() override { controller_.stayHidden = true; }
    void RequestUiState(int state) override { controller_.requestedState = state; }
    void SetZoneProgress(int zone, float fraction) override
    {
        controller_.SetZoneProgress(static_cast<ProgressZone>(zone), fraction);
    }
    void PostError(const std::string& code, const std::string& message, bool messageBox) override
    {
        controller_.SetError(code, message, messageBox);
    }
    void ReportRunOnStartupChoice() override { controller_.ReportRunOnStartupChoice(); }

private:
    GuiController& controller_;
};

}  // namespace

std::unique_ptr<WorkerController> MakeGuiWorkerController(GuiController& controller)
{
    return std::make_unique<GuiWorkerController>(controller);
}

}  // namespace Bootstrapper
