#pragma once
// HTTP requests of the analytics worker, performed with libcurl's easy
// interface, and the helpers the sinks and the geo-IP query share.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace osa::analytics::http {

enum class Method : int { Get = 0, Post = 1 };
// "GET", "POST", or "Unknown HTTP Request" for any other value.
std::string MethodText(Method method);

using HeaderMap = std::unordered_multimap<std::string, std::string>;

class Response {
 public:
  virtual ~Response() = default;
  // 0 when no reply was received.
  virtual long GetStatusCode() const = 0;
};

class AnalyticsResponse final : public Response {
 public:
  explicit AnalyticsResponse(long statusCode) : statusCode_(statusCode) {}
  long GetStatusCode() const override { return statusCode_; }

 private:
  long statusCode_;
};

using ResponseCallback = std::function<void(const std::shared_ptr<const Response>&)>;

class Request {
 public:
  virtual void Prepare() = 0;
  virtual void DisableRedirects() = 0;
  virtual void AddHeader(const std::string& name, const std::string& value) = 0;
  virtual void SetBody(const void* data, std::size_t size, const std::string& contentType) = 0;
  // Performs the request on the calling thread; the callback may be empty.
  virtual void Send(const ResponseCallback& callback) = 0;
  virtual ~Request() = default;
};

// Lets a caller add its own options to the easy handle just before the transfer.
using OptionCallback = std::function<void(CURL* handle)>;

struct CurlResult {
  int resultCode = 0;   // CURLcode; 0 is success
  long statusCode = 0;  // 0 when no reply arrived
};

// Limits every request gets, whoever performs it: nothing may wait forever.
struct TransferSettings {
  long connectTimeoutMs = 5000;
  long totalTimeoutMs = 15000;
  // Trust store for TLS peers (PEM file); empty means the system store.
  std::string caFile;
};
void SetTransferSettings(const TransferSettings& settings);
TransferSettings GetTransferSettings();

// One attempt, no retry. An empty user agent means "Bootstrapper/" and the
// program's version; a "User-Agent" header wins over either.
CurlResult CurlPerform(const std::string& url, const std::string& method, const HeaderMap& headers,
                       const std::string& userAgent, long redirectLimit, const void* body, std::size_t bodySize,
                       const OptionCallback& optionCallback);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ with upper-case hex.
std::string UrlEscape(const std::string& text);

// The proxies the user's configuration gives for the URL, in order; false
// when no configuration could be read.
bool GetSystemProxies(const std::string& url, std::vector<std::string>* proxies);
// A proxy setting text: ";"-separated entries, each "host:port" or
// "scheme=host:port"; only bare and "http=" entries are kept.
void ParseProxyList(const std::string& text, std::vector<std::string>* proxies);
void AddProxyEntry(const std::string& piece, std::vector<std::string>* proxies);

// A region text as a host label may carry it: exactly two ASCII letters.
bool IsValidRegion(const std::string& region);

}  // namespace osa::analytics::http
