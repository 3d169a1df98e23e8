// A transfer report from the real HTTP fetcher, through the network log's
// "analytic" channel, the converter and the telemetry sink, to the telemetry
// service: the whole road of one report.
#include <gtest/gtest.h>

#include <regex>

#include "analytics/analytics.h"
#include "base/text/string.h"
#include "bootstrapperanalytics/events.h"
#include "bootstrapperanalytics/telemetry.h"
#include "fetcher/fetcher.h"
#include "net_test_support.h"
#include "ovk/base/log.h"
#include "platform/registry.h"
#include "telemetry_envelope.pb.h"
#include "test_support.h"
#include "vaxo/telemetry_dispatcher.h"

namespace {

using analytics_test::CapturedBody;
using analytics_test::DecodeAs;
using analytics_test::NoContent;
using crv_testing::ScriptedServer;

// The install flow's sink on the network log: "analytic" lines go to the
// current converter, everything else elsewhere.
void ForwardAnalytic(void* cookie, std::uint32_t, const char* channel, const char* text) {
  if (channel && Corvane::String::EqualsNoCase(channel, "analytic")) {
    static_cast<vaxo::TelemetryDispatcherHolder*>(cookie)->Forward(text);
  }
}

struct NullSink : ovk::FetchSink {
  void Init(uint64_t, const ovk::FetchRequest&) override {}
  void Issue(uint64_t, const ovk::FetchResource&) override {}
  bool Begin(uint64_t, const ovk::FetchResource&) override { return true; }
  bool Content(uint64_t, const void*, uint64_t, uint32_t) override { return true; }
  void End(uint64_t, ovk::FetchError) override {}
  void Release() override {}
};

TEST(TransferTelemetry, AMissingFileReportReachesTheTelemetryServiceAsOneEnvelope) {
  crv_testing::TempDir dir("crv-transfer-telemetry");
  platform::registry::SetStoreRoot(dir.Path());
  BootstrapperAnalytics::ResetContextForTesting();
  BootstrapperAnalytics::SetUserUuidProvider([] { return std::string("0f8fad5b-d9cb-469f-a165-70867728950e"); });
  BootstrapperAnalytics::InitSessionState("enUS", "us", "77", false);

  ScriptedServer telemetry({NoContent(), NoContent(), NoContent()});
  // The content server no longer has the file: the fetcher reports it as truncated.
  ScriptedServer cut({{{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, 0, true}});
  auto manager = std::make_unique<osa::analytics::AnalyticsManager>([&] {
    osa::analytics::AnalyticsSettings settings;
    settings.biHost = "127.0.0.1";
    settings.telemetryBaseUrl = "http://127.0.0.1:" + std::to_string(telemetry.Port());
    return settings;
  }());
  vaxo::TelemetryDispatcherHolder holder;
  holder.Reset(std::make_shared<vaxo::TelemetryDispatcher>(&BootstrapperAnalytics::SendTransferTelemetry,
                                                           "product=bts", true, true));
  ovk::RegisterLogSink(&holder, nullptr, &ForwardAnalytic);

  auto network = MakeNetwork();
  ovk::HTTPFetcherParams params;
  params.statFile = nullptr;
  params.network = network.get();
  params.responseTimeout = 2000000000;
  params.connectTimeout = 2000000000;
  std::shared_ptr<ovk::Fetcher> fetcher;
  ASSERT_EQ(ovk::CreateHTTPFetcher(&fetcher, params), 0u);
  ovk::FetchRequest request;
  request.type = ovk::FETCH_REQ_GET;
  request.resource.url = ovk::URL("http://127.0.0.1:" + std::to_string(cut.Port()) + "/tpr/data/ab/cd");
  request.resource.offset = 0;
  request.resource.size = ~uint64_t(0);
  NullSink sink;
  ovk::FetchError result = ovk::FETCH_OK;
  bool done = false;
  fetcher->Fetch(request, &sink, &result, ovk::Action([&done] { done = true; }));
  ASSERT_TRUE(RunUntil(*network, [&] { return done; }));
  bool down = false;
  fetcher->Shutdown(ovk::Action([&down] { down = true; }));
  RunUntil(*network, [&] { return down; });
  fetcher.reset();
  network->ShutdownAndWait();

  ovk::UnregisterLogSink(&holder, &ForwardAnalytic);
  holder.Reset();
  manager.reset();  // drains the queue

  // Each converted record is an envelope of its own; the fetcher also sums
  // up the host when it shuts down.
  std::vector<std::string> names;
  std::string truncated;
  for (const auto& captured : telemetry.Requests()) {
    const std::string body = CapturedBody(captured);
    const std::string envelope = DecodeAs(body, "Corvane.Telemetry.Envelope", "telemetry_envelope.proto");
    EXPECT_NE(envelope.find("    category: \"dist\"\n"), std::string::npos) << envelope;
    Corvane::Telemetry::Envelope parsed;
    ASSERT_TRUE(parsed.ParseFromString(body));
    names.push_back(parsed.message_name());
    if (parsed.message_name() == "TruncatedError") {
      truncated = DecodeAs(parsed.message_data(), "Corvane.Telemetry.Distribution.Vaxo.TruncatedError",
                           "TruncatedError.proto");
    }
    EXPECT_EQ(parsed.message_package(), "Corvane.Telemetry.Distribution.Vaxo");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"TruncatedError", "DownloadPerformance"}));
  // The path as the fetcher keeps it, without its leading slash.
  EXPECT_EQ(truncated, "product: \"bts\"\nhost: \"127.0.0.1\"\naddr: \"127.0.0.1:" + std::to_string(cut.Port()) +
                           "\"\npath: \"tpr/data/ab/cd\"\nstatus: 404\n");

  BootstrapperAnalytics::SetUserUuidProvider({});
  BootstrapperAnalytics::ResetContextForTesting();
  platform::registry::SetStoreRoot("");
}

}  // namespace
