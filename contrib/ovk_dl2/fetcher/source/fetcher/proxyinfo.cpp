/*
 * Finds the proxy addresses for a URL from environment variables, and runs that look-up away from
 * the caller's thread. EnvSyncProxyInfoService does the blocking part: FindProxy checks the
 * no_proxy list and picks one entry, and ResolveProxyText turns it into socket addresses.
 * StandardProxyInfoServiceImpl runs a SyncProxyInfoService, by default that one, on a thread per
 * query and posts the caller's action to the network's dispatcher. One mutex guards its shutdown
 * flag and its list of running queries, and ShutdownAndWait returns once that list is empty.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "async/log.h"
#include "fetcher/proxy.h"
#include "ovk/base/util.h"

namespace ovk {

namespace {

constexpr const char* kCategory = "Downloader";

// Changes ASCII letters only, so the result does not depend on the process locale.
std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Repeated, leading or trailing separators give no empty entries: "a;;b" yields "a" and "b".
std::vector<std::string> SplitEntries(const std::string& list, const char* separators)
{
    std::vector<std::string> entries;
    size_t i = 0;
    while (i < list.size()) {
        size_t j = list.find_first_of(separators, i);
        if (j == std::string::npos)
            j = list.size();
        if (j > i)
            entries.push_back(list.substr(i, j - i));
        i = j + 1;
    }
    return entries;
}

// "*" stands for any run of characters, with backtracking.
bool GlobMatch(const std::string& pattern, const std::string& text)
{
    size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            // On a mismatch the latest star takes one more character and matching resumes behind
            // it. With "*b" and "abb" the first b matches too early, so t goes back to mark 2 and
            // the second b ends the text.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Stars left over at the end match an empty run.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// no_proxy as command-line clients read it: "*" alone means every host; an
// entry names a host and its subdomains, with a port only that port.
bool NoProxyMatches(const std::string& host, unsigned port, const std::string& value)
{
    size_t first = value.find_first_not_of(" \t\r\n");
    size_t last = value.find_last_not_of(" \t\r\n");
    if (first != std::string::npos && value.substr(first, last - first + 1) == "*")
        return true;
    const std::string h = Lower(host);
    for (std::string entry : SplitEntries(Lower(value), ", \t\r\n")) {
        if (entry == "*" || entry.find('/') != std::string::npos)
            continue; // a star among others, or an address range: not matched by name
        // A leading dot changes nothing: ".example.com" also matches the bare host.
        while (!entry.empty() && entry[0] == '.')
            entry.erase(0, 1);
        std::string portText;
        // Brackets part the colons of an IPv6 address from the port: "[::1]:8080" gives "::1" and
        // "8080". An unclosed bracket, or anything but a colon behind it, drops the entry.
        if (!entry.empty() && entry[0] == '[') {
            size_t close = entry.find(']');
            if (close == std::string::npos)
                continue;
            if (close + 1 < entry.size()) {
                if (entry[close + 1] != ':')
                    continue;
                portText = entry.substr(close + 2);
            }
            entry = entry.substr(1, close - 1);
        } else {
            size_t colon = entry.rfind(':');
            // Only a lone colon is read as the port separator; "::1" without brackets has two and
            // stays whole.
            if (colon != std::string::npos && entry.find(':') == colon) {
                portText = entry.substr(colon + 1);
                entry.erase(colon);
            }
        }
        if (entry.empty())
            continue;
        if (!portText.empty()) {
            uint64_t wanted = 0;
            // The port text must be a number from end to end and equal the URL's port, or the
            // entry does not apply.
            if (ParseDecimal(&wanted, portText.c_str()) != portText.size() || wanted != port)
                continue;
        }
        if (h == entry || (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
                           h[h.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

} // namespace

std::string MaskUserInfo(const std::string& text)
{
    size_t start = text.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = text.find_first_of("/?#", start);
    size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start)
        return text;
    return text.substr(0, start) + "***" + text.substr(at);
}

bool ProxyBypassMatches(const std::string& host, const std::string& bypassList)
{
    // Host names do not depend on case.
    std::string h = Lower(host);
    for (const std::string& raw : SplitEntries(bypassList, "\t\r\n ;")) {
        std::string entry = Lower(raw);
        if (entry == "<local>") {
            // A name without a dot counts as local: "build" matches, "build.example.com" does not.
            if (h.find('.') == std::string::npos || h == "127.0.0.1")
                return true;
            continue;
        }
        // The pattern must cover the whole host, so unlike in no_proxy "example.com" does not
        // include its subdomains; "*.example.com" does, but leaves out the bare name.
        if (GlobMatch(entry, h))
            return true;
    }
    return false;
}

std::string ChooseProxy(const std::string& scheme, const std::string& proxyList)
{
    std::string wanted = scheme.empty() ? "http" : scheme;
    for (const std::string& entry : SplitEntries(proxyList, "\t\r\n ;")) {
        std::string candidate = entry;
        size_t eq = entry.find('=');
        if (eq != std::string::npos) {
            if (entry.substr(0, eq) != wanted)
                continue;
            candidate = entry.substr(eq + 1);
        }
        size_t sep = candidate.find("://");
        if (sep != std::string::npos) {
            if (candidate.substr(0, sep) != "http")
                continue;
            candidate = candidate.substr(sep + 3);
        }
        if (!candidate.empty())
            return candidate;
    }
    return "";
}

EnvSyncProxyInfoService::EnvSyncProxyInfoService(Getenv getenv)
    : m_getenv(getenv ? std::move(getenv) : Getenv([](const char* name) { return ::getenv(name); }))
{
}

std::string EnvSyncProxyInfoService::FindProxy(const URL& url) const
{
    if (url.IsEmpty() || !url.Host())
        return "";
    auto get = [this](const char* lower, const char* upper) -> std::string {
        const char* v = m_getenv(lower);
        // A lower-case variable that is set but empty counts as unset.
        if ((!v || !*v) && upper)
            v = m_getenv(upper);
        return v ? v : "";
    };
    std::string scheme = Lower(url.Scheme() ? url.Scheme() : "http");
    std::string noProxy = get("no_proxy", "NO_PROXY");
    // Entries of no_proxy may name a port, so a URL without one gets its scheme's default for the
    // comparison.
    const unsigned port = url.Port() ? url.Port() : scheme == "https" ? 443u : 80u;
    if (!noProxy.empty() && NoProxyMatches(url.Host(), port, noProxy))
        return "";
    std::string value;
    // The upper-case HTTP_PROXY is ignored: a web server's CGI environment sets it from a request header.
    if (scheme == "http")
        value = get("http_proxy", nullptr);
    else if (scheme == "https")
        value = get("https_proxy", "HTTPS_PROXY");
    // Reached for other schemes too. The choice is made by variable: if http_proxy is set but
    // holds no fitting entry, all_proxy is not tried.
    if (value.empty())
        value = get("all_proxy", "ALL_PROXY");
    if (value.empty())
        return "";
    return ChooseProxy(scheme, value);
}

FetchError ResolveProxyText(const std::string& text, std::vector<NetworkAddress>* out)
{
    std::string masked = MaskUserInfo(text);
    // The text arrives without a scheme, as ChooseProxy leaves it, so one is put in front for the
    // URL parser. The log messages below use masked instead of text to keep user information out.
    URL url(("http://" + text).c_str());
    if (url.IsEmpty() || !url.Host() || !*url.Host()) {
        OVK_LOG(LOG_LEVEL_WARNING, kCategory, "invalid url for proxy '%s'", masked.c_str());
        return FETCH_ERR_NAME;
    }
    std::string host = url.Host();
    std::string service = url.Port() ? std::to_string(url.Port()) : "http";
    if (IsLocalhostName(host))
        host = "127.0.0.1";
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), nullptr, &result);
    if (rc != 0) {
        if (result)
            freeaddrinfo(result);
        OVK_LOG(LOG_LEVEL_ERROR, kCategory, "error resolving proxy URL '%s': %s", masked.c_str(), gai_strerror(rc));
        return FETCH_ERR_NAME;
    }
    // Without hints getaddrinfo can list an address once per socket type; dropping datagram and
    // raw entries avoids those repeats. Addresses are appended in the order given, so the caller
    // clears the vector beforehand.
    for (addrinfo* e = result; e; e = e->ai_next) {
        if ((e->ai_family != AF_INET && e->ai_family != AF_INET6) ||
            (e->ai_socktype != 0 && e->ai_socktype != SOCK_STREAM) ||
            (e->ai_protocol != 0 && e->ai_protocol != IPPROTO_TCP))
            continue;
        NetworkAddress address;
        if (!FromSockAddrChecked(e->ai_addr, e->ai_addrlen, &address)) {
            OVK_LOG(LOG_LEVEL_WARNING, kCategory, "error converting network address for proxy URL '%s'",
                    masked.c_str());
            continue;
        }
        out->push_back(address);
    }
    freeaddrinfo(result);
    return FETCH_OK;
}

FetchError EnvSyncProxyInfoService::GetProxyInfo(const URL& url, ProxyInfo* info)
{
    info->url = url;
    info->proxies.clear();
    std::string text = FindProxy(url);
    if (text.empty())
        return FETCH_OK;
    return ResolveProxyText(text, &info->proxies);
}

FetchError CreateEnvSyncProxyInfoService(std::shared_ptr<SyncProxyInfoService>* out)
{
    *out = std::make_shared<EnvSyncProxyInfoService>();
    return FETCH_OK;
}

// ---------------------------------------------------------------------------

namespace {

// Counted separately from its StandardProxyInfoService wrapper, because a query thread may still
// be releasing the lock when the wrapper is gone. Initialize must succeed before GetProxyInfo is
// called, since it sets the dispatcher and the sync service.
class StandardProxyInfoServiceImpl : public crv::atomic_ref_count_base<StandardProxyInfoServiceImpl> {
public:
    explicit StandardProxyInfoServiceImpl(const StandardProxyInfoServiceParams& params)
        : m_network(params.network), m_syncService(params.syncService)
    {
    }

    FetchError Initialize()
    {
        if (!m_network || !m_network->GetDispatcher())
            return FETCH_ERR_INVALID_ARGUMENT;
        // Shares ownership so that the dispatcher outlives running queries; m_network is not used
        // after this. The dispatcher must itself be owned by a shared_ptr.
        m_dispatcher = m_network->GetDispatcher()->shared_from_this();
        if (!m_syncService) {
            FetchError err = CreateEnvSyncProxyInfoService(&m_syncService);
            if (err != FETCH_OK)
                return err;
            if (!m_syncService)
                return FETCH_ERR_FAILURE;
        }
        return FETCH_OK;
    }

    // The thread gets its own copy of url but writes through info and result, which must stay
    // valid until the action has run. Queries can overlap, so the sync service has to bear
    // concurrent calls. After shutdown the action is still posted, with FETCH_CANCELED as the
    // result.
    void GetProxyInfo(const URL& url, ProxyInfo* info, FetchError* result, Action&& action)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_shutdown) {
            *result = FETCH_CANCELED;
            m_dispatcher->Post(std::move(action));
            return;
        }
        uint64_t id = ++m_queries;
        // Each query thread holds the implementation until it has let go of the lock.
        crv::intrusive_ptr<StandardProxyInfoServiceImpl> self(this);
        // The lock is held from here until the thread object is stored. A query that finishes at
        // once waits for it below, and so finds its entry complete.
        m_running.push_back({std::thread(), id});
        m_running.back().thread =
            std::thread([self, url, info, result, done = std::move(action), id]() mutable {
                *result = self->m_syncService->GetProxyInfo(url, info);
                self->m_dispatcher->Post(std::move(done));
                done.Clear();
                std::lock_guard<std::mutex> selfLock(self->m_mutex);
                for (auto it = self->m_running.begin(); it != self->m_running.end(); ++it) {
                    if (it->id == id) {
                        // A thread cannot join itself, and destroying a joinable std::thread
                        // terminates the process, so it is detached before the entry goes.
                        it->thread.detach();
                        self->m_running.erase(it);
                        break;
                    }
                }
                self->m_cond.notify_all();
            });
    }

    void Shutdown()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shutdown = true;
    }

    // Does not interrupt look-ups: it blocks until each has posted its action and left m_running,
    // though the actions may not have run yet. Called from inside a look-up it would wait for
    // itself.
    void ShutdownAndWait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_shutdown = true;
        m_cond.wait(lock, [this] { return m_running.empty(); });
    }

private:
    struct Query {
        std::thread thread;
        uint64_t id;
    };
    Network* m_network;
    std::shared_ptr<SyncProxyInfoService> m_syncService;
    std::shared_ptr<Dispatcher> m_dispatcher;
    uint64_t m_queries = 0;
    std::list<Query> m_running;
    bool m_shutdown = false;
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

class StandardProxyInfoService : public ProxyInfoService {
public:
    explicit StandardProxyInfoService(crv::intrusive_ptr<StandardProxyInfoServiceImpl> impl)
        : m_impl(std::move(impl))
    {
    }
    // Once this returns, no query writes to a caller's info or result any more.
    ~StandardProxyInfoService() override { m_impl->ShutdownAndWait(); }
    void GetProxyInfo(const URL& url, ProxyInfo* info, FetchError* result, Action&& action) override
    {
        m_impl->GetProxyInfo(url, info, result, std::move(action));
    }
    void Shutdown() override { m_impl->Shutdown(); }
    void ShutdownAndWait() override { m_impl->ShutdownAndWait(); }

private:
    crv::intrusive_ptr<StandardProxyInfoServiceImpl> m_impl;
};

} // namespace

FetchError CreateStandardProxyInfoService(std::shared_ptr<ProxyInfoService>* out,
                                          const StandardProxyInfoServiceParams& params)
{
    crv::intrusive_ptr<StandardProxyInfoServiceImpl> impl(new StandardProxyInfoServiceImpl(params));
    FetchError err = impl->Initialize();
    if (err != FETCH_OK) {
        out->reset();
        return err;
    }
    *out = std::make_shared<StandardProxyInfoService>(std::move(impl));
    return FETCH_OK;
}

} // namespace ovk
