/*
 * Checks the exact requests the event functions cause. Each test calls the reporting functions,
 * then Finish, which ends the manager and turns the captured requests into a path with its message
 * type and a readable body with the varying parts masked. The tests compare whole bodies, so a
 * changed field, number or order shows up at once. The last test checks ParseSessionHash alone,
 * without a server.
 */
#include <gtest/gtest.h>

#include <regex>

#include "analytics/analytics.h"
#include "bootstrapperanalytics/events.h"
#include "platform/registry.h"
#include "test_support.h"

namespace {

using namespace BootstrapperAnalytics;
using analytics_test::CapturedBody;
using analytics_test::CapturedHead;
using analytics_test::DecodeRaw;
using analytics_test::LogCapture;
using analytics_test::NoContent;
using crv_testing::ScriptedServer;

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Every event of a test goes to one capture server; the manager's end
// drains the queue, so the captured requests are complete afterwards.
class Events : public testing::Test {
 protected:
  // The context is global, so it is reset here as well as in TearDown; the fixed uuid makes the
  // bodies predictable.
  void SetUp() override {
    platform::registry::SetStoreRoot(dir_.Path());
    ResetContextForTesting();
    SetUserUuidProvider([] { return std::string(kUuid); });
    // Twelve replies are prepared, more than any test here uses; a test that sends more events
    // needs a larger number.
    server_ = std::make_unique<ScriptedServer>(std::vector<ScriptedServer::Reply>(12, NoContent()));
    osa::analytics::AnalyticsSettings settings;
    settings.biHost = "127.0.0.1";
    settings.biPort = server_->Port();
    // Points at the same server as the BI host, so the captured list also shows the order between
    // the two kinds of request.
    settings.webAnalyticsUrl = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/collect";
    settings.trackingId = "UA-12345678-1";
    settings.pageViewHost = "example.test";
    manager_ = std::make_unique<osa::analytics::AnalyticsManager>(settings);
  }
  void TearDown() override {
    // Ended first, so that queued requests are finished before the provider and the store root go
    // away. After Finish the pointer is already empty and this does nothing.
    manager_.reset();
    SetUserUuidProvider({});
    ResetContextForTesting();
    platform::registry::SetStoreRoot("");
  }
  // "path type" per request, and the bodies; the time stamp shown as T.
  struct Sent {
    std::string what, body;
  };
  // Can be called once per test, at its end: it destroys the manager, so events reported later are
  // not sent.
  std::vector<Sent> Finish() {
    manager_.reset();
    std::vector<Sent> sent;
    for (const std::string& request : server_->Requests()) {
      const std::string head = CapturedHead(request);
      std::smatch type;
      std::regex_search(head, type, std::regex("qvrh-x-proto-message-type: (\\S+)"));
      // Skips the five characters of "POST " and stops at the next space, so "POST /collect
      // HTTP/1.1" gives "/collect".
      const std::string path = head.substr(5, head.find(' ', 5) - 5);
      std::string body = CapturedBody(request);
      if (path == "/collect") {
        body = std::regex_replace(body, std::regex("&z=[0-9]+"), "&z=N");
      } else {
        // At least ten digits are required, so a small value in field 2 would stay visible instead
        // of being masked as a time.
        body = std::regex_replace(DecodeRaw(body), std::regex("\n2: [0-9]{10,}\n"), "\n2: T\n");
      }
      // Requests without the message type header, such as those to /collect, are listed by path
      // alone.
      sent.push_back({path + (type.size() > 1 ? " " + type[1].str() : ""), body});
    }
    return sent;
  }

  crv_testing::TempDir dir_{"crv-events"};
  std::unique_ptr<ScriptedServer> server_;
  // Declared after server_, so it is destroyed first even if TearDown does not run.
  std::unique_ptr<osa::analytics::AnalyticsManager> manager_;
};

TEST_F(Events, SetupModeStartWithANewSession) {
  // Set before the session starts, and still expected as cid below: starting a session must not
  // overwrite it.
  SetClientId("cid-7");
  ReportSessionStart(true, "enUS", "us", "12345", false, true, "gvrx");
  const auto sent = Finish();
  // SessionGenerate, then the page view that setup mode adds, then the session event.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].what, "/submit/OSTR_APP OSTR.BI.SessionGenerate");
  EXPECT_EQ(sent[0].body, "1: 12345\n2: T\n3: \"" + std::string(kUuid) + "\"\n");
  EXPECT_EQ(sent[1].what, "/collect");
  EXPECT_EQ(sent[1].body,
            "v=1&tid=UA-12345678-1&cid=cid-7&z=N&an=%2FAPP%2Fbootstrapper&av=1.18.4.3100&ul=enUS&t=pageview"
            "&dh=us.example.test&dp=%2Fsetup-start%2F");
  EXPECT_EQ(sent[2].what, "/submit/OSTR_APP OSTR.BI.BootstrapperSession");
  EXPECT_EQ(sent[2].body, "1: 12345\n2: T\n3: \"setup-start\"\n4: \"" + std::string(kUuid) +
                              "\"\n5: \"gvrx\"\n6: \"enUS\"\n7: 3100\n8: 0\n");
}

// Launcher mode sends no page view, so two calls give two requests. The trailing "8: 1" is the igr
// flag.
TEST_F(Events, LauncherModeStartAndStopSendOnlyTheSessionEvent) {
  ReportSessionStart(false, "deDE", "eu", "7", true, false, "gvrx");
  ReportSessionStop();
  const auto sent = Finish();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body,
            "1: 7\n2: T\n3: \"launcher-start\"\n4: \"" + std::string(kUuid) + "\"\n5: \"gvrx\"\n6: \"deDE\"\n7: 3100\n8: 1\n");
  EXPECT_NE(sent[1].body.find("3: \"launcher-stop\""), std::string::npos) << sent[1].body;
}

