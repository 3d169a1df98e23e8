/*
 * Sends telemetry messages over real TLS and checks what arrives. A sender hands its message to
 * the analytics manager, which posts an envelope to nginx; nginx ends the TLS connection and
 * passes the request to the capture server. Bodies then checks the headers and turns each envelope
 * into text that can be compared. The manager lives in an inner scope in each fixture test,
 * because its end drains the queue and only then is the captured list complete.
 */
#include <gtest/gtest.h>

#include <regex>

#include "DownloadPerformance.pb.h"
#include "telemetry_envelope.pb.h"
#include "analytics/analytics.h"
#include "bootstrapperanalytics/events.h"
#include "bootstrapperanalytics/telemetry.h"
#include "platform/registry.h"
#include "test_support.h"

namespace {

using analytics_test::CapturedBody;
using analytics_test::CapturedHead;
using analytics_test::DecodeAs;
using analytics_test::DecodeRaw;
using analytics_test::NoContent;
using crv_testing::ScriptedServer;

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// nginx terminates TLS under a test CA and hands each request to a capture
// server behind it.
class TelemetryOverTls : public testing::Test {
 protected:
  void SetUp() override {
    platform::registry::SetStoreRoot(dir_.Path());
    // A failed ASSERT only leaves SetUp early; GoogleTest then skips the test body but still runs
    // TearDown.
    ASSERT_TRUE(ca_.Ok());
    const auto leaf = ca_.Issue("localhost", {"localhost"});
    crv_testing::NginxServer::Options options;
    options.root = dir_.Path();
    options.certFile = leaf.cert;
    options.keyFile = leaf.key;
    // Only /data is passed on, so a request to another path would never reach the capture server.
    options.extraServerConfig =
        "    location /data { proxy_pass http://127.0.0.1:" + std::to_string(capture_.Port()) + "; }\n";
    nginx_ = std::make_unique<crv_testing::NginxServer>(options);
    ASSERT_TRUE(nginx_->Ok()) << nginx_->Error();
    BootstrapperAnalytics::ResetContextForTesting();
    BootstrapperAnalytics::SetUserUuidProvider([] { return std::string(kUuid); });
    // Supplies the session id and user id that Context expects; the client id below travels in the
    // startup report itself.
    BootstrapperAnalytics::InitSessionState("enUS", "us", "12345", false);
    BootstrapperAnalytics::SetClientId("client-7");
  }
  void TearDown() override {
    BootstrapperAnalytics::SetUserUuidProvider({});
    BootstrapperAnalytics::ResetContextForTesting();
    platform::registry::SetStoreRoot("");
  }
  // Without the CA file the client has no reason to accept the test certificate, which is what the
  // refusal test relies on.
  osa::analytics::AnalyticsSettings Settings(bool withCa) {
    osa::analytics::AnalyticsSettings settings;
    settings.biHost = "127.0.0.1";
    settings.telemetryBaseUrl = "https://localhost:" + std::to_string(nginx_->TlsPort());
    if (withCa) settings.transfer.caFile = ca_.CertFile();
    return settings;
  }
  std::vector<std::string> Bodies() {
    std::vector<std::string> bodies;
    for (const auto& request : capture_.Requests()) {
      const std::string head = CapturedHead(request);
      // The request line is the one nginx sends to the capture server, not the one the client sent
      // to nginx.
      EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /data HTTP/1.0");
      // The added line break lets the search match a header on the last line too; the leading one
      // ties the match to the start of a line.
      EXPECT_NE((head + "\r\n").find("\r\nUser-Agent: Bootstrapper1.18.4.3100\r\n"), std::string::npos) << head;
      EXPECT_NE((head + "\r\n").find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos) << head;
      Corvane::Telemetry::Envelope envelope;
      const std::string body = CapturedBody(request);
      std::string text = DecodeAs(body, "Corvane.Telemetry.Envelope", "telemetry_envelope.proto");
      // The two leading spaces limit the match to the time stamp nested one level down, inside the
      // context block.
      text = std::regex_replace(text, std::regex("\n  timestamp: [0-9]{10,}\n"), "\n  timestamp: T\n");
      // The carried message, decoded on its own from the raw wire.
      EXPECT_TRUE(envelope.ParseFromString(body));
      // The dot stops at the line end, so only the escaped bytes are replaced by the decoded
      // fields; the captions around them stay.
      text = std::regex_replace(text, std::regex("message_data: .*\n"), "message_data:\n" + DecodeRaw(envelope.message_data()));
      bodies.push_back(text);
    }
    return bodies;
  }

