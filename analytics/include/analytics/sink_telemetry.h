#pragma once
// The telemetry back end: one protobuf message wrapped in an envelope with
// the program's and the session's context, posted to the telemetry service.
#include <memory>
#include <string>

#include "analytics/sink.h"

namespace google::protobuf {
class MessageLite;
}
namespace Corvane::Telemetry {
class Envelope;
}

namespace osa::analytics {

class SinkTelemetry final : public Sink {
 public:
  SinkTelemetry();
  ~SinkTelemetry() override;
  SinkTelemetry(const SinkTelemetry&) = delete;
  SinkTelemetry& operator=(const SinkTelemetry&) = delete;

  // Stores the message's type name and bytes; an uninitialized message
  // changes nothing.
  void SetMessage(const google::protobuf::MessageLite& message);
  void SetOptions(const SinkOptions& options) override { options_ = options; }
  void Dispatch(RequestProcessor& processor) override;

  const Corvane::Telemetry::Envelope& GetEnvelope() const { return *envelope_; }

  // The context's program category; empty means "app".
  std::string category;

 private:
  std::unique_ptr<Corvane::Telemetry::Envelope> envelope_;
  SinkOptions options_;
};

}  // namespace osa::analytics
