#pragma once
// One product of the content network brought up to date through the content
// library: the patch service's tables, the product configuration and the
// containerless update that installs the product's files into a folder.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bootstrapper/product_config.h"
#include "bootstrapper/worker_seams.h"
#include "downloader/downloader.h"
#include "game/vaxo/containerlessclientupdate.h"
#include "game/vaxo/info.h"
#include "net/url.h"

namespace ovk {
class Network;
}

namespace Bootstrapper {

// The update's reporter: hands its errors and progress to two callables.
class UpdateEventHandler final : public vaxo::ContainerlessReporter {
public:
    using ErrorCallable = std::function<void(vaxo::clupdater::ErrorCode, const char*)>;
    using ProgressCallable = std::function<bool(std::int32_t, const char*, std::uint64_t, std::uint64_t)>;

    void ReportError(vaxo::clupdater::ErrorCode code, const char* message) override;
    bool ReportProgress(std::int32_t code, const char* text, std::uint64_t done, std::uint64_t total, std::uint64_t,
                        std::uint64_t, std::uint32_t) override;

    ErrorCallable errorCallable;
    ProgressCallable progressCallable;
};

class VaxoProduct {
public:
    using ErrorCode = ProductError;
    using ErrorCallback = std::function<void(ErrorCode, const std::string&)>;
    using Progress = std::function<void(float)>;

    // Accepts or refuses the files a download staged in the folder.
    using StagedCheck = std::function<bool(const std::string& stagedFolder)>;

    struct Parameters {
        explicit Parameters(std::string code = std::string()) : productCode(std::move(code)) {}
        std::string productCode;
        std::string region = "us";
        std::string branch;
        std::string fallbackBranch;
        std::int32_t installedVersion = -1;
        std::string installLocation;
        std::string locale;
        bool needsProductConfig = true;
        // When set, a download goes into a staging folder beside the install
        // location first, and its files are placed only when this accepts
        // the staged folder.
        StagedCheck acceptStaged;
    };

    // Durations and limits of the transfers; tests shrink them.
    struct TransferSettings {
        TransferSettings();
        // Start from the downloader's defaults; the product sets network and protocols.
        ovk::StandardDownloaderParams downloader;
        // Longest wait for one patch-service or configuration transfer.
        std::uint64_t transferTimeoutNs = 120000000000ull;
        // Largest body of one such transfer; the tables and configurations are small.
        std::uint32_t bodyLimit = 16u << 20;
        // Pass of the update run's wait for the containerless update.
        std::uint32_t pollMilliseconds = 100;
        // The patch service's host below the region; empty: the locator's.
        std::string patchDomain;
    };

    // The transfer status of one update run.
    struct UpdateStatus {
        std::mutex lock;
        std::uint64_t current = 0;
        std::uint64_t total = 0;
        std::uint64_t base = 0;
        std::atomic<float> fraction{0.0f};
        std::atomic<std::int32_t> errorCode{0};
        std::string stepText;
    };

    // A product configuration as the update run uses it.
    struct ProductConfig {
        std::vector<std::string> tags;
        std::string updateMethod;
    };

    VaxoProduct(const Parameters& parameters, std::unique_ptr<ProductConfigParser> parser, ErrorCallback errorCallback,
                TransferSettings settings = TransferSettings());
    ~VaxoProduct();
    VaxoProduct(const VaxoProduct&) = delete;
    VaxoProduct& operator=(const VaxoProduct&) = delete;

    // Any thread: every transfer and the update of this product stop.
    void CancelAll();
    bool IsCancelled() const { return cancelled_.load(); }
    void ReportError(ErrorCode code, const std::string& detail);

    ErrorCode CreateDownloader();
    ErrorCode DownloadPatchServiceFile(const ovk::URL& url, const char* serverSet, std::string& out);
    ErrorCode FetchPatchServiceTable(const char* name, std::string& out);
    ErrorCode OnDownloadError(std::uint32_t downloadCode);

