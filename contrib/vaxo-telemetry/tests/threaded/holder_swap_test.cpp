#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ovk/base/log.h"
#include "vaxo/telemetry_dispatcher.h"

namespace {

// The owner's log sink: every "analytic" line goes to the current dispatcher.
void Forward(void* cookie, std::uint32_t, const char* channel, const char* text) {
  if (std::string(channel ? channel : "") != "analytic") return;
  static_cast<vaxo::TelemetryDispatcherHolder*>(cookie)->Forward(text);
}

TEST(HolderSwap, DispatchersAreReplacedWhileDownloadThreadsForwardRecords) {
  vaxo::TelemetryDispatcherHolder holder;
  std::atomic<long> converted{0};
  auto make = [&](const char* product) {
    return std::make_shared<vaxo::TelemetryDispatcher>(
        [&](const google::protobuf::MessageLite&) { converted.fetch_add(1); }, product, true, true);
  };
  holder.Reset(make("product=bts"));
  ovk::RegisterLogSink(&holder, nullptr, &Forward);

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (!stop.load()) {
        ovk::DispatchAnalyticLogMessage(ovk::LOG_LEVEL_INFO,
                                        "level=info|subsystem=ovk_downloader|summary=performance|totalbytes=7");
      }
    });
  }
  // The owner replaces the dispatcher again and again, as each self-update
  // and agent check does, and lets go of the last one at the end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; (i < 300 || converted.load() < 1000) && std::chrono::steady_clock::now() < deadline; ++i) {
    holder.Reset(make(i % 2 ? "product=Agent" : "product=bts"));
    std::this_thread::yield();
  }
  holder.Reset();
  stop = true;
  for (auto& writer : writers) writer.join();
  ovk::UnregisterLogSink(&holder, &Forward);
  EXPECT_GT(converted.load(), 0);
}

}  // namespace
