/*
 * Tests how a proxy is chosen for a URL, from pattern matching and environment variables up to a
 * real download through a proxy. The rule tests call the synchronous functions directly, while the
 * service tests ask through ProxyInfoService and run the dispatcher to get the completion. The
 * last test joins the parts: a variable names the proxy, the service resolves it to an address,
 * and an HTTP request sent there must reach the web server behind it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "crv_testing/peers.h"
#include "fetcher/proxy.h"
#include "netlog_capture.h"
#include "peer_exchange.h"

using namespace ovk;
using namespace std::chrono_literals;

namespace {

TEST(ProxyRules, BypassPatterns)
{
    struct Case {
        const char* host;
        const char* list;
        bool bypassed;
    } cases[] = {
        {"intranet", "<local>", true},
        {"127.0.0.1", "<local>", true},
        {"cdn.example.com", "<local>", false},
        {"a.example.com", "*.example.com", true},
        {"example.com", "*.example.com", false},
        {"A.Example.COM", "*.example.com", true},
        {"anything", "*", true},
        {"x.y", "foo;*.y other", true},
        {"abcabd", "*abd", true},
        {"host", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProxyBypassMatches(c.host, c.list), c.bypassed) << c.host << " / " << c.list;
}

TEST(ProxyRules, ChoosingFromAProxyList)
{
    EXPECT_EQ(ChooseProxy("http", "ftp=f:21;http=h:8080"), "h:8080");
    EXPECT_EQ(ChooseProxy("http", "p:3128"), "p:3128");
    EXPECT_EQ(ChooseProxy("http", "http://p:3128"), "p:3128");
    EXPECT_EQ(ChooseProxy("https", "https://p:3128"), "");
    EXPECT_EQ(ChooseProxy("", "http=h:1"), "h:1");
    EXPECT_EQ(ChooseProxy("https", "http=h:1"), "");
}

TEST(ProxyRules, EnvironmentAsCommandLineClientsReadIt)
{
    struct Case {
        std::map<std::string, std::string> env;
        const char* url;
        const char* proxy;
    } cases[] = {
        {{{"http_proxy", "p:3128"}}, "http://cdn.example.com/x", "p:3128"},
        {{{"HTTP_PROXY", "p:3128"}}, "http://cdn.example.com/x", ""},
        {{{"https_proxy", "http://s:8080"}}, "https://cdn.example.com/x", "s:8080"},
        {{{"HTTPS_PROXY", "s:8080"}}, "https://cdn.example.com/x", "s:8080"},
        {{{"https_proxy", "s:8080"}}, "http://cdn.example.com/x", ""},
        {{{"ALL_PROXY", "a:1"}}, "https://cdn.example.com/x", "a:1"},
        {{{"http_proxy", "p:1"}, {"no_proxy", "example.com"}}, "http://cdn.Example.com/x", ""},
        {{{"http_proxy", "p:1"}, {"no_proxy", ".example.com"}}, "http://example.com/x", ""},
        {{{"http_proxy", "p:1"}, {"NO_PROXY", " * "}}, "http://cdn.example.com/x", ""},
        // A star means every host only when it stands alone.
        {{{"http_proxy", "p:1"}, {"NO_PROXY", "other.org, *"}}, "http://cdn.example.com/x", "p:1"},
        {{{"http_proxy", "p:1"}, {"no_proxy", "*.example.com"}}, "http://cdn.example.com/x", "p:1"},
        // An entry with a port matches that port only; the scheme gives the default port.
        {{{"http_proxy", "p:1"}, {"no_proxy", "localhost:8080"}}, "http://localhost:9090/x", "p:1"},
        {{{"http_proxy", "p:1"}, {"no_proxy", "cdn.example.com:80"}}, "http://cdn.example.com/x", ""},
        {{{"https_proxy", "p:1"}, {"no_proxy", "cdn.example.com:80"}}, "https://cdn.example.com/x", "p:1"},
        {{{"http_proxy", "p:1"}, {"no_proxy", "[::1]:8080"}}, "http://[::1]:8080/x", ""},
        {{{"http_proxy", "p:1"}, {"no_proxy", "[::1]:8080"}}, "http://[::1]:8081/x", "p:1"},
        {{{"http_proxy", "p:1"}, {"no_proxy", "::1"}}, "http://[::1]/x", ""},
        {{{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://10.1.2.3/x", "p:1"},
        {{{"http_proxy", "p:1"}, {"no_proxy", "ample.com"}}, "http://example.com/x", "p:1"},
        {{{"http_proxy", "p:1"}, {"no_proxy", "localhost:8080"}}, "http://localhost:8080/x", ""},
        {{{"http_proxy", "socks5://p:1"}}, "http://cdn.example.com/x", ""},
        {{}, "http://cdn.example.com/x", ""},
    };
    for (const auto& c : cases) {
        // The lookup is passed in, so the real environment of the test run has no influence. Null
        // stands for an unset variable, and the returned text belongs to the case's map, which
        // outlives the service.
        EnvSyncProxyInfoService service([&c](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(service.FindProxy(URL(c.url)), c.proxy) << c.url;
    }
}

TEST(ProxyRules, BadProxyTextsAreNameErrorsWithoutSecretsInTheLog)
{
    NetLogCapture log;
    std::vector<NetworkAddress> out;
    // The missing "]" makes the address invalid, and the error must still be logged with the user
    // part masked.
    EXPECT_EQ(ResolveProxyText("user:secret@[::1", &out), FETCH_ERR_NAME);
    EXPECT_TRUE(log.Contains("invalid url for proxy '***@[::1'"));
    EXPECT_FALSE(log.Contains("secret"));
    EXPECT_EQ(ResolveProxyText("", &out), FETCH_ERR_NAME);
    EXPECT_EQ(ResolveProxyText("user:pw@proxy.localhost:3128", &out), FETCH_OK);
    // A name under localhost gives just the IPv4 loopback address, and the user part does not
    // disturb the host or port.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], NetworkAddress::IPv4(127, 0, 0, 1, 3128));
    // Only the "@" before the path ends the user part; the one in "/x@y" stays.
    EXPECT_EQ(MaskUserInfo("http://u:p@h:1/x@y"), "http://***@h:1/x@y");
}

// Sleeps long enough for a question to be still running when shutdown begins, then returns an
// error the test can recognize.
class SlowService : public SyncProxyInfoService {
public:
    FetchError GetProxyInfo(const URL& url, ProxyInfo* info) override
    {
        std::this_thread::sleep_for(200ms);
        info->url = url;
        return FETCH_ERR_NAME;
    }
};

TEST(ProxyService, ShutdownAndWaitWaitsForRunningQuestions)
{
    auto network = MakeNetwork();
    std::shared_ptr<ProxyInfoService> service;
    // Without a network and a synchronous service, creation fails and leaves the pointer empty.
    EXPECT_EQ(CreateStandardProxyInfoService(&service, {}), FETCH_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(service);
    ASSERT_EQ(CreateStandardProxyInfoService(&service, {network.get(), std::make_shared<SlowService>()}), FETCH_OK);
    ProxyInfo info;
    FetchError result = FETCH_OK;
    bool done = false;
    service->GetProxyInfo(URL("http://h/x"), &info, &result, Action([&] { done = true; }));
    service->ShutdownAndWait();
    // The answer must be written by the time ShutdownAndWait returns, before the dispatcher has
    // been run. The completion action is waited for separately below.
    EXPECT_EQ(result, FETCH_ERR_NAME);
    EXPECT_STREQ(info.url.Host(), "h");
    ASSERT_TRUE(RunUntil(*network, [&] { return done; }));

    // A question asked after shutdown must still complete, with FETCH_CANCELED, or its caller
    // would wait forever.
    FetchError late = FETCH_OK;
    bool lateDone = false;
    service->GetProxyInfo(URL("http://h/x"), &info, &late, Action([&] { lateDone = true; }));
    ASSERT_TRUE(RunUntil(*network, [&] { return lateDone; }));
    EXPECT_EQ(late, FETCH_CANCELED);
}

TEST(ProxyService, PlainHttpThroughTinyproxyToNginx)
{
    crv_testing::TempDir dir("crv-proxy-test");
    dir.Write("www/hello.txt", "through the proxy\n");
    crv_testing::NginxServer nginx({dir.Path() + "/www", "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    crv_testing::TinyProxy proxy;
    ASSERT_TRUE(proxy.Ok()) << proxy.Log();

    auto network = MakeNetwork();
    std::string setting = "http://127.0.0.1:" + std::to_string(proxy.Port());
    // Only http_proxy is set, so no bypass list can exempt the localhost target. The lambda holds
    // a reference to the setting, which must stay alive as long as the service may ask.
    auto env = std::make_shared<EnvSyncProxyInfoService>(
        [&setting](const char* name) -> const char* { return std::string(name) == "http_proxy" ? setting.c_str() : nullptr; });
    std::shared_ptr<ProxyInfoService> service;
    ASSERT_EQ(CreateStandardProxyInfoService(&service, {network.get(), env}), FETCH_OK);
    URL target(("http://localhost:" + std::to_string(nginx.Port()) + "/hello.txt").c_str());
    ProxyInfo info;
    FetchError result = FETCH_ERR_FAILURE;
    bool done = false;
    service->GetProxyInfo(target, &info, &result, Action([&] { done = true; }));
    ASSERT_TRUE(RunUntil(*network, [&] { return done; }));
    ASSERT_EQ(result, FETCH_OK);
    ASSERT_EQ(info.proxies.size(), 1u);
    EXPECT_EQ(info.proxies[0], NetworkAddress::IPv4(127, 0, 0, 1, proxy.Port()));

    std::shared_ptr<NetworkConnection> c;
    // The connection goes to the proxy's address; nginx is named only in the request's URL.
    ASSERT_EQ(network->NewConnection(&c, info.proxies[0], "127.0.0.1"), NET_OK);
    ASSERT_EQ(ConnectNow(*network, *c), NET_OK);
    HTTPRequestHeader request;
    // The last argument is true because a proxy needs the full URL to know where to forward. The
    // scripted peer test passes false and sends just the path and query.
    request.Start("GET", target, true);
    // ReceiveAll stops at the end of the stream, so the connection has to close after the reply.
    request.AddField("Connection", "close");
    request.Close();
    ASSERT_EQ(SendAll(*network, *c, std::string(request.Data(), request.Size())), NET_OK);
    HttpReply reply = ParseReply(ReceiveAll(*network, *c));
    EXPECT_EQ(reply.header.StatusCode(), 200u);
    EXPECT_EQ(reply.body, "through the proxy\n");
    // The access log shows that the request reached nginx, so the body did not come from the proxy
    // itself.
    EXPECT_NE(nginx.AccessLog().find("GET /hello.txt"), std::string::npos);
}

} // namespace
