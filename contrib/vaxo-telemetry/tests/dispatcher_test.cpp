/*
 * Checks the path from a log line to a sent message: splitting into pairs, choice of parser,
 * default pairs, the dispatcher's own log sink and the swapping holder. A recorder stands at the
 * end as the callback and stores each message as type name and one-line text, which the tests
 * compare. Most dispatchers here are built with the owner forwarding, so lines reach them only by
 * direct calls; the sink test is the exception.
 */
#include <gtest/gtest.h>

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "ovk/base/log.h"
#include "vaxo/telemetry_dispatcher.h"

namespace {

using namespace vaxo;

struct Sent {
  std::string type, text;
};

class Recorder {
 public:
  TelemetryDispatcher::MessageCallback Callback() {
    // The lambda keeps a pointer to this recorder, so the recorder must stay in place and outlive
    // each dispatcher that holds the callback.
    return [this](const google::protobuf::MessageLite& lite) {
      // The cast relies on the generated types being full messages; the lite interface offers no
      // reflection for the text printer.
      const auto& message = static_cast<const google::protobuf::Message&>(lite);
      google::protobuf::TextFormat::Printer printer;
      printer.SetSingleLineMode(true);
      std::string text;
      printer.PrintToString(message, &text);
      // The single-line printer ends its output with a space, removed here so that expected texts
      // need none.
      if (!text.empty() && text.back() == ' ') text.pop_back();
      sent.push_back({message.GetTypeName(), text});
    };
  }
  std::vector<Sent> sent;
};

TEST(Split, PiecesAndPairs) {
  // The empty pieces, the one without '=' and the one with no key vanish; c and d stay with empty
  // values, the last although the line ends right after its '='.
  const auto pairs = SplitKeyValuePairs("|a=1|b=x=y|novalue|=v|c=||d=");
  const std::vector<KeyValuePair> expected{{"a", "1"}, {"b", "x=y"}, {"c", ""}, {"d", ""}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(SplitKeyValuePairs("").empty());
}

TEST(Dispatcher, RecordsToMessages) {
  const char* const kPerformance =
      "Corvane.Telemetry.Distribution.Vaxo.DownloadPerformance";
  // The flag decides whether unlisted kinds are converted; an empty list means that the line must
  // send nothing.
  const struct {
    const char* line;
    bool unrecognized;
    std::vector<std::pair<std::string, std::string>> sent;  // type, text
  } cases[] = {
      // Two pairs are not enough, known as they are.
      {"level=info|subsystem=ovk_downloader", true, {}},
      {"level=info|subsystem=ovk_downloader|summary=performance|hostname=h|hostip=1.2.3.4|avgthroughput=1.5e3|"
       "totalbytes=10",
       true,
       {{kPerformance, "product: \"bts\" hostname: \"h\" hostip: \"1.2.3.4\" average_throughput: 1500 total_bytes: 10"}}},
      // The record's own product loses to the default pair.
      {"level=info|subsystem=ovk_downloader|summary=performance|product=mine|totalbytes=1", true,
       {{kPerformance, "product: \"bts\" total_bytes: 1"}}},
      {"level=info|subsystem=ovk_downloader|summary=performance|totalbytes=0", true, {}},
      // A listed kind whose discriminator names another kind is dropped, not sent as unrecognized.
      {"level=info|subsystem=ovk_downloader|summary=other|totalbytes=5", true, {}},
      // Source and line do not matter.
      {"level=WARNING|subsystem=ovk_downloader|source=a.cpp|line=12|pattern=transparentProxy|status=200", true,
       {{"Corvane.Telemetry.Distribution.Vaxo.TransparentProxy", "product: \"bts\" status: \"200\""}}},
      {"level=WARNING|subsystem=ovk_downloader|pattern=transparentProxy|status=200", true,
       {{"Corvane.Telemetry.Distribution.Vaxo.TransparentProxy", "product: \"bts\" status: \"200\""}}},
      {"level=info|subsystem=Other|k=v", true,
       {{"Corvane.Telemetry.Distribution.Vaxo.Unrecognized", "product: \"bts\" data: \"|k=v|\""}}},
      {"level=info|subsystem=Other|k=v", false, {}},
      {"level=info|k=v|m=n", true, {}},
      // A second level makes a fresh parser: what the first had is lost.
      {"level=ERROR|subsystem=ContainerRepair|path=/a|level=ERROR|error=e", true,
       {{"Corvane.Telemetry.Distribution.Vaxo.RepairFailure", "product: \"bts\" error: \"e\""}}},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    // A new recorder and dispatcher for each line keep one case from affecting the next.
    TelemetryDispatcher dispatcher(recorder.Callback(), "product=bts", true, c.unrecognized);
    dispatcher.HandleLogLine(c.line);
    // Stops on a size mismatch, since the loop below indexes both lists by the expected count.
    ASSERT_EQ(recorder.sent.size(), c.sent.size()) << c.line;
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      EXPECT_EQ(recorder.sent[i].type, c.sent[i].first) << c.line;
      EXPECT_EQ(recorder.sent[i].text, c.sent[i].second) << c.line;
    }
  }
}

TEST(Dispatcher, WithoutACallbackNothingHappens) {
  TelemetryDispatcher dispatcher({}, "product=bts", true, true);
  // The record is valid on purpose: it gets past each earlier return and reaches the check for an
  // empty callback.
  dispatcher.HandleLogLine("level=info|subsystem=ovk_downloader|summary=performance|totalbytes=1");
}

// Records written the way the network library writes them, on its "analytic" channel.
void WriteReport(const char* subsystem, std::uint32_t level, const char* body) {
  char buffer[512];
  ovk::LogMessage message(level, subsystem, "%s", buffer, sizeof buffer);
  ovk::WriteLogKeyValueHeader(message, subsystem, "downloader.cpp", 77);
  // The body is joined straight to the header, so the callers begin it with a bar.
  message.AppendString(body);
  message.SendAnalytic();
}

TEST(Dispatcher, ItsOwnSinkHearsTheChannelUntilItGoes) {
  Recorder recorder;
  {
    // With false for owner forwarding, the constructor registers the sink and the destructor at
    // the end of this block removes it.
    TelemetryDispatcher dispatcher(recorder.Callback(), "product=Agent", false, true);
    WriteReport("ovk_downloader", ovk::LOG_LEVEL_WARNING, "|pattern=transparentProxy|host_one=a|host_two=b");
    // This text would convert to an unrecognized message if it were heard; the single message
    // expected below shows that the channel keeps it out.
    ovk::DispatchLogMessage(ovk::LOG_LEVEL_INFO, "other", "level=info|subsystem=Other|k=v");
  }
  WriteReport("ovk_downloader", ovk::LOG_LEVEL_WARNING, "|pattern=transparentProxy|host_one=c");
  ASSERT_EQ(recorder.sent.size(), 1u);
  EXPECT_EQ(recorder.sent[0].text, "product: \"Agent\" host_one: \"a\" host_two: \"b\"");
}

TEST(Holder, ForwardsToTheCurrentDispatcherOrDrops) {
  Recorder first, second;
  TelemetryDispatcherHolder holder;
  const std::string line = "level=info|subsystem=ovk_downloader|summary=performance|totalbytes=3";
  // Nothing is held yet, so this line is dropped without an error.
  holder.Forward(line);
  holder.Reset(std::make_shared<TelemetryDispatcher>(first.Callback(), "product=bts", true, true));
  holder.Forward(line);
  holder.Reset(std::make_shared<TelemetryDispatcher>(second.Callback(), "product=Agent", true, true));
  holder.Forward(line);
  // Reset without an argument leaves the holder empty, and the last line is dropped like the first
  // one. Each recorder therefore ends with exactly one message.
  holder.Reset();
  holder.Forward(line);
  ASSERT_EQ(first.sent.size(), 1u);
  ASSERT_EQ(second.sent.size(), 1u);
  EXPECT_EQ(second.sent[0].text, "product: \"Agent\" total_bytes: 3");
}

}  // namespace
