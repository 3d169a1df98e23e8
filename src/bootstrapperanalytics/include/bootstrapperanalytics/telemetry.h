#pragma once
// The setup program's telemetry senders: each makes one telemetry sink on
// the stack, hands it the message and dispatches it when analytics exists.
namespace google::protobuf {
class MessageLite;
}

namespace BootstrapperAnalytics {

// A converted transfer record, sent with the category "dist". Throws nothing.
void SendTransferTelemetry(const google::protobuf::MessageLite& message);

// The run-on-startup report (category "app"); the caller sends it only when
// the platform application was installed in this run.
void SendRunOnStartupReport(bool checkedValue);

}  // namespace BootstrapperAnalytics
