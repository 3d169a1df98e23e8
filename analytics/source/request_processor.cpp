/*
 * Runs analytics tasks one after another on a worker thread, so callers of Post do not wait for
 * the network. Post counts and queues a task, Run takes it out and executes it, and the destructor
 * sets a deadline, lets the queue drain and joins the thread. The requests made by CreateRequest
 * share the deadline in abortAt_, so it both skips tasks not yet started and aborts a transfer in
 * progress.
 */
#include "analytics/request_processor.h"

#include <exception>

#include "analytics/request.h"
#include "base/thread/thread.h"
#include "log_sources.h"

namespace osa::analytics {
namespace {

// Must use the same clock and unit as the check in request.cpp, which reads the same deadline.
std::int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

AnalyticsEventProcessor::AnalyticsEventProcessor(std::chrono::milliseconds drainLimit)
    : drainLimit_(drainLimit), abortAt_(std::make_shared<std::atomic<std::int64_t>>(0)) {
  if (!Corvane::Thread::CreateThread(&AnalyticsEventProcessor::ThreadMain, this, &thread_, "Analytics", 0)) {
    thread_ = nullptr;
  }
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() {
  if (!thread_) return;
  // Posted events still go out, but only until the deadline: a server that
  // never answers must not keep the process alive.
  EndWithin(drainLimit_);
  // The deadline is set before this, so the worker's last rounds already respect it. Run leaves
  // its loop only when this is false and the queue is empty.
  running_.exchange(false);
  queue_.Push(std::function<void()>());  // wakes a waiting worker
  Corvane::Thread::WaitForThread(thread_);
  Corvane::Thread::CloseThread(thread_);
  thread_ = nullptr;
  if (const std::uint64_t dropped = dropped_.load())
    OSTR_LOG(kProcessorLog, ostr::log::kWarning) << "Analytics queue was full, events dropped: " << dropped;
}

void AnalyticsEventProcessor::EndWithin(std::chrono::milliseconds limit) {
  const std::int64_t due = SteadyNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  std::int64_t current = abortAt_->load(std::memory_order_acquire);
  // A deadline can only move earlier: with 900 stored, 500 replaces it and 1200 does not. A failed
  // exchange reloads current, so the test runs again on the fresh value.
  while ((current == 0 || due < current) &&
         !abortAt_->compare_exchange_weak(current, due, std::memory_order_acq_rel)) {
  }
}

void AnalyticsEventProcessor::Post(const std::function<void()>& task) {
  // Adding first reserves a place, so threads posting at once cannot together exceed the limit; a
  // refused task gives its place back.
  if (queued_.fetch_add(1) >= kMaxQueuedTasks) {
    queued_.fetch_sub(1);
    // The first drop of each full spell is logged, and every 1000th.
    const std::uint64_t dropped = dropped_.fetch_add(1) + 1;
    if (dropped == 1 || dropped % 1000 == 0)
      OSTR_LOG(kProcessorLog, ostr::log::kWarning)
          << "Analytics queue full (" << kMaxQueuedTasks << " events), dropping new ones; dropped so far: " << dropped;
    return;
  }
  queue_.Push(task);
}

std::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url, http::Method method) {
  return std::make_shared<http::AnalyticsRequest>(url, method, abortAt_);
}

std::uint32_t AnalyticsEventProcessor::ThreadMain(void* parameter) {
  return static_cast<AnalyticsEventProcessor*>(parameter)->Run();
}

bool AnalyticsEventProcessor::PastDeadline() const {
  const std::int64_t due = abortAt_->load(std::memory_order_acquire);
  return due != 0 && SteadyNow() >= due;
}

std::uint32_t AnalyticsEventProcessor::Run() {
  while (running_.load() || !queue_.Empty()) {
    std::function<void()> task;
    // The destructor's empty task was pushed without being counted, so it must be skipped before
    // the count goes down.
    if (!queue_.TryPop(task) || !task) continue;
    queued_.fetch_sub(1);
    if (PastDeadline()) continue;  // dropped, unsent
    try {
      task();
    } catch (const std::exception& error) {
      OSTR_LOG(kProcessorLog, ostr::log::kError) << "Analytics task failed: " << error.what();
    } catch (...) {
      OSTR_LOG(kProcessorLog, ostr::log::kError) << "Analytics task failed";
    }
  }
  return 0;
}

}  // namespace osa::analytics
