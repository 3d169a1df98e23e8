/*
 * Checks a queue that carries closures from producer threads to one consumer, which pops them
 * singly or drains them in rounds through RunQueuedTasks, with a deque it keeps between calls.
 * Tasks of one producer must run in the order it pushed them, and a task pushed during a round
 * waits for the next. Whatever is left when the queue goes away is released without being run.
 */
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ui/task_queue.h"

namespace {

TEST(TaskQueue, EmptyQueueLeavesTheOutputAlone) {
    ui::TaskQueue q;
    EXPECT_FALSE(q.Pop());
    bool ran = false;
    // The target holds a callable beforehand, so calling it after the failed TryPop shows that it
    // was not cleared.
    std::function<void()> out = [&] { ran = true; };
    EXPECT_FALSE(q.TryPop(out));
    out();
    EXPECT_TRUE(ran);
    q.Push([] {});
    EXPECT_TRUE(q.TryPop(out));
    EXPECT_FALSE(q.Pop());
}

TEST(TaskQueue, TasksFromManyThreadsRunInPushOrderOnTheConsumer) {
    ui::TaskQueue q;
    constexpr int kThreads = 4, kPerThread = 500;
    // Only the tasks write here, and they run on this thread, so the vectors need no lock.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) q.Push([&seen, t, i] { seen[t].push_back(i); });
            done.fetch_add(1);
        });
    std::deque<std::function<void()>> running;
    int rounds = 0;
    for (;;) {
        // One more round after the producers finished picks up their last tasks.
        bool finished = done.load() == kThreads;
        ui::RunQueuedTasks(q, running);
        ++rounds;
        if (finished) break;
    }
    for (auto& p : producers) p.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread)) << t;
        for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
    }
    EXPECT_GE(rounds, 1);
}

TEST(TaskQueue, ATaskPushedWhileRunningWaitsForTheNextTick) {
    ui::TaskQueue q;
    std::vector<int> order;
    q.Push([&] {
        order.push_back(1);
        q.Push([&] { order.push_back(3); });
    });
    q.Push(nullptr);  // empty tasks are skipped
    q.Push([&] { order.push_back(2); });
    std::deque<std::function<void()>> running;
    ui::RunQueuedTasks(q, running);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    ui::RunQueuedTasks(q, running);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TaskQueue, DestroyingTheQueueDropsItsTasksUnrun) {
    auto token = std::make_shared<int>(0);
    bool ran = false;
    {
        ui::TaskQueue q;
        q.Push([token, &ran] { ran = true; });
        // One reference is held here and one by the closure in the queue.
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(ran);
}

}  // namespace
