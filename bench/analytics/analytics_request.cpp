// One business-intelligence-sized POST to nginx on loopback: through the
// analytics request (fresh handle, proxy look-up, time-outs), against a bare
// libcurl easy handle doing the same POST, and against the curl tool
// (curl --data-binary), each run in this process in the same run. Every
// request of every side must be answered 204, or the exit status is 1.
//   analytics_request [requests, default 300]
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "analytics/request.h"
#include "crv_testing/peers.h"

#include "bench_support.h"

using analytics_bench::Now;

namespace {

// Claims all the bytes, since libcurl treats a smaller count as a write error and ends the
// transfer. Without a callback it would write the reply to standard output.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 300;
  crv_testing::TempDir dir("crv-bench-request");
  // Declared after dir, whose path is its root, so the server is destroyed before the folder.
  const auto server = analytics_bench::StartSubmitServer(dir);
  const crv_testing::NginxServer& nginx = *server;
  if (!nginx.Ok()) {
    std::fprintf(stderr, "nginx: %s\n", nginx.Error().c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/submit/OSTR_APP";
  const std::string body(64, 'b');
  // The curl tool reads its body from a file; it holds the same 64 bytes that the other two sides
  // send from memory.
  const std::string bodyFile = dir.Write("body.bin", body);
  // A proxy from the environment would take the loopback requests elsewhere. The curl processes
  // inherit the cleared environment too.
  unsetenv("http_proxy");

  double start = Now();
  int ok = 0;
  for (int i = 0; i < requests; ++i) {
    osa::analytics::http::AnalyticsRequest request(url, osa::analytics::http::Method::Post);
    request.AddHeader("qv-exchange", "BIAPI");
    request.SetBody(body.data(), body.size(), "");
    // The lambda counts into a local that is compared after the loop, so it relies on the reply
    // being handed over before Send returns.
    request.Send([&](const std::shared_ptr<const osa::analytics::http::Response>& r) { ok += r->GetStatusCode() == 204; });
  }
  const double ours = (Now() - start) / requests;

  start = Now();
  int bareOk = 0;
  for (int i = 0; i < requests; ++i) {
    // A new handle in each pass means a new connection each time, as no connection is carried over
    // between handles.
    CURL* handle = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "qv-exchange: BIAPI");
    // Set by hand, because libcurl would otherwise label the body as a URL-encoded form.
    headers = curl_slist_append(headers, "Content-Type: text/plain");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so body must outlive the transfer; the size is given
    // separately below.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Discard);
    long status = 0;
    if (curl_easy_perform(handle) == CURLE_OK && curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
      bareOk += status == 204;
    // Freed only after the transfer, because the handle refers to the list without copying it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
  }
  const double bare = (Now() - start) / requests;

  // Each run starts a process, so a tenth of the requests is used, but at least one: 300 gives 30,
  // and 5 gives 1.
  const int tools = requests / 10 > 0 ? requests / 10 : 1;
  start = Now();
  int toolOk = 0;
  for (int i = 0; i < tools; ++i) {
    std::string status;
    toolOk += crv_testing::RunProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "qv-exchange: BIAPI",
                                       "-H", "Content-Type: text/plain", "--data-binary", "@" + bodyFile, url},
                                      &status) &&
              status == "204";
  }
  // Includes starting and ending the process, unlike the two averages above.
  const double tool = (Now() - start) / tools;
  std::printf("answered 204: analytics request %d of %d, bare libcurl %d of %d, curl tool %d of %d\n", ok, requests,
              bareOk, requests, toolOk, tools);
  std::printf("bare libcurl, fresh handle:  %.1f us per request (reference)\n", bare * 1e6);
  std::printf("analytics request:           %.1f us per request, %.2f x reference\n", ours * 1e6, ours / bare);
  std::printf("curl --data-binary (a run):  %.1f us per request, %.2f x reference; analytics request is %.2f x it\n",
              tool * 1e6, tool / bare, ours / tool);
  return ok == requests && bareOk == requests && toolOk == tools ? 0 : 1;
}
