#pragma once
// Proxy discovery: which HTTP proxy, if any, reaches a URL. Questions are
// answered on threads of their own and delivered on the network's dispatcher.
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/action.h"
#include "crv/atomic_ref_count_base.h"
#include "fetcher/fetch.h"
#include "net/network.h"

namespace ovk {

struct ProxyInfo {
    URL url;
    std::vector<NetworkAddress> proxies; // empty: a direct connection
};

class ProxyInfoService : public std::enable_shared_from_this<ProxyInfoService> {
public:
    virtual ~ProxyInfoService() = default;
    virtual void GetProxyInfo(const URL& url, ProxyInfo* info, FetchError* result, Action&& action) = 0;
    virtual void Shutdown() = 0;
    virtual void ShutdownAndWait() = 0;
};

class SyncProxyInfoService : public std::enable_shared_from_this<SyncProxyInfoService> {
public:
    virtual ~SyncProxyInfoService() = default;
    // Blocking.
    virtual FetchError GetProxyInfo(const URL& url, ProxyInfo* info) = 0;
};

// The bypass test: entries split at blanks, tabs, line ends and ";";
// "<local>" is a dotless host or 127.0.0.1; "*" stands for any run.
bool ProxyBypassMatches(const std::string& host, const std::string& bypassList);
// The proxy for a scheme from entries "scheme=proxy" or "proxy"; a "://" is
// only taken after "http". Empty when none fits.
std::string ChooseProxy(const std::string& scheme, const std::string& proxyList);

// The user's configuration from the environment, as command-line HTTP clients
// read it: http_proxy (lower case only), https_proxy or HTTPS_PROXY, then
// all_proxy or ALL_PROXY; no_proxy or NO_PROXY lists hosts and domains reached
// directly ("*" for all). Configuration scripts and auto-detection do not
// exist here.
class EnvSyncProxyInfoService : public SyncProxyInfoService {
public:
    using Getenv = std::function<const char*(const char*)>;
    explicit EnvSyncProxyInfoService(Getenv getenv = nullptr);
    FetchError GetProxyInfo(const URL& url, ProxyInfo* info) override;
    // The proxy text for a URL, empty for a direct connection.
    std::string FindProxy(const URL& url) const;

private:
    Getenv m_getenv;
};

FetchError CreateEnvSyncProxyInfoService(std::shared_ptr<SyncProxyInfoService>* out);

// Resolves a proxy text ("host:port", "http://host:port") into addresses.
FetchError ResolveProxyText(const std::string& text, std::vector<NetworkAddress>* out);

struct StandardProxyInfoServiceParams {
    Network* network = nullptr;
    std::shared_ptr<SyncProxyInfoService> syncService;
};

FetchError CreateStandardProxyInfoService(std::shared_ptr<ProxyInfoService>* out,
                                          const StandardProxyInfoServiceParams& params);

// Text safe to log: user information replaced by "***".
std::string MaskUserInfo(const std::string& text);

} // namespace ovk
