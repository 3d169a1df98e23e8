/*
 * Checks the process-wide shutdown registry and a static mutex. Registered entries run in reverse
 * order, once, and entries offered during or after the run are refused. Each registry test runs a
 * child function that leaves with code 0 if its checks hold, while Fail ends it with code 1 and a
 * reason on stderr.
 */
#include <ovk/base/shutdown.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

// The registry is process-wide and runs once, so every case that runs it does
// so in a child process.

namespace {

std::vector<int> g_order;
std::vector<bool> g_lateResults;

// The pointer carries a plain number and is never followed.
void Record(void* argument) { g_order.push_back(static_cast<int>(reinterpret_cast<std::intptr_t>(argument))); }

// Called from inside the run itself, where the offer must be refused.
void RegisterDuringRun(void*) { g_lateResults.push_back(ovk::RegisterShutdownCallback(&Record, nullptr)); }

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    // _Exit skips exit handlers, so the registry does not run on the way out.
    std::_Exit(1);
}

// The run goes 3, 2, RegisterDuringRun, 1, so g_order holds 3, 2, 1 and the one late result is
// false.
void ReverseOrderChild() {
    if (!ovk::RegisterShutdownCallback(&Record, reinterpret_cast<void*>(1))) Fail("first refused");
    if (!ovk::RegisterShutdownCallback(&RegisterDuringRun, nullptr)) Fail("second refused");
    if (!ovk::RegisterShutdownCallback(&Record, reinterpret_cast<void*>(2))) Fail("third refused");
    if (!ovk::RegisterShutdownCallback(&Record, reinterpret_cast<void*>(3))) Fail("fourth refused");
    ovk::RunShutdownCallbacks();
    if (g_order != std::vector<int>{3, 2, 1}) Fail("wrong order or arguments");
    if (g_lateResults != std::vector<bool>{false}) Fail("registration during the run was accepted");
    ovk::RunShutdownCallbacks();
    if (g_order.size() != 3) Fail("second run ran entries again");
    if (ovk::RegisterShutdownCallback(&Record, nullptr)) Fail("registration after the run was accepted");
    std::_Exit(0);
}

TEST(ShutdownRegistryDeathTest, RunsOnceInReverseOrderAndRefusesLateEntries) {
    // This style starts the test program afresh for the child, so the child does not inherit a
    // registry that was already used.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ReverseOrderChild(), testing::ExitedWithCode(0), "");
}

// Numbers its entries from 0, so the reverse run gives accepted - 1 first: with 511 accepted,
// g_order[0] is 510 and g_order[510] is 0.
void CapacityChild() {
    int accepted = 0;
    while (ovk::RegisterShutdownCallback(&Record, reinterpret_cast<void*>(accepted))) ++accepted;
    // The registry's own mutex holds entry 0, so fewer than 512 are ours.
    if (accepted >= 512 || accepted < 500) Fail("capacity is not 512");
    if (ovk::RegisterShutdownCallback(&Record, nullptr)) Fail("a full registry accepted an entry");
    ovk::RunShutdownCallbacks();
    if (static_cast<int>(g_order.size()) != accepted) Fail("not every accepted entry ran");
    for (int i = 0; i < accepted; ++i)
        if (g_order[i] != accepted - 1 - i) Fail("entries ran out of order");
    std::_Exit(0);
}

TEST(ShutdownRegistryDeathTest, HoldsAtMost512Entries) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CapacityChild(), testing::ExitedWithCode(0), "");
}

std::atomic<int> g_ran[4 * 64];

void Count(void* argument) { g_ran[reinterpret_cast<std::intptr_t>(argument)].fetch_add(1); }

// Four threads register ids t * 64 + i, 0 to 255, while a fifth runs the registry. An offer is
// either accepted and run once or refused and not run; the second run must not repeat an entry.
void RaceChild() {
    std::atomic<bool> accepted[4 * 64];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &accepted] {
            for (int i = 0; i < 64; ++i) {
                const int id = t * 64 + i;
                accepted[id] = ovk::RegisterShutdownCallback(&Count, reinterpret_cast<void*>(std::intptr_t{id}));
            }
        });
    std::thread runner([] {
        std::this_thread::yield();
        ovk::RunShutdownCallbacks();
    });
    for (auto& t : threads) t.join();
    runner.join();
    ovk::RunShutdownCallbacks();
    for (int id = 0; id < 4 * 64; ++id)
        if (g_ran[id].load() != (accepted[id] ? 1 : 0)) Fail("an accepted entry did not run exactly once");
    std::_Exit(0);
}

TEST(ShutdownRegistryDeathTest, EveryAcceptedEntryRunsExactlyOnceUnderConcurrentRegistration) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RaceChild(), testing::ExitedWithCode(0), "");
}

void SayAtExit(void*) { std::fputs("shut-down entry ran\n", stderr); }

void ExitChild() {
    if (!ovk::RegisterShutdownCallback(&SayAtExit, nullptr)) Fail("refused");
    // Not the end of main: exit() must still run the registry.
    std::exit(0);
}

TEST(ShutdownRegistryDeathTest, RunsWhenTheProgramEndsThroughExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitChild(), testing::ExitedWithCode(0), "shut-down entry ran");
}

TEST(StaticMutex, FirstUsersMayRace) {
    static ovk::StaticMutex mutex;
    // The counter is not atomic, so reaching 4 times 10000 relies on the lock excluding other
    // threads from its very first use.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&counter] {
            for (int i = 0; i < 10000; ++i) {
                std::lock_guard<ovk::StaticMutex> hold(mutex);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_TRUE(mutex.constructed.load());
}

}  // namespace
