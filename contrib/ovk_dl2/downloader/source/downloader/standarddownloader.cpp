// The standard downloader's face, its factory and its statistics file.
#include <atomic>
#include <cstring>
#include <sstream>

#include "async/log.h"
#include "net/tls.h"
#include "ovk/base/file.h"
#include "standarddownloaderimpl.h"

namespace ovk {

namespace {
constexpr const char* kCategory = "Downloader";
// One flag for the whole process, so several downloaders with an unwritable file still log a
// single warning.
std::atomic<bool> g_statFileWarned{false};
} // namespace

// Builds the face, the implementation behind it and one fetcher per protocol asked for. The timer
// starts only once the fetchers are registered, and out is written only on success, so after an
// early return the caller's pointer is as it was.
DownloadError CreateStandardDownloader(std::shared_ptr<Downloader>* out, const StandardDownloaderParams& params)
{
    if (!params.network)
        return DOWNLOAD_ERR_INVALID_ARGUMENT;
    Network* network = params.network;
    // Shared ownership is taken of each service, which therefore must already be held by a
    // shared_ptr; shared_from_this fails otherwise.
    std::shared_ptr<Dispatcher> dispatcher = network->GetDispatcher()->shared_from_this();
    std::shared_ptr<NetworkResolver> resolver = network->GetResolver()->shared_from_this();
    std::shared_ptr<TimerService> timers = network->GetTimerService()->shared_from_this();
    std::shared_ptr<ProxyInfoService> proxy;
    if (!params.disableProxy) {
        if (params.proxyInfoService) {
            proxy = params.proxyInfoService->shared_from_this();
        } else {
            // A proxy service that cannot be created is not fatal: the error is logged and the
            // downloader runs with a null service, as if proxies were disabled.
            StandardProxyInfoServiceParams proxyParams;
            proxyParams.network = network;
            FetchError err = CreateStandardProxyInfoService(&proxy, proxyParams);
            if (err != FETCH_OK) {
                OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to initialize proxy information service: %s",
                        GetFetchErrorName(err));
                proxy.reset();
            }
        }
    }
    auto face = std::make_shared<StandardDownloader>();
    // The face is passed twice: as a weak pointer, since it owns the implementation and a shared
    // one would form a cycle, and as a raw pointer for the countermeasure. ReportEvent locks the
    // weak one first to keep the raw one valid.
    face->m_impl = std::make_shared<StandardDownloaderImpl>(std::weak_ptr<Downloader>(face), dispatcher, resolver,
                                                            proxy, timers, params, face.get());
    // The protocols value is a bit mask: 1 asks for http, 2 for https and 3 for both. A fetcher
    // that was asked for and cannot be made fails the whole creation.
    if (params.protocols & 1) {
        HTTPFetcherParams fetcherParams = params.fetcherParams;
        fetcherParams.network = network;
        std::shared_ptr<Fetcher> fetcher;
        if (CreateHTTPFetcher(&fetcher, fetcherParams) != 0 || !fetcher)
            return DOWNLOAD_ERR_FAILURE;
        face->SetFetcher("http", fetcher);
    }
    if (params.protocols & 2) {
        std::shared_ptr<Network> tls;
        if (CreateTLSNetwork(&tls, network) != NET_OK || !tls) {
            OVK_LOG(LOG_LEVEL_ERROR, kCategory, "failed to create TLS network");
            return DOWNLOAD_ERR_FAILURE;
        }
        HTTPFetcherParams fetcherParams = params.fetcherParams;
        fetcherParams.network = tls.get();
        std::shared_ptr<Fetcher> fetcher;
        if (CreateHTTPFetcher(&fetcher, fetcherParams) != 0 || !fetcher)
            return DOWNLOAD_ERR_FAILURE;
        face->SetFetcher("https", fetcher);
    }
    // StartTimer hands out weak pointers to the implementation, so it can run only after
    // make_shared has returned and not from the constructor.
    face->m_impl->StartTimer();
    *out = std::move(face);
    return DOWNLOAD_OK;
}