  crv_testing::TempDir dir_{"crv-telemetry"};
  // Uses dir_ in its initializer, so it must stay declared after it.
  crv_testing::TestCa ca_{dir_.Path()};
  // Two replies, one for each report of the first test.
  ScriptedServer capture_{{NoContent(), NoContent()}};
  std::unique_ptr<crv_testing::NginxServer> nginx_;
};

// Builds the envelope head shared by both reports, which differ there only in category. The
// version, user id and session id must agree with kVersion, kUuid and SetUp; "T" is the masked
// time.
std::string Context(const char* category) {
  return std::string("context {\n") +
         "  program_info {\n"
         "    category: \"" + category + "\"\n"
         "    program_code: \"bts\"\n"
         "    version: \"1.18.4.3100\"\n"
         "  }\n"
         "  timestamp: T\n"
         "  host_info {\n"
         "    user_id: \"0f8fad5b-d9cb-469f-a165-70867728950e\"\n"
         "    host_type: \"client\"\n"
         "    platform: \"pc\"\n"
         "    tags: \"release\"\n"
         "  }\n"
         "  session_id: \"12345\"\n"
         "}\n";
}

TEST_F(TelemetryOverTls, RunOnStartupAndTransferReportsArriveInEnvelopes) {
  {
    osa::analytics::AnalyticsManager manager(Settings(true));
    BootstrapperAnalytics::SendRunOnStartupReport(false);
    Corvane::Telemetry::Distribution::Vaxo::DownloadPerformance performance;
    performance.set_product("bts");
    performance.set_average_throughput(1500.0f);
    performance.set_total_bytes(10);
    BootstrapperAnalytics::SendTransferTelemetry(performance);
  }
  const auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The unchecked value still appears as "1: 0": a field that was set to false is sent, not left
  // out.
  EXPECT_EQ(bodies[0], Context("app") +
                           "message_package: \"Corvane.Telemetry.App.Bootstrapper\"\n"
                           "message_name: \"ClientRunOnStartup\"\n"
                           "message_data:\n1: 0\n2: 1\n3: \"client-7\"\n");
  // 1500.0 as a 32-bit float is 0x44bb8000, printed by the decoder as its bits.
  EXPECT_EQ(bodies[1], Context("dist") +
                           "message_package: \"Corvane.Telemetry.Distribution.Vaxo\"\n"
                           "message_name: \"DownloadPerformance\"\n"
                           "message_data:\n1: \"bts\"\n4: 0x44bb8000\n6: 10\n");
}

// The manager ends before the check, so an empty list means that the attempt is over, not that it
// is still waiting.
TEST_F(TelemetryOverTls, AnUnknownIssuerIsRefused) {
  {
    osa::analytics::AnalyticsManager manager(Settings(false));
    BootstrapperAnalytics::SendRunOnStartupReport(true);
  }
  EXPECT_TRUE(capture_.Requests().empty());
}

TEST(Telemetry, WithoutAnalyticsNothingIsBuiltIntoARequest) {
  // No manager: the report is built and dropped without a trace.
  BootstrapperAnalytics::SendRunOnStartupReport(true);
  // Reaching this line is the whole check: with no instance, the sender must return without
  // crashing or throwing.
  SUCCEED();
}

}  // namespace
