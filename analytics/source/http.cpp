/*
 * Performs single HTTP transfers with libcurl and supplies the escaping, proxy and region helpers
 * around them. CurlPerform takes a snapshot of the shared transfer settings, builds a fresh handle
 * with headers, proxy, limits and body, lets the caller adjust it, then runs it on the calling
 * thread. The settings are guarded by a mutex, so they can be replaced while transfers run; a
 * running one keeps its snapshot.
 */
#include "analytics/http.h"

#include <algorithm>
#include <mutex>

#include "base/text/string.h"
#include "base/thread/crypto_thread_state.h"
#include "fetcher/proxy.h"
#include "net/url.h"

namespace osa::analytics::http {
namespace {

std::mutex g_settingsMutex;
TransferSettings g_settings;

const std::string& DefaultUserAgent() {
  static const std::string agent = std::string("Bootstrapper/") + "1.18.4.3100";
  return agent;
}

// Nobody reads the services' answers: their bytes are counted and dropped,
// never written to standard output (libcurl's default), and a body beyond
// the limit ends the transfer.
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void* user) {
  auto* received = static_cast<std::size_t*>(user);
  const std::size_t n = size * count;
  // Returning fewer bytes than offered makes libcurl fail the transfer. Comparing with the room
  // left avoids overflow in the sum, and the min keeps the subtraction from wrapping. With 100
  // bytes of room, a chunk of 200 returns 0 and one of 100 is still accepted.
  if (n > kMaxBodyBytes - std::min(*received, kMaxBodyBytes)) return 0;
  *received += n;
  return n;
}

void GlobalInit() {
  static std::once_flag once;
  // Global initialization must come before other libcurl use and must not race, so every entry
  // point that calls libcurl comes through here and the first caller does the work.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string MethodText(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
  }
  return "Unknown HTTP Request";
}

void SetTransferSettings(const TransferSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_settings = settings;
}

TransferSettings GetTransferSettings() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_settings;
}

CurlResult CurlPerform(const std::string& url, const std::string& method, const HeaderMap& headers,
                       const std::string& userAgent, long redirectLimit, const void* body, std::size_t bodySize,
                       const OptionCallback& optionCallback) {
  GlobalInit();
  CurlResult result;
  CURL* handle = curl_easy_init();
  if (!handle) {
    result.resultCode = CURLE_FAILED_INIT;
    return result;
  }
  const TransferSettings settings = GetTransferSettings();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Sets only the verb text on the request line; the body options further down decide whether data
  // is sent.
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());

  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    // A failed append returns null and leaves the old list intact. Assigning it directly would
    // lose and leak the headers gathered so far; this way only the one header is missing. The list
    // must live until the transfer ends, since libcurl does not copy it.
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.empty() ? DefaultUserAgent().c_str() : userAgent.c_str());

  std::vector<std::string> proxies;
  // Only the first proxy is tried; there is no fallback to the others.
  if (GetSystemProxies(url, &proxies) && !proxies.empty()) {
    curl_easy_setopt(handle, CURLOPT_PROXY, proxies.front().c_str());
  }

  // A limit of 0 or less turns redirects off, so the 3xx reply itself becomes the result.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, redirectLimit > 0 ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, redirectLimit);
  // A redirect may only lead to another web address, never to a file or
  // another protocol.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // An HTTP error is still a completed transfer: a 404 gives resultCode 0 and statusCode 404, so
  // callers must look at both.
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
  // Nothing waits forever, and time-outs must not raise signals in a
  // threaded process.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, settings.totalTimeoutMs);
  if (!settings.caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, settings.caFile.c_str());

  if (bodySize > 0) {
    // libcurl keeps this pointer without copying, so the caller's buffer must stay valid until
    // this function returns.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
  }
  std::size_t received = 0;
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &DiscardBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
  // Runs after all other options are set, so the caller's choices override the ones above.
  if (optionCallback) optionCallback(handle);

  // The transfer leaves the TLS library's error queue on this thread.
  Corvane::Thread::ReleaseCryptoStateAtThreadEnd();
  result.resultCode = static_cast<int>(curl_easy_perform(handle));
  long status = 0;
  // Read even after a failed transfer, because a reply may have arrived before the failure;
  // without one the status stays 0.
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) result.statusCode = status;
  curl_slist_free_all(list);
  curl_easy_cleanup(handle);
  return result;
}

std::string UrlEscape(const std::string& text) {
  if (text.empty()) return std::string();
  GlobalInit();
  std::string out;
  // The explicit length lets embedded zero bytes be encoded as %00 instead of ending the text. If
  // libcurl returns null, the result is empty.
  if (char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()))) {
    out = escaped;
    curl_free(escaped);
  }
  return out;
}

bool GetSystemProxies(const std::string& url, std::vector<std::string>* proxies) {
  proxies->clear();
  if (url.empty()) return false;
  // The user's configuration here is the environment's proxy variables.
  const std::string text = ovk::EnvSyncProxyInfoService().FindProxy(ovk::URL(url));
  if (!text.empty()) AddProxyEntry(text, proxies);
  // True with an empty list means that the lookup worked and named no proxy.
  return true;
}

void ParseProxyList(const std::string& text, std::vector<std::string>* proxies) {
  proxies->clear();
  // Only the first 259 characters count; an entry that crosses this limit is cut short.
  std::string kept = text.substr(0, 259);
  std::size_t start = 0;
  // Moving start past the separator ends the loop at size + 1. For "a:1;https=b:2;http=c:3" the
  // list becomes a:1, c:3.
  while (start <= kept.size()) {
    std::size_t end = kept.find(';', start);
    if (end == std::string::npos) end = kept.size();
    AddProxyEntry(kept.substr(start, end - start), proxies);
    start = end + 1;
  }
}

void AddProxyEntry(const std::string& piece, std::vector<std::string>* proxies) {
  if (piece.empty()) return;
  const std::size_t eq = piece.find('=');
  if (eq == std::string::npos) {
    proxies->push_back(piece);
    return;
  }
  const std::string scheme = piece.substr(0, eq);
  // Skips a run of "=" and stops at the next one, so "http==c:3=x" yields "c:3".
  std::size_t valueStart = piece.find_first_not_of('=', eq);
  if (valueStart == std::string::npos) valueStart = piece.size();
  std::size_t valueEnd = piece.find('=', valueStart);
  if (valueEnd == std::string::npos) valueEnd = piece.size();
  if (Corvane::String::EqualsNoCase(scheme.c_str(), "http")) proxies->push_back(piece.substr(valueStart, valueEnd - valueStart));
}

bool IsValidRegion(const std::string& region) {
  if (region.size() != 2) return false;
  for (char c : region) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace osa::analytics::http
