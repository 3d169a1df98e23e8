/*
 * Drives URL escaping, proxy list parsing, the region check, AnalyticsRequest and the lower-level
 * CurlPerform, the last two over real connections to servers on the loopback address. A transfer
 * test scripts the server's replies first, takes the address from Url, sends, and then checks both
 * the result and the request text the server captured. Transfer settings and the proxy environment
 * variables belong to the whole process, so the tests that change them clear them again before
 * their final checks.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "analytics/http.h"
#include "analytics/request.h"
#include "test_support.h"

namespace {

using namespace osa::analytics::http;
using analytics_test::CapturedBody;
using analytics_test::CapturedHead;
using analytics_test::NoContent;
using crv_testing::ScriptedServer;

// The port is read from the running server, so the server must exist before the address is built
// and no test relies on a fixed port.
std::string Url(const ScriptedServer& server, const std::string& path = "/x") {
  return "http://127.0.0.1:" + std::to_string(server.Port()) + path;
}

TEST(UrlEscape, KeepsTheUnreservedSetAndEncodesEveryOtherByte) {
  // Expected texts as Python's urllib.parse.quote(s, safe='') writes them.
  const struct {
    // The input is a std::string because one case holds a zero byte: its explicit length of 3
    // keeps ff 00 25 whole, which gives %FF%00%25, where a plain C string would end after the
    // first byte.
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a b/", "a%20b%2F"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a&tid=UA-1", "a%26tid%3DUA-1"},
      {std::string("\xff\x00%", 3), "%FF%00%25"},
      {"/APP/bootstrapper", "%2FAPP%2Fbootstrapper"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlEscape(c.in), c.out) << c.in;
}

// The scheme name matches in either case, an extra "=" is skipped, and entries for other schemes
// are dropped. An entry with no scheme counts as usable, so ";;ftp=c:3;d:4" leaves just d:4.
TEST(ProxyList, KeepsBareAndHttpEntriesOnly) {
  const struct {
    std::string text;
    std::vector<std::string> proxies;
  } cases[] = {
      {"http=p1:80;https=p2:443", {"p1:80"}},
      {"host:8080", {"host:8080"}},
      {"HTTP=a:1", {"a:1"}},
      {"Http==a:1", {"a:1"}},
      {"https=b:2", {}},
      {"", {}},
      {";;ftp=c:3;d:4", {"d:4"}},
  };
  for (const auto& c : cases) {
    // The old entry shows that parsing replaces the list rather than adding to it, even when the
    // text yields no proxy.
    std::vector<std::string> proxies{"stale"};
    ParseProxyList(c.text, &proxies);
    EXPECT_EQ(proxies, c.proxies) << c.text;
  }
  // A text longer than 259 bytes is cut there: the entry that crosses the cut loses its tail.
  std::vector<std::string> proxies;
  // 250 letters, the colon and nine digits make 260 bytes, so the cut at 259 takes the digit 9 and
  // everything after it. That is why x:1 is not found either.
  ParseProxyList(std::string(250, 'h') + ":123456789;x:1", &proxies);
  ASSERT_EQ(proxies.size(), 1u);
  EXPECT_EQ(proxies[0], std::string(250, 'h') + ":12345678");
}

TEST(Region, OnlyTwoLettersPass) {
  for (const char* good : {"us", "EU", "kR"}) EXPECT_TRUE(IsValidRegion(good)) << good;
  // "u1" and "e&" have the right length but a wrong character; the other entries fail on length,
  // the empty one included.
  for (const char* bad : {"", "u", "usa", "u1", "e&", "eu.", "e u"}) EXPECT_FALSE(IsValidRegion(bad)) << bad;
}

TEST(Request, SendsMethodHeadersBodyAndTheDefaultUserAgent) {
  ScriptedServer server({NoContent()});
  AnalyticsRequest request(Url(server, "/submit"), Method::Post);
  request.AddHeader("qv-exchange", "BIAPI");
  request.AddHeader("X-Twice", "1");
  request.AddHeader("X-Twice", "2");
  // The length is given because the third byte is zero. The body check at the end then proves that
  // all four bytes were sent.
  const std::string body("\x08\x01\x00z", 4);
  // The empty content type makes the request fall back to text/plain, which is checked below.
  request.SetBody(body.data(), body.size(), "");
  // Starts at a value no response can have, so a callback that never ran cannot pass for a status.
  long status = -1;
  // The callback writes to a local that is read on the next line, so this relies on Send calling
  // it before returning.
  request.Send([&](const std::shared_ptr<const Response>& response) { status = response->GetStatusCode(); });
  EXPECT_EQ(status, 204);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string head = CapturedHead(requests[0]);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /submit HTTP/1.1");
  // The line breaks on both sides pin the whole header line, not just a part of some longer value.
  EXPECT_NE(head.find("\r\nUser-Agent: Bootstrapper/1.18.4.3100\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nqv-exchange: BIAPI\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
  // Both values must arrive: AddHeader adds a second line for a repeated name and does not replace
  // the first.
  EXPECT_NE(head.find("\r\nX-Twice: 1\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nX-Twice: 2\r\n"), std::string::npos);
  EXPECT_EQ(CapturedBody(requests[0]), body);
}

TEST(Request, EmptyBodyKeepsContentTypeAndAUserAgentHeaderWins) {
  ScriptedServer server({NoContent()});
  AnalyticsRequest request(Url(server), Method::Post);
  request.AddHeader("User-Agent", "Bootstrapper1.18.4.3100");
  request.SetBody(nullptr, 0, "application/octet-stream");
  // An empty callback is allowed; the outcome is then seen only through what the server captured.
  request.Send({});
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string head = CapturedHead(requests[0]);
  // No closing line break in the pattern: CapturedHead cuts at the blank line, so the last header
  // has lost its own.
  EXPECT_NE(head.find("\r\nContent-Type: application/octet-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: Bootstrapper1.18.4.3100"), std::string::npos) << head;
  // The default agent has a slash after the name and the one set here has none, so finding no
  // slash form shows that the default was replaced, not sent as well.
  EXPECT_EQ(head.find("Bootstrapper/"), std::string::npos) << head;
  EXPECT_EQ(CapturedBody(requests[0]), "");
}

TEST(Request, RedirectsAreNeverFollowed) {
  // Created first because its port goes into the Location header of the other server.
  ScriptedServer target({NoContent()});
  ScriptedServer server({{{"HTTP/1.1 302 Found\r\nLocation: " + Url(target) + "\r\nContent-Length: 0\r\n\r\n"}, 0, true}});
  AnalyticsRequest request(Url(server), Method::Get);
  long status = 0;
  request.Send([&](const std::shared_ptr<const Response>& response) { status = response->GetStatusCode(); });
  EXPECT_EQ(status, 302);
  // The status alone would not show whether a connection to the target was tried, so the target's
  // own count is checked too.
  EXPECT_EQ(target.Connections(), 0);
}

TEST(CurlPerform, ABlackHoleEndsAtTheTransferTimeOutWithStatusZero) {
  ScriptedServer hole({}, ScriptedServer::SILENT);
  // CurlPerform takes no settings argument and reads the shared ones, so they must be in place
  // before the call. They are put back ahead of the checks, so that a failure here cannot slow or
  // break later tests.
  SetTransferSettings({1000, 400, ""});
  const auto start = std::chrono::steady_clock::now();
  const CurlResult result = CurlPerform(Url(hole), "POST", {}, "", 0, "x", 1, {});
  const auto took = std::chrono::steady_clock::now() - start;
  SetTransferSettings({});
  EXPECT_EQ(result.resultCode, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(result.statusCode, 0);
  // A loose bound that only tells a timed-out transfer from a hanging one, so a slow machine does
  // not fail the test.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A service's answer never reaches standard output: with standard output a
// pipe nobody reads (a closed one would raise SIGPIPE) the request still
// succeeds and the pipe stays empty. Run in a child, whose descriptors and
// signal dispositions are its own.
TEST(CurlPerform, AnswersAreDroppedNotWrittenToStandardOutput) {
  const std::string body = "{\"reached\":\"stdout\"}";
  for (bool closedPipe : {false, true}) {
    ScriptedServer server({{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
                            0, true}});
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Built before the fork, so the child needs nothing from the server object. Only the forking
    // thread exists in the child, and the answer has to come from the parent.
    const std::string url = Url(server);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[0]);
      ::close(fds[1]);
      ::signal(SIGPIPE, SIG_DFL);
      if (closedPipe) {
        // Nothing reads standard output any more: a write there kills the process.
        ::close(STDOUT_FILENO);
        int again[2];
        if (::pipe(again) != 0) ::_exit(3);
        ::dup2(again[1], STDOUT_FILENO);
        ::close(again[0]);
      }
      const CurlResult result = CurlPerform(url, "GET", {}, "", 0, nullptr, 0, {});
      // _exit does not flush stdio, so text still held in the buffer would otherwise go unnoticed.
      std::fflush(stdout);
      ::_exit(result.resultCode == 0 && result.statusCode == 200 ? 0 : 2);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[256];
    // Reads until end of file, which comes only once every write end is closed. The parent had to
    // close its own copy first, or this loop would never end.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    // Waits only after the pipe is drained, since a child blocked on a full pipe could not exit.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << " " << closedPipe;
    // The child exits with 2 when the transfer failed or the status was not 200, and with 3 when
    // it could not make its second pipe.
    EXPECT_EQ(WEXITSTATUS(status), 0) << closedPipe;
    EXPECT_EQ(out, "") << closedPipe;
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

// An answer beyond 16 MiB ends the transfer as failed; one just under it is read through.
TEST(CurlPerform, AnswersBeyondTheBodyLimitFail) {
  struct Case {
    std::size_t size;
    int code;
  };
  // The limit itself is allowed: 16777216 bytes pass and 16777217 fail. The write error is what
  // libcurl reports when the body callback does not accept all the data it is handed.
  for (const Case& c : {Case{16 * 1024 * 1024, CURLE_OK}, Case{16 * 1024 * 1024 + 1, CURLE_WRITE_ERROR}}) {
    ScriptedServer server({{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n",
                             std::string(c.size, 'x')},
                            0, true}});
    const CurlResult result = CurlPerform(Url(server), "GET", {}, "", 0, nullptr, 0, {});
    EXPECT_EQ(result.resultCode, c.code) << c.size;
  }
}

TEST(CurlPerform, AnOptionCallbackReadsTheGeoIpHeaders) {
  // The geo-IP stand-in: 204 with the region headers.
  ScriptedServer geo({NoContent("X-Geoip-Region: eu\r\nX-Geoip-Country: DE\r\n")});
  std::string headers;
  // The plus sign turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning the full byte count tells libcurl to go on; a different
  // count would abort the transfer.
  auto collect = +[](char* data, size_t size, size_t count, void* user) -> size_t {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  };
  // The option callback receives the handle before the transfer runs. The string it points the
  // handle at lives in this test, so it outlasts the call.
  const CurlResult result = CurlPerform(Url(geo, "/geoip"), "GET", {}, "", 5, nullptr, 0, [&](CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headers);
  });
  EXPECT_EQ(result.resultCode, 0);
  EXPECT_EQ(result.statusCode, 204);
  EXPECT_NE(headers.find("X-Geoip-Region: eu\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("X-Geoip-Country: DE\r\n"), std::string::npos);
  const auto requests = geo.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /geoip HTTP/1.1");
}

TEST(CurlPerform, ARedirectToAnotherProtocolIsRefused) {
  ScriptedServer server({{{"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"}, 0, true}});
  const CurlResult result = CurlPerform(Url(server), "GET", {}, "", 5, nullptr, 0, {});
  // An unfollowed redirect would end with code 0 and status 302, so a nonzero code shows that the
  // new address was taken up and turned down. Which code it is stays open.
  EXPECT_NE(result.resultCode, 0);
}

TEST(CurlPerform, GoesThroughTheUsersProxy) {
  crv_testing::TinyProxy proxy;
  ASSERT_TRUE(proxy.Ok());
  ScriptedServer server({NoContent()});
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
  setenv("http_proxy", proxyUrl.c_str(), 1);
  // Either spelling could list the loopback address and let the request go round the proxy.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  std::vector<std::string> proxies;
  // Loopback names are not bypassed unless no_proxy says so.
  EXPECT_TRUE(GetSystemProxies(Url(server, "/via"), &proxies));
  ASSERT_EQ(proxies.size(), 1u);
  const CurlResult result = CurlPerform(Url(server, "/via"), "POST", {}, "", 0, "b", 1, {});
  // Removed before the checks, so later tests connect directly even if one of these fails.
  unsetenv("http_proxy");
  EXPECT_EQ(result.statusCode, 204);
  // One request at the server together with the path in the proxy's log shows that it passed
  // through both.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(proxy.Log().find("/via"), std::string::npos) << proxy.Log();
}

}  // namespace
