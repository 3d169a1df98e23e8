/*
 * Names a running thread from outside it and reads the name back, then holds the clock and counter
 * functions against the C library's clock and a real sleep.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "platform/clock.h"
#include "platform/thread.h"

TEST(PlatformThread, NamesOfOtherThreadsAndTheirCut) {
  // Zero means the worker has not stored its id yet, so the main thread polls until it changes.
  std::atomic<platform::ThreadId> id{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    id = platform::CurrentThreadId();
    while (!done) platform::SleepMilliseconds(1);
  });
  while (id == 0) platform::SleepMilliseconds(1);
  EXPECT_NE(id.load(), platform::CurrentThreadId());
  ASSERT_TRUE(platform::SetThreadName(id, "Corvane Thread Pool Worker"));
  char name[32];
  ASSERT_TRUE(platform::GetThreadName(id, name, sizeof name));
  // Linux keeps 16 bytes for a thread name with its NUL, so 15 characters are left, the last one
  // here a space.
  EXPECT_STREQ(name, "Corvane Thread ");
  ASSERT_TRUE(platform::SetThreadName(id, "short"));
  ASSERT_TRUE(platform::GetThreadName(id, name, sizeof name));
  EXPECT_STREQ(name, "short");
  done = true;
  t.join();
  EXPECT_FALSE(platform::SetThreadName(id, nullptr));
}

TEST(PlatformClock, WallClockAndCounters) {
  // File time of now agrees with the C library's clock to the second.
  const std::uint64_t ft = platform::SystemTimeAsFileTime();
  const std::time_t unixNow = std::time(nullptr);
  const std::int64_t fromFileTime = static_cast<std::int64_t>((ft - 116444736000000000ULL) / 10000000ULL);
  // The second may turn between the two readings, so a difference of one is allowed.
  EXPECT_LE(std::abs(fromFileTime - static_cast<std::int64_t>(unixNow)), 1);
  EXPECT_EQ(platform::PerformanceFrequency(), 1000000000);
  const std::int64_t a = platform::PerformanceCounter();
  const std::uint64_t ms = platform::MonotonicMilliseconds();
  platform::SleepMilliseconds(20);
  // At 1000000000 counts a second, 20 ms is 20000000 counts.
  EXPECT_GE(platform::PerformanceCounter() - a, 20000000);
  EXPECT_GE(platform::MonotonicMilliseconds() - ms, 20u);
  EXPECT_GE(platform::AvailableProcessorCount(), 1u);
  EXPECT_GE(platform::OnlineProcessorCount(), 1u);
}
