/*
 * Declares two record parsers that keep their message in the shared base; each passes itself as
 * the second template argument, so that the base's Create can build the right type for the
 * dispatcher.
 */
#pragma once
// Parsers of the local storage repair's records.
#include "RepairDetails.pb.h"
#include "RepairFailure.pb.h"
#include "vaxo/message_parser.h"

namespace vaxo {

class RepairSummaryMessageParser final
    : public MessageParserOf<Corvane::Telemetry::Distribution::Vaxo::RepairDetails, RepairSummaryMessageParser> {
 public:
  bool Parse(const std::string& key, const std::string& value) override;
};

class RepairFailureMessageParser final
    : public MessageParserOf<Corvane::Telemetry::Distribution::Vaxo::RepairFailure, RepairFailureMessageParser> {
 public:
  bool Parse(const std::string& key, const std::string& value) override;
};

}  // namespace vaxo
