#pragma once
// Parsers of the downloader's records: performance summaries, transparent
// proxies, truncated responses.
#include "DownloadPerformance.pb.h"
#include "TransparentProxy.pb.h"
#include "TruncatedError.pb.h"
#include "vaxo/message_parser.h"

namespace vaxo {

class DownloadPerformanceMessageParser final
    : public MessageParserOf<Corvane::Telemetry::Distribution::Vaxo::DownloadPerformance, DownloadPerformanceMessageParser> {
 public:
  bool Parse(const std::string& key, const std::string& value) override;
  // Worth sending only with bytes or error counts to report.
  bool IsValid() const override;
};

class TransparentProxyMessageParser final
    : public MessageParserOf<Corvane::Telemetry::Distribution::Vaxo::TransparentProxy, TransparentProxyMessageParser> {
 public:
  bool Parse(const std::string& key, const std::string& value) override;

 private:
  bool matched_ = false;
};

class TruncatedErrorMessageParser final
    : public MessageParserOf<Corvane::Telemetry::Distribution::Vaxo::TruncatedError, TruncatedErrorMessageParser> {
 public:
  bool Parse(const std::string& key, const std::string& value) override;
};

}  // namespace vaxo