// Builds the whole text in memory and then replaces the file in one call. The download lists are
// read without a lock, so this must run where nothing else is changing them.
void StandardDownloaderImpl::UpdateStatFile()
{
    if (!m_params.statFile)
        return;
    std::ostringstream out;
    {
        // The byte count not yet sampled and the meter must be read under one lock: a sample taken
        // in between would move bytes from one to the other and falsify the sum.
        std::lock_guard<std::mutex> lock(m_statsMutex);
        out << "Total Throughput: average = " << m_meter.AverageRate() / 1000 << " kb/s, current = "
            << m_meter.CurrentRate() / 1000 << " kb/s, total bytes = " << (m_bytesNotSampled + m_meter.totalBytes)
            << " bytes\n";
    }
    out << "\nHost Statistics:\n";
    std::vector<std::shared_ptr<StandardDownloadServerSet>> sets;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sets = m_serverSets;
    }
    const int64_t now = NetworkNow();
    for (auto& set : sets) {
        {
            std::lock_guard<std::mutex> lock(set->MeterMutex());
            out << "  Server set '" << set->GetName() << "' (" << set->Meter().AverageRate() / 1000
                << " kb/s average, " << set->Meter().CurrentRate() / 1000 << " kb/s current, "
                << set->Meter().totalBytes << " bytes total):\n";
        }
        for (auto& server : set->Servers()) {
            char line[256];
            // A long URL is cut to fit the buffer, 255 characters with the indent, because
            // snprintf stops at the size it is given.
            snprintf(line, sizeof line, "    %s, priority %d", URLLogText(server->url).c_str(), server->priority);
            out << line << (server->proxied ? ", proxy" : "") << (server->complete ? "" : ", incomplete") << "\n";
            for (auto& host : server->hosts) {
                char address[64];
                snprintf(line, sizeof line, "      host %s (id %llu), throughput %f kb/s",
                         NetworkAddressToText(host.address, address, sizeof address),
                         static_cast<unsigned long long>(host.hostId), host.meter.rate / 1000);
                out << line;
                // Whole seconds, rounded down: a penalty with 1.5 s to go shows as 1s, and one in
                // its last second as 0s.
                if (host.penalty.until > now)
                    out << ", penalty (" << (host.penalty.until - now) / 1000000000 << "s remaining, "
                        << host.penalty.count << " errors)";
                if (host.numFetch)
                    out << " *** fetch " << host.numFetch;
                out << "\n";
                for (const auto* list : {&host.rejectRanges, &host.brokenRanges}) {
                    if (list->empty())
                        continue;
                    out << "        not found (" << list->size() << " requests):\n";
                    // A size with all bits set means a range without an end, so it is written as a
                    // name rather than as a 20-digit number.
                    for (const auto& r : *list)
                        out << "          " << URLLogText(r.url) << ", offset " << r.offset << ", size "
                            << (r.size == ~uint64_t(0) ? std::string("ULONGLONG_MAX") : std::to_string(r.size))
                            << "\n";
                }
            }
        }
    }
    out << "\nDownloads:\n";
    for (auto& d : m_activeDownloads)
        out << d->StatusText(now);
    if (!m_pendingDownloads.empty()) {
        out << "\nPending downloads:\n";
        for (auto& d : m_pendingDownloads)
            out << d->StatusText(now);
    }
    if (!m_retiredDownloads.empty()) {
        out << "\nRetired downloads:\n";
        for (auto& d : m_retiredDownloads)
            out << d->StatusText(now);
    }
    const std::string text = out.str();
    // The flag is exchanged only when the write failed, because the && stops before it on success;
    // the first failure logs and later ones stay silent.
    if (!ReplaceFileContents(m_params.statFile, text.data(), text.size()) && !g_statFileWarned.exchange(true))
        OVK_LOG(LOG_LEVEL_WARNING, kCategory, "error updating stat file '%s'", m_params.statFile);
}

} // namespace ovk
