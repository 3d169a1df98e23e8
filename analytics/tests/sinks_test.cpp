/*
 * Checks the exact bytes and log lines that the business intelligence, web analytics and telemetry
 * sinks produce. A test fills a sink through its setters and calls Dispatch with a
 * RecordingProcessor, which keeps the request the sink creates and the task it posts. The tasks
 * are not run here, so nothing reaches a network. The first two sinks are handed their session
 * state, while the telemetry sink takes it from the state shared by the process, which its test
 * must set and reset. A LogCapture has to exist before the Dispatch whose lines it should see.
 */
#include <gtest/gtest.h>

#include <regex>

#include "analytics/sink_bi.h"
#include "analytics/sink_mp.h"
#include "analytics/sink_telemetry.h"
#include "telemetry_client_run_on_startup.pb.h"
#include "telemetry_envelope.pb.h"
#include "test_support.h"

namespace {

using namespace osa::analytics;
using analytics_test::BodyText;
using analytics_test::Header;
using analytics_test::Hex;
using analytics_test::LogCapture;
using analytics_test::RecordingProcessor;
using BootstrapperAnalytics::SessionState;

constexpr const char* kSubmit = "http://bi.test:3724/submit/OSTR_APP";

// A session complete enough for every sink to send. Tests that need a gap or an odd value change
// one field of it, and igrMode stays at its default.
SessionState State() {
  SessionState state;
  state.sessionId = 1;
  state.version = "1.18.4.3100";
  state.locale = "enUS";
  state.region = "us";
  state.clientId = "client-1";
  state.userId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  return state;
}

// Members are built in the order they are declared, so registry must stay ahead of sink, which is
// made from it. The constructor body registers the messages last; the sink still sees them because
// both hold the same registry.
struct BI {
  BI() { RegisterBIMessageSinks(kSubmit, *registry); }
  std::shared_ptr<SinkRegistry> registry = std::make_shared<SinkRegistry>();
  RecordingProcessor processor;
  SinkBI sink{registry};
};

TEST(BusinessIntelligence, PostsTheSerializedMessageWithItsTypeHeaders) {
  BI bi;
  SessionState state = State();
  bi.sink.SetEventType("SessionGenerate");
  // Of all the fields in the state only the session id ends up in this message, as the two-byte
  // body below shows.
  bi.sink.SetSessionState(state);
  bi.sink.Dispatch(bi.processor);
  ASSERT_EQ(bi.processor.requests.size(), 1u);
  const auto& request = *bi.processor.requests[0];
  EXPECT_EQ(request.Url(), kSubmit);
  EXPECT_EQ(request.MethodName(), "POST");
  EXPECT_FALSE(request.FollowsRedirects());
  EXPECT_EQ(Header(request, "qv-exchange"), "BIAPI");
  // The header holds the event type with "OSTR.BI." in front, so a receiver can tell which message
  // the body is.
  EXPECT_EQ(Header(request, "qvrh-x-proto-message-type"), "OSTR.BI.SessionGenerate");
  EXPECT_EQ(Header(request, "Content-Type"), "text/plain");
  // Only session_id = 1: tag 0x08, varint 1.
  EXPECT_EQ(Hex(BodyText(request)), "08 01");
  // One Dispatch creates one request and posts one task.
  EXPECT_EQ(bi.processor.tasks.size(), 1u);
}

// Each case lists the fields to set and the wire bytes they must give. Keys match by exact case,
// so "Step" does not overwrite "step", and a key the message has no field for leaves no bytes.
TEST(BusinessIntelligence, FieldMapsPerMessage) {
  const struct {
    const char* eventType;
    std::vector<StringField> strings;
    std::vector<IntField> ints;
    std::vector<BoolField> bools;
    // Set just for the error message, whose expected bytes hold no timestamp.
    bool timestamp;
    // The byte before a value is the field number times 8 plus the wire type. In the session case
    // 1a is field 3 with a length, so 1a 01 73 is "s", and 38 is field 7 as a varint. 3100 is 24 *
    // 128 + 28, so it is written as 9c (28 with the continuation bit) and 18 (24).
    std::string hex;
  } cases[] = {
      // A negative int32 takes ten bytes.
      {"BootstrapperError", {}, {{"bootstrapper_version", -1}}, {}, true, "38 ff ff ff ff ff ff ff ff ff 01"},
      // -1 agent versions are dropped; only the misspelt key sets field 6.
      {"BootstrapperInstallReport",
       {},
       {{"retail_agent_version", -1}, {"beta_agent_version", 7}},
       {{"is_bootstrapper_setup", true}, {"is_bootstapper_setup", true}},
       false,
       "28 07 30 01"},
      {"BootstrapperSession",
       {{"step", "s"}, {"Step", "x"}, {"uuid", "u"}},
       {{"bootstrapper_version", 3100}},
       {{"is_igr_mode", true}, {"is_bootstrapper_setup", true}},
       false,
       "1a 01 73 22 01 75 38 9c 18 40 01"},
      {"BootstrapperSelfPatch", {{"mfil_url", "m"}}, {{"old_version", 3100}, {"new_version", 3101}}, {}, false,
       "1a 01 6d 20 9c 18 28 9d 18"},
      // A later value for the same key replaces the earlier one.
      {"SessionGenerate", {{"uuid", "a"}, {"uuid", "b"}}, {}, {}, false, "1a 01 62"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that no field or request carries over from the one before.
    BI bi;
    bi.sink.SetEventType(c.eventType);
    // Fields are set in the order listed, which the case with two uuid values depends on.
    for (const auto& f : c.strings) bi.sink.SetStringField(f);
    for (const auto& f : c.ints) bi.sink.SetIntField(f);
    for (const auto& f : c.bools) bi.sink.SetBoolField(f);
    Timestamp stamp;
    stamp.value = 5;
    if (c.timestamp) bi.sink.SetTimestamp(stamp);
    bi.sink.Dispatch(bi.processor);
    ASSERT_EQ(bi.processor.requests.size(), 1u) << c.eventType;
    EXPECT_EQ(Hex(BodyText(*bi.processor.requests[0])), c.hex) << c.eventType;
  }
}

TEST(BusinessIntelligence, TimestampGoesIntoEveryMessageButTheError) {
  for (const char* type : {"BootstrapperError", "SessionGenerate"}) {
    BI bi;
    bi.sink.SetEventType(type);
    Timestamp stamp;
    // 300 is 2 * 128 + 44, so it is written as ac 02, and 10 is the tag of field 2. A value above
    // 127 also shows that more than one byte is handled.
    stamp.value = 300;
    bi.sink.SetTimestamp(stamp);
    bi.sink.Dispatch(bi.processor);
    ASSERT_EQ(bi.processor.requests.size(), 1u);
    // The error message is still posted, but with an empty body, as the timestamp was the only
    // thing set.
    EXPECT_EQ(Hex(BodyText(*bi.processor.requests[0])), std::string(type) == "SessionGenerate" ? "10 ac 02" : "");
  }
}

TEST(BusinessIntelligence, UnknownTypeOrDisabledSendsNothingButAnEmptyMessageIsPosted) {
  {
    BI bi;
    // This type belongs to web analytics and is not in the registry, so Dispatch creates no
    // request at all.
    bi.sink.SetEventType("pageview");
    bi.sink.SetStringField({"step", "s"});
    bi.sink.Dispatch(bi.processor);
    EXPECT_TRUE(bi.processor.requests.empty());
  }
  {
    BI bi;
    bi.sink.SetOptions({false, false, false});
    bi.sink.SetEventType("SessionGenerate");
    bi.sink.Dispatch(bi.processor);
    EXPECT_TRUE(bi.processor.requests.empty());
  }
  {
    BI bi;
    bi.sink.SetEventType("BootstrapperSelfPatch");
    bi.sink.Dispatch(bi.processor);
    // A known type with no fields set is not the same as an unknown one: the request goes out, and
    // its type header is all that says what it was.
    ASSERT_EQ(bi.processor.requests.size(), 1u);
    EXPECT_EQ(BodyText(*bi.processor.requests[0]), "");
    EXPECT_EQ(Header(*bi.processor.requests[0], "qvrh-x-proto-message-type"), "OSTR.BI.BootstrapperSelfPatch");
  }
}

TEST(BusinessIntelligence, LogsTheSentTypeAndTheMessageWhenVerbose) {
  LogCapture log;
  BI bi;
  bi.sink.SetOptions({true, true, false});
  bi.sink.SetEventType("BootstrapperError");
  bi.sink.SetStringField({"step", "Unknown"});
  bi.sink.Dispatch(bi.processor);
  // Has compares whole lines, so the line break that protobuf's text format puts after each field
  // must be in the expected text.
  EXPECT_TRUE(log.Has("Analytics|D|Analytics request sent. type=OSTR.BI.BootstrapperError, packet=step: \"Unknown\"\n"))
      << testing::PrintToString(log.Lines());
}

// Web analytics.

struct MP {
  // The collect address is set for the process, not for one sink. Every MP sets the same one, so
  // the order of the tests does not matter.
  MP() { SetMPCollectUrl("http://collect.test/collect"); }
  // The state is handed over here, so a test that changes it must do so before calling Make.
  SinkMP Make(const std::string& type) {
    SinkMP sink({"UA-12345678-1", "example.test", "/APP/bootstrapper"});
    sink.SetEventType(type);
    sink.SetSessionState(state);
    return sink;
  }
  // Compares the request count before and after Dispatch, so an earlier hit is not mistaken for a
  // new one. A sink that sent nothing gives "(nothing)", which cannot be confused with a body,
  // since those start with "v=1".
  std::string Send(SinkMP& sink) {
    const std::size_t before = processor.requests.size();
    sink.Dispatch(processor);
    if (processor.requests.size() == before) return "(nothing)";
    // The cache buster is process-wide; show it as N.
    return std::regex_replace(BodyText(*processor.requests.back()), std::regex("&z=[0-9]+"), "&z=N");
  }
  SessionState state = State();
  RecordingProcessor processor;
};

TEST(WebAnalytics, HitBodies) {
  MP mp;
  // The part that all hits share, in fixed order. The application name is the one given to the
  // sink, with its slashes escaped.
  const std::string head = "v=1&tid=UA-12345678-1&cid=client-1&z=N&an=%2FAPP%2Fbootstrapper&av=1.18.4.3100&ul=enUS";
  {
    SinkMP sink = mp.Make("pageview");
    sink.SetStringField({"pageview", "/setup-start/"});
    // The host is the region, a dot and the sink's host name: "us" and "example.test" give
    // us.example.test.
    EXPECT_EQ(mp.Send(sink), head + "&t=pageview&dh=us.example.test&dp=%2Fsetup-start%2F");
    const auto& request = *mp.processor.requests.back();
    EXPECT_EQ(request.Url(), "http://collect.test/collect");
    EXPECT_EQ(Header(request, "Content-Type"), "text/plain");
  }
  {
    SinkMP sink = mp.Make("event");
    sink.SetStringField({"category", "App_Error"});
    sink.SetStringField({"action", "error-impression"});
    EXPECT_EQ(mp.Send(sink), head + "&t=event&ec=App_Error&ea=error-impression");
  }
  {
    SinkMP sink = mp.Make("event");
    sink.SetStringField({"category", "c"});
    sink.SetStringField({"action", "a"});
    sink.SetStringField({"label", "CRV 1"});
    // Zero must still be written as ev=0. The event before this one sets no value and has no ev at
    // all, so unset and zero stay distinct.
    sink.SetIntField({"value", 0});
    EXPECT_EQ(mp.Send(sink), head + "&t=event&ec=c&ea=a&el=CRV%201&ev=0");
  }
  {
    SinkMP sink = mp.Make("screenview");
    sink.SetStringField({"screen", "splash"});
    // Set after the screen, yet written before the hit type: the order of the parameters does not
    // follow the order of the calls.
    sink.SetStringField({"user_agent_override", "A/1"});
    EXPECT_EQ(mp.Send(sink), head + "&ua=A%2F1&t=screenview&cd=splash");
  }
}

TEST(WebAnalytics, ValuesFromOutsideCannotAddParameters) {
  MP mp;
  // Escaping turns "&" into %26 and "=" into %3D, so the text stays inside cid and tid appears
  // once. The odd region below does not stop the hit either; it is escaped in the same way.
  mp.state.clientId = "x&tid=UA-0";
  mp.state.region = "u&s";
  mp.state.locale = "en=US";
  SinkMP sink = mp.Make("pageview");
  sink.SetStringField({"pageview", "/p/"});
  const std::string body = mp.Send(sink);
  EXPECT_EQ(body,
            "v=1&tid=UA-12345678-1&cid=x%26tid%3DUA-0&z=N&an=%2FAPP%2Fbootstrapper&av=1.18.4.3100&ul=en%3DUS"
            "&t=pageview&dh=u%26s.example.test&dp=%2Fp%2F");
}

TEST(WebAnalytics, CustomDimensionsAndMetrics) {
  LogCapture log;
  MP mp;
  SinkMP sink = mp.Make("screenview");
  sink.SetStringField({"screen", "s"});
  sink.SetStringField({"dimension3", "a b"});
  sink.SetStringField({"dimension3", "again"});  // kept: the first
  sink.SetStringField({"Dimension4", "x"});      // prefix passes, pattern does not
  // Indexes start at 1, so this one is dropped and leaves nothing in the body.
  sink.SetStringField({"dimension0", "x"});
  sink.SetStringField({"dimension12", "t"});
  sink.SetBoolField({"dimension1", true});
  sink.SetIntField({"metric2", 5});
  sink.SetIntField({"metric2", 6});
  // Dimensions come out by number, not in the order set and not sorted as text, which would put
  // cd12 before cd3. Metrics follow them, and true is written as 1.
  EXPECT_EQ(mp.Send(sink), "v=1&tid=UA-12345678-1&cid=client-1&z=N&an=%2FAPP%2Fbootstrapper&av=1.18.4.3100&ul=enUS"
                           "&cd1=1&cd3=a%20b&cd12=t&cm2=5&t=screenview&cd=s");
  EXPECT_TRUE(log.Has("Analytics_MP|W|A value is already set for dimension at index 3, keeping existing value. "
                      "existing_value=&cd3=a%20b"));
  // A metric clash is logged with the same wording as a dimension clash; only the &cm2 in the
  // quoted text tells them apart. The value quoted is the first one, already in its encoded form.
  EXPECT_TRUE(log.Has("Analytics_MP|W|A value is already set for dimension at index 2, keeping existing value. "
                      "existing_value=&cm2=5"));
}

TEST(WebAnalytics, ValidationFailuresAreLoggedAndNothingIsSent) {
  const struct {
    const char* type;
    // May be empty when the case leaves the session as it is, so it is tested before the call:
    // calling an empty std::function throws.
    std::function<void(SessionState&)> edit;
    std::vector<StringField> fields;
    std::string line;
  } cases[] = {
      {"unknown", {}, {}, "Pre-dispatch validation failed: no protocol has not been specified."},
      {"pageview", [](SessionState& s) { s.region.clear(); }, {{"pageview", "/p/"}},
       "Pre-dispatch validation failed: [Pageview] missing region"},
      {"pageview", {}, {}, "Pre-dispatch validation failed: [Pageview] missing page"},
      {"pageview", [](SessionState& s) { s.clientId.clear(); }, {{"pageview", "/p/"}},
       "Pre-dispatch validation failed: [Header] missing client id"},
      {"pageview", [](SessionState& s) { s.version.clear(); }, {{"pageview", "/p/"}},
       "Pre-dispatch validation failed: [Header] missing application version"},
      {"event", {}, {{"action", "a"}}, "Pre-dispatch validation failed: [Event] missing category"},
      {"event", {}, {{"category", "c"}}, "Pre-dispatch validation failed: [Event] missing action"},
      {"screenview", {}, {}, "Pre-dispatch validation failed: [Screenview] missing screen"},
  };
  for (const auto& c : cases) {
    // Lives for one pass only. The destructor of LogCapture removes all log sinks, so two captures
    // must not overlap.
    LogCapture log;
    MP mp;
    if (c.edit) c.edit(mp.state);
    SinkMP sink = mp.Make(c.type);
    for (const auto& f : c.fields) sink.SetStringField(f);
    EXPECT_EQ(mp.Send(sink), "(nothing)") << c.line;
    // Compares the full list, so exactly one warning is allowed and any further line fails the
    // case.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Analytics_MP|W|" + c.line});
  }
  // Disabled: not even validation runs.
  LogCapture log;
  MP mp;
  // The same type that gives a warning in the table above, so an empty log shows that the check
  // was skipped, not passed.
  SinkMP sink = mp.Make("unknown");
  sink.SetOptions({false, false, false});
  EXPECT_EQ(mp.Send(sink), "(nothing)");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(WebAnalytics, ConsecutiveHitsCarryConsecutiveCounters) {
  MP mp;
  std::vector<long> z;
  for (int i = 0; i < 2; ++i) {
    SinkMP sink = mp.Make("screenview");
    sink.SetStringField({"screen", "s"});
    sink.Dispatch(mp.processor);
    std::smatch match;
    // Kept in a named string because the match holds iterators into it and is read after the
    // search.
    const std::string body = BodyText(*mp.processor.requests.back());
    // The "&" at the end makes the pattern take the whole number. The assertion guards match[1],
    // which is empty when nothing was found.
    ASSERT_TRUE(std::regex_search(body, match, std::regex("&z=([0-9]+)&")));
    z.push_back(std::stol(match[1]));
  }
  // The counter is shared by all sinks in the process, so its start depends on earlier tests and
  // only the step between two hits can be checked.
  EXPECT_EQ(z[1], z[0] + 1);
}

// Telemetry.

TEST(Telemetry, WrapsTheMessageInAnEnvelopeWithTheSessionContext) {
  {
    // The state is shared, so it is written under its mutex. The block ends the lock before
    // Dispatch is called.
    std::lock_guard<std::mutex> lock(BootstrapperAnalytics::AnalyticsMutex());
    BootstrapperAnalytics::SessionStateLocked() = State();
    // The largest 64-bit value, 2^64 - 1. The envelope carries the id as decimal text, and a
    // signed conversion on the way would show up as -1.
    BootstrapperAnalytics::SessionStateLocked().sessionId = 18446744073709551615u;
    BootstrapperAnalytics::SessionStateLocked().igrMode = true;
  }
  LogCapture log;
  Corvane::Telemetry::App::Bootstrapper::ClientRunOnStartup report;
  // Set to false on purpose: a field that was set is written even when it is zero, which gives the
  // 08 00 at the start of the message data.
  report.set_checked_value(false);
  report.set_default_checked_value(true);
  report.set_client_id("c");
  RecordingProcessor processor;
  SinkTelemetry sink;
  sink.category = "dist";
  sink.SetMessage(report);
  sink.Dispatch(processor);
  ASSERT_EQ(processor.requests.size(), 1u);
  const auto& request = *processor.requests[0];
  EXPECT_EQ(Header(request, "User-Agent"), "Bootstrapper1.18.4.3100");
  EXPECT_EQ(Header(request, "Content-Type"), "application/octet-stream");
  EXPECT_FALSE(request.FollowsRedirects());
  Corvane::Telemetry::Envelope envelope;
  ASSERT_TRUE(envelope.ParseFromString(BodyText(request)));
  // The full message name is split at its last dot into package and name.
  EXPECT_EQ(envelope.message_package(), "Corvane.Telemetry.App.Bootstrapper");
  EXPECT_EQ(envelope.message_name(), "ClientRunOnStartup");
  // Field 1 = 0, field 2 = 1, field 3 = "c".
  EXPECT_EQ(Hex(envelope.message_data()), "08 00 10 01 1a 01 63");
  const auto& context = envelope.context();
  EXPECT_EQ(context.session_id(), "18446744073709551615");
  EXPECT_EQ(context.host_info().user_id(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(context.host_info().host_type(), "client");
  EXPECT_EQ(context.host_info().platform(), "pc");
  // The second tag comes from igrMode being set above; without it only one tag is written, as the
  // next test shows.
  ASSERT_EQ(context.host_info().tags_size(), 2);
  EXPECT_EQ(context.host_info().tags(0), "release");
  EXPECT_EQ(context.host_info().tags(1), "igr");
  EXPECT_EQ(context.program_info().category(), "dist");
  EXPECT_EQ(context.program_info().program_code(), "bts");
  EXPECT_EQ(context.program_info().version(), "1.18.4.3100");
  // Taken after Dispatch, so it is an upper bound for the timestamp. The lower bound of 60000 ms
  // leaves room for a slow run, yet would catch a value in seconds.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(context.timestamp(), static_cast<std::uint64_t>(now));
  EXPECT_GT(context.timestamp(), static_cast<std::uint64_t>(now - 60000));
  // The tags as two-byte tags of field 100.
  EXPECT_NE(Hex(BodyText(request)).find("a2 06 07 72 65 6c 65 61 73 65 a2 06 03 69 67 72"), std::string::npos);
  // Matches the whole line, so it also shows that the message text is left out when verbose
  // logging was not asked for.
  EXPECT_TRUE(log.Has("Analytics|D|Analytics request sent. type=Corvane.Telemetry.App.Bootstrapper"));
  // Puts the shared state back to its defaults; the next test expects a single tag and would fail
  // if igrMode stayed set.
  BootstrapperAnalytics::SessionStateLocked() = SessionState();
}

TEST(Telemetry, DefaultCategoryIsAppAndDisabledSendsNothing) {
  Corvane::Telemetry::App::Bootstrapper::ClientRunOnStartup report;
  RecordingProcessor processor;
  {
    SinkTelemetry sink;
    sink.SetMessage(report);
    sink.Dispatch(processor);
    ASSERT_EQ(processor.requests.size(), 1u);
    Corvane::Telemetry::Envelope envelope;
    ASSERT_TRUE(envelope.ParseFromString(BodyText(*processor.requests[0])));
    EXPECT_EQ(envelope.context().program_info().category(), "app");
    EXPECT_EQ(envelope.context().host_info().tags_size(), 1);
    // Empty message bytes are still written as field 4 of length 0.
    EXPECT_TRUE(envelope.has_message_data());
    EXPECT_EQ(envelope.message_data(), "");
  }
  // Created after the first Dispatch, so the line that one logs is not captured and the empty log
  // concerns the disabled sink alone.
  LogCapture log;
  SinkTelemetry sink;
  sink.SetOptions({false, false, false});
  sink.SetMessage(report);
  sink.Dispatch(processor);
  // Still the one request from the block above: the disabled sink added none.
  EXPECT_EQ(processor.requests.size(), 1u);
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
