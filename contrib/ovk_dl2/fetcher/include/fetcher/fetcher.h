#pragma once
// The fetcher interface: single HTTP/1.1 transfers of one byte range (or only
// the size) of a resource from one network address, reported to a sink.
#include <atomic>
#include <cstdint>
#include <memory>

#include "async/action.h"
#include "fetcher/fetch.h"
#include "net/network.h"

namespace ovk {

// Receives one fetch. Counted: each request holds a reference from creation to
// destruction; the last release calls Release.
class FetchSink {
public:
    virtual ~FetchSink() = default;
    virtual void Init(uint64_t fetchId, const FetchRequest& request) = 0;
    // Each time a request header is about to be sent (again after a redirect).
    virtual void Issue(uint64_t fetchId, const FetchResource& resource) = 0;
    // The resource as the response reported it; false rejects the fetch.
    virtual bool Begin(uint64_t fetchId, const FetchResource& resource) = 0;
    virtual bool Content(uint64_t fetchId, const void* bytes, uint64_t offset, uint32_t count) = 0;
    // Exactly once per fetch, last.
    virtual void End(uint64_t fetchId, FetchError error) = 0;
    // The last reference went.
    virtual void Release() = 0;
    // Before End with FETCH_ERR_NOT_FOUND: the answer was 416, the resource
    // has no bytes at the offset asked, not a 404 for the whole resource.
    virtual void PastEnd(uint64_t /*fetchId*/) {}

    void add_ref() noexcept { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    void release() noexcept
    {
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            Release();
    }

private:
    std::atomic<uint32_t> m_refCount{0};
};

struct HTTPFetcherParams {
    // Reads DL2_HTTP_STAT_FILE.
    HTTPFetcherParams();

    // Connection limit of a host reached directly.
    uint32_t maxConnectionsPerHost = 2;
    // Limit of new connections per scheduler run, and of a host reached
    // through a proxy.
    uint32_t maxConnections = 10;
    Network* network = nullptr;
    bool keepAlive = true;
    // An idle connection older than this is dropped.
    int64_t reuseTimeout = 500000000;
    // A connection takes another request only while the bytes still expected
    // on it are at most this, and it holds at most maxPipelineRequests.
    uint32_t maxPipelineBytes = 4096;
    uint32_t maxPipelineRequests = 3;
    int64_t updateInterval = 1000000000;
    int64_t connectTimeout = 2000000000;
    // Connection attempts from an empty pool after which a failing connect
    // fails the host's queued requests.
    uint32_t hostFailureThreshold = 2;
    const char* statFile = nullptr;
    // Limits that keep a fetch from waiting forever: a response header that
    // does not arrive, or a body that stops, within this fails the fetch.
    int64_t responseTimeout = 30000000000ll;
    // Most redirects one fetch follows.
    uint32_t maxRedirects = 8;
};

class Fetcher : public std::enable_shared_from_this<Fetcher> {
public:
    virtual ~Fetcher() = default;
    // The caller sets *result to FETCH_OK first; done runs once the fetch has
    // ended (right after the sink's End). Called on the network's dispatcher
    // thread. Returns the fetch ID.
    virtual uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchError* result, Action&& done) = 0;
    // Any thread; only posts.
    virtual FetchError Cancel(uint64_t fetchId) = 0;
    virtual bool Shutdown(Action&& done) = 0;
    virtual void Shutdown() = 0;
    virtual const HTTPFetcherParams& GetParams() const = 0;

    // Without a completion of the caller's own.
    uint64_t Fetch(const FetchRequest& request, FetchSink* sink, FetchError* result)
    {
        return Fetch(request, sink, result, Action([] {}));
    }
};

// Always 0.
uint32_t CreateHTTPFetcher(std::shared_ptr<Fetcher>* out, const HTTPFetcherParams& params);

} // namespace ovk
