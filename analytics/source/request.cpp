/*
 * Sends one HTTP request through curl and reports its status to an optional callback. A request is
 * first filled with headers and a body; Send then runs the transfer, which can be cut short by a
 * deadline shared with the processor that created the request. The deadline is a steady clock time
 * in nanoseconds, where 0 means none.
 */
#include "analytics/request.h"

#include <chrono>

namespace osa::analytics::http {
namespace {

std::int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// libcurl calls this during the transfer and gives up on a non-zero result, so a deadline set
// after the start still takes effect.
int AbortWhenDue(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abortAt = static_cast<const std::atomic<std::int64_t>*>(clientp);
  const std::int64_t due = abortAt->load(std::memory_order_acquire);
  return due != 0 && SteadyNow() >= due ? 1 : 0;
}

}  // namespace

void AbortTransferAt(CURL* handle, const std::atomic<std::int64_t>* abortAt) {
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &AbortWhenDue);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<std::atomic<std::int64_t>*>(abortAt));
  // Without this, libcurl does not call the progress function.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

AnalyticsRequest::AnalyticsRequest(std::string url, Method method,
                                   std::shared_ptr<const std::atomic<std::int64_t>> abortAt)
    : url_(std::move(url)), method_(MethodText(method)), abortAt_(std::move(abortAt)) {}

void AnalyticsRequest::AddHeader(const std::string& name, const std::string& value) { headers_.emplace(name, value); }

void AnalyticsRequest::SetBody(const void* data, std::size_t size, const std::string& contentType) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // A null pointer gives an empty body whatever the size.
  body_.assign(bytes, bytes + (bytes ? size : 0));
  AddHeader("Content-Type", contentType.empty() ? "text/plain" : contentType);
}

void AnalyticsRequest::Send(const ResponseCallback& callback) {
  OptionCallback options;
  if (abortAt_) {
    // The worker's drain at shutdown is bounded: a transfer still running
    // when the deadline passes is given up.
    options = [this](CURL* handle) { AbortTransferAt(handle, abortAt_.get()); };
  }
  const CurlResult result = CurlPerform(url_, method_, headers_, std::string(), followRedirects_ ? 5 : 0,
                                        body_.data(), body_.size(), options);
  if (callback) callback(std::make_shared<AnalyticsResponse>(result.statusCode));
}

}  // namespace osa::analytics::http
