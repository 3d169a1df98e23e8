/*
 * Thin wrappers for atomics, locks and events, plus one-time initialization and a processor count.
 * An Event is a flag under a mutex that one successful wait consumes, and CallOnce lets its first
 * caller run the initializer while others sleep in short steps until it is done.
 */
#include "base/thread/sync.h"

#include <algorithm>
#include <chrono>

#include "platform/thread.h"

namespace Corvane::Lock {

// Returns the value after the change, as AtomicDecrement does.
std::int32_t AtomicIncrement(std::int32_t* counter) {
  return std::atomic_ref<std::int32_t>(*counter).fetch_add(1) + 1;
}

std::int32_t AtomicDecrement(std::int32_t* counter) {
  return std::atomic_ref<std::int32_t>(*counter).fetch_sub(1) - 1;
}

CriticalSection* TryEnterCriticalSection(CriticalSection* section) {
  if (!section) return nullptr;
  return section->TryEnter() ? section : nullptr;
}

}  // namespace Corvane::Lock

namespace Corvane::Thread {

void Event::Signal() {
  // Notified under the lock: a waiter that sees the flag may destroy the
  // event at once, and must not do so while the notify is still running.
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  cv_.notify_one();
}

// The flag is kept until a wait takes it, so a signal sent before the wait is not lost. Signals do
// not add up: two in a row release one waiter.
bool Event::Wait(std::uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (timeoutMs == kInfinite) {
    cv_.wait(lock, [this] { return signalled_; });
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return signalled_; })) {
    return false;
  }
  signalled_ = false;
  return true;
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

void CreateEvent(Event* event) {
  if (event) event->Reset();
}

void SetEvent(Event* event) {
  if (event) event->Signal();
}

Event* WaitForEvent(std::uint32_t timeoutMs, Event* event) {
  if (!event) return nullptr;
  return event->Wait(timeoutMs) ? event : nullptr;
}

// The initializer must not call CallOnce on the same flag, because it would wait for itself
// forever.
void CallOnce(OnceFlag* flag, OnceInitializer initializer, void* argument) {
  if (flag->done.load(std::memory_order_acquire)) return;
  if (flag->counter.fetch_add(1, std::memory_order_acq_rel) == 0) {
    if (initializer) initializer(argument);
    // Pairs with the acquire loads, so a caller that sees done also sees what the initializer
    // wrote.
    flag->done.store(1, std::memory_order_release);
    return;
  }
  while (!flag->done.load(std::memory_order_acquire)) platform::SleepMilliseconds(1);
}

}  // namespace Corvane::Thread

namespace Corvane::System {

std::uint32_t GetProcessorCount() {
  std::uint32_t online = platform::OnlineProcessorCount();
  if (online == 0) online = 1;
  return std::max(online, platform::AvailableProcessorCount());
}

}  // namespace Corvane::System
