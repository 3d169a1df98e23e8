#pragma once
// The one request type of the analytics worker.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analytics/http.h"

namespace osa::analytics::http {

// Makes the transfer on the handle end, as failed, once the steady clock
// (nanoseconds) reaches *abortAt; 0 there means no end. abortAt must outlive
// the transfer.
void AbortTransferAt(CURL* handle, const std::atomic<std::int64_t>* abortAt);

class AnalyticsRequest final : public Request {
 public:
  // abortAt: a steady-clock deadline in nanoseconds (0 = none) after which a
  // transfer in progress is given up; the processor moves it at shutdown.
  AnalyticsRequest(std::string url, Method method, std::shared_ptr<const std::atomic<std::int64_t>> abortAt = {});

  void Prepare() override {}
  void DisableRedirects() override { followRedirects_ = false; }
  void AddHeader(const std::string& name, const std::string& value) override;
  void SetBody(const void* data, std::size_t size, const std::string& contentType) override;
  void Send(const ResponseCallback& callback) override;

  const std::string& Url() const { return url_; }
  const std::string& MethodName() const { return method_; }
  const HeaderMap& Headers() const { return headers_; }
  const std::vector<std::uint8_t>& Body() const { return body_; }
  bool FollowsRedirects() const { return followRedirects_; }

 private:
  bool followRedirects_ = false;
  std::string url_;
  std::string method_;
  HeaderMap headers_;
  std::vector<std::uint8_t> body_;
  std::shared_ptr<const std::atomic<std::int64_t>> abortAt_;
};

}  // namespace osa::analytics::http
