#pragma once
// The downloader: fetches a resource from the servers of a named server set,
// racing and failing over between their hosts, and hands the bytes in order
// to a download sink.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "async/action.h"
#include "crv/atomic_ref_count_base.h"
#include "fetcher/fetcher.h"
#include "net/netaddress.h"
#include "net/network.h"
#include "net/url.h"

namespace ovk {

enum DownloadError : uint32_t {
    DOWNLOAD_OK = 0,
    DOWNLOAD_CANCELED = 1,
    DOWNLOAD_ERR_FAILURE = 2,
    DOWNLOAD_ERR_INVALID_ARGUMENT = 3,
    DOWNLOAD_ERR_REJECTED = 4,
    DOWNLOAD_ERR_BAD_URL = 5,
    DOWNLOAD_ERR_NAME_RESOLUTION_FAILED = 6,
    DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED = 7,
    DOWNLOAD_ERR_NOT_AVAILABLE = 8,
};

const char* GetDownloadErrorName(uint32_t code);

enum DownloadFlags : uint32_t {
    // Keeps to one host once data flows; its bytes are hashed; no-cache fetches.
    DOWNLOAD_FLAG_RETRY = 1,
    DOWNLOAD_FLAG_DISABLE_HOST_RACING = 2,
    // The resource may change between fetches: one fetch at a time, each from
    // the requested offset, no soft time-outs.
    DOWNLOAD_FLAG_DYNAMIC = 4,
};

// "retry|disable-host-racing|dynamic" for the set bits, "none" for 0; cut to
// the buffer and always terminated. Returns the buffer.
const char* FormatDownloadFlags(uint32_t flags, char* buffer, size_t size);

enum DownloadRequestType : uint32_t {
    DOWNLOAD_REQ_NONE = 0,
    DOWNLOAD_REQ_GET = 1,
    DOWNLOAD_REQ_SIZE = 2,
};

struct DownloadRequest {
    DownloadRequest() = default;
    uint32_t type = DOWNLOAD_REQ_GET;
    // Null means "default". Read only during Download; the downloader keeps a copy.
    const char* serverSet = nullptr;
    // Path and query below the server's URL prefix.
    URL resource;
    uint64_t offset = 0;
    // All ones: to the end of the resource.
    uint64_t size = ~uint64_t(0);
    uint32_t priority = 0;
    uint32_t flags = 0;
};

struct DownloadServerInfo {
    DownloadServerInfo() = default;
    explicit DownloadServerInfo(const URL& prefix) : url(prefix) {}
    // Reads "fallback" (1 makes a fallback server) and "maxhosts" from the
    // prefix's query, then drops the query.
    void ParseURLOptions();

    URL url;
    // Larger is preferred.
    int32_t priority = 0;
    bool fallback = false;
    // All ones: no limit.
    uint32_t maxHosts = ~uint32_t(0);
};

struct DownloadInfo {
    uint64_t downloadId = 0;
    // Offset in the resource of the data that follows.
    uint64_t downloadOffset = 0;
    // All ones: unknown.
    uint64_t downloadSize = 0;
    uint64_t totalSize = ~uint64_t(0);
    void Clear()
    {
        downloadId = 0;
        downloadOffset = 0;
        downloadSize = 0;
        totalSize = ~uint64_t(0);
    }
};

struct DownloadContent {
    const void* data = nullptr;
    uint32_t size = 0;
    // Offset in the resource of the piece's first byte.
    uint64_t fileOffset = 0;
    // The host that sent the piece.
    NetworkAddress address;
};

struct DownloadStatistics {
    double averageThroughput = 0.0;
    double currentThroughput = 0.0;
    uint64_t totalBytes = 0;
};

// The receiver of one download. Begin comes first, then Content pieces in
// increasing, gap-free order, then exactly one Complete; all on the network's
// dispatcher thread.
class DownloadSink : public crv::atomic_ref_count_base<DownloadSink> {
public:
    virtual void Init(uint64_t downloadId, const DownloadRequest& request) = 0;
    // False refuses the download.
    virtual bool Begin(uint64_t downloadId, const DownloadInfo& info) = 0;
    // False refuses the rest.
    virtual bool Content(uint64_t downloadId, const DownloadContent& content) = 0;
    virtual void Complete(uint64_t downloadId, DownloadError result) = 0;
};

struct ServerSetsReadyInfo {
    uint32_t serverCount = 0;
    uint32_t hostCount = 0;
};

class DownloadListener {
public:
    virtual ~DownloadListener() = default;
    // A server's initialisation or re-resolution ended with an error.
    virtual void OnServerResolved(const DownloadServerInfo& server, uint32_t hostCount) {}
    // Every server of every set has finished its first initialisation.
    virtual void OnServerSetsReady(const ServerSetsReadyInfo& info) {}
    virtual void OnStalled(const uint64_t& stalledFor) {}
    virtual void OnStallCleared() {}
};

class DownloadServerSet : public std::enable_shared_from_this<DownloadServerSet> {
public:
    virtual ~DownloadServerSet() = default;
    // done runs once the server's hosts are known (or its initialisation failed).
    virtual void AddServer(const DownloadServerInfo& info, uint32_t* numHosts, DownloadError* result,
                           Action&& done) = 0;
    virtual const char* GetName() const = 0;
    virtual bool SetThroughputLimit(double limit) = 0;
    virtual double GetThroughputLimit() const = 0;
    virtual void ClearThroughputLimit() = 0;

