#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "analytics/request_processor.h"
#include "crv_testing/process_stats.h"
#include "test_support.h"

namespace {

using osa::analytics::AnalyticsEventProcessor;
using osa::analytics::http::Method;
using crv_testing::ScriptedServer;

TEST(Processor, TasksRunInPostingOrderAndQueuedOnesRunBeforeTheEnd) {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<bool> release{false};
  {
    AnalyticsEventProcessor processor;
    // The first task holds the worker, so the next three are queued behind it.
    processor.Post([&] {
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    for (int i = 1; i <= 3; ++i) {
      processor.Post([&, i] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
      });
    }
    release = true;
    // Destroyed at once: the queued tasks still run before the destructor returns.
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Processor, AThrowingTaskIsLoggedAndTheWorkerGoesOn) {
  analytics_test::LogCapture log;
  std::atomic<bool> ran{false};
  {
    AnalyticsEventProcessor processor;
    processor.Post([] { throw std::runtime_error("boom"); });
    processor.Post([] { throw 7; });
    processor.Post([&] { ran = true; });
  }
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(log.Has("AnalyticsEventProcessor|E|Analytics task failed: boom"));
  EXPECT_TRUE(log.Has("AnalyticsEventProcessor|E|Analytics task failed"));
}

TEST(Processor, RunsOnAThreadNamedAnalytics) {
  char name[32] = {};
  {
    AnalyticsEventProcessor processor;
    processor.Post([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
  }
  EXPECT_STREQ(name, "Analytics");
}

TEST(Processor, TheDrainAtExitIsBoundedWhenTheServerNeverAnswers) {
  ScriptedServer hole({}, ScriptedServer::SILENT);
  // Transfers alone would take a minute each; the drain limit ends them.
  osa::analytics::http::SetTransferSettings({5000, 60000, ""});
  const std::string url = "http://127.0.0.1:" + std::to_string(hole.Port()) + "/submit";
  auto processor = std::make_unique<AnalyticsEventProcessor>(std::chrono::milliseconds(500));
  for (int i = 0; i < 5; ++i) {
    auto request = processor->CreateRequest(url, Method::Post);
    request->SetBody("x", 1, "");
    processor->Post([request] { request->Send({}); });
  }
  // Let the first transfer begin before the end.
  for (int i = 0; i < 200 && hole.Connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto start = std::chrono::steady_clock::now();
  processor.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  osa::analytics::http::SetTransferSettings({});
  EXPECT_GE(hole.Connections(), 1);
  // libcurl looks at the progress callback about once a second.
  EXPECT_LT(took, std::chrono::seconds(4));
}

// 100,000 events of 10 KB against a server that accepts and never answers:
// the queue holds at most its bound, the rest are dropped and counted in the
// log, and memory stays near the bound's 10 MB instead of a gigabyte.
TEST(Processor, TheQueueIsBoundedAndCountsWhatItDrops) {
  constexpr int kEvents = 100000;
  ScriptedServer hole({}, ScriptedServer::SILENT);
  osa::analytics::http::SetTransferSettings({5000, 60000, ""});
  const std::string url = "http://127.0.0.1:" + std::to_string(hole.Port()) + "/submit";
  const std::string body(10 * 1024, 'e');
  analytics_test::LogCapture log;
  long grownKiB = 0;
  {
    AnalyticsEventProcessor processor(std::chrono::milliseconds(200));
    crv_testing::ResetPeakResident();
    const long before = crv_testing::PeakResidentKiB();
    for (int i = 0; i < kEvents; ++i) {
      auto request = processor.CreateRequest(url, Method::Post);
      request->SetBody(body.data(), body.size(), "application/octet-stream");
      processor.Post([request] { request->Send({}); });
    }
    grownKiB = crv_testing::PeakResidentKiB() - before;
  }
  osa::analytics::http::SetTransferSettings({});
  std::printf("%d events of 10 KiB to a silent server: peak memory grew by %.1f MiB\n", kEvents, grownKiB / 1024.0);
  // The sanitizers' own memory fills the peak there.
  if (!crv_testing::kSanitizerMemoryInPeak) {
    EXPECT_LT(grownKiB, 64 * 1024);
  }
  // One task may have left the queue for the worker before the rest came.
  EXPECT_TRUE(log.Has("AnalyticsEventProcessor|W|Analytics queue full (1000 events), dropping new ones; dropped so far: 1"));
  EXPECT_TRUE(log.Has("AnalyticsEventProcessor|W|Analytics queue full (1000 events), dropping new ones; dropped so far: 98000"));
  const std::string prefix = "AnalyticsEventProcessor|W|Analytics queue was full, events dropped: ";
  long dropped = -1;
  for (const auto& line : log.Lines()) {
    if (line.rfind(prefix, 0) == 0) dropped = std::stol(line.substr(prefix.size()));
  }
  EXPECT_GE(dropped, kEvents - 1000 - 2);
  EXPECT_LE(dropped, kEvents - 1000);
}

}  // namespace
