#pragma once
// The URL client of the streaming storage: asynchronous HTTP and HTTPS
// requests described and answered through an IUrlCallback, and a download
// that fails over between the servers of a ServerList.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/misc/refcount.h"
#include "base/thread/sync.h"

namespace Corvane::URL {

enum Result : std::int32_t {
    kResultSuccess = 0,
    kResultFailure = 1,
    kResultTimeout = 2,
    kResultNotFound = 3,
    kResultNotModified = 4,
    kResultDataRefused = 5,
    kResultForbidden = 6,
    kResultHostNotResolved = 7,
    kResultCannotConnect = 8,
    kResultStopped = 9,
    kResultBadRequest = 10,
    kResultIncomplete = 12,
};

struct Range {
    std::int64_t first = -1;
    std::int64_t last = -1;
};

struct Cookie {
    const char* name = nullptr;
    const char* value = nullptr;
};

using HeaderMap = std::map<std::string, std::string>;

class IUrlCallback {
public:
    virtual ~IUrlCallback() = default;
    virtual std::uint8_t GetAccessType() = 0;
    virtual const Range* GetRange() = 0;
    virtual const Cookie* GetCookie() = 0;
    virtual const HeaderMap* GetHeaders() = 0;
    virtual const char* GetContentType() = 0;
    virtual const char* GetBody() = 0;
    virtual std::uint32_t GetTimeout() = 0;
    virtual const char* GetMethod() = 0;
    virtual void OnComplete(std::int32_t result) = 0;
    virtual void OnResponseStarted() = 0;
    virtual void OnContentLength(std::uint64_t length) = 0;
    virtual void OnStatusCode(std::uint32_t status) = 0;
    virtual bool OnData(const void* data, std::uint32_t size) = 0;
    virtual bool IsBlocking() = 0;
    virtual bool ShouldStop() = 0;
    virtual bool WantsBody() = 0;
    virtual void Wait() = 0;
};

class IDownloadBuffer {
public:
    virtual ~IDownloadBuffer() = default;
    virtual std::uint64_t GetSize() = 0;
    virtual void Reserve(std::uint64_t expected) = 0;
    virtual bool Write(const void* data, std::uint32_t size) = 0;
    virtual void Unused() {}
    virtual void Clear() = 0;
};

// A text buffer with a ceiling: what a server announces or sends never grows
// it past the limit (the write then fails and the request with it).
class StringBuffer_T : public IDownloadBuffer {
public:
    explicit StringBuffer_T(std::uint64_t limit = 64ull << 20) : m_limit(limit) {}
    std::uint64_t GetSize() override { return m_text.size(); }
    void Reserve(std::uint64_t expected) override;
    bool Write(const void* data, std::uint32_t size) override;
    void Clear() override { m_text.clear(); }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
    std::uint64_t m_limit;
};

class HttpCallback : public IUrlCallback {
public:
    HttpCallback(std::shared_ptr<IDownloadBuffer> buffer, std::uint32_t timeoutMs);

    std::uint8_t GetAccessType() override { return m_accessType; }
    const Range* GetRange() override { return &m_range; }
    const Cookie* GetCookie() override { return &m_cookie; }
    const HeaderMap* GetHeaders() override { return &m_headers; }
    const char* GetContentType() override { return nullptr; }
    const char* GetBody() override { return nullptr; }
    std::uint32_t GetTimeout() override { return m_timeoutMs; }
    const char* GetMethod() override { return m_method.c_str(); }
    void OnComplete(std::int32_t result) override;
    void OnResponseStarted() override {}
    void OnContentLength(std::uint64_t length) override;
    void OnStatusCode(std::uint32_t status) override { m_status.store(status); }
    bool OnData(const void* data, std::uint32_t size) override;
    bool IsBlocking() override { return m_blocking; }
    bool ShouldStop() override { return m_satisfied.load(); }
    bool WantsBody() override { return m_wantsBody; }
    void Wait() override;