    // Without a completion of the caller's own; the result is that known at
    // return (DOWNLOAD_ERR_PROTOCOL_NOT_SUPPORTED is known at once).
    DownloadError AddServer(const DownloadServerInfo& info);
};

class Downloader : public std::enable_shared_from_this<Downloader> {
public:
    virtual ~Downloader() = default;
    virtual void SetFetcher(const char* scheme, const std::shared_ptr<Fetcher>& fetcher) = 0;
    virtual void AddListener(const std::shared_ptr<DownloadListener>& listener) = 0;
    // Made on first use; null means "default".
    virtual std::shared_ptr<DownloadServerSet> GetServerSet(const char* name) = 0;
    // Returns the download ID, 0 when the request is refused. The sink gets
    // exactly one Complete either way (a refused request: Begin with a cleared
    // info, then Complete with DOWNLOAD_ERR_INVALID_ARGUMENT, both with ID 0);
    // *result holds the result when done runs.
    virtual uint64_t Download(const DownloadRequest& request, DownloadSink* sink, DownloadError* result,
                              Action&& done) = 0;
    virtual void Cancel(uint64_t downloadId) = 0;
    virtual void CancelServerSet(const char* name) = 0;
    virtual void GetStatistics(DownloadStatistics* out) = 0;
    virtual void ResetStatistics() = 0;
    // Cancels everything; done runs on the dispatcher thread once every sink
    // has completed and the fetchers have shut down. False when the network
    // has already been shut down (done is then dropped unrun).
    virtual bool Shutdown(Action&& done) = 0;
    virtual void Shutdown() = 0;

    // Without a completion of the caller's own.
    uint64_t Download(const DownloadRequest& request, DownloadSink* sink);
};

class IStandardCountermeasure {
public:
    virtual ~IStandardCountermeasure() = default;
    virtual void EnableTierTwoNoCache(const std::string& resourcePath) = 0;
};

class ProxyInfoService;

struct StandardDownloaderParams {
    // Reads DL2_STAT_FILE.
    StandardDownloaderParams();

    ProxyInfoService* proxyInfoService = nullptr;
    bool disableProxy = false;
    // Required; must be shared-owned.
    Network* network = nullptr;
    // 1: a fetcher for "http"; 2: a TLS network and a fetcher for "https".
    uint32_t protocols = 0;
    // Bit 0: the event analyzer looks for the transparent-proxy pattern.
    uint32_t eventAnalyzerFlags = 0;
    // Durations are nanoseconds of the monotonic clock.
    uint64_t timerInterval = 1000000000ull; // raised to 10 ms at least
    uint32_t leadingFetchBytes = 16384;
    uint64_t fetchStartSoftTimeout = 5000000000ull;
    uint64_t fetchStartHardTimeout = 15000000000ull;
    uint64_t fetchDataSoftTimeout = 3000000000ull;
    uint64_t fetchDataHardTimeout = 30000000000ull;
    // A fetch that receives fewer than lowSpeedLimit bytes a second over the
    // last lowSpeedTime is stalled: cancelled as a failed attempt.
    uint32_t lowSpeedLimit = 1024;
    uint64_t lowSpeedTime = 20000000000ull;
    double serverErrorPenalty = 10.0;
    double protocolErrorPenalty = 2.0;
    double notFoundPenalty = 5.0;
    double networkErrorPenalty = 1.0;
    uint64_t notFoundHoldTime = 10000000000ull;
    uint64_t retryHoldTime = 10000000000ull;
    // The server sets' minimum usable hosts.
    uint32_t serverSetThreshold = 3;
    // The server sets' exploration interval.
    uint64_t serverSetPeriod = 86400000000000ull;
    // The server sets' maximum fetches per host; above 4 counts as 4.
    uint32_t serverSetLimit = 2;
    uint32_t maxFetchAttempts = 5;
    uint32_t maxFetchAttemptsPerHost = 5;
    uint64_t stallReportDelay = 5000000000ull;
    bool proxyBypass = false;
    // 0 turns the periodic host update off.
    uint64_t hostUpdateInterval = 300000000000ull;
    uint64_t penaltyBase = 5000000000ull;
    uint64_t penaltyMax = 120000000000ull;
    uint64_t penaltyResetTime = 900000000000ull;
    // Taken over by the downloader.
    DownloadListener* listener = nullptr;
    const char* statFile = nullptr;
    // Settings of the fetchers the factory makes (network is set by it).
    HTTPFetcherParams fetcherParams;
};

DownloadError CreateStandardDownloader(std::shared_ptr<Downloader>* out, const StandardDownloaderParams& params);

} // namespace ovk
