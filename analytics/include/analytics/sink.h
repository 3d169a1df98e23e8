#pragma once
// A back end of the analytics core: turns one event's values into its own
// wire format and queues it on the request processor. Every setter ignores
// what it does not know.
#include <string>

#include "analytics/records.h"

namespace osa::analytics {

class RequestProcessor;

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void SetOptions(const SinkOptions& options) {}
  virtual void SetEventType(const std::string& eventType) {}
  virtual void SetIntField(const IntField& field) {}
  virtual void SetTimestamp(const Timestamp& timestamp) {}
  virtual void SetBoolField(const BoolField& field) {}
  virtual void SetStringField(const StringField& field) {}
  virtual void SetCustomVariables(const BootstrapperAnalytics::CustomVariables& variables) {}
  virtual void SetSessionState(const BootstrapperAnalytics::SessionState& state) {}
  virtual void Dispatch(RequestProcessor& processor) {}
};

}  // namespace osa::analytics
