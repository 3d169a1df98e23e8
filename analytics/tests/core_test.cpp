/*
 * Checks the analytics switch, the back ends, the logger's messages, the registry of sink
 * factories and the limit of one manager. The Registry fixture points the settings store at a
 * temporary directory, and Put writes the switch value under test there. LocalSettings directs
 * every back end to a scripted server on the same machine, and SendOneOfEach produces one event
 * for each. The tests that send let the manager go out of scope before they look at the server,
 * because posted work goes out on another thread.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "analytics/analytics.h"
#include "analytics/logger.h"
#include "analytics/sink_telemetry.h"
#include "base/registry/registry.h"
#include "platform/registry.h"
#include "telemetry_client_run_on_startup.pb.h"
#include "test_support.h"

namespace {

using namespace osa::analytics;
using analytics_test::LogCapture;
using analytics_test::NoContent;
using crv_testing::ScriptedServer;
namespace reg = platform::registry;

class Registry : public testing::Test {
 protected:
  void SetUp() override { reg::SetStoreRoot(dir_.Path()); }
  void TearDown() override { reg::SetStoreRoot(""); }
  static std::string Key() {
    char key[256];
    Corvane::Registry::BuildKeyPath("Ostrana", key, sizeof key);
    return key;
  }
  // ASSERT_EQ needs a void function and on failure returns only from Put, so the calling test goes
  // on.
  static void Put(std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(reg::SetValue(reg::Hive::CurrentUser, Key(), "AnalyticsEnabled", type, bytes.data(), bytes.size()), 0u);
  }
  // Handles ASCII only, as each character becomes its own byte followed by a zero. "0" gives the
  // bytes 48, 0, 0, 0, the last two being the terminator.
  static std::vector<std::uint8_t> Utf16(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (char c : text) {
      bytes.push_back(static_cast<std::uint8_t>(c));
      bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
  }
  crv_testing::TempDir dir_{"crv-analytics-reg"};
};

TEST_F(Registry, TheSwitchReadsLikeTheSystemsNumberRules) {
  // Must come before the loop, which stores a value.
  EXPECT_TRUE(IsAnalyticsEnabled()) << "missing value";
  // Numeric text is read with C prefixes: "0x10" is 16 and counts as on, while "08" is octal,
  // stops at the 8 and yields 0. DWORD bytes are little-endian, so 0, 1, 0, 0 is 256, a row that
  // would fail if only the first byte were tested.
  const struct {
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
    bool enabled;
    const char* what;
  } cases[] = {
      {reg::kTypeDword, {0, 0, 0, 0}, false, "DWORD 0"},
      {reg::kTypeDword, {0, 1, 0, 0}, true, "DWORD 256"},
      {reg::kTypeSz, Utf16("0"), false, "\"0\""},
      {reg::kTypeSz, Utf16("0x0"), false, "\"0x0\""},
      {reg::kTypeSz, Utf16("  -3"), true, "\"  -3\""},
      {reg::kTypeSz, Utf16("0x10"), true, "\"0x10\""},
      {reg::kTypeSz, Utf16("08"), false, "\"08\": octal, stops at 8"},
      {reg::kTypeSz, Utf16("yes"), false, "\"yes\""},
      {reg::kTypeBinary, {1}, false, "binary"},
  };
  for (const auto& c : cases) {
    Put(c.type, c.bytes);
    EXPECT_EQ(IsAnalyticsEnabled(), c.enabled) << c.what;
  }
}

AnalyticsSettings LocalSettings(const ScriptedServer& server) {
  AnalyticsSettings settings;
  settings.biHost = "127.0.0.1";
  settings.biPort = server.Port();
  settings.webAnalyticsUrl = "http://127.0.0.1:" + std::to_string(server.Port()) + "/collect";
  settings.trackingId = "UA-12345678-1";
  settings.pageViewHost = "example.test";
  settings.telemetryBaseUrl = "http://127.0.0.1:" + std::to_string(server.Port());
  return settings;
}

void SendOneOfEach() {
  BootstrapperAnalytics::SessionState state;
  state.version = "1.18.4.3100";
  state.clientId = "c";
  state.region = "us";
  Logger().SetSinkType("BI").SetEventType("SessionGenerate").SetSessionState(state);
  Logger().SetSinkType("GA").SetEventType("pageview").SetStringField({"pageview", "/p/"}).SetSessionState(state);
  Corvane::Telemetry::App::Bootstrapper::ClientRunOnStartup report;
  SinkTelemetry sink;
  sink.SetMessage(report);
  // The logger is not involved here: the sink is handed the running instance's processor directly,
  // and without an instance nothing is dispatched.
  if (Analytics* instance = Analytics::Instance()) sink.Dispatch(instance->GetRequestProcessor());
}

TEST_F(Registry, SwitchedOffNothingIsSentNotEvenTelemetry) {
  // Replies are ready although none should be used, so a wrong send shows up as a connection.
  ScriptedServer server({NoContent(), NoContent(), NoContent()});
  Put(reg::kTypeDword, {0, 0, 0, 0});
  {
    AnalyticsManager manager(LocalSettings(server));
    SendOneOfEach();
  }
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(Registry, SwitchedOnEveryBackEndSends) {
  ScriptedServer server({NoContent(), NoContent(), NoContent()});
  {
    AnalyticsManager manager(LocalSettings(server));
    SendOneOfEach();
  }
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Only the request line is compared. The order is that of SendOneOfEach, because a single worker
  // sends the tasks one after another.
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "POST /submit/OSTR_APP HTTP/1.1");
  EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "POST /collect HTTP/1.1");
  EXPECT_EQ(requests[2].substr(0, requests[2].find("\r\n")), "POST /data HTTP/1.1");
}

TEST(Logger, UnknownTypesAndMissingSinksAreLogged) {
  LogCapture log;
  Logger().SetEventType("event");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Analytics|W|No sinks available for dispatch"});
  ScriptedServer server({});
  {
    AnalyticsManager manager(LocalSettings(server));
    Logger().SetSinkType("XX");
  }
  EXPECT_TRUE(log.Has("Analytics|E|Unable to set sink type on logger, sink type unknown. type=XX"));
  EXPECT_EQ(log.Lines().back(), "Analytics|W|No sinks available for dispatch");
  // Without an instance no sink type exists at all, and nothing is said about it.
  Logger logger;
  logger.SetSinkType("BI");
  EXPECT_EQ(log.Lines().back(), "Analytics|W|No sinks available for dispatch");
}

TEST(SinkRegistry, TheFirstRegistrationWins) {
  SinkRegistry registry;
  // The factory returns this very object, so comparing pointers below shows which factory was
  // kept.
  auto first = std::make_shared<Sink>();
  EXPECT_TRUE(registry.Register("GA", [first] { return first; }));
  EXPECT_FALSE(registry.Register("GA", [] { return std::make_shared<Sink>(); }));
  EXPECT_EQ(registry.Create("GA"), first);
  EXPECT_TRUE(registry.Contains("GA"));
  EXPECT_FALSE(registry.Contains("BI"));
  EXPECT_EQ(registry.Create("BI"), nullptr);
}

TEST(Manager, ASecondInstanceStopsTheProcess) {
  // This style runs the child from a fresh start of the test program instead of continuing from a
  // bare fork, which matters once threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScriptedServer server({});
  EXPECT_DEATH(
      {
        AnalyticsManager first(LocalSettings(server));
        AnalyticsManager second(LocalSettings(server));
      },
      "");
}

}  // namespace
