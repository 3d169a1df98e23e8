/*
 * Wraps a protobuf message in a telemetry envelope and posts it to the telemetry service.
 * SetMessage stores the package, name and bytes of the payload; Dispatch then adds time, session,
 * host and program details, serializes the whole envelope and queues the request. SetMessage has
 * to come first, as Dispatch only adds the context. Two switches must allow sending: the sink's
 * own options and, when an Analytics instance exists, that instance's options.
 */
#include "analytics/sink_telemetry.h"

#include <chrono>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/http.h"
#include "analytics/request_processor.h"
#include "log_sources.h"
#include "telemetry_envelope.pb.h"

namespace osa::analytics {

SinkTelemetry::SinkTelemetry() : envelope_(std::make_unique<Corvane::Telemetry::Envelope>()) {}

// Defined here because unique_ptr needs the complete Envelope type to delete it.
SinkTelemetry::~SinkTelemetry() = default;

void SinkTelemetry::SetMessage(const google::protobuf::MessageLite& message) {
  // An incomplete message leaves the envelope as it was.
  if (!message.IsInitialized()) return;
  const std::string type = message.GetTypeName();
  const std::size_t dot = type.rfind('.');
  // Splits at the last dot: "a.b.Name" gives package "a.b" and name "Name"; without a dot the
  // package is empty.
  const std::string package = dot == std::string::npos ? std::string() : type.substr(0, dot);
  const std::string name = dot == std::string::npos ? type : type.substr(dot + 1);
  envelope_->set_message_package(package);
  envelope_->set_message_name(name);
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    OSTR_LOG(kAnalyticsLog, ostr::log::kDebug) << "Unable to serialize message: " << name;
    return;
  }
  envelope_->set_message_data(bytes);
}

void SinkTelemetry::Dispatch(RequestProcessor& processor) {
  if (!options_.enabled) return;
  // The user's analytics switch covers telemetry too: it carries the same
  // identifiers as the other back ends.
  if (const Analytics* instance = Analytics::Instance(); instance && !instance->GetOptions().enabled) return;

  Corvane::Telemetry::Context* context = envelope_->mutable_context();
  // Milliseconds here, while the Timestamp record counts microseconds.
  context->set_timestamp(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  // One copy taken under the lock, so the session id, user id and igr flag belong together.
  const BootstrapperAnalytics::SessionState state = BootstrapperAnalytics::CopySessionState();
  context->set_session_id(std::to_string(state.sessionId));
  Corvane::Telemetry::Context_HostInfo* host = context->mutable_host_info();
  host->set_user_id(state.userId);
  host->set_host_type("client");
  host->set_platform("pc");
  host->add_tags("release");
  if (state.igrMode) host->add_tags("igr");
  Corvane::Telemetry::Context_ProgramInfo* program = context->mutable_program_info();
  program->set_category(category.empty() ? "app" : category);
  program->set_program_code("bts");
  // The User-Agent header below repeats this version, so change both together.
  program->set_version("1.18.4.3100");

  const std::string type = envelope_->message_package();
  std::string bytes;
  if (!envelope_->SerializeToString(&bytes)) {
    OSTR_LOG(kAnalyticsLog, ostr::log::kDebug) << "Telemetry envelope invalid for message: " << type;
    return;
  }
  const std::string url = GetTelemetryBaseUrl() + "/data";
  std::shared_ptr<http::Request> request = processor.CreateRequest(url, http::Method::Post);
  request->Prepare();
  request->DisableRedirects();
  request->AddHeader("User-Agent", "Bootstrapper1.18.4.3100");
  request->SetBody(bytes.data(), bytes.size(), "application/octet-stream");
  http::ResponseCallback callback;
  if (options_.logResponses) {
    // Holds copies, since it runs later from the posted task.
    callback = [type, url](const std::shared_ptr<const http::Response>& response) {
      OSTR_LOG(kAnalyticsLog, ostr::log::kDebug) << "Analytics response received. result_code="
                                                  << response->GetStatusCode() << ", type=" << type << ", url=" << url;
    };
  }
  processor.Post([request, callback] { request->Send(callback); });
  OSTR_LOG(kAnalyticsLog, ostr::log::kDebug) << "Analytics request sent. type=" << type;
}

}  // namespace osa::analytics