TEST_F(Events, InstallReportDropsAMissingAgentAndShowsThePage) {
  SetClientId("");
  ReportSessionStart(false, "enUS", "us", "1", false, true, "gvrx");
  ReportInstallReport("install-landing", "install/landing", -1, 7);
  const auto sent = Finish();
  ASSERT_EQ(sent.size(), 4u);  // page view and session, then the report and its page view
  EXPECT_EQ(sent[2].what, "/submit/OSTR_APP OSTR.BI.BootstrapperInstallReport");
  // Field 4, the retail agent version, is absent because -1 was passed; the beta version 7 stays
  // in field 5, and "6: 1" is the setup flag.
  EXPECT_EQ(sent[2].body, "1: 1\n2: T\n3: \"install-landing\"\n5: 7\n6: 1\n");
  // An empty client id falls back to the user's id.
  EXPECT_EQ(sent[3].body, "v=1&tid=UA-12345678-1&cid=" + std::string(kUuid) +
                              "&z=N&an=%2FAPP%2Fbootstrapper&av=1.18.4.3100&ul=enUS&t=pageview&dh=us.example.test"
                              "&dp=%2Finstall%2Flanding%2F");
}

TEST_F(Events, ErrorsCarryTheLastStepAndTheStateName) {
  LogCapture log;
  ReportError(ErrorKind::Invisible, "", "ignored");
  ReportError(ErrorKind::ClickThrough, "CRVOSRBTS0000005D", "");
  InitSessionState("enUS", "us", "99", false);
  SetClientId("c");
  ReportSelfPatch(3101);
  SetStateName("STATE_UPDATE_AGENT");
  ReportError(ErrorKind::Impression, "CRVOSRBTS0000005D", "more");
  const auto sent = Finish();
  EXPECT_TRUE(log.Has("Main|E|Reporting error string:  additionalInfo: ignored"));
  // The empty error sends nothing, the click-through one request, the self patch one and the
  // impression two, which makes four.
  ASSERT_EQ(sent.size(), 4u);
  // Before the session: the initial id; no time stamp on errors; no step or state yet.
  EXPECT_EQ(sent[0].what, "/submit/OSTR_APP OSTR.BI.BootstrapperError");
  EXPECT_EQ(sent[0].body, "1: 4294967295\n3: \"Unknown\"\n4: \"bootstrapper error-click-through\"\n"
                          "5: \"CRVOSRBTS0000005D\"\n6: \"\"\n7: 3100\n8: \"\"\n");
  EXPECT_EQ(sent[1].what, "/submit/OSTR_APP OSTR.BI.BootstrapperSelfPatch");
  EXPECT_EQ(sent[1].body, "1: 99\n2: T\n4: 3100\n5: 3101\n");
  // The step is the "selfupdate" left behind by ReportSelfPatch.
  EXPECT_EQ(sent[2].body, "1: 99\n3: \"selfupdate\"\n4: \"bootstrapper error-impression\"\n"
                          "5: \"CRVOSRBTS0000005D\"\n6: \"more\"\n7: 3100\n8: \"STATE_UPDATE_AGENT\"\n");
  EXPECT_EQ(sent[3].body, "v=1&tid=UA-12345678-1&cid=c&z=N&an=%2FAPP%2Fbootstrapper&av=1.18.4.3100&ul=enUS"
                          "&t=event&ec=App_Error&ea=error-impression&el=CRVOSRBTS0000005D");
}

// Covers both sides of the overflow limit: 18446744073709551615 is the largest value that fits,
// and one more must saturate rather than wrap to 0.
TEST(SessionHash, ReadsLeadingDecimalDigits) {
  const struct {
    const char* text;
    std::uint64_t id;
  } cases[] = {
      {"12345", 12345},
      {"", UINT64_MAX},
      {"   ", UINT64_MAX},
      {"abc", 0},
      {"  42x", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", UINT64_MAX},
      {"99999999999999999999999", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSessionHash(c.text), c.id) << c.text;
}

}  // namespace
