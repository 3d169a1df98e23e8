/*
 * Fans one event out to its sinks. Values are not stored here: each setter passes its value
 * straight to the sinks already present, so sinks must be added before any value is set. The
 * destructor hands the sinks to the current instance's processor.
 */
#include "analytics/logger.h"

#include "analytics/analytics.h"
#include "log_sources.h"

namespace osa::analytics {

Logger::~Logger() { Dispatch(); }

Logger& Logger::SetSinkType(const std::string& typeName) {
  Analytics* instance = Analytics::Instance();
  // Without a running manager no sink is added, and the chained calls that follow do nothing.
  if (!instance) return *this;
  std::shared_ptr<Sink> sink = instance->GetSinkRegistry().Create(typeName);
  if (!sink) {
    OSTR_LOG(kAnalyticsLog, ostr::log::kError) << "Unable to set sink type on logger, sink type unknown. type="
                                                << typeName;
    return *this;
  }
  return AddSink(sink);
}

Logger& Logger::AddSink(const std::shared_ptr<Sink>& sink) {
  // The options, including the user's on/off choice, reach the sink before any event value does. A
  // null sink is stored too, so each loop over sinks_ has to test for it.
  if (Analytics* instance = Analytics::Instance(); instance && sink) sink->SetOptions(instance->GetOptions());
  sinks_.push_back(sink);
  return *this;
}

#define CRV_FORWARD(Operation, Type)                  \
  Logger& Logger::Operation(const Type& value) {      \
    for (const auto& sink : sinks_) {                 \
      if (sink) sink->Operation(value);               \
    }                                                 \
    return *this;                                     \
  }
CRV_FORWARD(SetEventType, std::string)
CRV_FORWARD(SetIntField, IntField)
CRV_FORWARD(SetTimestamp, Timestamp)
CRV_FORWARD(SetBoolField, BoolField)
CRV_FORWARD(SetStringField, StringField)
CRV_FORWARD(SetCustomVariables, BootstrapperAnalytics::CustomVariables)
CRV_FORWARD(SetSessionState, BootstrapperAnalytics::SessionState)
#undef CRV_FORWARD

void Logger::Dispatch() {
  if (sinks_.empty()) {
    OSTR_LOG(kAnalyticsLog, ostr::log::kWarning) << "No sinks available for dispatch";
    return;
  }
  // Looked up again because the manager may have gone since the sinks were added; in that case the
  // event is dropped.
  if (Analytics* instance = Analytics::Instance()) {
    for (const auto& sink : sinks_) {
      if (sink) sink->Dispatch(instance->GetRequestProcessor());
    }
  }
  sinks_.clear();
}

}  // namespace osa::analytics
