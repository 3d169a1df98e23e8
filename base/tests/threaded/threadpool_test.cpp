/*
 * Runs jobs on pools of reusable worker threads and checks how workers are added, reused, limited
 * and shut down. Most jobs block on a latch that the test opens, which makes the number of busy
 * workers predictable while it is checked. The caller gets a record for each accepted job, waits
 * on it and closes it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/threadpool/threadpool.h"

namespace T = Corvane::Thread;
namespace P = Corvane::ThreadPool;

namespace {

// A job that runs until the test opens its latch.
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by the mutex. Once true it stays true, so a job that arrives late passes straight
  // through.
  bool open = false;
  std::atomic<int> started{0};
  std::atomic<T::ThreadRecord*> seen{nullptr};
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    // Wakes all waiters because several jobs can block on one latch.
    cv.notify_all();
  }
};

std::uint32_t WaitOnLatch(void* p) {
  auto* latch = static_cast<Latch*>(p);
  // Stored before the started count rises, so a test that has seen the count can rely on this
  // pointer.
  latch->seen = T::GetCurrentThread();
  latch->started.fetch_add(1);
  std::unique_lock<std::mutex> lock(latch->mutex);
  // Testing the flag covers both spurious wake-ups and a latch opened before the wait began.
  latch->cv.wait(lock, [latch] { return latch->open; });
  return 11;
}

std::uint32_t Quick(void*) { return 3; }

void WaitStarted(Latch& latch, int n) {
  while (latch.started.load() < n) platform::SleepMilliseconds(1);
}

}  // namespace

TEST(ThreadPool, TwoJobsUseTwoWorkersAndTheLastIdleIsReused) {
  // The second argument limits the number of workers, and 0 sets no limit, so a second job may add
  // a worker while the first is busy.
  P::Pool pool(1, 0, T::AffinitySpec{1, 0});
  Latch latch;
  T::ThreadRecord* a = nullptr;
  T::ThreadRecord* b = nullptr;
  ASSERT_TRUE(T::CreatePooledThread(&pool, &WaitOnLatch, &latch, &a));
  ASSERT_TRUE(T::CreatePooledThread(&pool, &WaitOnLatch, &latch, &b));
  // Both jobs are now known to be inside their function, so the counts below cannot catch a worker
  // between states.
  WaitStarted(latch, 2);
  EXPECT_EQ(pool.WorkerCount(), 2u);
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_TRUE(T::IsRunning(a));
  latch.Open();
  T::WaitForThread(a);
  T::WaitForThread(b);
  EXPECT_EQ(a->exitCode, 11u);
  EXPECT_EQ(b->exitCode, 11u);
  // A job's wait can end before its worker counts as idle again, so the idle count is polled
  // below.
  T::CloseThread(a);
  T::CloseThread(b);
  while (pool.IdleCount() < 2) platform::SleepMilliseconds(1);
  EXPECT_EQ(pool.WorkerCount(), 2u);

  // A job sees its own record as the current thread.
  Latch again;
  // The latch is open in advance, so this job runs through without blocking. An idle worker must
  // take it, which keeps the total at 2.
  again.Open();
  T::ThreadRecord* c = nullptr;
  ASSERT_TRUE(T::CreatePooledThread(&pool, &WaitOnLatch, &again, &c));
  T::WaitForThread(c);
  EXPECT_EQ(again.seen.load(), c);
  EXPECT_EQ(pool.WorkerCount(), 2u);
  T::CloseThread(c);
}

TEST(ThreadPool, MaximumRefusesAndClosedPoolRefuses) {
  P::Pool pool(0, 1, T::AffinitySpec{1, 0});
  Latch latch;
  T::ThreadRecord* a = nullptr;
  // Deliberately not null, to show that a refused request overwrites the output with null.
  T::ThreadRecord* b = reinterpret_cast<T::ThreadRecord*>(1);
  ASSERT_TRUE(T::CreatePooledThread(&pool, &WaitOnLatch, &latch, &a));
  WaitStarted(latch, 1);
  // The single permitted worker is held by the latch, so the request is refused at once instead of
  // being queued.
  EXPECT_FALSE(T::CreatePooledThread(&pool, &Quick, nullptr, &b));
  EXPECT_EQ(b, nullptr);
  latch.Open();
  T::WaitForThread(a);
  T::CloseThread(a);
  EXPECT_FALSE(T::CreatePooledThread(&pool, nullptr, nullptr, &b));
  pool.Destroy();
  EXPECT_FALSE(T::CreatePooledThread(&pool, &Quick, nullptr, &b));
}

TEST(ThreadPool, DestroyWaitsForRunningJobs) {
  auto* pool = new P::Pool(2, 0, T::AffinitySpec{1, 0});
  Latch latch;
  T::ThreadRecord* a = nullptr;
  ASSERT_TRUE(T::CreatePooledThread(pool, &WaitOnLatch, &latch, &a));
  WaitStarted(latch, 1);
  std::atomic<bool> destroyed{false};
  // Destroy blocks until the running job ends, so it needs a thread of its own; called here, it
  // would never let the test open the latch.
  std::thread destroyer([&] {
    pool->Destroy();
    destroyed = true;
  });
  platform::SleepMilliseconds(30);
  EXPECT_FALSE(destroyed.load());
  latch.Open();
  destroyer.join();
  EXPECT_TRUE(destroyed.load());
  EXPECT_FALSE(T::IsRunning(a));
  // The record belongs to the caller, so the exit code can still be read after the pool has
  // stopped.
  EXPECT_EQ(a->exitCode, 11u);
  T::CloseThread(a);
  delete pool;
}

TEST(ThreadPool, DefaultPoolRunsManyJobs) {
  std::atomic<int> done{0};
  auto job = [](void* p) -> std::uint32_t {
    static_cast<std::atomic<int>*>(p)->fetch_add(1);
    return 0;
  };
  for (int i = 0; i < 50; ++i) {
    T::ThreadRecord* r = nullptr;
    // A null pool selects the shared default pool.
    ASSERT_TRUE(T::CreatePooledThread(nullptr, job, &done, &r));
    T::WaitForThread(r);
    T::CloseThread(r);
  }
  EXPECT_EQ(done.load(), 50);
  // Each job is waited for before the next is submitted, so one worker serves all 50.
  EXPECT_EQ(P::DefaultPool()->WorkerCount(), 1u);
  P::DestroyDefaultPool();
}
