#include <chrono>
#include <cstdlib>
#include <thread>

#include <ovk/base/file.h>

#include "base/file/file.h"
#include "bootstrapper/vaxo_product.h"
#include "vaxo_product_log.h"

namespace Bootstrapper {

VaxoProduct::ErrorCode VaxoProduct::PrepareDownloadDirectory(const std::string& path)
{
    if (path.empty() || ovk::GetVolumeType(path.c_str()) == platform::volume::kRemote) {
        LogVaxo(LOG_ERROR, "Installation to network folders is not supported: " + path);
        return ErrorCode::DirectoryAccess;
    }
    if (Corvane::File::Exists(path.c_str()) == Corvane::File::kKindDirectory) {
        return ErrorCode::None;
    }
    if (Corvane::File::CreateDirectory(path.c_str(), true)) {
        return ErrorCode::None;
    }
    if (Corvane::File::Exists(path.c_str()) == Corvane::File::kKindNone) {
        LogVaxo(LOG_ERROR, "Failed to create download directory: " + path);
        return ErrorCode::Directory;
    }
    return ErrorCode::None;
}

VaxoProduct::UpdateStatus& VaxoProduct::ResetUpdateStatus()
{
    // An earlier run's update has ended; it goes before the status it wrote.
    update_.reset();
    status_ = std::make_unique<UpdateStatus>();
    return *status_;
}

bool VaxoProduct::Download(const Progress& progress)
{
    if (!progress) {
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
    ErrorCode r = PrepareDownloadDirectory(location);
    if (r != ErrorCode::None) {
        ReportError(r, location);
        return false;
    }
    vaxo::CDNInfo cdns;
    r = SelectCdns(cdns);
    if (cancelled_.load()) {
        return false;
    }
    if (r != ErrorCode::None) {
        LogVaxo(LOG_ERROR, "Failed to download cdns file");
        ReportError(r, std::string());
        return false;
    }
    const vaxo::CDNInfoEntry* cdn = cdns.Find(parameters_.region);
    if (!cdn) {
        cdn = cdns.Find("us");
    }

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
    entry.branch = parameters_.branch;
    entry.buildKey = row->buildConfig;
    entry.cdnKey = row->cdnConfig;
    entry.cdnPath = cdn->path;
    entry.cdnServers = cdn->GetServerURLs();
    entry.tags = tags;
    info.SetEntry(entry);
    info.MarkBranchActive(parameters_.branch);

    vaxo::ContainerLessClientUpdateParams params;
    params.currentPath = location;
    params.installPath = location;
    params.branch = parameters_.branch;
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
                           location + " buildConfig=" + row->buildConfig.ToString() +
                           " cdnConfig=" + row->cdnConfig.ToString());
    if (!update_->Start()) {
        LogVaxo(LOG_ERROR, "Failed to start update");
        ReportError(ErrorCode::Other, std::string());
        return false;
    }

    const auto pass = std::chrono::milliseconds(settings_.pollMilliseconds);
    bool succeeded = false;
    while (update_->IsRunning(&succeeded)) {
        if (cancelled_.load()) {
            LogVaxo(LOG_INFO, "Canceling update");
            update_->Cancel();
            if (const std::shared_ptr<ovk::Downloader> downloader = update_->GetDownloader()) {
                downloader->Shutdown();
            }
            std::this_thread::sleep_for(pass);
        } else {
            // A cancel ends the wait at once.
            std::unique_lock<std::mutex> wait(cancelWaitLock_);
            cancelWait_.wait_for(wait, pass, [this] { return cancelled_.load(); });
        }
        progress(status_->fraction.load());
    }

    const std::int32_t code = status_->errorCode.load();
    if (code != 0) {
        LogVaxo(LOG_ERROR, "Error occurred during update: " + std::to_string(code));
        std::string step;
        {
            std::lock_guard<std::mutex> hold(status_->lock);
            step = status_->stepText;
        }
        ReportError(static_cast<ErrorCode>(code), step);
        return false;
    }
    if (!cancelled_.load()) {
        progress(1.0f);
    }
    return succeeded;
}

}  // namespace Bootstrapper
