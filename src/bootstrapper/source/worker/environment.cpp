// Before the network: the platform folder, the log files, the single-instance
// and permission checks, and whether the program must run elevated.
#include "bootstrapper/bootstrap.h"

#include <cstdio>
#include <initializer_list>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/file/file.h"
#include "base/log/sinks.h"
#include "base/text/string.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/folder_check.h"
#include "bootstrapper/log.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "worker/worker_errors.h"

namespace Bootstrapper {

namespace {

// How long a copy that skips the instance check waits for the lock.
constexpr int kInstanceLockWaitMs = 5000;
constexpr int kInstanceLockPollMs = 50;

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

}  // namespace

bool Bootstrap::CreateOstranaDirectory()
{
    const std::string folder = locator_->platformFolder;
    // Data, settings, logs and programs go only where no other user can have
    // put or may change the folders; nothing is written before all of them
    // passed.
    if (logFolder_.empty()) {
        logFolder_ = JoinPath(locator_->GetProductSetupFolder(), "Logs");
    }
    for (const std::string& own : {folder, locator_->setupFolder, locator_->GetProductSetupFolder(), logFolder_,
                                   locator_->agentFolder,
                                   platform::registry::StoreFolder(platform::registry::Hive::CurrentUser)}) {
        if (!CheckOwnFolder(own)) {
            Raise(15, {{"directory", own}});
        }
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
    // One lock per setup file name, in the platform folder: of copies started
    // at once, which all count each other, the one that takes it runs.
    std::string lockName = "." + locator_->setupFileName + ".lock";
    Corvane::String::ToLower(lockName.data());
    const std::string lockPath = JoinPath(locator_->platformFolder, lockName);
    if (!locator_->hasProcessPath && IsSetupMode() && !options.elevated) {
        std::uint32_t count = 0;
        if (!system_.countProcesses(locator_->setupFileName, &count)) {
            LogMain(LOG_ERROR, "Failed to check if another instance of bootstrapper is running. Shutting down...");
            nextState_ = STATE_EXITING;
            return;
        }
        const InstanceLock lock = system_.takeInstanceLock(lockPath);
        if (lock == InstanceLock::Held || (lock == InstanceLock::Unavailable && count > 0)) {
            LogMain(LOG_WARNING, "Another instance of bootstrapper is running. Shutting down...");
            nextState_ = STATE_EXITING;
            if (!locator_->platformFolderLocated) {
                Raise(11);
            }
            return;
        }
    } else {
        // Copies that skip the check hold the lock too, so that a copy
        // started by hand later finds it taken; a copy this one was started
        // by (a restart) lets it go when it ends, which it does at once.
        for (int waited = 0; system_.takeInstanceLock(lockPath) == InstanceLock::Held && waited < kInstanceLockWaitMs &&
                             !(controller_ && controller_->IsQuitRequested());
             waited += kInstanceLockPollMs) {
            platform::SleepMilliseconds(kInstanceLockPollMs);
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

}  // namespace Bootstrapper
