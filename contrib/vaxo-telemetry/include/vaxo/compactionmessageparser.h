#pragma once
// Parsers of the storage's compaction and garbage-collection records, and of
// every record no other parser takes.
#include "Compaction.pb.h"
#include "GarbageCollection.pb.h"
#include "Unrecognized.pb.h"
#include "vaxo/message_parser.h"

namespace vaxo {

class CompactionMessageParser final
    : public MessageParserOf<Corvane::Telemetry::Distribution::Vaxo::Compaction, CompactionMessageParser> {
 public:
  bool Parse(const std::string& key, const std::string& value) override;
};

class GarbageCollectionMessageParser final
    : public MessageParserOf<Corvane::Telemetry::Distribution::Vaxo::GarbageCollection, GarbageCollectionMessageParser> {
 public:
  bool Parse(const std::string& key, const std::string& value) override;
};

// Keeps the record's pairs as "|k=v|..." text, except those that may carry
// credentials or signed addresses, which are left out.
class UnrecognizedMessageParser final
    : public MessageParserOf<Corvane::Telemetry::Distribution::Vaxo::Unrecognized, UnrecognizedMessageParser> {
 public:
  bool Parse(const std::string& key, const std::string& value) override;
};

}  // namespace vaxo
