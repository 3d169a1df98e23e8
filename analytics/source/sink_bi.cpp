/*
 * Builds business-intelligence events and posts them as serialized protobuf messages.
 * RegisterBIMessageSinks fills a registry with one factory per event type; SinkBI::SetEventType
 * uses it to create the message sink for one event, and the field setters forward to that sink.
 * SinkBI::Dispatch hands over to ProtobufSinkDispatcher::Dispatch, which checks and serializes the
 * message on the calling thread and leaves only the sending to the processor. The event type must
 * be set before the fields, since values that arrive earlier have no message to go to.
 */
#include "analytics/sink_bi.h"

#include <vector>

#include "analytics/http.h"
#include "analytics/request_processor.h"
#include "log_sources.h"
#include "protobuf_sink.h"

namespace osa::analytics {

SinkBI::SinkBI(std::shared_ptr<SinkRegistry> messageSinks) : messageSinks_(std::move(messageSinks)) {}

void SinkBI::SetEventType(const std::string& eventType) {
  // Each call replaces the message, along with any fields already set. An unknown type leaves
  // current_ null, and the setters and Dispatch then do nothing.
  current_ = messageSinks_ ? messageSinks_->Create(eventType) : nullptr;
  // The new sink keeps its own copy of the options, taken as they stand now.
  if (current_) current_->SetOptions(options_);
}

void SinkBI::SetIntField(const IntField& field) {
  if (current_) current_->SetIntField(field);
}
void SinkBI::SetTimestamp(const Timestamp& timestamp) {
  if (current_) current_->SetTimestamp(timestamp);
}
void SinkBI::SetBoolField(const BoolField& field) {
  if (current_) current_->SetBoolField(field);
}
void SinkBI::SetStringField(const StringField& field) {
  if (current_) current_->SetStringField(field);
}
void SinkBI::SetSessionState(const BootstrapperAnalytics::SessionState& state) {
  if (current_) current_->SetSessionState(state);
}

void SinkBI::Dispatch(RequestProcessor& processor) {
  // The enabled switch is tested here; the dispatcher below sends without looking at it.
  if (options_.enabled && current_) current_->Dispatch(processor);
}

void ProtobufSinkDispatcher::Dispatch(RequestProcessor& processor) {
  // An event with a required field missing is dropped without a log line.
  if (!IsMessageValid()) return;
  std::ostringstream stream;
  int size = 0;
  if (!SerializeMessage(stream, size)) return;
  std::shared_ptr<http::Request> request = processor.CreateRequest(submitUrl_, http::Method::Post);
  request->Prepare();
  request->DisableRedirects();
  const std::string type = GetMessageTypeName();
  request->AddHeader("qv-exchange", "BIAPI");
  request->AddHeader("qvrh-x-proto-message-type", type);
  const std::string bytes = stream.str();
  // Both size and bytes describe the same unchanged message, so the copy fills the buffer exactly.
  // Serialized data may contain zero bytes, so the length is passed along with it.
  std::vector<char> body(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  bytes.copy(body.data(), body.size());
  // AnalyticsRequest turns the empty content type into text/plain; the header above is what names
  // the message type.
  request->SetBody(body.data(), body.size(), std::string());
  http::ResponseCallback callback;
  if (IsResponseLoggingEnabled()) {
    // Copies are captured because the callback runs later from the posted task, when this sink may
    // be gone.
    callback = [type, url = submitUrl_](const std::shared_ptr<const http::Response>& response) {
      OSTR_LOG(kAnalyticsLog, ostr::log::kDebug) << "Analytics response received. result_code="
                                                  << response->GetStatusCode() << ", type=" << type << ", url=" << url;
    };
  }
  // The task shares ownership of the request, which keeps it alive until it is sent.
  processor.Post([request, callback] { request->Send(callback); });
  if (IsVerbose()) {
    OSTR_LOG(kAnalyticsLog, ostr::log::kDebug) << "Analytics request sent. type=" << type
                                                << ", packet=" << GetMessageText();
  } else {
    OSTR_LOG(kAnalyticsLog, ostr::log::kDebug) << "Analytics request sent. type=" << type;
  }
}

std::string MakeBISubmitUrl(const std::string& host, unsigned port) {
  return "http://" + host + ":" + std::to_string(port) + "/submit/OSTR_APP";
}

namespace {

template <typename T>
SinkRegistry::Factory MakeFactory(const std::string& url) {
  // Every call makes a new sink, so two events never share a message. The url is copied into the
  // factory, which can outlive the argument.
  return [url] { return std::make_shared<ProtobufSink<T>>(url); };
}

}  // namespace

void RegisterBIMessageSinks(const std::string& submitUrl, SinkRegistry& registry) {
  registry.Register("BootstrapperSelfPatch", MakeFactory<OSTR::BI::BootstrapperSelfPatch>(submitUrl));
  registry.Register("BootstrapperInstallReport", MakeFactory<OSTR::BI::BootstrapperInstallReport>(submitUrl));
  registry.Register("BootstrapperSession", MakeFactory<OSTR::BI::BootstrapperSession>(submitUrl));
  registry.Register("BootstrapperError", MakeFactory<OSTR::BI::BootstrapperError>(submitUrl));
  registry.Register("SessionGenerate", MakeFactory<OSTR::BI::SessionGenerate>(submitUrl));
}

// Field maps, one block per message type.

void SetString(OSTR::BI::BootstrapperError& m, const StringField& f) {
  // Keys must match exactly, and a repeated key overwrites the earlier value.
  if (f.key == "step") m.set_step(f.value);
  else if (f.key == "error_type") m.set_error_type(f.value);
  else if (f.key == "error_message") m.set_error_message(f.value);
  else if (f.key == "context") m.set_context(f.value);
  else if (f.key == "bootstrapper_state") m.set_bootstrapper_state(f.value);
}
void SetInt(OSTR::BI::BootstrapperError& m, const IntField& f) {
  if (f.key == "bootstrapper_version") m.set_bootstrapper_version(f.value);
}
// Needed although empty: ProtobufSink overrides SetBoolField for every message type and calls this
// overload.
void SetBool(OSTR::BI::BootstrapperError&, const BoolField&) {}

void SetString(OSTR::BI::BootstrapperSession& m, const StringField& f) {
  if (f.key == "step") m.set_step(f.value);
  else if (f.key == "uuid") m.set_uuid(f.value);
  else if (f.key == "game_uid") m.set_game_uid(f.value);
  else if (f.key == "game_locale") m.set_game_locale(f.value);
}
void SetInt(OSTR::BI::BootstrapperSession& m, const IntField& f) {
  if (f.key == "bootstrapper_version") m.set_bootstrapper_version(f.value);
}
void SetBool(OSTR::BI::BootstrapperSession& m, const BoolField& f) {
  if (f.key == "is_igr_mode") m.set_is_igr_mode(f.value);
}

void SetString(OSTR::BI::SessionGenerate& m, const StringField& f) {
  if (f.key == "uuid") m.set_uuid(f.value);
}
void SetInt(OSTR::BI::SessionGenerate&, const IntField&) {}
void SetBool(OSTR::BI::SessionGenerate&, const BoolField&) {}

void SetString(OSTR::BI::BootstrapperInstallReport& m, const StringField& f) {
  if (f.key == "step") m.set_step(f.value);
}
void SetInt(OSTR::BI::BootstrapperInstallReport& m, const IntField& f) {
  // -1 means "no agent found"; the service is not told.
  if (f.value == -1) return;
  if (f.key == "retail_agent_version") m.set_retail_agent_version(f.value);
  else if (f.key == "beta_agent_version") m.set_beta_agent_version(f.value);
}
void SetBool(OSTR::BI::BootstrapperInstallReport& m, const BoolField& f) {
  if (f.key == "is_bootstapper_setup") m.set_is_bootstapper_setup(f.value);
}

void SetString(OSTR::BI::BootstrapperSelfPatch& m, const StringField& f) {
  if (f.key == "mfil_url") m.set_mfil_url(f.value);
}
void SetInt(OSTR::BI::BootstrapperSelfPatch& m, const IntField& f) {
  if (f.key == "old_version") m.set_old_version(f.value);
  else if (f.key == "new_version") m.set_new_version(f.value);
}
void SetBool(OSTR::BI::BootstrapperSelfPatch&, const BoolField&) {}

}  // namespace osa::analytics
