/*
 * Checks how queued callbacks own their captures and how a dispatcher hands them to the thread
 * that drives it. Captured shared_ptr tokens act as leak detectors: a use count back at 1 proves
 * that the captures were destroyed. The dispatcher tests post from one thread and run on another,
 * with sleeps that make the intended overlap likely.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "async/action.h"
#include "async/dispatcher.h"
#include "crv/assert.h"
#include "netlog_capture.h"

using namespace ovk;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> g_asserts;
bool RecordAssert(const char*, const char* expression, const char*, const char*, int, bool*)
{
    g_asserts.push_back(expression);
    return false;
}

TEST(Action, RunsAtMostOnceAndFreesItsCapturesRunOrNot)
{
    g_asserts.clear();
    crv::assert_handler_fn previous = crv::set_assert_handler(&RecordAssert);
    auto token = std::make_shared<int>(0);
    int runs = 0;
    {
        Action a([token, &runs] { ++runs; });
        Action copy = a;
        // One count is the local token, the other the single capture that a and copy share, so
        // running a also uses up copy.
        EXPECT_EQ(token.use_count(), 2);
        a();
        copy();
        EXPECT_EQ(runs, 1);
        ASSERT_EQ(g_asserts.size(), 1u);
        EXPECT_EQ(g_asserts[0], "!m_called");
    }
    EXPECT_EQ(token.use_count(), 1);
    {
        Action never([token] {});
    }
    EXPECT_EQ(token.use_count(), 1);
    crv::set_assert_handler(previous);
}

TEST(ActionFreeList, LendsCachedBlocksAndFallsBackToTheHeap)
{
    crv::intrusive_ptr<ActionFreeList<2>> list(new ActionFreeList<2>());
    ActionFreeListAllocator<2> allocator(list.get());
    // The 64-byte capture needs a larger block than the token lambdas, so a cached block is free
    // here yet goes unused.
    struct Big {
        char bytes[64];
    };
    auto token = std::make_shared<int>(0);
    Action a([token] {}, allocator);
    Action b([token] {}, allocator);
    EXPECT_EQ(list->BlocksLent(), 2u);
    Action c([token] {}, allocator); // a third comes from the heap
    EXPECT_EQ(list->BlocksLent(), 2u);
    // c's block came from the heap, so releasing it leaves the lent count alone.
    c.Clear();
    EXPECT_EQ(list->BlocksLent(), 2u);
    a.Clear();
    EXPECT_EQ(list->BlocksLent(), 1u);
    Action d([token] {}, allocator); // reuses a's block
    EXPECT_EQ(list->BlocksLent(), 2u);
    d.Clear();
    Action other([big = Big{}] { (void)big; }, allocator); // another size: heap
    EXPECT_EQ(list->BlocksLent(), 1u);

    // The list outlives its owner while an action still holds a block.
    ActionFreeList<2>* raw = list.get();
    // raw adds no reference; the allocator's own keeps the list alive for the reads below.
    list.reset();
    EXPECT_EQ(raw->ref_count(), 3u); // the allocator, b and other
    b.Clear();
    other.Clear();
    EXPECT_EQ(raw->ref_count(), 1u);
    EXPECT_EQ(token.use_count(), 1);
}

TEST(StandardDispatcher, RunsInOrderAndWakesAWaitingRunOne)
{
    auto d = std::make_shared<StandardDispatcher>();
    std::vector<int> order;
    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        for (int i = 1; i <= 3; ++i)
            d->Post(Action([&order, i] { order.push_back(i); }));
    });
    EXPECT_TRUE(d->RunOne());
    // Joining first guarantees that actions 2 and 3 are queued, so the last Poll finds an empty
    // queue. The pushes run on this thread inside RunOne, so order needs no lock.
    poster.join();
    EXPECT_TRUE(d->RunOne());
    EXPECT_TRUE(d->RunOne());
    EXPECT_FALSE(d->Poll());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(StandardDispatcher, ShutdownDropsQueuedActionsAndRefusesNewOnes)
{
    auto d = std::make_shared<StandardDispatcher>();
    auto token = std::make_shared<int>(0);
    bool ran = false;
    d->Post(Action([token, &ran] { ran = true; }));
    d->Post(Action([token, &ran] { ran = true; }));
    d->Shutdown();
    // Already 1 before any further run call: Shutdown destroys the queued captures itself.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(d->RunOne());
    Action refused([&ran] { ran = true; });
    EXPECT_FALSE(d->Post(std::move(refused)));
    EXPECT_TRUE(refused); // stays with the caller
    EXPECT_FALSE(ran);
}

TEST(StandardDispatcher, ShutdownAndWaitWaitsForTheDrivingThreadAndSlowActionsWarn)
{
    NetLogCapture log;
    auto d = std::make_shared<StandardDispatcher>();
    std::atomic<bool> finished{false};
    d->Post(Action([&] {
        std::this_thread::sleep_for(300ms);
        finished = true;
    }));
    std::thread driver([d] {
        while (d->RunOne()) {
        }
    });
    // Lets the driver enter the 300 ms action; one still queued at shutdown would be dropped and
    // finished would stay false.
    std::this_thread::sleep_for(50ms);
    d->ShutdownAndWait();
    EXPECT_TRUE(finished);
    driver.join();
    auto lines = log.Get(LOG_LEVEL_WARNING);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Async: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("dispatched action took"), std::string::npos) << lines[0];
}

} // namespace
