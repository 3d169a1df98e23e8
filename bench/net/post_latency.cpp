// Round trip of a one-shot action posted from another thread to a network's
// loop, against the same round trip done with two eventfds.
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "net/network.h"

namespace {

// Adds 1 to the eventfd's counter, which wakes a thread blocked reading it.
void Signal(int fd)
{
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}

void Wait(int fd)
{
    // The descriptors are blocking, so the read sleeps until the counter is above zero, then
    // resets it.
    uint64_t value;
    (void)!read(fd, &value, sizeof value);
}

void BM_PostToRun(benchmark::State& state)
{
    std::shared_ptr<ovk::Network> network;
    ovk::CreateStandardNetwork(&network);
    int back = eventfd(0, EFD_CLOEXEC);
    std::thread loop([&] {
        // The thread ends only when RunOne returns false, so the shutdown has to come before the
        // join.
        while (network->GetDispatcher()->RunOne()) {
        }
    });
    ovk::Dispatcher* dispatcher = network->GetDispatcher();
    for (auto _ : state) {
        // One action is in flight at a time, because Wait returns only after it has run.
        dispatcher->Post(ovk::Action([back] { Signal(back); }));
        Wait(back);
    }
    network->ShutdownAndWait();
    loop.join();
    close(back);
}
BENCHMARK(BM_PostToRun)->UseRealTime();

void BM_EventfdPingPong(benchmark::State& state)
{
    int there = eventfd(0, EFD_CLOEXEC), back = eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (;;) {
            Wait(there);
            if (stop)
                return;
            Signal(back);
        }
    });
    for (auto _ : state) {
        Signal(there);
        Wait(back);
    }
    // Set before the last signal: the peer looks at stop only after waking, and would otherwise
    // answer and block again, hanging the join.
    stop = true;
    Signal(there);
    peer.join();
    close(there);
    close(back);
}
BENCHMARK(BM_EventfdPingPong)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
