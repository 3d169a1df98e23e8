/*
 * Fills the download, proxy and truncation messages from a record's pairs, one pair per Parse
 * call, converting numbers on the way. Two of the parsers accept pairs until one names a different
 * kind, while the proxy parser refuses them until its pattern has been seen. Keys without a
 * matching field are ignored.
 */
#include "vaxo/downloadmessageparser.h"

#include "vaxo/value_conversion.h"

namespace vaxo {

bool DownloadPerformanceMessageParser::Parse(const std::string& key, const std::string& value) {
  if (key == "summary") return value == "performance";
  if (key == "product") message_.set_product(value);
  else if (key == "hostname") message_.set_hostname(value);
  else if (key == "hostip") message_.set_hostip(value);
  else if (key == "avgthroughput") message_.set_average_throughput(ToFloat(value));
  else if (key == "totalbytes") message_.set_total_bytes(ToInt64(value));
  else if (key == "num3xx") message_.set_error3xx(ToInt32(value));
  else if (key == "num4xx") message_.set_error4xx(ToInt32(value));
  else if (key == "num404") message_.set_error404(ToInt32(value));
  else if (key == "num5xx") message_.set_error5xx(ToInt32(value));
  return true;
}

bool DownloadPerformanceMessageParser::IsValid() const {
  // An unset number reads as 0 in the message, so a missing key and a reported zero count the same
  // here.
  return message_.total_bytes() != 0 || message_.error3xx() != 0 || message_.error4xx() != 0 ||
         message_.error404() != 0 || message_.error5xx() != 0;
}

bool TransparentProxyMessageParser::Parse(const std::string& key, const std::string& value) {
  if (key == "pattern") {
    if (value == "transparentProxy") matched_ = true;
  } else if (key == "product") {
    message_.set_product(value);
  } else if (key == "path") {
    message_.set_server_path(value);
  } else if (key == "host_one") {
    message_.set_host_one(value);
  } else if (key == "host_two") {
    message_.set_host_two(value);
  } else if (key == "status") {
    message_.set_status(value);
  }
  // The pattern pair has to come before the others: a host_one pair ahead of it returns false,
  // which drops the record. Once set, the flag is not cleared, so each record needs a new parser.
  return matched_;
}

bool TruncatedErrorMessageParser::Parse(const std::string& key, const std::string& value) {
  // Settles the kind alone and stores nothing, so the order of this pair among the others does not
  // matter.
  if (key == "error") return value == "truncated";
  if (key == "product") message_.set_product(value);
  else if (key == "host") message_.set_host(value);
  else if (key == "path") message_.set_path(value);
  else if (key == "addr") message_.set_addr(value);
  else if (key == "status") message_.set_status(ToInt32(value));
  return true;
}

}  // namespace vaxo
