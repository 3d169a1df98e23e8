/*
 * Fills one protobuf message per repair record from its key/value pairs, one Parse call per pair.
 * A false result tells the caller that the record is of another kind; keys with no field here are
 * accepted and ignored. Counts go through ToInt32, so text without leading digits stores 0 and
 * does not reject the record.
 */
#include "vaxo/repairmessageparser.h"

#include "vaxo/value_conversion.h"

namespace vaxo {

bool RepairSummaryMessageParser::Parse(const std::string& key, const std::string& value) {
  // Only a present summary is judged here: a record that lacks the pair is not refused by Parse.
  if (key == "summary") return value == "repair";
  // The flag at the end of this chain compares exactly, so "TRUE" stores false.
  if (key == "product") message_.set_product(value);
  else if (key == "deleted_keys") message_.set_deleted_keys(ToInt32(value));
  else if (key == "overlapped_spans") message_.set_overlapped_spans(ToInt32(value));
  else if (key == "smaller_than_header") message_.set_files_smaller_than_header(ToInt32(value));
  else if (key == "over_max_size") message_.set_files_exceeding_max_size(ToInt32(value));
  else if (key == "overlapped_records") message_.set_overlapped_records(ToInt32(value));
  else if (key == "unrecognized_records") message_.set_unrecognized_records(ToInt32(value));
  else if (key == "short_records") message_.set_short_records(ToInt32(value));
  else if (key == "restored_records") message_.set_restored_records(ToInt32(value));
  else if (key == "restored_index") message_.set_restored_indices(ToInt32(value));
  else if (key == "removed_idx") message_.set_removed_index_files(value == "true");
  return true;
}

bool RepairFailureMessageParser::Parse(const std::string& key, const std::string& value) {
  // No pair refuses a failure record, so Parse answers true for whatever comes.
  if (key == "product") message_.set_product(value);
  else if (key == "error") message_.set_error(value);
  else if (key == "path") message_.set_path(value);
  else if (key == "errorcode") message_.set_error_code(ToInt32(value));
  return true;
}

}  // namespace vaxo
