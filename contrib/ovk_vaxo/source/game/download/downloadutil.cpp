/*
 * Provides a downloader, either the one given in the parameters or one built here on its own
 * network. For its own, it also starts a thread that runs the network's dispatcher until that
 * stops. The destructor shuts down the downloader, then the network, then joins the thread; that
 * order is needed because the downloader must be shut down before its network. If construction
 * fails, m_downloader stays null and no thread is started.
 */
#include "game/vaxo/downloadutil.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "async/dispatcher.h"
#include "downloader/downloader.h"
#include "net/network.h"
#include "util/log.h"

namespace vaxo {

namespace {

constexpr const char* CATEGORY = "DownloadUtil";
// Thirty seconds in nanoseconds.
constexpr int64_t SHUTDOWN_LIMIT_NS = 30000000000ll;

// The network library's standard downloader for a network this object made.
ovk::DownloadError MakeStandardDownloader(std::shared_ptr<ovk::Downloader>* out,
                                          const ovk::StandardDownloaderParams& params)
{
    return ovk::CreateStandardDownloader(out, params);
}

}  // namespace

DownloadUtil::DownloadUtil(const Params& params) : m_params(params)
{
    // A supplied downloader is used as it is: the listener and servers in the parameters are not
    // applied to it, and with no thread started, the destructor does not shut it down.
    if (m_params.downloader) {
        m_downloader = m_params.downloader;
        return;
    }
    std::shared_ptr<ovk::Network> network;
    if (ovk::CreateStandardNetwork(&network) != ovk::NET_OK || !network) {
        VAXO_LOG(LOG_ERROR, CATEGORY, "failed to create network service");
        return;
    }
    ovk::StandardDownloaderParams dp;
    dp.network = network.get();
    dp.protocols = 3;
    // Several objects are in flight at once: each request gets a connection of
    // its own rather than waiting behind another's response, which a server
    // that corks its responses holds back until the connection goes idle.
    dp.fetcherParams.maxPipelineRequests = 0;
    if (m_params.analyzeEvents)
        dp.eventAnalyzerFlags = 1;
    std::shared_ptr<ovk::Downloader> downloader;
    if (MakeStandardDownloader(&downloader, dp) != ovk::DOWNLOAD_OK || !downloader) {
        VAXO_LOG(LOG_ERROR, CATEGORY, "failed to create standard downloader instance");
        // No dispatcher thread runs yet: shut down without waiting for one.
        network->Shutdown();
        return;
    }
    if (m_params.listener)
        downloader->AddListener(m_params.listener);
    if (!m_params.servers.empty()) {
        std::shared_ptr<ovk::DownloadServerSet> set = downloader->GetServerSet("default");
        for (const std::string& text : m_params.servers) {
            ovk::DownloadServerInfo info{ovk::URL(text)};
            info.ParseURLOptions();
            // A server that cannot be added only costs a warning, and the others are still
            // registered.
            const ovk::DownloadError result = set ? set->AddServer(info) : ovk::DOWNLOAD_ERR_FAILURE;
            if (result != ovk::DOWNLOAD_OK)
                VAXO_LOGA(LOG_WARNING, CATEGORY, "failed to register download server '%s': %s", text,
                          ovk::GetDownloadErrorName(result));
        }
    }
    m_downloader = std::move(downloader);
    m_network = network;
    // The thread holds its own reference, so the network outlives the dispatcher loop, and gives
    // it up before it ends. The lambda is mutable so that the captured pointer can be reset.
    m_thread = std::thread([network]() mutable {
        ovk::Dispatcher* dispatcher = network->GetDispatcher();
        while (dispatcher && dispatcher->RunOne()) {
        }
        network.reset();
    });
}

DownloadUtil::~DownloadUtil()
{
    if (m_thread.joinable()) {
        if (m_downloader)
            ShutdownDownloader(m_downloader);
        // The join returns only after RunOne has returned false, so the network has to be shut
        // down first.
        m_network->ShutdownAndWait();
        m_thread.join();
    }
    m_network.reset();
    m_downloader.reset();
}

// Asks the downloader to stop and blocks until its callback reports completion. Returns false if
// the request is refused or the time limit passes.
bool DownloadUtil::ShutdownDownloader(const std::shared_ptr<ovk::Downloader>& downloader)
{
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    const int64_t start = ovk::NetworkNow();
    // Shared with the callback rather than kept on the stack: after a timeout this function
    // returns, and a late callback must still find the mutex and flag alive.
    auto waiter = std::make_shared<Waiter>();
    if (!downloader->Shutdown(ovk::Action([waiter] {
            std::lock_guard<std::mutex> lock(waiter->mutex);
            waiter->done = true;
            waiter->cv.notify_all();
        }))) {
        VAXO_LOG(LOG_ERROR, CATEGORY, "downloader shutdown requested after network shutdown");
        return false;
    }
    std::unique_lock<std::mutex> lock(waiter->mutex);
    // The loop tests the flag again after each wake-up, which covers spurious ones. The 100 ms
    // wait lets the time limit be checked even if no notification comes.
    while (!waiter->done) {
        waiter->cv.wait_for(lock, std::chrono::milliseconds(100));
        if (!waiter->done && ovk::NetworkNow() - start > SHUTDOWN_LIMIT_NS) {
            VAXO_LOG(LOG_ERROR, CATEGORY, "downloader shutdown timeout");
            break;
        }
    }
    return waiter->done;
}

}  // namespace vaxo