    bool FetchRemoteVersionInfo(const Progress& progress);
    ErrorCode ParseVersions();
    const vaxo::VersionInfoEntry* SelectBranch();
    ErrorCode SelectCdns(vaxo::CDNInfo& cdns);
    ErrorCode FetchProductConfig(const vaxo::Key& key, const std::string& configPath, ProductConfig& config);
    ErrorCode FetchProductConfigBlob(std::string& out);

    void OnUpdateError(vaxo::clupdater::ErrorCode code, const char* message);
    bool OnUpdateProgress(std::int32_t code, const char* text, std::uint64_t done, std::uint64_t total);

    bool Download(const Progress& progress);
    ErrorCode PrepareDownloadDirectory(const std::string& path);
    // The folder a download with acceptStaged goes into first.
    std::string StagingFolder() const { return parameters_.installLocation + ".staged"; }

    const Parameters& GetParameters() const { return parameters_; }
    std::int32_t GetRemoteBuildNumber() const { return remoteBuildNumber_; }
    const ovk::URL& GetPatchServiceUrl() const { return patchServiceUrl_; }
    UpdateStatus* GetUpdateStatus() const { return status_.get(); }
    // A fresh status (all zero) for the next update run; the earlier run's update goes first.
    UpdateStatus& ResetUpdateStatus();

private:
    struct Transfer;
    // Places the staged files in the install location when they are accepted.
    bool PlaceStaged(const std::string& staged, const std::string& location);
    bool PumpUntil(const std::function<bool()>& done, std::int64_t deadline);
    void ShutDownNetwork();

    Parameters parameters_;
    TransferSettings settings_;
    ovk::URL patchServiceUrl_;
    ErrorCallback errorCallback_;
    std::atomic<bool> cancelled_{false};
    std::int32_t remoteBuildNumber_ = 0;
    // Read afresh by every sync, so no row of an earlier answer survives.
    std::unique_ptr<vaxo::VersionInfo> versions_;
    // Set on the worker thread; CancelAll reads them under the lock to wake the transfer.
    std::mutex networkLock_;
    std::shared_ptr<ovk::Downloader> downloader_;
    std::shared_ptr<ovk::Network> network_;
    UpdateEventHandler handler_;
    std::unique_ptr<vaxo::IContainerLessClientUpdate> update_;
    std::unique_ptr<UpdateStatus> status_;
    std::unique_ptr<ProductConfigParser> parser_;
    // Wakes the update run's wait when CancelAll comes.
    std::mutex cancelWaitLock_;
    std::condition_variable cancelWait_;
};

// The product as the install worker sees it. A product that needs a product
// configuration gets the JSON parser.
std::unique_ptr<WorkerProduct> MakeVaxoProduct(const VaxoProduct::Parameters& parameters,
                                               VaxoProduct::ErrorCallback errorCallback,
                                               VaxoProduct::TransferSettings settings = VaxoProduct::TransferSettings());
// The same, with the parameters asked for when the product is first used (on
// the worker's thread): their region may need the geo-IP look-up, which must
// not hold the window from opening.
std::unique_ptr<WorkerProduct> MakeVaxoProduct(std::function<VaxoProduct::Parameters()> parameters,
                                               VaxoProduct::ErrorCallback errorCallback,
                                               VaxoProduct::TransferSettings settings = VaxoProduct::TransferSettings());

class Locator;
// The parameters the worker gives its two products: the setup program's own
// ("bts", into the product setup folder, no configuration) and the update
// agent's (into the agent folder, with the "us" branch behind its region's).
VaxoProduct::Parameters SelfUpdateProductParameters(Locator& locator);
VaxoProduct::Parameters AgentProductParameters(Locator& locator);

// The digest text of the "all" record of a "blobs" file; false without one.
bool ReadBlobsDigest(const std::string& blobs, std::string* md5);
// True when the text is exactly the hexadecimal MD5 of the whole body.
bool BlobDigestMatches(const std::string& md5, const std::string& body);

// The region as it may stand in a host name: two or three letters, lower case;
// anything else gives "us".
std::string PatchServiceRegion(const std::string& region);

}  // namespace Bootstrapper
