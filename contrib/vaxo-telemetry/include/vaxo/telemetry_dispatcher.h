#pragma once
// Turns the network library's "analytic" records into transfer telemetry
// messages and hands each one to its owner's callback.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vaxo/message_parser.h"

namespace google::protobuf {
class MessageLite;
}

namespace vaxo {

using KeyValuePair = std::pair<std::string, std::string>;

// Cut at "|", then each piece at its first "="; pieces without "=" or with
// an empty key are dropped.
bool SplitKeyValue(const std::string& piece, KeyValuePair* pair);
std::vector<KeyValuePair> SplitKeyValuePairs(const std::string& line);

class TelemetryDispatcher {
 public:
  using MessageCallback = std::function<void(const google::protobuf::MessageLite&)>;

  TelemetryDispatcher(const MessageCallback& callback, const std::string& defaultFields, bool ownerForwardsRecords,
                      bool enableUnrecognized);
  ~TelemetryDispatcher();
  TelemetryDispatcher(const TelemetryDispatcher&) = delete;
  TelemetryDispatcher& operator=(const TelemetryDispatcher&) = delete;

  void HandleLogLine(const std::string& line);
  static void OnAnalyticLogLine(void* cookie, std::uint32_t level, const char* channel, const char* text);

 private:
  std::unique_ptr<IMessageParser> MakeParser(const std::string& level, const std::string& subsystem);

  std::unordered_map<std::string, MessageParserFactory> parsers_;
  std::vector<KeyValuePair> defaults_;
  MessageCallback callback_;
  bool ownerForwards_;
};

// The owner's hold on the current dispatcher. Records arrive on download
// threads while the owner replaces the dispatcher, so a record keeps the
// dispatcher it started with alive until it is converted.
class TelemetryDispatcherHolder {
 public:
  void Reset(std::shared_ptr<TelemetryDispatcher> dispatcher = {});
  std::shared_ptr<TelemetryDispatcher> Get() const;
  // Converts the record with the current dispatcher; dropped when there is none.
  void Forward(const std::string& line) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TelemetryDispatcher> current_;
};

}  // namespace vaxo
