/*
 * Checks when policies fall due, in what order they run and how long the handler may wait, all on
 * a clock that moves only when a test advances it. FakeClock puts that clock in place for one
 * test, and Make creates policies that read it. Callers give times in milliseconds, while the
 * clock and the stored intervals count microseconds.
 */
#include <gtest/gtest.h>

#include "agent/messages.h"
#include "agent/policy.h"

namespace {

std::int64_t g_now = 0;
std::int64_t FakeNow() { return g_now; }

// Declare it before creating a policy, so that no policy sees the real time. It starts at 1,000
// seconds, and Advance(200) adds 200,000 microseconds. The destructor withdraws FakeNow so that
// later tests do not inherit it.
struct FakeClock {
    FakeClock() {
        g_now = 1000000000;
        Agent::SetPolicyClock(&FakeNow);
    }
    ~FakeClock() { Agent::SetPolicyClock(nullptr); }
    void Advance(std::int64_t ms) { g_now += ms * 1000; }
};

Corvane::Lock::RefPtr<Agent::Policy> Make(std::uint32_t ms) {
    Corvane::Lock::RefPtr<Agent::BaseMessage> message(new Agent::BaseMessage);
    return Corvane::Lock::RefPtr<Agent::Policy>(new Agent::Policy(message.Get(), ms));
}

TEST(Policy, IntervalsHaveAFloorAndTheLargestFits) {
    FakeClock clock;
    EXPECT_EQ(Make(0)->interval, 100000u);
    EXPECT_EQ(Make(50)->interval, 100000u);
    // 4,294,967,295 ms times 1,000 does not fit in 32 bits, so the product has to be formed in 64.
    EXPECT_EQ(Make(0xFFFFFFFFu)->interval, 4294967295000ull);
    EXPECT_TRUE(Make(500)->triggered);  // a new policy is due at once
}

TEST(PolicyHandler, DueOrderWaitAndShortening) {
    FakeClock clock;
    Corvane::Lock::RefPtr<Agent::PolicyHandler> handler(new Agent::PolicyHandler);
    std::vector<Corvane::Lock::RefPtr<Agent::Policy>> due;
    handler->CollectDuePolicies(due);
    EXPECT_TRUE(due.empty());
    // With nothing to run the wait is the largest 32-bit value; a zero would make a waiting loop
    // spin.
    EXPECT_EQ(handler->WaitMs(), 0xFFFFFFFFu);

    const Agent::PolicyKey slowKey("slow"), fastKey("fast");
    auto slow = Make(60000), fast = Make(500);
    handler->AddPolicy(slowKey, slow.Get());
    handler->AddPolicy(fastKey, fast.Get());
    handler->CollectDuePolicies(due);
    ASSERT_EQ(due.size(), 2u);
    // FinishRun starts the interval anew; without it both policies would still be due. The list is
    // emptied by hand so that each size below counts one round only.
    for (auto& p : due) handler->FinishRun(*p.Get());
    due.clear();
    clock.Advance(200);
    handler->CollectDuePolicies(due);
    EXPECT_TRUE(due.empty());
    EXPECT_EQ(handler->WaitMs(), 300u);  // the fast one is due in 300 ms
    // The fast policy is now 501 ms past its run and over its 500 ms, while the slow one has most
    // of its 60,000 ms left.
    clock.Advance(301);
    handler->CollectDuePolicies(due);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].Get(), fast.Get());
    handler->FinishRun(*fast.Get());
    due.clear();
    // Shortening the slow policy below the time since it ran makes it due.
    handler->SetInterval(slowKey, 100);
    handler->CollectDuePolicies(due);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].Get(), slow.Get());
    // A key without a policy only gains an empty entry.
    handler->TriggerNow(Agent::PolicyKey("none"));
    // FindPolicy leads to the entry, which exists but holds no policy.
    EXPECT_FALSE(*handler->FindPolicy(Agent::PolicyKey("none")));
    // Earlier due time runs first.
    auto a = Make(1000), b = Make(2000);
    // With equal last runs the intervals decide: a is due at 1,000,000 microseconds and b at
    // 2,000,000.
    a->lastRun = 0;
    b->lastRun = 0;
    EXPECT_TRUE(Agent::Policy::RunsBefore(*a.Get(), *b.Get()));
    EXPECT_FALSE(Agent::Policy::RunsBefore(*b.Get(), *a.Get()));
}

TEST(Policy, TriggerIfIdleWithinTheWindowDoesNothing) {
    FakeClock clock;
    auto p = Make(300000);
    // A new policy starts out triggered, which would hide whether the call sets the mark. True
    // means still within the 100 ms window; at 101 ms the call returns false and triggers.
    p->triggered = false;
    EXPECT_TRUE(Agent::Policy::TriggerIfIdle(*p.Get(), 100));
    EXPECT_FALSE(p->triggered);
    clock.Advance(101);
    EXPECT_FALSE(Agent::Policy::TriggerIfIdle(*p.Get(), 100));
    EXPECT_TRUE(p->triggered);
}

}  // namespace
