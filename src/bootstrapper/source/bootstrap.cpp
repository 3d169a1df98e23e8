// The install worker: the object, its services for the window and the
// thread main around the state machine.
#include "bootstrapper/bootstrap.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/text/string.h"
#include "base/thread/thread.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/geoip.h"
#include "bootstrapper/log.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/string_table.h"
#include "ovk/base/log.h"
#include "platform/thread.h"
#include "worker/worker_errors.h"

namespace Bootstrapper {

// The thread argument is no address: it carries the number of seconds in the pointer value itself,
// so there is nothing to free.
std::uint32_t DebugCrashThreadProc(void* seconds)
{
    // The cap keeps the milliseconds within 32 bits: 4000000 * 1000 is 4,000,000,000, below the
    // limit of 4,294,967,295.
    const std::uintptr_t delay = std::min<std::uintptr_t>(reinterpret_cast<std::uintptr_t>(seconds), 4000000);
    platform::SleepMilliseconds(static_cast<std::uint32_t>(delay * 1000));
    // A write to an address no program maps: an access violation.
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 0;
    return 0;
}

// Parts may come in empty: a missing locator is replaced here, while the analytics, the products
// and the controller are tested for null where this class uses them.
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
    // A mode on the command line outranks everything else. "launcher" in any letter case gives 0,
    // and any other non-empty text gives 1.
    if (!options.mode.empty()) {
        setupMode_ = Corvane::String::EqualsNoCase(options.mode.c_str(), "launcher") ? 0 : 1;
    } else if (!locator_->hasProcessPath) {
        setupMode_ = GetSettings().IsLauncher ? 0 : 1;
    } else {
        // With a process path, the name of that process decides; the setup file's own name stands
        // in when it is empty.
        const std::string& name =
            locator_->processFileName.empty() ? locator_->setupFileName : locator_->processFileName;
        setupMode_ = ContainsSetup(name) ? 1 : 0;
    }
    // Without a process path, self-update needs forceupdate or setup mode. With one, this line
    // always yields false, and only the version check below can allow it.
    selfUpdateAllowed_ = !locator_->hasProcessPath && (options.forceupdate || IsSetupMode());
    // A starter with an older command-line version may be outdated, so setup mode patches itself
    // after all. An equal or higher cmdver leaves self-update off.
    if (!selfUpdateAllowed_ && locator_->hasProcessPath && IsSetupMode() && options.cmdver < kCommandLineVersion) {
        LogMain(LOG_INFO, "We were launched by cmdver=" + std::to_string(options.cmdver) + " and we are cmdver=" +
                              std::to_string(kCommandLineVersion) + ", allowing self-patching to occur");
        selfUpdateAllowed_ = true;
    }
    agentUpdateWanted_ = updateInstalledClient_ = IsSetupMode();
    // The codes are loaded before a locale is applied, because SetLocale below relocalizes them.
    ErrorCodes::Load();
    InitCrashReporting(locator_->agentFolder, kProgramBuild);
    if (!locator_->foundLocale.empty()) {
        StringTable::Instance().SetLocale(locator_->foundLocale);
        SetLocale(locator_->foundLocale);
    }
    // The pair of this and the callback identifies the sink; the destructor has to pass the same
    // pair to remove it.
    ovk::RegisterLogSink(this, nullptr, &LogAnalyticsMessage);
    // The language is asked for when no locale was found. The selectlang option forces the
    // question only on a first start, with no process path and cmdver 0, so a restarted copy does
    // not ask again.
    const bool askLanguage =
        locator_->foundLocale.empty() || (options.selectlang && !locator_->hasProcessPath && options.cmdver == 0);
    nextState_ = askLanguage ? STATE_SELECT_LANGUAGE : STATE_CHECK_ENVIRONMENT;
}

// The delegated constructor only borrows the raw pointer. Ownership moves into the member
// afterwards, when the object is fully set up.
Bootstrap::Bootstrap(std::unique_ptr<WorkerController> controller, WorkerParts parts)
    : Bootstrap(controller.get(), std::move(parts))
{
    ownedController_ = std::move(controller);
}

