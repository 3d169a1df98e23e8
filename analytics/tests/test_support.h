#pragma once
// Shared by the analytics tests: a log capture, a recording request
// processor, and a wire decoder that does not use the project's code.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/http.h"
#include "analytics/request.h"
#include "analytics/request_processor.h"
#include "base/log/log.h"
#include "crv_testing/peers.h"
#include "crv_testing/scripted_server.h"

namespace analytics_test {

// Lines of the platform log, as "source|level|message".
class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_unique<Sink>(this);
    ostr::log::GetSinkRegistry().AddSink(sink.release());
  }
  ~LogCapture() { ostr::log::GetSinkRegistry().RemoveAllSinks(); }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool Has(const std::string& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  class Sink : public ostr::log::Sink {
   public:
    explicit Sink(LogCapture* owner) : owner_(owner) {}
    void Write(const ostr::log::Entry& entry) override {
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      owner_->lines_.push_back(entry.source + "|" + ostr::log::LevelLetter(entry.level) + "|" + entry.message);
    }

   private:
    LogCapture* owner_;
  };
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Keeps the requests the sinks build and the tasks they post; runs a task
// only when asked. Stands in for the worker where a test looks at what a
// sink builds rather than at what reaches a server.
class RecordingProcessor : public osa::analytics::RequestProcessor {
 public:
  void Post(const std::function<void()>& task) override { tasks.push_back(task); }
  std::shared_ptr<osa::analytics::http::Request> CreateRequest(const std::string& url,
                                                               osa::analytics::http::Method method) override {
    auto request = std::make_shared<osa::analytics::http::AnalyticsRequest>(url, method);
    requests.push_back(request);
    return request;
  }
  std::vector<std::function<void()>> tasks;
  std::vector<std::shared_ptr<osa::analytics::http::AnalyticsRequest>> requests;
};

inline std::string BodyText(const osa::analytics::http::AnalyticsRequest& request) {
  return std::string(request.Body().begin(), request.Body().end());
}

inline std::string Header(const osa::analytics::http::AnalyticsRequest& request, const std::string& name) {
  std::string all;
  auto range = request.Headers().equal_range(name);
  for (auto it = range.first; it != range.second; ++it) all += (all.empty() ? "" : ",") + it->second;
  return all;
}

// protoc --decode_raw of the bytes: the wire read by protobuf's own tool.
inline std::string DecodeRaw(const std::string& bytes) {
  crv_testing::TempDir dir("crv-decode");
  const std::string in = dir.Write("in.bin", bytes);
  const std::string out = dir.File("out.txt");
  const std::string command = "protoc --decode_raw < '" + in + "' > '" + out + "' 2>&1";
  if (std::system(command.c_str()) != 0) return "decode failed: " + crv_testing::ReadFile(out);
  return crv_testing::ReadFile(out);
}

// protoc --decode of the bytes as the named message of a schema file: the
// schema's table read by protobuf's own tool, not by the project's code.
inline std::string DecodeAs(const std::string& bytes, const std::string& type, const std::string& protoFile) {
  crv_testing::TempDir dir("crv-decode");
  const std::string in = dir.Write("in.bin", bytes);
  const std::string out = dir.File("out.txt");
  const std::string root = CRV_REPO_ROOT;
  const std::string command = "protoc -I'" + root + "/src/bootstrapperanalytics/protocol' -I'" + root +
                              "/contrib/vaxo-telemetry/proto' --decode=" + type + " '" + protoFile + "' < '" + in +
                              "' > '" + out + "' 2>&1";
  if (std::system(command.c_str()) != 0) return "decode failed: " + crv_testing::ReadFile(out);
  return crv_testing::ReadFile(out);
}

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A reply that ends the exchange: 204 and a closed connection.
inline crv_testing::ScriptedServer::Reply NoContent(const std::string& extraHeaders = "") {
  return {{"HTTP/1.1 204 No Content\r\n" + extraHeaders + "Connection: close\r\n\r\n"}, 0, true};
}

// The body of a captured request.
inline std::string CapturedBody(const std::string& request) {
  const std::size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

inline std::string CapturedHead(const std::string& request) { return request.substr(0, request.find("\r\n\r\n")); }

}  // namespace analytics_test
