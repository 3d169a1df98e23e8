// Listing processes while others come and go: a process that ends between
// the open and the read of its /proc files must drop out of the list, not
// throw out of the reader.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

TEST(ProcessList, SurvivesProcessesEndingDuringTheScan)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int i = 0; i < 2; ++i) {
        churn.emplace_back([&] {
            // Batches of ended children are reaped while the scan reads them:
            // the exe link of a zombie is gone, so the scan opens its cmdline.
            while (!stop.load()) {
                pid_t pids[16];
                for (pid_t& pid : pids) {
                    pid = ::fork();
                    if (pid == 0) ::_exit(0);
                }
                ::usleep(200);
                for (pid_t pid : pids) {
                    if (pid > 0) ::waitpid(pid, nullptr, 0);
                }
            }
        });
    }
    const std::uint32_t self = platform::process::CurrentProcessId();
    bool sawSelf = true;
    bool threw = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end && !threw) {
        try {
            bool found = false;
            for (const auto& entry : platform::process::ListProcesses()) found = found || entry.pid == self;
            sawSelf = sawSelf && found;
        } catch (...) {
            threw = true;
        }
    }
    stop = true;
    for (auto& thread : churn) thread.join();
    EXPECT_FALSE(threw);
    EXPECT_TRUE(sawSelf);
}
