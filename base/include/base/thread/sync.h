#pragma once
// Small synchronisation helpers: atomic counters, critical sections,
// auto-reset events, once-only initialisation and the processor count.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Corvane::Lock {

std::int32_t AtomicIncrement(std::int32_t* counter);
std::int32_t AtomicDecrement(std::int32_t* counter);

// Re-entrant on the owning thread, like the system's critical sections that
// callers above rely on.
class CriticalSection {
 public:
  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  // For std::lock_guard and friends.
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex mutex_;
};

// Enters the section when it is free and returns it; null when another
// thread holds it.
CriticalSection* TryEnterCriticalSection(CriticalSection* section);

}  // namespace Corvane::Lock

namespace Corvane::Thread {

// Auto-reset event: a signal wakes one waiter and is consumed by it; a signal
// with nobody waiting stays pending until the next wait.
class Event {
 public:
  void Signal();
  // True when the event was (or became) signalled within the time-out.
  bool Wait(std::uint32_t timeoutMs);
  void Reset();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

void CreateEvent(Event* event);
void SetEvent(Event* event);
// The event when it became signalled within the time-out, null otherwise.
Event* WaitForEvent(std::uint32_t timeoutMs, Event* event);

struct OnceFlag {
  std::atomic<std::uint8_t> done{0};
  std::atomic<std::int32_t> counter{0};
};
using OnceInitializer = void (*)(void* argument);
// Exactly one caller runs the initialiser; no caller returns before it ended.
void CallOnce(OnceFlag* flag, OnceInitializer initializer, void* argument);

}  // namespace Corvane::Thread

namespace Corvane::System {

// At least 1.
std::uint32_t GetProcessorCount();

}  // namespace Corvane::System
