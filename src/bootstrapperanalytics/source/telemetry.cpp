/*
 * Wraps a protobuf message in a telemetry sink and passes it to the request processor of the
 * current analytics instance. Both public functions go through Send and swallow what it throws.
 */
#include "bootstrapperanalytics/telemetry.h"

#include <exception>

#include "analytics/analytics.h"
#include "analytics/records.h"
#include "analytics/sink_telemetry.h"
#include "telemetry_client_run_on_startup.pb.h"

namespace BootstrapperAnalytics {
namespace {

void Send(const google::protobuf::MessageLite& message, const char* category) {
  osa::analytics::SinkTelemetry sink;
  sink.category = category;
  sink.SetMessage(message);
  // Without an instance the message is dropped silently.
  if (osa::analytics::Analytics* instance = osa::analytics::Analytics::Instance()) {
    sink.Dispatch(instance->GetRequestProcessor());
  }
}

}  // namespace

void SendTransferTelemetry(const google::protobuf::MessageLite& message) {
  // Runs inside the network library's log dispatch: nothing may escape.
  try {
    Send(message, "dist");
  } catch (...) {
  }
}

void SendRunOnStartupReport(bool checkedValue) {
  Corvane::Telemetry::App::Bootstrapper::ClientRunOnStartup report;
  report.set_checked_value(checkedValue);
  report.set_default_checked_value(true);
  // Comes from the shared session state, so SetClientId has to run before this report.
  report.set_client_id(CopySessionState().clientId);
  try {
    Send(report, "");
  } catch (...) {
  }
}

}  // namespace BootstrapperAnalytics
