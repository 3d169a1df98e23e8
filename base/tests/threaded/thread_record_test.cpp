/*
 * Exercises threads that carry a reference-counted record, together with the events, locks,
 * one-time calls and thread-local slots used beside them. The usual path is to create a thread,
 * wait on its record, read what it left behind and close the record. Threads started directly with
 * std::thread serve as foreign ones, which have no record. The last test puts a made-up record in
 * the tracking list to see the leak report.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/sync.h"
#include "base/thread/thread.h"
#include "base/thread/tls.h"
#include "platform/thread.h"

namespace T = Corvane::Thread;
namespace Tls = Corvane::ThreadLocalStorage;

namespace {

std::uint32_t ReturnSeven(void*) { return 7; }

// Filled in by the new thread and read by the test after the wait. It lives on the test's stack,
// so the thread must finish before the test returns.
struct NameProbe {
  char systemName[32] = {};
  T::ThreadRecord* self = nullptr;
};

std::uint32_t ReadOwnName(void* p) {
  auto* probe = static_cast<NameProbe*>(p);
  // Asks the system for the name while the thread is still running; the record keeps its own copy
  // of the name separately.
  platform::GetThreadName(platform::CurrentThreadId(), probe->systemName, sizeof probe->systemName);
  probe->self = T::GetCurrentThread();
  return 0;
}

}  // namespace

TEST(ThreadRecord, LifetimeAndExitCode) {
  // Counts are compared with this starting value because other records, such as the main thread's,
  // may already be live.
  const std::size_t before = T::LiveRecordCount();
  T::ThreadRecord* r = nullptr;
  ASSERT_TRUE(T::CreateThread(&ReturnSeven, nullptr, &r, "Quick", 0));
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->threadId, 0u);
  // The wait can end before the thread has dropped its own reference, so the count is polled below
  // for about a second instead of being checked at once.
  EXPECT_TRUE(T::WaitForThread(r));
  EXPECT_FALSE(T::IsRunning(r));
  EXPECT_EQ(r->exitCode, 7u);
  // Waiting again on a finished thread returns at once.
  EXPECT_TRUE(T::WaitForThread(r));
  // The thread has dropped its own reference; the creator's keeps the record.
  for (int i = 0; i < 1000 && r->references.load() != 1; ++i) platform::SleepMilliseconds(1);
  EXPECT_EQ(r->references.load(), 1);
  EXPECT_EQ(T::LiveRecordCount(), before + 1);
  // Gives back the creator's reference, the last one, which frees the record. It must not be used
  // after this.
  T::CloseThread(r);
  EXPECT_EQ(T::LiveRecordCount(), before);
  EXPECT_FALSE(T::IsRunning(nullptr));
}

TEST(ThreadRecord, NamesAreCutForTheSystemAndKeptWhole) {
  const char* longName = "Process Monitor Thread (PID: 4242)";
  NameProbe probe;
  T::ThreadRecord* r = nullptr;
  ASSERT_TRUE(T::CreateThread(&ReadOwnName, &probe, &r, longName, 0));
  T::WaitForThread(r);
  // The system name holds 15 bytes and a terminator, and "Process Monitor" is exactly 15. The
  // record keeps the full text.
  EXPECT_STREQ(probe.systemName, "Process Monitor");
  EXPECT_EQ(r->name, longName);
  EXPECT_EQ(probe.self, r);
  T::CloseThread(r);

  // A cut never splits a UTF-8 character.
  NameProbe probe2;
  ASSERT_TRUE(T::CreateThread(&ReadOwnName, &probe2, &r, "abcdefghijklmn\xC3\xA9xyz", 0));
  T::WaitForThread(r);
  // Fourteen letters leave one byte, but the next character needs two, so it is left out entirely.
  EXPECT_STREQ(probe2.systemName, "abcdefghijklmn");
  T::CloseThread(r);

  // Without a name the thread keeps the name it inherited.
  char mine[32];
  // A new thread inherits the name of its creator, here the thread running the test, so that name
  // is read for comparison.
  ASSERT_TRUE(platform::GetThreadName(platform::CurrentThreadId(), mine, sizeof mine));
  NameProbe probe3;
  ASSERT_TRUE(T::CreateThread(&ReadOwnName, &probe3, &r, nullptr, 0));
  T::WaitForThread(r);
  EXPECT_STREQ(probe3.systemName, mine);
  EXPECT_EQ(r->name, "");
  T::CloseThread(r);
}

TEST(ThreadRecord, SmallStackAndManyThreads) {
  std::vector<T::ThreadRecord*> records(32);
  // All 32 threads are created before the first record is closed, so the small stack request has
  // to work many times over.
  for (auto& r : records) ASSERT_TRUE(T::CreateThread(&ReturnSeven, nullptr, &r, "many", 16 * 1024));
  for (auto* r : records) {
    T::WaitForThread(r);
    EXPECT_EQ(r->exitCode, 7u);
    T::CloseThread(r);
  }
  EXPECT_NE(T::GetCurrentThread(), nullptr);  // the main thread has a record
}

TEST(ThreadRecord, AffinityAndPriority) {
  const int count = static_cast<int>(Corvane::System::GetProcessorCount());
  ASSERT_GE(count, 1);
  // Kind 1 means no particular processor, so its second number is ignored, even 12345. Kind 0
  // names one processor from 0 to count - 1. Kind 2 is refused.
  EXPECT_TRUE(T::IsValidAffinity({1, 12345}));
  EXPECT_TRUE(T::IsValidAffinity({0, 0}));
  EXPECT_TRUE(T::IsValidAffinity({0, count - 1}));
  EXPECT_FALSE(T::IsValidAffinity({0, count}));
  EXPECT_FALSE(T::IsValidAffinity({0, -1}));
  EXPECT_FALSE(T::IsValidAffinity({2, 0}));

  T::ThreadRecord* self = T::GetCurrentThread();
  ASSERT_NE(self, nullptr);
  EXPECT_FALSE(T::SetAffinity(self, {0, count}));
  ASSERT_TRUE(T::SetAffinity(self, {0, 0}));
  T::AffinitySpec spec{};
  ASSERT_TRUE(T::GetAffinity(self, &spec));
  EXPECT_EQ(spec.kind, 0);
  EXPECT_EQ(spec.processor, 0);
  // Lifts the pin to processor 0, which would otherwise stay on the main thread for the tests that
  // follow.
  ASSERT_TRUE(T::SetAffinity(self, {1, 0}));

  EXPECT_FALSE(T::SetPriority(self, 7));
  EXPECT_FALSE(T::SetPriority(self, -1));
  // Lowering is always allowed; read back on a thread of its own.
  static int seen;
  // The variable is static because a lambda passed as a plain function pointer cannot capture. It
  // therefore keeps its value between repeated runs and is reset here.
  seen = -1;
  T::ThreadRecord* r = nullptr;
  ASSERT_TRUE(T::CreateThread(
      [](void*) -> std::uint32_t {
        T::ThreadRecord* me = T::GetCurrentThread();
        // The exit code tells a refused change (1) apart from a wrong value read back.
        if (!T::SetPriority(me, T::kPriorityLowest)) return 1;
        T::GetPriority(me, &seen);
        return 0;
      },
      nullptr, &r, "priority", 0));
  T::WaitForThread(r);
  EXPECT_EQ(r->exitCode, 0u);
  EXPECT_EQ(seen, T::kPriorityLowest);
  T::CloseThread(r);
}

TEST(ThreadSync, CallOnceRunsOnceAndEveryoneWaits) {
  static std::atomic<int> runs{0};
  static std::atomic<bool> finished{false};
  T::OnceFlag flag;
  auto init = [](void*) {
    runs.fetch_add(1);
    // Holds the first caller inside the initializer so that others arrive meanwhile. If CallOnce
    // let them return early, they would find finished still false.
    platform::SleepMilliseconds(20);
    finished.store(true);
  };
  std::atomic<int> sawUnfinished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      T::CallOnce(&flag, init, nullptr);
      if (!finished.load()) sawUnfinished.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(sawUnfinished.load(), 0);
}

TEST(ThreadSync, EventsAndLocks) {
  T::Event e;
  T::CreateEvent(&e);
  // A timeout of 0 only polls. Success is reported by returning the event's own address, failure
  // by null.
  EXPECT_EQ(T::WaitForEvent(0, &e), nullptr);
  T::SetEvent(&e);
  EXPECT_EQ(T::WaitForEvent(0, &e), &e);
  // The wait above consumed the signal, so this one runs into its 10 ms timeout.
  EXPECT_EQ(T::WaitForEvent(10, &e), nullptr);  // auto-reset
  std::thread signaller([&] {
    platform::SleepMilliseconds(10);
    T::SetEvent(&e);
  });
  EXPECT_EQ(T::WaitForEvent(T::kInfinite, &e), &e);
  signaller.join();

  Corvane::Lock::CriticalSection section;
  ASSERT_EQ(Corvane::Lock::TryEnterCriticalSection(&section), &section);
  EXPECT_EQ(Corvane::Lock::TryEnterCriticalSection(&section), &section);  // re-entrant
  // The attempt needs another thread, because the owner would simply enter again.
  std::thread other([&] { EXPECT_EQ(Corvane::Lock::TryEnterCriticalSection(&section), nullptr); });
  other.join();
  // One Leave for each successful entry; after a single one the section would still be owned.
  section.Leave();
  section.Leave();

  std::int32_t counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // A plain ++ on this ordinary integer could lose updates; the atomic calls must bring 8 * 1000
    // increments to 8000.
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) Corvane::Lock::AtomicIncrement(&counter);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
  EXPECT_EQ(Corvane::Lock::AtomicDecrement(&counter), 7999);
}

namespace {

std::atomic<int> g_destroyed{0};
void CountDestroy(void* value) {
  // Counts the call and frees the value, so the slot owns the integer that SetSlotValue allocates.
  g_destroyed.fetch_add(1);
  delete static_cast<int*>(value);
}
Tls::Slot g_slot;

std::uint32_t SetSlotValue(void*) {
  Tls::SetValue(&g_slot, new int(5));
  return 0;
}

}  // namespace

TEST(ThreadLocal, DestructorsRunWhenThreadsEnd) {
  ASSERT_TRUE(Tls::EnsureSlot(&g_slot, &CountDestroy));
  EXPECT_TRUE(Tls::EnsureSlot(&g_slot, &CountDestroy));  // already allocated
  g_destroyed = 0;

  // A thread of this module: destroyed when its function returns.
  T::ThreadRecord* r = nullptr;
  ASSERT_TRUE(T::CreateThread(&SetSlotValue, nullptr, &r, "tls", 0));
  T::WaitForThread(r);
  // Checked with no delay after the wait: the slot's value must be destroyed before the thread is
  // reported as finished.
  EXPECT_EQ(g_destroyed.load(), 1);
  T::CloseThread(r);

  // A foreign thread: destroyed when it ends.
  const int foreignBefore = Tls::ForeignValueCount();
  std::thread foreign([] {
    // A std::thread was not created through this module, so it has no record and its slot values
    // are counted separately as foreign.
    EXPECT_EQ(T::GetCurrentThread(), nullptr);
    SetSlotValue(nullptr);
    EXPECT_EQ(Tls::ForeignValueCount(), 1);
  });
  foreign.join();
  EXPECT_EQ(g_destroyed.load(), 2);
  EXPECT_EQ(Tls::ForeignValueCount(), foreignBefore);

  // Or at module shut-down, for a value whose thread has not ended.
  std::atomic<bool> release{false};
  std::atomic<bool> set{false};
  std::thread lingering([&] {
    SetSlotValue(nullptr);
    set = true;
    while (!release) platform::SleepMilliseconds(1);
  });
  while (!set) platform::SleepMilliseconds(1);
  // Destroys the value from outside while its thread still runs. The entry must also be forgotten,
  // or the thread's own end would destroy it a second time; the count staying at 3 after the join
  // shows that it does not.
  Tls::CleanupAllForeignThreads();
  EXPECT_EQ(g_destroyed.load(), 3);
  release = true;
  lingering.join();
  EXPECT_EQ(g_destroyed.load(), 3);

  // GetOrCreate makes one value per thread.
  static Tls::Slot lazy;
  auto make = []() -> void* { return new int(9); };
  void* a = Tls::GetOrCreate(&lazy, make, nullptr);
  EXPECT_EQ(Tls::GetOrCreate(&lazy, make, nullptr), a);
  // The slot was given no destructor, so the test frees the value itself and clears the slot to
  // leave no dangling pointer.
  delete static_cast<int*>(a);
  Tls::SetValue(&lazy, nullptr);
}

#include "base/memory/memory.h"

TEST(ThreadRecord, LeakReportListsTrackedRecords) {
  ::testing::internal::CaptureStderr();
  T::ReportLeakedThreads();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing is tracked normally

  // A record on the stack, inserted by hand. It has to be erased again before it goes out of
  // scope, or the list would keep a dangling pointer.
  T::ThreadRecord fake;
  fake.threadId = 0x2a;
  fake.name = "Policy Handler Thread";
  {
    auto& list = T::GetThreadList();
    std::lock_guard<Corvane::Lock::CriticalSection> lock(list.lock);
    list.records.insert(&fake);
  }
  ::testing::internal::CaptureStderr();
  T::ReportLeakedThreads();
  const std::string report = ::testing::internal::GetCapturedStderr();
  {
    auto& list = T::GetThreadList();
    std::lock_guard<Corvane::Lock::CriticalSection> lock(list.lock);
    list.records.erase(&fake);
  }
  // A reverse search limited to position 0 is a test for a prefix.
  EXPECT_EQ(report.rfind("Leaked Corvane::Thread::ThreadRecord ", 0), 0u) << report;
  // The id is printed in decimal, so 0x2a appears as 42.
  EXPECT_NE(report.find("threadId=42, "), std::string::npos) << report;
  EXPECT_NE(report.find("name=\"Policy Handler Thread\"}\n"), std::string::npos) << report;
  // Addresses keep their full width.
  char address[32];
  // Sixteen uppercase hexadecimal digits padded with zeros, so a shortened pointer would not
  // match.
  std::snprintf(address, sizeof address, "%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&fake)));
  EXPECT_NE(report.find(address), std::string::npos) << report;
}
