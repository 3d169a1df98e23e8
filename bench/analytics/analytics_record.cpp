// One transfer record through the whole telemetry path on the writer's
// thread (split, parse, envelope, serialize, post to a processor that keeps
// the task) against protobuf's SerializeToString of the same message plus a
// plain split of the same line. Both sides are checked: every record reaches
// the processor as one telemetry envelope, and the reference's split and
// bytes are those of the line and message.
//   analytics_record [records, default 200000]
#include <google/protobuf/message_lite.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DownloadPerformance.pb.h"
#include "analytics/request_processor.h"
#include "analytics/sink_telemetry.h"
#include "analytics/request.h"
#include "vaxo/telemetry_dispatcher.h"

#include "bench_support.h"

using analytics_bench::Now;

namespace {

// Keeps nothing: the task is dropped once posted, as a worker would take it.
class DropProcessor : public osa::analytics::RequestProcessor {
 public:
  void Post(const std::function<void()>& task) override { last = task; }
  std::shared_ptr<osa::analytics::http::Request> CreateRequest(const std::string& url,
                                                               osa::analytics::http::Method method) override {
    return std::make_shared<osa::analytics::http::AnalyticsRequest>(url, method);
  }
  std::function<void()> last;
};

const char kLine[] =
    "level=info|subsystem=ovk_downloader|summary=performance|hostname=cdn.example.test|hostip=10.1.2.3|"
    "avgthroughput=1.5e3|totalbytes=1048576|num3xx=0|num4xx=1|num404=1|num5xx=0";

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 200000;
  DropProcessor processor;
  std::size_t sink = 0;
  vaxo::TelemetryDispatcher dispatcher(
      [&](const google::protobuf::MessageLite& message) {
        osa::analytics::SinkTelemetry telemetry;
        telemetry.category = "dist";
        telemetry.SetMessage(message);
        telemetry.Dispatch(processor);
        ++sink;
      },
      "product=bts", true, true);
  const std::string line = kLine;
  double start = Now();
  for (int i = 0; i < records; ++i) dispatcher.HandleLogLine(line);
  const double path = (Now() - start) / records;
  const bool pathOk = sink == static_cast<std::size_t>(records) && processor.last;

  Corvane::Telemetry::Distribution::Vaxo::DownloadPerformance message;
  message.set_product("bts");
  message.set_hostname("cdn.example.test");
  message.set_hostip("10.1.2.3");
  message.set_average_throughput(1500.0f);
  message.set_total_bytes(1048576);
  message.set_error3xx(0);
  message.set_error4xx(1);
  message.set_error404(1);
  message.set_error5xx(0);
  std::string bytes;
  std::size_t referenceSink = 0;
  start = Now();
  for (int i = 0; i < records; ++i) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
      pieces.push_back(line.substr(from, bar - from));
    pieces.push_back(line.substr(from));
    message.SerializeToString(&bytes);
    referenceSink += pieces.size() + bytes.size();
  }
  const double reference = (Now() - start) / records;
  // kLine has 11 fields; the message parses back to the same host.
  Corvane::Telemetry::Distribution::Vaxo::DownloadPerformance back;
  const bool referenceOk = referenceSink == static_cast<std::size_t>(records) * (11 + bytes.size()) &&
                           back.ParseFromString(bytes) && back.hostname() == "cdn.example.test";
  std::printf("split + SerializeToString: %.3f us per record (reference)\n", reference * 1e6);
  std::printf("record to posted envelope: %.3f us per record, %.2f x reference\n", path * 1e6, path / reference);
  if (!pathOk || !referenceOk) {
    std::fprintf(stderr, "check failed: %zu of %d records posted, reference %s\n", sink, records,
                 referenceOk ? "ok" : "wrong");
    return 1;
  }
  return 0;
}
