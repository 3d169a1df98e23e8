/*
 * Checks a plain locked queue and a blocking one for first-in, first-out order, for their answer
 * when empty and for the ownership of queued pointers. In the blocking queue a pop on an empty
 * queue waits for the signal of a push. That signal can outlast the item it announced, so a caller
 * has to accept false and ask again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/queue/queue.h"
#include "platform/thread.h"

using Corvane::Util::BlockingQueue;
using Corvane::Util::ThreadSafeQueue;

TEST(Queue, EmptyQueueAnswersFalseAndKeepsTheOutput) {
  ThreadSafeQueue<int> q;
  int out = 42;
  EXPECT_FALSE(q.Pop());
  EXPECT_FALSE(q.TryPop(out));
  EXPECT_EQ(out, 42);
  q.Push(1);
  q.Push(2);
  EXPECT_EQ(q.Front(), 1);
  EXPECT_TRUE(q.Pop());
  EXPECT_TRUE(q.TryPop(out));
  EXPECT_EQ(out, 2);
  EXPECT_TRUE(q.Empty());
}

TEST(Queue, QueuedPointersAreNotDeleted) {
  auto value = std::make_unique<int>(5);
  {
    ThreadSafeQueue<int*> q;
    q.Push(value.get());
  }
  EXPECT_EQ(*value, 5);  // still alive; ASan would flag a delete
}

TEST(Queue, ManyProducersKeepEachOrder) {
  BlockingQueue<std::pair<int, int>> q;
  constexpr int kProducers = 6, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) q.Push({p, i});
    });
  }
  // The producers interleave freely, so order is checked per producer: next[p] is the number
  // expected from p.
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kEach) {
    std::pair<int, int> v;
    if (!q.TryPop(v)) continue;  // a false after a wake-up only means: ask again
    ASSERT_EQ(v.second, next[v.first]);
    ++next[v.first];
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(q.Empty());
}

TEST(Queue, BlockingTryPopAfterAConsumedSignalReturnsAtOnce) {
  BlockingQueue<int> q;
  q.Push(1);
  int out = 0;
  EXPECT_TRUE(q.TryPop(out));  // did not wait: the push's signal stays pending
  EXPECT_EQ(out, 1);
  EXPECT_FALSE(q.TryPop(out));  // consumes the pending signal, finds nothing
}

TEST(Queue, BlockingTryPopSleepsUntilAPush) {
  BlockingQueue<std::function<void()>> q;
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    platform::SleepMilliseconds(30);
    // Set before the push, so a consumer that has received the job must find the flag true.
    // Setting it afterwards would make the check below a race.
    pushed = true;
    q.Push([] {});
  });
  std::function<void()> job;
  EXPECT_TRUE(q.TryPop(job));
  EXPECT_TRUE(pushed.load());
  // Calling an empty std::function throws, so the job is checked before it runs.
  ASSERT_TRUE(job);
  job();
  producer.join();
}
