#pragma once
// The business-intelligence back end: the event type picks one message
// sink, which maps the event's values onto a protobuf message and posts it.
#include <memory>
#include <sstream>
#include <string>

#include "analytics/sink.h"
#include "analytics/sink_registry.h"

namespace osa::analytics {

class SinkBI final : public Sink {
 public:
  explicit SinkBI(std::shared_ptr<SinkRegistry> messageSinks);

  void SetOptions(const SinkOptions& options) override { options_ = options; }
  void SetEventType(const std::string& eventType) override;
  void SetIntField(const IntField& field) override;
  void SetTimestamp(const Timestamp& timestamp) override;
  void SetBoolField(const BoolField& field) override;
  void SetStringField(const StringField& field) override;
  void SetSessionState(const BootstrapperAnalytics::SessionState& state) override;
  void Dispatch(RequestProcessor& processor) override;

 private:
  std::shared_ptr<Sink> current_;
  SinkOptions options_;
  std::shared_ptr<SinkRegistry> messageSinks_;
};

class ProtobufSinkDispatcher : public Sink {
 public:
  explicit ProtobufSinkDispatcher(std::string submitUrl) : submitUrl_(std::move(submitUrl)) {}
  void Dispatch(RequestProcessor& processor) override;

 protected:
  virtual bool IsMessageValid() const = 0;
  virtual bool SerializeMessage(std::ostringstream& out, int& size) const = 0;
  virtual std::string GetMessageTypeName() const = 0;
  virtual std::string GetMessageText() const = 0;
  virtual bool IsResponseLoggingEnabled() const = 0;
  virtual bool IsVerbose() const = 0;

 private:
  std::string submitUrl_;
};

// "http://" host ":" port "/submit/OSTR_APP".
std::string MakeBISubmitUrl(const std::string& host, unsigned port);
// Fills the registry with one factory per message type, each for the URL.
void RegisterBIMessageSinks(const std::string& submitUrl, SinkRegistry& registry);

}  // namespace osa::analytics
