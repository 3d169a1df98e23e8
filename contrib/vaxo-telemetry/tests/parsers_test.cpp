/*
 * Tests the parsers directly, without the dispatcher, along with the number conversions and the
 * generated schemas. Most parser tests are tables: a factory, the pairs to feed in order, and the
 * expected parse result, validity and message text. As no default pairs are added here, a product
 * appears in the text only when the case itself supplies one. The schema test pins field numbers,
 * types and custom options, on which readers of the serialized messages depend.
 */
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <clocale>
#include <limits>

#include "vaxo/compactionmessageparser.h"
#include "vaxo/downloadmessageparser.h"
#include "vaxo/repairmessageparser.h"
#include "vaxo/telemetry_dispatcher.h"
#include "vaxo/value_conversion.h"

namespace {

using namespace vaxo;

// The message in text form, on one line: what a parser made of the pairs.
std::string Text(const google::protobuf::Message& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(message, &out);
  // Drops the space that single-line printing leaves at the end; an empty message prints nothing.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// One row of a parser table. The parse result and validity are separate, since a parser can refuse
// a pair and still call its message valid.
struct Case {
  MessageParserFactory factory;
  std::vector<KeyValuePair> pairs;
  bool parsed;  // every Parse returned true
  bool valid;
  std::string text;
};

void RunCases(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto parser = c.factory();
    bool parsed = true;
    // Parse stands before && so that it runs for each pair even after a refusal. The dispatcher,
    // in contrast, gives up at the first false.
    for (const auto& [key, value] : c.pairs) parsed = parser->Parse(key, value) && parsed;
    EXPECT_EQ(parsed, c.parsed) << "case " << i;
    EXPECT_EQ(parser->IsValid(), c.valid) << "case " << i;
    // The text is compared for refused records too, which shows what a parser had stored by then.
    EXPECT_EQ(Text(parser->GetMessage()), c.text) << "case " << i;
  }
}

// Covers the three downloader kinds. A performance record needs bytes or an error count to be
// valid: "num404" of 2 is enough alone, while a throughput of 9 with zero bytes is not. The
// proxy's offset, size and fallback pairs are accepted but leave no trace in the message. Status
// is text for the proxy and a signed number for the truncated error, so the latter can hold -5.
TEST(DownloadParsers, PerformanceProxyAndTruncated) {
  RunCases({
      {&DownloadPerformanceMessageParser::Create,
       {{"summary", "performance"}, {"hostname", "h"}, {"hostip", "1.2.3.4"}, {"avgthroughput", "1.5e3"},
        {"totalbytes", "10"}, {"extra", "x"}},
       true, true,
       "hostname: \"h\" hostip: \"1.2.3.4\" average_throughput: 1500 total_bytes: 10"},
      // Nothing to report: no bytes and no errors.
      {&DownloadPerformanceMessageParser::Create,
       {{"summary", "performance"}, {"avgthroughput", "9"}, {"hostname", "h"}, {"totalbytes", "0"}, {"num3xx", "0"}},
       true, false, "hostname: \"h\" average_throughput: 9 total_bytes: 0 error3xx: 0"},
      {&DownloadPerformanceMessageParser::Create, {{"summary", "performance"}, {"num404", "2"}}, true, true,
       "error404: 2"},
      {&DownloadPerformanceMessageParser::Create, {{"summary", "other"}}, false, false, ""},
      {&TransparentProxyMessageParser::Create,
       {{"pattern", "transparentProxy"}, {"path", "/p"}, {"host_one", "a"}, {"host_two", "b"}, {"status", "200"},
        {"offset", "1"}, {"size", "2"}, {"fallback", "3"}},
       true, true, "status: \"200\" server_path: \"/p\" host_one: \"a\" host_two: \"b\""},
      // The pattern must come first: a later one does not rescue the record.
      {&TransparentProxyMessageParser::Create, {{"status", "200"}, {"pattern", "transparentProxy"}}, false, true,
       "status: \"200\""},
      {&TruncatedErrorMessageParser::Create,
       {{"error", "truncated"}, {"host", "h"}, {"path", "/p"}, {"addr", "1.2.3.4:80"}, {"status", "-5"}}, true, true,
       "host: \"h\" addr: \"1.2.3.4:80\" path: \"/p\" status: -5"},
  });
}

// Each count in the repair summary has its own value from 1 to 9, so two swapped fields would show
// up in the text. "TRUE" gives false because the flag's comparison is exact. The estimate of
// 8589934592 is 2 to the power 33 and would not survive a 32-bit conversion. Negative values pass
// through unchanged, as removed_bytes and spans_diff show.
TEST(RepairAndCompactionParsers, FieldsAndDiscriminators) {
  RunCases({
      {&RepairSummaryMessageParser::Create,
       {{"summary", "repair"}, {"deleted_keys", "1"}, {"overlapped_spans", "2"}, {"smaller_than_header", "3"},
        {"over_max_size", "4"}, {"overlapped_records", "5"}, {"unrecognized_records", "6"}, {"short_records", "7"},
        {"restored_records", "8"}, {"restored_index", "9"}, {"removed_idx", "TRUE"}},
       true, true,
       "deleted_keys: 1 overlapped_spans: 2 files_smaller_than_header: 3 files_exceeding_max_size: 4 "
       "overlapped_records: 5 unrecognized_records: 6 short_records: 7 restored_records: 8 restored_indices: 9 "
       "removed_index_files: false"},
      {&RepairSummaryMessageParser::Create, {{"summary", "defrag"}}, false, true, ""},
      // No discriminator: any first pair converts.
      {&RepairFailureMessageParser::Create,
       {{"path", "/d"}, {"error", "e"}, {"errorcode", "12abc"}, {"product", "p"}}, true, true,
       "product: \"p\" path: \"/d\" error: \"e\" error_code: 12"},
      {&RepairFailureMessageParser::Create, {{"errorcode", "abc"}}, true, true, "error_code: 0"},
      {&CompactionMessageParser::Create,
       {{"summary", "defrag"}, {"processing_time", "5"}, {"estimate_bytes", "8589934592"}, {"estimate_ratio", "0.5"},
        {"removed_bytes", "-1"}, {"removed_ratio", "0.25"}, {"defrag_available_bytes", "7"},
        {"defrag_available_ratio", "1e-1"}},
       true, true,
       "processing_time: 5 estimated_compaction_bytes: 8589934592 estimated_compaction_ratio: 0.5 removed_bytes: -1 "
       "removed_ratio: 0.25 available_defrag_bytes: 7 available_defrag_ratio: 0.1"},
      {&GarbageCollectionMessageParser::Create,
       {{"action", "garbage_collection"}, {"spans_diff", "-3"}, {"bytes_diff", "4096"}}, true, true,
       "spans_delta: -3 bytes_delta: 4096"},
      {&GarbageCollectionMessageParser::Create, {{"action", "gc"}}, false, true, ""},
  });
}

// Pairs end up in one data text that starts and ends with a bar, except product, which has its own
// field; an empty value stays as "y=". A key such as password or access_token removes its whole
// pair. Inside other values only a part is cut: the path ends before its '?', and the web address
// also loses its user and password. The last row's "bearing" shows that a word merely resembling
// "bearer" is left alone.
TEST(UnrecognizedParser, KeepsPairsButNoSecretsOrSignedAddresses) {
  RunCases({
      {&UnrecognizedMessageParser::Create, {{"product", "bts"}, {"x", "1"}, {"y", ""}}, true, true,
       "product: \"bts\" data: \"|x=1|y=|\""},
      {&UnrecognizedMessageParser::Create,
       {{"error", "broken"},
        {"host", "cdn.test"},
        {"path", "/tpr/data/ab/cd?token=s3cret&expires=9"},
        {"url", "https://user:pw@cdn.test/x?sig=1"},
        {"Authorization", "Bearer abc"},
        {"access_token", "abc"},
        {"password", "pw"}},
       true, true, "data: \"|error=broken|host=cdn.test|path=/tpr/data/ab/cd|url=https://cdn.test/x|\""},
      // Credentials in other places of a value: a session key, a fragment, a
      // header written into a value, a path parameter.
      {&UnrecognizedMessageParser::Create,
       {{"session", "abc"},
        {"redirect", "https://cdn.test/cb#access_token=abc&x=1"},
        {"request", "GET /x Authorization: Bearer abc"},
        {"note", "sent with bearer abc"},
        {"path", "/app;jsessionid=abc"},
        {"query", "a session=abc"},
        {"kept", "bearing 2 of 3"}},
       true, true,
       "data: \"|redirect=https://cdn.test/cb|request=GET /x |note=sent with |path=/app|query=a |kept=bearing 2 of 3|\""},
  });
}

TEST(Conversions, FollowTheCLibraryRulesWithoutOverflowOrLocale) {
  // Under a locale whose decimal mark is a comma the text still reads as written.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string behind the returned pointer.
  const std::string saved = old ? old : "C";
  // If the host lacks this locale, the call returns null and changes nothing; the two checks below
  // must hold either way.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  EXPECT_EQ(ToFloat("1.5e3"), 1500.0f);
  // Leading blanks are skipped and reading stops at the x, so trailing text does no harm.
  EXPECT_EQ(ToFloat("  -0.25x"), -0.25f);
  // The locale belongs to the whole process, so it is put back before other checks and tests run.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(ToFloat("abc"), 0.0f);
  // 1e300 fits a double but not a float, and must come out as an infinity.
  EXPECT_EQ(ToFloat("1e300"), std::numeric_limits<float>::infinity());
  // Each text is read at both widths. "2147483648" is one above the 32-bit maximum, so it is
  // clamped there but exact in 64 bits, while its negative fits both. The twenty nines exceed both
  // ranges and give each type's own limit.
  const struct {
    const char* text;
    std::int32_t value32;
    std::int64_t value64;
  } cases[] = {
      {"12abc", 12, 12},
      {"  +7", 7, 7},
      {"-5", -5, -5},
      {"", 0, 0},
      {"x1", 0, 0},
      {"2147483648", INT32_MAX, 2147483648LL},
      {"-2147483648", INT32_MIN, -2147483648LL},
      {"-99999999999999999999", INT32_MIN, INT64_MIN},
      {"99999999999999999999", INT32_MAX, INT64_MAX},
      {"9223372036854775807", INT32_MAX, INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToInt32(c.text), c.value32) << c.text;
    EXPECT_EQ(ToInt64(c.text), c.value64) << c.text;
  }
}

// Guards the schema against edits that would compile but change what is sent. Field numbers and
// types determine the serialized bytes, so a change here also affects whoever reads them.
TEST(Schemas, NumbersTypesAndOptions) {
  using google::protobuf::FieldDescriptor;
  const auto* performance = Corvane::Telemetry::Distribution::Vaxo::DownloadPerformance::descriptor();
  EXPECT_EQ(performance->full_name(), "Corvane.Telemetry.Distribution.Vaxo.DownloadPerformance");
  // Number 5 must stay unused in this message.
  EXPECT_EQ(performance->FindFieldByNumber(5), nullptr);
  EXPECT_EQ(performance->FindFieldByNumber(4)->type(), FieldDescriptor::TYPE_FLOAT);
  EXPECT_EQ(performance->FindFieldByNumber(6)->type(), FieldDescriptor::TYPE_INT64);
  // The same field name has different types in these two messages, in line with the parsers: one
  // stores the text as it came, the other converts it.
  EXPECT_EQ(Corvane::Telemetry::Distribution::Vaxo::TransparentProxy::descriptor()->FindFieldByName("status")->type(),
            FieldDescriptor::TYPE_STRING);
  EXPECT_EQ(Corvane::Telemetry::Distribution::Vaxo::TruncatedError::descriptor()->FindFieldByName("status")->type(),
            FieldDescriptor::TYPE_INT32);
  // The custom options read back through their extensions.
  EXPECT_EQ(performance->file()->options().GetExtension(Corvane::Telemetry::TelemetryFileOptions).telemetry_message(),
            "DownloadPerformance");
  EXPECT_TRUE(performance->options().GetExtension(Corvane::Telemetry::TelemetryMessageOptions).realtime());
  EXPECT_FALSE(Corvane::Telemetry::Distribution::Vaxo::Unrecognized::descriptor()
                   ->options()
                   .GetExtension(Corvane::Telemetry::TelemetryMessageOptions)
                   .realtime());
  EXPECT_EQ(performance->FindFieldByName("hostname")
                ->options()
                .GetExtension(Corvane::Telemetry::TelemetryFieldOptions)
                .elastic_analyzer(),
            "keyword");
  // HasExtension is used here because the point is that the field carries no such option at all.
  EXPECT_FALSE(performance->FindFieldByName("total_bytes")->options().HasExtension(
      Corvane::Telemetry::TelemetryFieldOptions));
}

}  // namespace
