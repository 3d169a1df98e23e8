/*
 * Downloads a path from one of several servers, moving on to the next when one does not answer in
 * time. DownloadFromServers sorts the list, copies it, and starts one attempt per server, each
 * with its own callback object in front of the caller's. An attempt that answers first keeps the
 * caller; one that is too slow is detached and its later events no longer reach the caller.
 * Attempts, answered or detached, feed latency, throughput and failures back into the list, and
 * Score turns these into the order of later downloads. The list's lock guards the servers and the
 * tried set, while each attempt has a lock of its own.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/text/string.h"
#include "base/time/time.h"
#include "streaming/url_client.h"

namespace Corvane::URL {

// One server's attempt at a download: forwards to the caller's callback
// until the download gives up on it, then goes on silently and refuses its
// next data.
class MultiServerCallback final : public HttpCallback {
public:
    // The base class is initialised before m_caller, so the caller pointer is still set when its
    // timeout is read, although it is moved from afterwards.
    MultiServerCallback(std::shared_ptr<IUrlCallback> caller, ServerList* list, const ServerList::Server& server)
        : HttpCallback(nullptr, caller->GetTimeout()), m_caller(std::move(caller)), m_address(server.address),
          m_list(list), m_start(Time::GetNanosecondCounter()) {
        if (const HeaderMap* headers = m_caller->GetHeaders()) m_ownHeaders = *headers;
        // Replaces a Host header from the caller, for this server alone; the caller's own map is
        // untouched because the headers were copied.
        if (!server.hostName.empty()) m_ownHeaders["Host"] = server.hostName;
        // The attempt itself does not block: DownloadFromServers has to watch the switch delay,
        // and waits on the caller's callback at the end.
        SetBlocking(false);
    }

    std::uint8_t GetAccessType() override { return Attached() ? m_caller->GetAccessType() : HttpCallback::GetAccessType(); }
    const Range* GetRange() override { return Attached() ? m_caller->GetRange() : HttpCallback::GetRange(); }
    const Cookie* GetCookie() override { return Attached() ? m_caller->GetCookie() : HttpCallback::GetCookie(); }
    const HeaderMap* GetHeaders() override { return &m_ownHeaders; }
    const char* GetContentType() override { return Attached() ? m_caller->GetContentType() : nullptr; }
    const char* GetBody() override { return Attached() ? m_caller->GetBody() : nullptr; }
    std::uint32_t GetTimeout() override { return Attached() ? m_caller->GetTimeout() : HttpCallback::GetTimeout(); }
    const char* GetMethod() override { return Attached() ? m_caller->GetMethod() : HttpCallback::GetMethod(); }
    bool WantsBody() override { return Attached() ? m_caller->WantsBody() : true; }
    bool ShouldStop() override {
        std::lock_guard<Lock::CriticalSection> guard(m_lock);
        return m_caller ? m_caller->ShouldStop() : false;
    }

    void OnContentLength(std::uint64_t length) override {
        std::lock_guard<Lock::CriticalSection> guard(m_lock);
        if (m_caller) m_caller->OnContentLength(length);
    }
    void OnStatusCode(std::uint32_t status) override {
        std::lock_guard<Lock::CriticalSection> guard(m_lock);
        if (m_caller) m_caller->OnStatusCode(status);
    }
    bool OnData(const void* data, std::uint32_t size) override {
        std::lock_guard<Lock::CriticalSection> guard(m_lock);
        m_received += size;
        // After detaching, the false result refuses the data. The bytes are counted either way.
        return m_caller ? m_caller->OnData(data, size) : false;
    }

    void OnResponseStarted() override {
        {
            std::lock_guard<Lock::CriticalSection> guard(m_lock);
            if (m_caller) {
                m_answered = true;
                // Flag and event are set under the same lock that DetachUnlessAnswered takes, so
                // an attempt is either answered or detached, not both.
                m_answeredEvent.Signal();
                m_caller->OnResponseStarted();
            }
        }
        // Latency is recorded for a detached attempt too, so a slow server's late answer still
        // lowers its score. The + 1 keeps a measured time above zero.
        const double latency = static_cast<double>(Time::GetNanosecondCounter() - m_start + 1);
        std::lock_guard<Lock::CriticalSection> guard(m_list->m_lock);
        if (ServerList::Server* server = m_list->Find(m_address)) {
            server->latency.Add(latency);
            server->maxLatency = std::max(server->maxLatency, server->latency.Average());
        }
    }

    void OnComplete(std::int32_t result) override {
        std::uint64_t received;
        {
            std::lock_guard<Lock::CriticalSection> guard(m_lock);
            received = m_received;
            if (m_caller) {
                m_answered = true;
                m_answeredEvent.Signal();
                m_caller->OnComplete(result);
            }
        }
        {
            // Taken only after the attempt's own lock is released, so the two locks are not nested
            // here.
            std::lock_guard<Lock::CriticalSection> guard(m_list->m_lock);
            if (ServerList::Server* server = m_list->Find(m_address)) {
                if (result == kResultSuccess) {
                    const double elapsed = static_cast<double>(Time::GetNanosecondCounter() - m_start + 1);
                    // Bytes per second from nanoseconds: 2000000 bytes in 500000000 ns give
                    // 4000000.
                    server->throughput.Add(static_cast<double>(received) * 1e9 / elapsed);
                    server->maxThroughput = std::max(server->maxThroughput, server->throughput.Average());
                    m_list->m_bestThroughput = std::max(m_list->m_bestThroughput, server->throughput.Average());
                } else if (result == kResultFailure || result == kResultTimeout || result == kResultNotFound ||
                           result == kResultForbidden || result == kResultHostNotResolved ||
                           result == kResultCannotConnect) {
                    // Only these results count against the server; others, such as not modified,
                    // change neither failures nor throughput.
                    server->failures += 1;
                }
            }
        }
        HttpCallback::OnComplete(result);
    }

    bool WaitAnswered(std::uint32_t ms) {
        {
            // An answer that came before the wait is seen in the flag, without relying on the
            // event.
            std::lock_guard<Lock::CriticalSection> guard(m_lock);
            if (m_answered) return true;
        }
        return m_answeredEvent.Wait(ms);
    }

    // True when the attempt was detached; false when it answered meanwhile.
    bool DetachUnlessAnswered() {
        std::lock_guard<Lock::CriticalSection> guard(m_lock);
        if (m_answered) return false;
        m_caller.reset();
        return true;
    }

private:
    bool Attached() {
        std::lock_guard<Lock::CriticalSection> guard(m_lock);
        return m_caller != nullptr;
    }

    // Null once the attempt is detached.
    std::shared_ptr<IUrlCallback> m_caller;
    Thread::Event m_answeredEvent;
    // The server is looked up by address on each update, because sorting or adding servers moves
    // the entries and a kept pointer would go stale.
    std::string m_address;
    // Keeps the list alive for a detached attempt that outlasts the download call.
    Lock::RefPtr<ServerList> m_list;
    std::int64_t m_start;
    std::uint64_t m_received = 0;
    Lock::CriticalSection m_lock;
    bool m_answered = false;
    HeaderMap m_ownHeaders;
};

void ServerList::AddServer(const std::string& address, const std::string& hostName) {
    std::lock_guard<Lock::CriticalSection> guard(m_lock);
    Server server;
    server.address = address;
    server.hostName = hostName;
    m_servers.push_back(std::move(server));
}

void ServerList::ClearTried() {
    std::lock_guard<Lock::CriticalSection> guard(m_lock);
    m_tried.clear();
}

std::size_t ServerList::ServerCount() {
    std::lock_guard<Lock::CriticalSection> guard(m_lock);
    return m_servers.size();
}

ServerList::Server ServerList::Snapshot(std::size_t index) {
    std::lock_guard<Lock::CriticalSection> guard(m_lock);
    return index < m_servers.size() ? m_servers[index] : Server{};
}

// The caller must hold m_lock, and may use the pointer only while holding it. When two entries
// share an address, the first is found.
ServerList::Server* ServerList::Find(const std::string& address) {
    for (Server& server : m_servers) {
        if (server.address == address) return &server;
    }
    return nullptr;
}

double ServerList::Score(const Server& server) const {
    if (server.attempts == 0) return 146.41;
    const double scale = m_latencyScale * 1e6;
    const double x = std::min(1.0, server.latency.Average() / scale);
    double y;
    if (server.throughput.Average() == 0) {
        y = 1.1;
    } else {
        y = m_bestThroughput == 0 ? 0.1 : server.throughput.Average() / m_bestThroughput + 0.1;
    }
    return (1.1 - x) * 100 * (1.1 - server.failures / server.attempts) * (1.1 - server.timeouts / server.attempts) * y;
}

void ServerList::SortServers() {
    // When another thread holds the lock the old order is good enough, so sorting is skipped
    // instead of waited for.
    if (!m_lock.TryEnter()) return;
    // Weights are drawn once before the sort, since a comparison that drew new numbers each time
    // would not be a consistent order. They spread downloads over servers with similar scores.
    for (Server& server : m_servers) server.weight = RuntimeRandom::Next() % 100;
    std::stable_sort(m_servers.begin(), m_servers.end(), [this](const Server& a, const Server& b) {
        return Score(a) * a.weight > Score(b) * b.weight;
    });
    m_lock.Leave();
}

namespace {

bool HasScheme(const std::string& path) { return path.find("://") != std::string::npos; }

}  // namespace

bool DownloadFromServers(ServerList* list, const std::string& path, std::shared_ptr<IUrlCallback> callback) {
    // Any absolute URL bypasses the servers, whatever its scheme.
    if (!list || list->ServerCount() == 0 || HasScheme(path)) return ExecuteRequest(path, callback);
    Lock::RefPtr<ServerList> hold(list);
    list->SortServers();
    std::vector<ServerList::Server> order;
    std::size_t index = 0;
    {
        std::lock_guard<Lock::CriticalSection> guard(list->m_lock);
        list->m_latencyScale = 1000.0;
        order = list->m_servers;
        while (index < order.size() && list->m_tried.count(order[index].address)) ++index;
        // Starts at the first untried server: with three servers and the first two tried, index is
        // 2. When all were tried it starts over at 0.
        if (index == order.size()) index = 0;
    }
    bool started = false;
    for (;;) {
        const ServerList::Server& server = order[index];
        auto attempt = std::make_shared<MultiServerCallback>(callback, list, server);
        {
            std::lock_guard<Lock::CriticalSection> guard(list->m_lock);
            if (ServerList::Server* live = list->Find(server.address)) live->attempts += 1;
            list->m_tried[server.address] = attempt;
        }
        // Two extra bytes leave room for a separator and the terminating zero; the resize below
        // cuts the string to what was written.
        std::string url(server.address.size() + path.size() + 2, '\0');
        String::JoinPath(url.data(), url.size(), server.address.c_str(), path.c_str());
        url.resize(std::strlen(url.c_str()));
        started = ExecuteRequest(url, attempt);
        // The last server is not timed, as there is none left to switch to.
        if (index + 1 >= order.size()) break;
        if (!started) {
            ++index;
            continue;
        }
        if (attempt->WaitAnswered(list->m_switchDelayMs)) break;
        // The answer may arrive between the end of the wait and this call; the attempt then keeps
        // the caller and no timeout is counted.
        if (!attempt->DetachUnlessAnswered()) break;
        {
            std::lock_guard<Lock::CriticalSection> guard(list->m_lock);
            if (ServerList::Server* live = list->Find(server.address)) live->timeouts += 1;
        }
        ++index;
    }
    if (started && callback->IsBlocking()) callback->Wait();
    return started;
}

}  // namespace Corvane::URL
