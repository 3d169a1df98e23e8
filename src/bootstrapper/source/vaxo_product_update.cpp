/*
 * Carries an update from its first checks to the placed files. Download picks the branch and CDN
 * rows, builds the tags, starts the updater and polls it until it stops, handing its fraction to
 * the progress callback. When an acceptance check is set, the updater writes into a staging folder
 * held under an exclusive lock, and PlaceStaged moves the files into the install folder once the
 * check accepts them. FetchRemoteVersionInfo must have succeeded before, and the status object
 * that the updater's reports fill is made anew for each update.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include <ovk/base/file.h>

#include "base/file/file.h"
#include "bootstrapper/folder_check.h"
#include "bootstrapper/vaxo_product.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "vaxo_product_log.h"

namespace Bootstrapper {

// Returns None when the path can serve as a download folder, creating it with its parents if
// needed. Empty paths and network volumes are refused before the disk is touched.
VaxoProduct::ErrorCode VaxoProduct::PrepareDownloadDirectory(const std::string& path)
{
    if (path.empty() || ovk::GetVolumeType(path.c_str()) == platform::volume::kRemote) {
        LogVaxo(LOG_ERROR, "Installation to network folders is not supported: " + path);
        return ErrorCode::DirectoryAccess;
    }
    if (!CheckOwnFolder(path)) {
        return ErrorCode::DirectoryAccess;
    }
    if (Corvane::File::Exists(path.c_str()) == Corvane::File::kKindDirectory) {
        return ErrorCode::None;
    }
    if (Corvane::File::CreateDirectory(path.c_str(), true)) {
        return ErrorCode::None;
    }
    // Another process may have made the folder between the first look and the creation, so a
    // failed creation is an error only if nothing stands at the path afterwards.
    if (Corvane::File::Exists(path.c_str()) == Corvane::File::kKindNone) {
        LogVaxo(LOG_ERROR, "Failed to create download directory: " + path);
        return ErrorCode::Directory;
    }
    return ErrorCode::None;
}

namespace {

// A cancel is kept apart from a failure because Download ends quietly on the first and reports the
// second.
enum class StagingLock { Taken, Cancelled, Failed };

// The staging folder's lock, once the copy that holds it has placed its
// files (its transfers have their own time-outs; this wait has its own end).
StagingLock LockStaging(const std::string& path, const std::atomic<bool>& cancelled,
                        platform::file::ExclusiveLock& lock)
{
    // The steady clock keeps the ten minutes true even if the system time is changed during the
    // wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    bool said = false;
    while (!lock.Acquire(path.c_str(), true)) {
        // Only a sharing violation means that another copy holds the lock and waiting can help;
        // other errors end the wait at once. The error is read right after the attempt, before
        // another call can replace it.
        if (platform::file::GetLastError() != platform::file::kErrorSharingViolation ||
            std::chrono::steady_clock::now() >= end) {
            return StagingLock::Failed;
        }
        if (cancelled.load()) {
            return StagingLock::Cancelled;
        }
        // Said once; with a try each 100 ms, ten minutes would otherwise give about 6000 log
        // lines.
        if (!said) {
            // The lock's path ends in ".lock", and cutting those 5 characters leaves the name
            // ending in ".staged" for the message.
            LogVaxo(LOG_INFO, "Another copy of the program stages its files in " + path.substr(0, path.size() - 5) +
                                  ": waiting for it");
            said = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return StagingLock::Taken;
}

// Moves every file of the staged folder to its place below the target
// folder; false, with the path, at the first that cannot go there. Links are
// neither moved nor followed.
bool PlaceStagedFiles(const std::filesystem::path& staged, const std::filesystem::path& target, std::string* failed)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // A walk that fails also ends the loop, so the error is tested again after it to tell a broken
    // walk from a finished one.
    for (auto it = fs::recursive_directory_iterator(staged, error); !error && it != fs::end(it);
         it.increment(error)) {
        // Kept apart from the walk's own error, which steers the loop.
        std::error_code entryError;
        // The link test is needed as well, because is_regular_file follows a link and would accept
        // one that points to a file.
        if (it->is_symlink(entryError) || !it->is_regular_file(entryError)) {
            continue;
        }
        // The path below the staged folder is kept: staged/a/b.exe goes to target/a/b.exe.
        const fs::path to = target / fs::relative(it->path(), staged, entryError);
        fs::create_directories(to.parent_path(), entryError);
        // If the parent folder were a link, the file would land outside the target folder, so
        // placing stops there.
        if (entryError || fs::is_symlink(fs::symlink_status(to.parent_path(), entryError))) {
            *failed = to.string();
            return false;
        }
        // A rename replaces a file already in that place but does not copy between file systems,
        // so both folders must lie on the same one.
        fs::rename(it->path(), to, entryError);
        if (entryError) {
            *failed = to.string();
            return false;
        }
    }
    if (error) {
        *failed = staged.string();
        return false;
    }
    return true;
}

}  // namespace

VaxoProduct::UpdateStatus& VaxoProduct::ResetUpdateStatus()
{
    // An earlier run's update has ended; it goes before the status it wrote.
    update_.reset();
    status_ = std::make_unique<UpdateStatus>();
    return *status_;
}

// True means that the updater succeeded without reporting an error and, with staging, that the
// files were accepted and placed. A cancel noticed before the updater starts gives false without
// an error report.
bool VaxoProduct::Download(const Progress& progress)
{
    if (!progress) {
        // The same exception that calling an empty std::function throws, but raised before any
        // work has begun.
        throw std::bad_function_call();
    }
    if (cancelled_.load()) {
        return false;
    }
    if (remoteBuildNumber_ == 0) {
        LogVaxo(LOG_ERROR, "Attempt to download without syncing with remote service first");
        ReportError(ErrorCode::Other, std::string());
        return false;
    }
    progress(0.0f);
    // A missing parser is a mistake in how the product was built, not a condition of the run, so
    // the program ends here.
    if (parameters_.needsProductConfig && !parser_) {
        LogVaxo(LOG_FATAL, "No product config parser found!");
        std::abort();
    }
    const vaxo::VersionInfoEntry* row = SelectBranch();
    if (!row) {
        ReportError(ErrorCode::Network, std::string());
        return false;
    }
    const std::string& location = parameters_.installLocation;
    const bool staged = static_cast<bool>(parameters_.acceptStaged);
    const std::string target = staged ? StagingFolder() : location;
    // The install folder is prepared in both cases: staged files are moved into it at the end.
    ErrorCode r = PrepareDownloadDirectory(location);
    // Copies of the program under other names stage into the same folder:
    // one at a time, from its clearing to the placing of its files.
    platform::file::ExclusiveLock stagingLock;
    if (r == ErrorCode::None && staged) {
        const std::string lockPath = location + ".staged.lock";
        switch (LockStaging(lockPath, cancelled_, stagingLock)) {
        case StagingLock::Cancelled:
            return false;
        case StagingLock::Failed:
            LogVaxo(LOG_ERROR, "The staging folder of " + location + " could not be had for this copy: " + lockPath);
            ReportError(ErrorCode::Directory, lockPath);
            return false;
        case StagingLock::Taken:
            break;
        }
        // A staging folder of an earlier run holds nothing that was accepted.
        std::error_code ignored;
        std::filesystem::remove_all(target, ignored);
        r = PrepareDownloadDirectory(target);
    }
    if (r != ErrorCode::None) {
        ReportError(r, location);
        return false;
    }
    vaxo::CDNInfo cdns;
    r = SelectCdns(cdns);
    // Tested before the result, so that a transfer broken off by a cancel is not reported as an
    // error.
    if (cancelled_.load()) {
        return false;
    }
    if (r != ErrorCode::None) {
        LogVaxo(LOG_ERROR, "Failed to download cdns file");
        ReportError(r, std::string());
        return false;
    }
    // Repeats the choice SelectCdns made. It returned None, so one of the two rows exists and cdn
    // is not null below.
    const vaxo::CDNInfoEntry* cdn = cdns.Find(parameters_.region);
    if (!cdn) {
        cdn = cdns.Find("us");
    }

    // Has to come before the updater is created: the updater's reports write into this status and
    // the loop below reads it.
    ResetUpdateStatus();

    std::string tags;
    if (parameters_.needsProductConfig) {
        ProductConfig config;
        r = FetchProductConfig(row->productConfig, cdn->configPath, config);
        if (cancelled_.load()) {
            return false;
        }
        if (r != ErrorCode::None) {
            LogVaxo(LOG_ERROR, "Failed to obtain product config blob file");
            ReportError(r, std::string());
            return false;
        }
        if (config.updateMethod != "containerless_trux") {
            LogVaxo(LOG_ERROR, "Unsupported update method, " + config.updateMethod);
            ReportError(ErrorCode::Network, std::string());
            return false;
        }
        for (const std::string& tag : config.tags) {
            // Tags are joined by single spaces and the locale goes last: tags A and B with locale
            // L give "A B L".
            tags += (tags.empty() ? "" : " ") + tag;
        }
    } else {
        LogVaxo(LOG_DEBUG, "No remote product config needed for " + parameters_.productCode);
        tags = "Windows";
    }
    if (!parameters_.locale.empty()) {
        tags += " " + parameters_.locale;
    }

    vaxo::InstallationInfo info;
    vaxo::InstallInfoEntry entry;
    // The entry carries the requested branch name even when the row came from the fallback branch.
    // The active mark and the updater's parameters use the same name, so the three agree.
    entry.branch = parameters_.branch;
    entry.buildKey = row->buildConfig;
    entry.cdnKey = row->cdnConfig;
    entry.cdnPath = cdn->path;
    entry.cdnServers = cdn->GetServerURLs();
    entry.tags = tags;
    info.SetEntry(entry);
    info.MarkBranchActive(parameters_.branch);

    vaxo::ContainerLessClientUpdateParams params;
    // The installed files and the place to write to are given separately; without staging both are
    // the install folder.
    params.currentPath = location;
    params.installPath = target;
    params.branch = parameters_.branch;
    // This points to a local of this function; the polling loop is not left before the updater has
    // stopped running.
    params.installationInfo = &info;
    params.rollbackOnFailure = true;
    params.reporter = &handler_;
    update_.reset(vaxo::CreateContainerLessClientUpdate(params));
    if (!update_) {
        ReportError(ErrorCode::Other, std::string());
        return false;
    }
    LogVaxo(LOG_DEBUG, "Beginning Download:  productCode=" + parameters_.productCode + " locale=" +
                           parameters_.locale + " downloadRegion=" + parameters_.region + " installLocation=" +
                           target + " buildConfig=" + row->buildConfig.ToString() +
                           " cdnConfig=" + row->cdnConfig.ToString());
    if (!update_->Start()) {
        LogVaxo(LOG_ERROR, "Failed to start update");
        ReportError(ErrorCode::Other, std::string());
        return false;
    }

    const auto pass = std::chrono::milliseconds(settings_.pollMilliseconds);
    bool succeeded = false;
    while (update_->IsRunning(&succeeded)) {
        // A cancel does not leave the loop: the updater is told to stop, its transfers are shut
        // down, and polling goes on until it no longer runs.
        if (cancelled_.load()) {
            LogVaxo(LOG_INFO, "Canceling update");
            update_->Cancel();
            if (const std::shared_ptr<ovk::Downloader> downloader = update_->GetDownloader()) {
                downloader->Shutdown();
            }
            // A plain sleep, because the condition of the wait below is already true after a
            // cancel and would return at once, turning the loop into a busy one.
            std::this_thread::sleep_for(pass);
        } else {
            // A cancel ends the wait at once.
            std::unique_lock<std::mutex> wait(cancelWaitLock_);
            cancelWait_.wait_for(wait, pass, [this] { return cancelled_.load(); });
        }
        progress(status_->fraction.load());
    }

    // A reported error decides the outcome even if the updater said it succeeded.
    const std::int32_t code = status_->errorCode.load();
    if (code != 0) {
        LogVaxo(LOG_ERROR, "Error occurred during update: " + std::to_string(code));
        std::string step;
        {
            // OnUpdateProgress writes the step text under this lock, so it is copied under it too.
            std::lock_guard<std::mutex> hold(status_->lock);
            step = status_->stepText;
        }
        ReportError(static_cast<ErrorCode>(code), step);
        return false;
    }
    if (succeeded && staged) {
        succeeded = PlaceStaged(target, location);
    }
    if (!cancelled_.load()) {
        progress(1.0f);
    }
    return succeeded;
}

// Asks the acceptance check, then moves the files. The staging folder is removed whatever the
// outcome, so a later run does not find these files.
bool VaxoProduct::PlaceStaged(const std::string& staged, const std::string& location)
{
    std::error_code ignored;
    if (!parameters_.acceptStaged(staged)) {
        LogVaxo(LOG_WARNING, "The downloaded files of " + parameters_.productCode + " were not accepted; nothing was "
                             "placed in " + location);
        std::filesystem::remove_all(staged, ignored);
        return false;
    }
    std::string failed;
    const bool placed = PlaceStagedFiles(staged, location, &failed);
    // Comes after the move, since it deletes whatever is still in the folder.
    std::filesystem::remove_all(staged, ignored);
    if (!placed) {
        LogVaxo(LOG_ERROR, "Failed to place a downloaded file: " + failed);
        ReportError(ErrorCode::File, failed);
    }
    return placed;
}

}  // namespace Bootstrapper
