/*
 * Fills telemetry messages from the key and value pairs of a record, one pair per Parse call. The
 * compaction and garbage-collection parsers convert known keys, ignore unknown ones and refuse a
 * record whose kind names something else. The parser for unrecognized records refuses nothing; it
 * collects the pairs as text, after IsSecretKey has left out whole pairs and Scrub has cut down
 * the remaining values.
 */
#include "vaxo/compactionmessageparser.h"

#include <cctype>

#include "vaxo/value_conversion.h"

namespace vaxo {
namespace {

std::string Lower(const std::string& text) {
  std::string out = text;
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 give where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keys whose values are secrets by name.
bool IsSecretKey(const std::string& key) {
  // Words are found anywhere in the lowered key, so "X-Auth-Token" matches. New words must be in
  // lower case or they can never match.
  static const char* const kWords[] = {"auth", "token", "password", "passwd", "secret", "cookie",
                                       "signature", "credential", "apikey", "api_key", "session"};
  const std::string lower = Lower(key);
  for (const char* word : kWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// A value as it may leave the machine: no query (signed addresses carry
// their signature there), fragment (tokens of a redirect) or path parameter
// (";jsessionid="), nothing from a credential written inside it on, and no
// user information of a URL.
std::string Scrub(const std::string& value) {
  std::string out = value.substr(0, value.find_first_of("?#;"));
  static const char* const kInside[] = {"bearer ", "basic ", "authorization", "session=", "token="};
  // Taken once, before any cut, so a later position may lie past the end of the shortened text.
  // For "session=a token=b" the first cut at 0 empties out, and "token=" at 10 must then be
  // skipped, since erase(10) would throw.
  const std::string lower = Lower(out);
  for (const char* word : kInside) {
    const std::size_t at = lower.find(word);
    if (at != std::string::npos && at < out.size()) out.erase(at);
  }
  const std::size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    const std::size_t hostStart = scheme + 3;
    const std::size_t hostEnd = out.find('/', hostStart);
    const std::size_t at = out.rfind('@', hostEnd == std::string::npos ? out.size() : hostEnd);
    if (at != std::string::npos && at >= hostStart) out.erase(hostStart, at + 1 - hostStart);
  }
  return out;
}

}  // namespace

bool CompactionMessageParser::Parse(const std::string& key, const std::string& value) {
  // Only this key can refuse the record; a record without it is accepted here.
  if (key == "summary") return value == "defrag";
  if (key == "product") message_.set_product(value);
  else if (key == "processing_time") message_.set_processing_time(ToInt32(value));
  else if (key == "estimate_bytes") message_.set_estimated_compaction_bytes(ToInt64(value));
  else if (key == "estimate_ratio") message_.set_estimated_compaction_ratio(ToFloat(value));
  else if (key == "removed_bytes") message_.set_removed_bytes(ToInt64(value));
  else if (key == "removed_ratio") message_.set_removed_ratio(ToFloat(value));
  else if (key == "defrag_available_bytes") message_.set_available_defrag_bytes(ToInt64(value));
  else if (key == "defrag_available_ratio") message_.set_available_defrag_ratio(ToFloat(value));
  return true;
}

bool GarbageCollectionMessageParser::Parse(const std::string& key, const std::string& value) {
  if (key == "action") return value == "garbage_collection";
  if (key == "product") message_.set_product(value);
  else if (key == "spans_diff") message_.set_spans_delta(ToInt64(value));
  else if (key == "bytes_diff") message_.set_bytes_delta(ToInt64(value));
  return true;
}

bool UnrecognizedMessageParser::Parse(const std::string& key, const std::string& value) {
  if (key == "product") {
    message_.set_product(value);
    return true;
  }
  if (IsSecretKey(key)) return true;
  std::string* data = message_.mutable_data();
  // The opening bar is written once and each pair adds its closing one, so a=1 and b=2 give
  // "|a=1|b=2|".
  if (data->empty()) data->push_back('|');
  data->append(key).append("=").append(Scrub(value)).append("|");
  return true;
}

}  // namespace vaxo
