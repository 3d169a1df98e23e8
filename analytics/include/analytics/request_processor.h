#pragma once
// The analytics transport: tasks queued from any thread, run one after
// another by the worker thread "Analytics".
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "analytics/http.h"
#include "base/queue/queue.h"

namespace Corvane::Thread {
struct ThreadRecord;
}

namespace osa::analytics {

class RequestProcessor {
 public:
  virtual void Post(const std::function<void()>& task) = 0;
  virtual std::shared_ptr<http::Request> CreateRequest(const std::string& url, http::Method method) = 0;
  virtual ~RequestProcessor() = default;
};

class AnalyticsEventProcessor final : public RequestProcessor {
 public:
  // drainLimit bounds how long the destructor lets the worker finish what is
  // queued: tasks still waiting after it are dropped, and a transfer still
  // running is given up.
  explicit AnalyticsEventProcessor(std::chrono::milliseconds drainLimit = std::chrono::milliseconds(3000));
  // At most this many tasks wait; later ones are dropped and counted in
  // the log (a dead server must not let the queue take the memory).
  static constexpr std::size_t kMaxQueuedTasks = 1000;
  ~AnalyticsEventProcessor() override;
  AnalyticsEventProcessor(const AnalyticsEventProcessor&) = delete;
  AnalyticsEventProcessor& operator=(const AnalyticsEventProcessor&) = delete;

  void Post(const std::function<void()>& task) override;
  std::shared_ptr<http::Request> CreateRequest(const std::string& url, http::Method method) override;
  // From now on sending ends within `limit` (unless it was to end earlier):
  // a transfer still running then is given up and later tasks are dropped.
  void EndWithin(std::chrono::milliseconds limit);

 private:
  static std::uint32_t ThreadMain(void* parameter);
  std::uint32_t Run();
  bool PastDeadline() const;

  Corvane::Util::BlockingQueue<std::function<void()>> queue_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> dropped_{0};
  Corvane::Thread::ThreadRecord* thread_ = nullptr;
  std::atomic<bool> running_{true};
  std::chrono::milliseconds drainLimit_;
  // Steady nanoseconds; 0 while running. Shared with the requests made here.
  std::shared_ptr<std::atomic<std::int64_t>> abortAt_;
};

}  // namespace osa::analytics
