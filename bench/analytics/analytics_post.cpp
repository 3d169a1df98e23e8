// The cost of Post on the caller's thread while the worker sends to a live
// server and while it is stuck on a server that never answers, against a
// push of the same task onto a plain locked deque with a wake-up. Checked:
// the deque holds every task, and the worker runs every task posted for the
// live server (waited for after the clock stops, 60 s at most).
//   analytics_post [posts, default 20000]
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/http.h"
#include "analytics/request_processor.h"
#include "crv_testing/peers.h"
#include "crv_testing/scripted_server.h"

#include "bench_support.h"

using analytics_bench::Now;

namespace {

struct PlainQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  void Push(const std::function<void()>& task) {
    std::lock_guard<std::mutex> lock(mutex);
    tasks.push_back(task);
    if (tasks.size() == 1) wake.notify_one();
  }
};

// Seconds per Post of a send task for the URL; with wait, false unless the
// worker ran every task.
double TimePosts(const std::string& url, int posts, bool wait, bool* ran) {
  osa::analytics::AnalyticsEventProcessor processor(std::chrono::milliseconds(200));
  std::vector<std::shared_ptr<osa::analytics::http::Request>> requests;
  for (int i = 0; i < posts; ++i) {
    requests.push_back(processor.CreateRequest(url, osa::analytics::http::Method::Post));
    requests.back()->SetBody("x", 1, "");
  }
  std::atomic<int> done{0};
  const double start = Now();
  for (const auto& request : requests) processor.Post([request, &done] {
    request->Send({});
    ++done;
  });
  const double seconds = (Now() - start) / posts;
  const double deadline = Now() + 60;
  while (wait && done.load() < posts && Now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  *ran = !wait || done.load() == posts;
  return seconds;
}

double TimePlain(const std::string& url, int posts) {
  PlainQueue queue;
  std::vector<std::shared_ptr<osa::analytics::http::Request>> requests;
  osa::analytics::AnalyticsEventProcessor maker(std::chrono::milliseconds(0));
  for (int i = 0; i < posts; ++i) requests.push_back(maker.CreateRequest(url, osa::analytics::http::Method::Post));
  const double start = Now();
  for (const auto& request : requests) queue.Push([request] { request->Send({}); });
  const double seconds = (Now() - start) / posts;
  return queue.tasks.size() == static_cast<std::size_t>(posts) ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int posts = argc > 1 ? std::atoi(argv[1]) : 20000;
  crv_testing::TempDir dir("crv-bench-post");
  const auto server = analytics_bench::StartSubmitServer(dir);
  const crv_testing::NginxServer& nginx = *server;
  crv_testing::ScriptedServer hole({}, crv_testing::ScriptedServer::SILENT);
  if (!nginx.Ok()) {
    std::fprintf(stderr, "nginx: %s\n", nginx.Error().c_str());
    return 1;
  }
  osa::analytics::http::SetTransferSettings({2000, 2000, ""});
  const std::string live = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/submit";
  const std::string dead = "http://127.0.0.1:" + std::to_string(hole.Port()) + "/submit";
  const double plain = TimePlain(live, posts);
  bool liveRan = false, deadPosted = false;
  const double toLive = TimePosts(live, posts, true, &liveRan);
  const double toDead = TimePosts(dead, posts, false, &deadPosted);
  if (plain < 0 || !liveRan) {
    std::fprintf(stderr, "check failed: %s\n", plain < 0 ? "the deque lost tasks" : "the worker did not run every task");
    return 1;
  }
  std::printf("plain locked deque push: %.3f us per task (reference)\n", plain * 1e6);
  std::printf("Post, live server:       %.3f us per task, %.2f x reference\n", toLive * 1e6, toLive / plain);
  std::printf("Post, black hole:        %.3f us per task, %.2f x reference\n", toDead * 1e6, toDead / plain);
  return 0;
}
