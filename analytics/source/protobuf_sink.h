/*
 * Turns named event values into one typed protobuf message and gives the base dispatcher what it
 * needs to send it. ProtobufSink passes each key and value record to the SetString, SetInt,
 * SetBool or SetTime overload for its message type, and answers the dispatcher's questions about
 * validity, bytes, type name and text. The overload is picked at compile time, so a new message
 * type needs its own SetString, SetInt and SetBool before the template can be used with it. The
 * message lives in the sink, so one sink stands for one event.
 */
#pragma once
// A message sink of the business-intelligence back end: owns one message and
// maps named values onto its fields (per message type, below).
#include <sstream>
#include <string>

#include "analytics/sink_bi.h"
#include "bootstrappererror.pb.h"
#include "bootstrappersession.pb.h"
#include "installreport.pb.h"
#include "selfPatch.pb.h"
#include "session_generate.pb.h"

namespace osa::analytics {

// Per message type: which keys set which fields. Unknown keys are ignored.
void SetString(OSTR::BI::BootstrapperError& m, const StringField& f);
void SetString(OSTR::BI::BootstrapperSession& m, const StringField& f);
void SetString(OSTR::BI::SessionGenerate& m, const StringField& f);
void SetString(OSTR::BI::BootstrapperInstallReport& m, const StringField& f);
void SetString(OSTR::BI::BootstrapperSelfPatch& m, const StringField& f);
void SetInt(OSTR::BI::BootstrapperError& m, const IntField& f);
void SetInt(OSTR::BI::BootstrapperSession& m, const IntField& f);
void SetInt(OSTR::BI::SessionGenerate& m, const IntField& f);
void SetInt(OSTR::BI::BootstrapperInstallReport& m, const IntField& f);
void SetInt(OSTR::BI::BootstrapperSelfPatch& m, const IntField& f);
void SetBool(OSTR::BI::BootstrapperError& m, const BoolField& f);
void SetBool(OSTR::BI::BootstrapperSession& m, const BoolField& f);
void SetBool(OSTR::BI::SessionGenerate& m, const BoolField& f);
void SetBool(OSTR::BI::BootstrapperInstallReport& m, const BoolField& f);
void SetBool(OSTR::BI::BootstrapperSelfPatch& m, const BoolField& f);
// The error message carries no time stamp.
inline void SetTime(OSTR::BI::BootstrapperError&, const Timestamp&) {}
// For BootstrapperError the plain overload above wins over this template, so set_timestamp is
// never looked up on a type that lacks it.
template <typename T>
void SetTime(T& message, const Timestamp& timestamp) {
  if (timestamp.key == "timestamp") message.set_timestamp(timestamp.value);
}

template <typename T>
class ProtobufSink final : public ProtobufSinkDispatcher {
 public:
  using ProtobufSinkDispatcher::ProtobufSinkDispatcher;

  void SetOptions(const SinkOptions& options) override { options_ = options; }
  void SetIntField(const IntField& field) override { SetInt(message_, field); }
  void SetTimestamp(const Timestamp& timestamp) override { SetTime(message_, timestamp); }
  void SetBoolField(const BoolField& field) override { SetBool(message_, field); }
  void SetStringField(const StringField& field) override { SetString(message_, field); }
  void SetSessionState(const BootstrapperAnalytics::SessionState& state) override {
    // Only the session id is taken from the state, so T must have a session_id field.
    message_.set_session_id(state.sessionId);
  }
  const T& Message() const { return message_; }

 protected:
  // IsInitialized is false while a required field is unset.
  bool IsMessageValid() const override { return message_.IsInitialized(); }
  bool SerializeMessage(std::ostringstream& out, int& size) const override {
    size = static_cast<int>(message_.ByteSizeLong());
    return message_.SerializeToOstream(&out) && out.good();
  }
  std::string GetMessageTypeName() const override { return T::descriptor()->full_name(); }
  std::string GetMessageText() const override { return message_.DebugString(); }
  bool IsResponseLoggingEnabled() const override { return options_.logResponses; }
  bool IsVerbose() const override { return options_.verbose; }

 private:
  T message_;
  SinkOptions options_;
};

}  // namespace osa::analytics