    void Reset();
    void SetRange(std::int64_t first, std::int64_t last) { m_range = {first, last}; }
    void SetBlocking(bool blocking) { m_blocking = blocking; }
    void SetWantsBody(bool wants) { m_wantsBody = wants; }
    void SetMethod(std::string method) { m_method = std::move(method); }
    HeaderMap& Headers() { return m_headers; }
    std::int32_t ResultCode() const { return m_result.load(); }
    std::uint32_t StatusCode() const { return m_status.load(); }
    bool Completed() const { return m_completed.load(); }
    const std::shared_ptr<IDownloadBuffer>& Buffer() const { return m_buffer; }

private:
    bool m_blocking = true;
    std::uint8_t m_accessType = 0;
    std::atomic<bool> m_satisfied{false};
    std::atomic<bool> m_completed{false};
    bool m_wantsBody = true;
    std::atomic<std::uint32_t> m_status{0};
    std::atomic<std::int32_t> m_result{0};
    Range m_range;
    HeaderMap m_headers;
    Cookie m_cookie;
    std::uint32_t m_timeoutMs;
    std::string m_method = "GET";
    std::shared_ptr<IDownloadBuffer> m_buffer;
    std::uint64_t m_stored = 0;
    Thread::Event m_done;
};

std::shared_ptr<HttpCallback> MakeHttpRequest(std::shared_ptr<IDownloadBuffer> buffer, std::uint32_t timeoutMs);
void ResetHttpRequest(HttpCallback& request);

// Starts one request; true when it went out, and the callback then gets
// OnComplete exactly once. False when it could not be started (nothing is
// called back). A blocking callback is waited for before the return.
bool ExecuteRequest(const std::string& url, std::shared_ptr<IUrlCallback> callback);

// A CA file used in place of the system store for HTTPS (empty: the system's).
void SetCaFile(const std::string& path);

// A transfer that receives fewer than bytesPerSecond on average over seconds
// ends as a time-out, so a server that only trickles fails over to the next:
// 1024 bytes over 20 s unless a test shrinks them. Apart from it, a transfer
// that receives nothing for its own time-out ends as well.
void SetLowSpeedRule(std::uint32_t bytesPerSecond, std::uint32_t seconds);

class MovingAverage {
public:
    MovingAverage() : MovingAverage(8) {}
    explicit MovingAverage(std::int32_t window);
    void Add(double x);
    double Average() const { return m_average; }
    std::int32_t Count() const { return m_count; }

private:
    std::vector<double> m_samples;
    std::int32_t m_count = 0;
    double m_average = 0;
};

class MultiServerCallback;

// Servers ranked by latency, throughput, failures and time-outs with a
// random weight; a download tries the best first and moves on to the next
// when the first bytes have not come within a second.
class ServerList : public Lock::RefCounted {
public:
    struct Server {
        std::string address;
        MovingAverage latency;     // ns to the first response bytes
        MovingAverage throughput;  // bytes per second
        double failures = 0, attempts = 0, timeouts = 0;
        double maxLatency = 0, maxThroughput = 0;
        std::uint32_t weight = 0;
        std::string hostName;
    };

    void AddServer(const std::string& address, const std::string& hostName = "");
    void ClearTried();
    std::size_t ServerCount();
    // A copy of a server's record (tests and reports).
    Server Snapshot(std::size_t index);
    double Score(const Server& server) const;
    // Sorts only when the lock is free; the draws are the runtime's per-thread generator.
    void SortServers();

    // Fail-over timing; 1000 ms unless a test shrinks it.
    void SetSwitchDelayMs(std::uint32_t ms) { m_switchDelayMs = ms; }

private:
    friend bool DownloadFromServers(ServerList*, const std::string&, std::shared_ptr<IUrlCallback>);
    friend class MultiServerCallback;
    Server* Find(const std::string& address);

    std::vector<Server> m_servers;
    std::map<std::string, std::shared_ptr<MultiServerCallback>> m_tried;
    Lock::CriticalSection m_lock;
    double m_bestThroughput = 0;
    double m_latencyScale = 1000.0;
    std::uint32_t m_switchDelayMs = 1000;
};

bool DownloadFromServers(ServerList* list, const std::string& path, std::shared_ptr<IUrlCallback> callback);

// The runtime's per-thread pseudo-random generator: state x 214013 + 2531011,
// bits 16 to 30 of the new state (0 to 32767); the state starts at 1.
namespace RuntimeRandom {
void Seed(std::uint32_t seed);
std::uint32_t Next();
}  // namespace RuntimeRandom

// Stops the client's thread (process shut-down and tests).
void ShutdownClient();

}  // namespace Corvane::URL
