/*
 * Sets up a product's update parameters and fetches files from the regional patch service.
 * FetchPatchServiceTable hands a URL to DownloadPatchServiceFile, which has CreateDownloader build
 * the network and downloader when there is none, starts the transfer and runs the network's
 * dispatcher in PumpUntil until it completes, is cancelled or times out. CancelAll ends such a
 * wait by setting cancelled_ and waking the dispatcher, and holds networkLock_ while it uses the
 * network. On destruction the updater stops before the network does.
 */
#include "bootstrapper/vaxo_product.h"

#include <algorithm>
#include <cctype>
#include <locale>

#include "async/dispatcher.h"
#include "bootstrapper/locator.h"
#include "vaxo_product_log.h"
#include "crv/intrusive_ptr.h"
#include "game/vaxo/downloadsinkutil.h"
#include "net/network.h"

namespace Bootstrapper {

namespace {

std::string LowerInDefaultLocale(std::string text)
{
    // A default-built std::locale copies the global locale, so the outcome follows whatever the
    // program has set there.
    const std::locale locale;
    for (char& c : text) {
        c = std::tolower(c, locale);
    }
    return text;
}

// Longest wait for the downloader's shut-down when the product goes.
constexpr std::int64_t kShutdownWaitNs = 5000000000ll;

}  // namespace

const ostr::log::Source& VaxoProductLog()
{
    static const ostr::log::Source source("VaxoProduct");
    return source;
}

void LogVaxo(unsigned level, std::string_view text)
{
    OSTR_LOG(VaxoProductLog(), level) << text;
}

std::string PatchServiceRegion(const std::string& region)
{
    // Only letters reach the host name.
    return IsValidRegion(region) ? LowerInDefaultLocale(region) : std::string("us");
}

VaxoProduct::TransferSettings::TransferSettings() = default;

// One transfer's completion, shared with the downloader's action so that a
// transfer left behind by a cancel never writes into a finished call.
struct VaxoProduct::Transfer {
    // Starts as a failure, so a result that is never filled in cannot pass for success.
    ovk::DownloadError result = ovk::DOWNLOAD_ERR_FAILURE;
    bool done = false;
};

VaxoProduct::VaxoProduct(const Parameters& parameters, std::unique_ptr<ProductConfigParser> parser,
                         ErrorCallback errorCallback, TransferSettings settings)
    : parameters_(parameters),
      settings_(std::move(settings)),
      errorCallback_(std::move(errorCallback)),
      versions_(std::make_unique<vaxo::VersionInfo>()),
      parser_(std::move(parser))
{
    // Must precede the URL below, which uses the cleaned region and product code.
    parameters_.productCode = LowerInDefaultLocale(parameters_.productCode);
    parameters_.region = PatchServiceRegion(parameters_.region);
    parameters_.branch = LowerInDefaultLocale(parameters_.branch);
    parameters_.fallbackBranch = LowerInDefaultLocale(parameters_.fallbackBranch);
    std::replace(parameters_.installLocation.begin(), parameters_.installLocation.end(), '\\', '/');

    // From its parts, so nothing in the region or code can move the host.
    const std::string domain = settings_.patchDomain.empty() ? Locator::PatchServiceDomain() : settings_.patchDomain;
    const std::string host = parameters_.region + "." + domain;
    patchServiceUrl_ = ovk::URL("http", nullptr, host.c_str(), 1119, parameters_.productCode.c_str(), nullptr, nullptr);

    // Both callables hold this, so the object must stay where it is and the updater must end
    // before it does; the destructor sees to that.
    handler_.errorCallable = [this](vaxo::clupdater::ErrorCode code, const char* message) {
        OnUpdateError(code, message);
    };
    handler_.progressCallable = [this](std::int32_t code, const char* text, std::uint64_t done,
                                       std::uint64_t total) { return OnUpdateProgress(code, text, done, total); };
}

VaxoProduct::~VaxoProduct()
{
    // The update's thread reports into the status and the handler: it ends first.
    if (update_) {
        bool succeeded = false;
        if (update_->IsRunning(&succeeded)) {
            update_->Cancel();
        }
        update_.reset();
    }
    status_.reset();
    parser_.reset();
    ShutDownNetwork();
}

void VaxoProduct::ShutDownNetwork()
{
    if (downloader_) {
        // Shared with the action, because the wait may end at the deadline and the action still
        // run later.
        auto down = std::make_shared<bool>(false);
        if (downloader_->Shutdown(ovk::Action([down] { *down = true; }))) {
            PumpUntil([&] { return *down; }, ovk::NetworkNow() + kShutdownWaitNs);
        }
    }
    std::shared_ptr<ovk::Network> network;
    {
        // CancelAll may read network_ on another thread, so the pointers change under the lock.
        // The slow shutdown runs outside it, on the local copy, so CancelAll is not held up. The
        // downloader is released first because it was given a plain pointer to the network.
        std::lock_guard<std::mutex> hold(networkLock_);
        downloader_.reset();
        network = std::move(network_);
    }
    if (network) {
        network->ShutdownAndWait();
    }
}

void VaxoProduct::CancelAll()
{
    LogVaxo(LOG_DEBUG, "CancelAll received");
    // Set before the dispatcher is woken, or the woken loop could test the flag too early and go
    // back to waiting.
    cancelled_.exchange(true);
    {
        // A transfer waiting in the dispatcher wakes and sees the flag.
        std::lock_guard<std::mutex> hold(networkLock_);
        if (network_) {
            if (ovk::Dispatcher* dispatcher = network_->GetDispatcher()) {
                // The empty action only makes RunOne return, so that PumpUntil tests its condition
                // again.
                dispatcher->Post(ovk::Action([] {}));
            }
        }
    }
    {
        // Taking the lock and letting it go closes a gap: a waiter that tests the flag under this
        // lock has either begun to wait, and gets the notification, or tests after the flag was
        // set.
        std::lock_guard<std::mutex> hold(cancelWaitLock_);
    }
    cancelWait_.notify_all();
}

void VaxoProduct::ReportError(ErrorCode code, const std::string& detail)
{
    if (!errorCallback_) {
        throw std::bad_function_call();
    }
    errorCallback_(code, detail);
}

VaxoProduct::ErrorCode VaxoProduct::CreateDownloader()
{
    if (downloader_) {
        return ErrorCode::None;
    }
    std::shared_ptr<ovk::Network> network;
    if (ovk::CreateStandardNetwork(&network) != ovk::NET_OK || !network) {
        LogVaxo(LOG_ERROR, "Failed to create network service");
        return ErrorCode::Other;
    }
    std::shared_ptr<ovk::Network> previous;
    {
        std::lock_guard<std::mutex> hold(networkLock_);
        // An earlier attempt may have made a network and then failed to make a downloader. Its
        // network is swapped out under the lock and shut down outside it.
        previous = std::move(network_);
        network_ = network;
    }
    if (previous) {
        previous->ShutdownAndWait();
    }
    ovk::StandardDownloaderParams params = settings_.downloader;
    params.network = network.get();
    params.protocols = 3;
    std::shared_ptr<ovk::Downloader> downloader;
    if (ovk::CreateStandardDownloader(&downloader, params) != ovk::DOWNLOAD_OK || !downloader) {
        LogVaxo(LOG_ERROR, "Failed to create standard downloader instance");
        return ErrorCode::Other;
    }
    {
        std::lock_guard<std::mutex> hold(networkLock_);
        downloader_ = downloader;
    }
    const std::shared_ptr<ovk::DownloadServerSet> set = downloader->GetServerSet("patch-service");
    // Only scheme, host and port go to the server set; the path travels with each request.
    ovk::DownloadServerInfo server{ovk::URL(patchServiceUrl_, ovk::URL::SCHEME | ovk::URL::HOST | ovk::URL::PORT)};
    server.ParseURLOptions();
    if (!set || set->AddServer(server) != ovk::DOWNLOAD_OK) {
        LogVaxo(LOG_ERROR, "Failed to add patching url to server set " + patchServiceUrl_.ToString());
        return ErrorCode::Other;
    }
    return ErrorCode::None;
}

// Runs queued network work on the calling thread until done() holds. The deadline is a point on
// the NetworkNow clock, not a duration. Returns done() at the end, so false means the deadline
// passed or the dispatcher stopped; without a dispatcher it does not wait at all.
bool VaxoProduct::PumpUntil(const std::function<bool()>& done, std::int64_t deadline)
{
    ovk::Network* network = network_.get();
    ovk::Dispatcher* dispatcher = network ? network->GetDispatcher() : nullptr;
    if (!dispatcher) {
        return done();
    }
    // Wakes the dispatcher at the deadline, so no wait outlasts it.
    auto expired = std::make_shared<bool>(false);
    network->GetTimerService()->PostAt(deadline, ovk::Action([expired] { *expired = true; }));
    while (!done() && !*expired) {
        if (!dispatcher->RunOne()) {
            break;
        }
    }
    return done();
}

// out is written only after a transfer reported success; an empty body then leaves it empty and
// gives Sync. A cancel is reported as Network.
VaxoProduct::ErrorCode VaxoProduct::DownloadPatchServiceFile(const ovk::URL& url, const char* serverSet,
                                                             std::string& out)
{
    const ErrorCode created = CreateDownloader();
    if (created != ErrorCode::None) {
        return created;
    }
    if (cancelled_.load()) {
        return ErrorCode::Network;
    }
    ovk::DownloadRequest request;
    request.type = ovk::DOWNLOAD_REQ_GET;
    request.serverSet = serverSet;
    // Below the server's prefix: the path without its leading '/' characters, and the query.
    const char* path = url.Path() ? url.Path() : "";
    while (*path == '/') {
        ++path;
    }
    request.resource = ovk::URL(nullptr, nullptr, nullptr, 0, path, url.Query(), nullptr);

    crv::intrusive_ptr<vaxo::DownloadBufferSink> sink(new vaxo::DownloadBufferSink);
    sink->SetSizeLimit(settings_.bodyLimit);
    auto transfer = std::make_shared<Transfer>();
    // The action's copy of transfer keeps result alive for the downloader when this call returns
    // early.
    const std::uint64_t id =
        downloader_->Download(request, sink.get(), &transfer->result, ovk::Action([transfer] { transfer->done = true; }));

    const std::int64_t deadline = ovk::NetworkNow() + static_cast<std::int64_t>(settings_.transferTimeoutNs);
    PumpUntil([&] { return transfer->done || cancelled_.load(); }, deadline);

    if (!transfer->done) {
        // Cancelled, timed out or the network stopped: never a success.
        if (id != 0) {
            downloader_->Cancel(id);
        }
        if (!cancelled_.load()) {
            LogVaxo(LOG_ERROR, "Download error - transfer did not complete");
        }
        return ErrorCode::Network;
    }
    // A cancel wins even over a transfer that completed meanwhile.
    if (cancelled_.load()) {
        return ErrorCode::Network;
    }
    const ErrorCode result = OnDownloadError(transfer->result);
    if (result != ErrorCode::None) {
        return result;
    }
    const std::vector<std::uint8_t>& body = sink->Buffer();
    out.assign(body.begin(), body.end());
    if (out.empty()) {
        LogVaxo(LOG_ERROR, "Sync retrieved an empty file");
        return ErrorCode::Sync;
    }
    return ErrorCode::None;
}

VaxoProduct::ErrorCode VaxoProduct::FetchPatchServiceTable(const char* name, std::string& out)
{
    // The set name must match the one CreateDownloader adds the server to; only the path and query
    // of this URL go into the request.
    return DownloadPatchServiceFile(patchServiceUrl_.Append(name), "patch-service", out);
}

// Failed name resolution and unavailable content become Cdn; the other listed failures become
// Network. A code not listed gets a second log line and also becomes Network, so it never counts
// as success.
VaxoProduct::ErrorCode VaxoProduct::OnDownloadError(std::uint32_t downloadCode)
{
    if (downloadCode != ovk::DOWNLOAD_OK) {
        LogVaxo(LOG_ERROR, std::string("Download error - ") + ovk::GetDownloadErrorName(downloadCode));
    }
    switch (downloadCode) {
    case ovk::DOWNLOAD_OK:
        return ErrorCode::None;
    // A cancelled or refused transfer has no whole body: it failed.
    case ovk::DOWNLOAD_CANCELED:
    case ovk::DOWNLOAD_ERR_REJECTED:
    case ovk::DOWNLOAD_ERR_FAILURE:
    case ovk::DOWNLOAD_ERR_INVALID_ARGUMENT:
    case ovk::DOWNLOAD_ERR_BAD_URL:
    case ovk::DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED:
        return ErrorCode::Network;
    case ovk::DOWNLOAD_ERR_NAME_RESOLUTION_FAILED:
    case ovk::DOWNLOAD_ERR_NOT_AVAILABLE:
        return ErrorCode::Cdn;
    default:
        LogVaxo(LOG_ERROR, "Unhandled download error!");
        return ErrorCode::Network;
    }
}

}  // namespace Bootstrapper
