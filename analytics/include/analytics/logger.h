#pragma once
// One event under construction: built on the stack, filled by chained calls,
// dispatched to every sink when it goes out of scope.
#include <memory>
#include <string>
#include <vector>

#include "analytics/sink.h"

namespace osa::analytics {

class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  Logger& SetSinkType(const std::string& typeName);
  Logger& AddSink(const std::shared_ptr<Sink>& sink);
  Logger& SetEventType(const std::string& eventType);
  Logger& SetIntField(const IntField& field);
  Logger& SetTimestamp(const Timestamp& timestamp);
  Logger& SetBoolField(const BoolField& field);
  Logger& SetStringField(const StringField& field);
  Logger& SetCustomVariables(const BootstrapperAnalytics::CustomVariables& variables);
  Logger& SetSessionState(const BootstrapperAnalytics::SessionState& state);

 private:
  void Dispatch();
  std::vector<std::shared_ptr<Sink>> sinks_;
};

}  // namespace osa::analytics
