/*
 * Converts "analytic" log lines, pairs of key=value joined by bars, into protobuf messages for a
 * callback. Level and subsystem together pick a parser from a factory table, the other pairs are
 * fed to it in line order, and the default pairs follow once the record has proved valid. Lines
 * come from a log sink the dispatcher registers itself or from an owner, usually through the
 * holder, which lets one dispatcher replace another while threads forward.
 */
#include "vaxo/telemetry_dispatcher.h"

#include <google/protobuf/message.h>

#include "ovk/base/log.h"
#include "vaxo/compactionmessageparser.h"
#include "vaxo/downloadmessageparser.h"
#include "vaxo/repairmessageparser.h"

namespace vaxo {

bool SplitKeyValue(const std::string& piece, KeyValuePair* pair) {
  // Only the first '=' splits, so "b=x=y" gives b and "x=y". An empty key is refused, an empty
  // value is kept.
  const std::size_t eq = piece.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  pair->first = piece.substr(0, eq);
  pair->second = piece.substr(eq + 1);
  return true;
}

std::vector<KeyValuePair> SplitKeyValuePairs(const std::string& line) {
  std::vector<KeyValuePair> pairs;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = line.find('|', start);
    const std::size_t end = bar == std::string::npos ? line.size() : bar;
    KeyValuePair pair;
    if (SplitKeyValue(line.substr(start, end - start), &pair)) pairs.push_back(std::move(pair));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return pairs;
}

TelemetryDispatcher::TelemetryDispatcher(const MessageCallback& callback, const std::string& defaultFields,
                                         bool ownerForwardsRecords, bool enableUnrecognized)
    : defaults_(SplitKeyValuePairs(defaultFields)), callback_(callback), ownerForwards_(ownerForwardsRecords) {
  parsers_.emplace("info_KeldDefrag", &CompactionMessageParser::Create);
  parsers_.emplace("info_ovk_downloader", &DownloadPerformanceMessageParser::Create);
  parsers_.emplace("WARNING_ovk_downloader", &TransparentProxyMessageParser::Create);
  parsers_.emplace("ERROR_ovk_downloader", &TruncatedErrorMessageParser::Create);
  parsers_.emplace("info_GarbageCollection", &GarbageCollectionMessageParser::Create);
  parsers_.emplace("info_KELDRepair", &RepairSummaryMessageParser::Create);
  parsers_.emplace("ERROR_ContainerRepair", &RepairFailureMessageParser::Create);
  // An empty factory under this key makes MakeParser answer null, which drops records of unlisted
  // kinds.
  parsers_.emplace("any_unrecognized",
                   enableUnrecognized ? MessageParserFactory(&UnrecognizedMessageParser::Create) : MessageParserFactory());
  // Registered last, because a line may arrive at once and needs the filled table.
  if (!ownerForwards_) ovk::RegisterLogSink(this, "analytic", &TelemetryDispatcher::OnAnalyticLogLine);
}

TelemetryDispatcher::~TelemetryDispatcher() {
  if (!ownerForwards_) ovk::UnregisterLogSink(this, &TelemetryDispatcher::OnAnalyticLogLine);
}

std::unique_ptr<IMessageParser> TelemetryDispatcher::MakeParser(const std::string& level,
                                                                const std::string& subsystem) {
  auto found = parsers_.find(level + "_" + subsystem);
  // emplace leaves an existing entry alone, so this finds the one the constructor stored and
  // changes nothing.
  if (found == parsers_.end()) found = parsers_.emplace("any_unrecognized", MessageParserFactory()).first;
  return found->second ? found->second() : nullptr;
}

void TelemetryDispatcher::HandleLogLine(const std::string& line) {
  const std::vector<KeyValuePair> pairs = SplitKeyValuePairs(line);
  if (pairs.size() < 3) return;
  std::string level, subsystem;
  std::unique_ptr<IMessageParser> parser;
  for (const auto& [key, value] : pairs) {
    if (key == "level") {
      level = value;
      // Whichever of level and subsystem comes second creates the parser. Other pairs before that
      // point have no parser and are skipped.
      if (!subsystem.empty()) parser = MakeParser(level, subsystem);
    } else if (key == "subsystem") {
      subsystem = value;
      if (!level.empty()) parser = MakeParser(level, subsystem);
    } else if (key == "source" || key == "line") {
      continue;
    } else if (parser && !parser->Parse(key, value)) {
      // One refused pair drops the whole record, including fields already set.
      return;
    }
  }
  if (!parser || !parser->IsValid()) return;
  // Defaults come after IsValid, so they cannot make an empty record valid, and being set last
  // they override the record's own values.
  for (const auto& [key, value] : defaults_) parser->Parse(key, value);
  if (callback_) callback_(parser->GetMessage());
}

void TelemetryDispatcher::OnAnalyticLogLine(void* cookie, std::uint32_t, const char*, const char* text) {
  if (!cookie || !text) return;
  static_cast<TelemetryDispatcher*>(cookie)->HandleLogLine(std::string(text));
}

void TelemetryDispatcherHolder::Reset(std::shared_ptr<TelemetryDispatcher> dispatcher) {
  std::shared_ptr<TelemetryDispatcher> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(current_);
    current_ = std::move(dispatcher);
  }
  // The previous one goes when its last record is converted, outside the lock.
}

std::shared_ptr<TelemetryDispatcher> TelemetryDispatcherHolder::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

void TelemetryDispatcherHolder::Forward(const std::string& line) const {
  // The copied pointer keeps the dispatcher alive during the conversion even if Reset swaps it
  // out, and the lock is not held meanwhile.
  if (const std::shared_ptr<TelemetryDispatcher> dispatcher = Get()) dispatcher->HandleLogLine(line);
}

}  // namespace vaxo
