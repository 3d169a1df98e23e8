#pragma once
// First-in first-out queues shared between threads.
#include <deque>
#include <mutex>
#include <utility>

#include "base/thread/sync.h"

namespace Corvane::Util {

// Every operation holds the lock for its whole duration. Values still queued
// at destruction are destroyed as values: a queued pointer is not deleted.
template <typename T>
class ThreadSafeQueue {
 public:
  ThreadSafeQueue() = default;
  ThreadSafeQueue(const ThreadSafeQueue&) = delete;
  ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;
  virtual ~ThreadSafeQueue() = default;

  virtual void Push(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(value));
  }

  // The queue must not be empty.
  virtual T& Front() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.front();
  }

  virtual bool Pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return false;
    items_.pop_front();
    return true;
  }

  // False, with out unchanged, when the queue is empty.
  virtual bool TryPop(T& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

  bool Empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.empty();
  }

  std::size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 protected:
  std::mutex mutex_;
  std::deque<T> items_;
};

// Adds an auto-reset event so that one consumer can sleep while the queue is
// empty. The event is signalled only by the push that makes the queue
// non-empty, so TryPop may return false after a wake-up: consumers ask again.
template <typename T>
class BlockingQueue : public ThreadSafeQueue<T> {
 public:
  BlockingQueue() { Thread::CreateEvent(&event_); }

  void Push(T value) override {
    std::lock_guard<std::mutex> lock(this->mutex_);
    this->items_.push_back(std::move(value));
    if (this->items_.size() == 1) event_.Signal();
  }

  bool TryPop(T& out) override {
    if (this->Empty()) event_.Wait(Thread::kInfinite);
    return ThreadSafeQueue<T>::TryPop(out);
  }

 private:
  Thread::Event event_;
};

}  // namespace Corvane::Util