// The worker thread uses the members, so it is joined before any of them goes. Nothing here asks
// it to stop: whoever destroys the object must have ended the flow first, or this waits for as
// long as the flow runs.
Bootstrap::~Bootstrap()
{
    if (thread_) {
        auto* record = static_cast<Corvane::Thread::ThreadRecord*>(thread_);
        Corvane::Thread::WaitForThread(record);
        Corvane::Thread::CloseThread(record);
    }
    // After a normal run ReleaseProducts has emptied both products already; these resets matter
    // when the thread was never started.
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
    // Replaces the previous dispatcher, so telemetry_ holds one set of default fields at a time.
    // The callback captures the shared pointer, not this, and so does not depend on the worker's
    // lifetime.
    telemetry_.Reset(std::make_shared<vaxo::TelemetryDispatcher>(
        [analytics](const google::protobuf::MessageLite& message) {
            if (analytics) {
                analytics->SendTransferTelemetry(message);
            }
        },
        defaultFields, true, true));
}

std::uint32_t Bootstrap::ThreadProc(void* worker)
{
    static_cast<Bootstrap*>(worker)->ThreadMain();
    return 0;
}

// Call it once per object: a second call would overwrite the record the destructor waits on. On
// failure thread_ stays null and the destructor skips the wait.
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
    // The product uid and patch URL base held for the old locale are dropped on a change. Setting
    // the same locale again keeps them.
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
        // The state is written under the lock that goes with wake_, so a waiter cannot miss the
        // change between testing it and falling asleep. The notify comes after the release, so the
        // woken thread does not run into a held lock.
        std::lock_guard<std::mutex> hold(wakeLock_);
        nextState_ = state;
    }
    wake_.notify_all();
}

void Bootstrap::CancelUpdates()
{
    // The controller's quit comes through here: the loop's wait ends.
    {
        // The empty locked scope is needed. A waiter that has tested its condition but is not yet
        // asleep still holds the lock; passing through it here means the notify below cannot fall
        // into that gap.
        std::lock_guard<std::mutex> hold(wakeLock_);
    }
    wake_.notify_all();
    // Nothing the network is still asked waits for an answer beyond the quit.
    CancelGeoIpLookup();
    if (analytics_) {
        analytics_->OnQuit();
    }
    // ReleaseProducts takes the pointers away under the same lock, so each one is either null here
    // or stays alive until its CancelAll returns.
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
    // Both are destroyed after the lock is released, so a quit coming in through CancelUpdates
    // does not wait for their teardown.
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

// Runs only when no session came on the command line. Setup mode adopts the hash from the
// metadata; launcher mode ignores it. If the hash is still empty, a new one is made and generated
// tells the analytics so.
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

// Runs the whole flow on the worker thread. The checks, the setup steps and the state loop share
// one try block, so an error from any of them is posted to the controller and the shutdown steps
// after it still run.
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
                // Closing the record does not stop the thread; it counts down on its own while the
                // flow goes on.
                Corvane::Thread::CloseThread(crash);
            }
        }
        const std::string modulePath = system_.modulePath();
        // A path of 259 characters passes; 260 or more ends the run with error 90.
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
        // The image path source is optional; without it the metadata is read from the module
        // itself.
        const EmbeddedMetadata metadata = LoadEmbeddedMetadata(system_.imagePath ? system_.imagePath() : modulePath);
        // Command-line metadata replaces only the per-download data. The session and client_id
        // values below are still read from the image's metadata.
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
        // A session passed on the command line wins in both modes and is reported as not
        // generated.
        if (!options.session.empty()) {
            sessionHash_ = options.session;
            LogMain(LOG_INFO, "Session hash found: " + sessionHash_);
        } else {
            InitSessionHash(metadata.GetString("session"), &generated);
        }
        if (analytics_) {
            // The client id is set first, so that it is known when the session start is reported.
            analytics_->SetClientId(metadata.GetString("client_id"));
            analytics_->ReportSessionStart(locator_->GetRegion(), sessionHash_, generated,
                                           locator_->platformFolderLocated, IsSetupMode(), GetSettings().ProductUid,
                                           locator_->installLocale);
        }
        // Both forced errors come after the session start report and take the same way out as real
        // ones. Zero and negative values are ignored.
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
        // Other standard exceptions are wrapped in code 2000 with their text, so the controller
        // gets a single kind of error.
        PostExceptionToController(BootstrapperException(2000, {{"message", e.what() ? e.what() : ""}}));
    }
    // The flag falls before the products go, so a late CancelUpdates returns early; one already
    // under way is held apart by productsLock_.
    running_.exchange(false);
    ReleaseProducts();
    LogMain(LOG_DEBUG, "Bootstrapper thread completed");
    if (controller_) {
        // Comes last: when the controller hears of the end, any error has been posted and the
        // products are gone.
        controller_->SetWorkerDone();
    }
}

}  // namespace Bootstrapper
