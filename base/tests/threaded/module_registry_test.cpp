/*
 * Checks a registry that counts the uses of named modules and runs their shut-down functions once
 * nothing needs them. The functions registered here append a name to one shared list, which the
 * tests compare with the order the dependencies demand. Since that list outlives a test, the tests
 * that register functions clear it first. Further tests cover cycles, full tables and use from
 * many threads.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/module/using.h"

using Corvane::Using::Registry;

namespace {

std::mutex g_orderLock;
std::vector<std::string> g_order;
void Record(const char* name) {
  // Shut-down functions run inside a release call, which may come from any thread, so the append
  // is locked.
  std::lock_guard<std::mutex> lock(g_orderLock);
  g_order.push_back(name);
}
void ShutMemory() { Record("Memory"); }
void ShutDebug() { Record("Debug"); }
void ShutThread() { Record("Thread"); }
void ShutTls() { Record("Tls"); }
void ShutFile() { Record("File"); }

int IndexOf(const std::string& name) {
  for (std::size_t i = 0; i < g_order.size(); ++i) {
    if (g_order[i] == name) return static_cast<int>(i);
  }
  // A missing name sorts before every real index, so comparing two results also needs proof that
  // both names were recorded.
  return -1;
}

// The base library's own table, in a fresh registry.
void RegisterBase(Registry& r) {
  // The first name depends on the second: Memory uses Debug, so Debug has to outlast Memory.
  r.AddDependency("Corvane::Memory", "Corvane::Debug");
  r.AddDependency("Corvane::Thread", "Corvane::Memory");
  r.AddDependency("Corvane::ThreadLocalStorage", "Corvane::Memory");
  r.AddDependency("Corvane::ThreadLocalStorage", "Corvane::Thread");
  r.AddDependency("Corvane::File", "Corvane::Memory");
  r.AddDependency("Corvane::File", "Corvane::ThreadLocalStorage");
  r.SetShutdownFunction("Corvane::Memory", &ShutMemory);
  r.SetShutdownFunction("Corvane::Debug", &ShutDebug);
  r.SetShutdownFunction("Corvane::Thread", &ShutThread);
  r.SetShutdownFunction("Corvane::ThreadLocalStorage", &ShutTls);
  r.SetShutdownFunction("Corvane::File", &ShutFile);
}

}  // namespace

TEST(ModuleRegistry, ShutsDownDependentsFirst) {
  g_order.clear();
  Registry r;
  RegisterBase(r);
  // Registering a dependency twice changes nothing.
  const int memoryUses = r.FindModule("Corvane::Memory")->useCount;
  r.AddDependency("Corvane::File", "Corvane::Memory");
  EXPECT_EQ(r.FindModule("Corvane::Memory")->useCount, memoryUses);
  EXPECT_EQ(r.FindModule("Corvane::File")->dependencyCount, 2);

  for (const char* m : {"Corvane::Memory", "Corvane::Thread", "Corvane::ThreadLocalStorage", "Corvane::File"})
    r.AcquireModule(m);
  // Giving up these direct uses shuts nothing down: Thread, ThreadLocalStorage and File still
  // depend on Memory, and ThreadLocalStorage depends on Thread.
  r.ReleaseModule("Corvane::Memory");
  r.ReleaseModule("Corvane::Thread");
  EXPECT_TRUE(g_order.empty());
  r.ReleaseModule("Corvane::ThreadLocalStorage");
  EXPECT_TRUE(g_order.empty());  // File still uses it
  r.ReleaseModule("Corvane::File");
  // Releasing File frees the rest as a chain. ThreadLocalStorage loses its last user, then Thread,
  // then Memory, and finally Debug, which was never acquired directly.
  const std::vector<std::string> expected = {"File", "Tls", "Thread", "Memory", "Debug"};
  EXPECT_EQ(g_order, expected);
  // Each function runs at most once.
  r.ShutdownUnusedModules();
  EXPECT_EQ(g_order.size(), 5u);
}

TEST(ModuleRegistry, ModulesWithoutOwnUseOrFunction) {
  g_order.clear();
  Registry r;
  // "Corvane::Debug" is only ever named as a dependency.
  r.AddDependency("Corvane::Memory", "Corvane::Debug");
  r.SetShutdownFunction("Corvane::Debug", &ShutDebug);
  // "Middle" has no shut-down function of its own, and still releases Memory.
  r.AddDependency("Middle", "Corvane::Memory");
  r.SetShutdownFunction("Corvane::Memory", &ShutMemory);
  // This single use holds the whole chain Middle, Memory, Debug, so its release must reach Debug
  // through two dependencies.
  r.AcquireModule("Middle");
  r.ReleaseModule("Middle");
  const std::vector<std::string> expected = {"Memory", "Debug"};
  EXPECT_EQ(g_order, expected);
}

TEST(ModuleRegistry, CyclesAreReportedAndNeverShutDown) {
  g_order.clear();
  Registry r;
  r.AddDependency("A", "B");
  EXPECT_STREQ(r.LastCycleText(), "");
  // This second edge closes the loop A, B, A. The text names one module of the cycle and ends in a
  // newline.
  r.AddDependency("B", "A");
  EXPECT_STREQ(r.LastCycleText(), "Cycle involving A\n");
  EXPECT_TRUE(r.CheckForCycles(r.FindModule("A")->id));
  r.SetShutdownFunction("A", &ShutMemory);
  r.SetShutdownFunction("B", &ShutDebug);
  // Each of the two is needed by the other, so neither can go first and both functions stay
  // uncalled.
  r.ShutdownUnusedModules();
  EXPECT_TRUE(g_order.empty());
}

TEST(ModuleRegistry, HashAndTableLimits) {
  EXPECT_EQ(Registry::HashName(""), 16777619u);
  // Distinct names that share an index slot are told apart by name.
  Registry r;
  std::vector<std::string> names;
  for (int i = 0; i < Registry::kMaxModules; ++i) names.push_back("module-" + std::to_string(i));
  for (const auto& n : names) ASSERT_NE(r.FindOrAddModule(n.c_str()), nullptr) << n;
  // Ids are handed out from 0 in the order of insertion. Looking the names up again after the
  // table is full shows that no entry was displaced.
  for (int i = 0; i < Registry::kMaxModules; ++i) EXPECT_EQ(r.FindModule(names[i].c_str())->id, i);
  // Full: refused, never an endless probe or an overrun.
  EXPECT_EQ(r.FindOrAddModule("one-too-many"), nullptr);
  EXPECT_FALSE(r.AcquireModule("one-too-many"));
  EXPECT_EQ(r.FindModule("one-too-many"), nullptr);

  Registry pool;
  // Two names of 600 characters need more than 1200 bytes, so the second is refused although the
  // module table still has room.
  const std::string longName(600, 'n');
  EXPECT_NE(pool.FindOrAddModule(longName.c_str()), nullptr);
  EXPECT_EQ(pool.FindOrAddModule(std::string(600, 'm').c_str()), nullptr);  // name pool is 1024 bytes

  Registry edges;
  int added = 0;
  for (int a = 0; a < 17; ++a) {
    // Every edge runs from a lower to a higher number, so no cycle can arise. The loops offer 17 +
    // 16 + ... + 1 = 153 distinct pairs, and those beyond the edge limit must be refused.
    for (int b = a + 1; b < 18; ++b) {
      if (edges.AddDependency(("e" + std::to_string(a)).c_str(), ("e" + std::to_string(b)).c_str())) ++added;
    }
  }
  EXPECT_EQ(added, Registry::kMaxEdges);
}

TEST(ModuleRegistry, ConcurrentUsesAreCounted) {
  g_order.clear();
  Registry r;
  r.AddDependency("Corvane::Thread", "Corvane::Memory");
  r.SetShutdownFunction("Corvane::Memory", &ShutMemory);
  r.SetShutdownFunction("Corvane::Thread", &ShutThread);
  r.AcquireModule("Corvane::Thread");  // keeps everything up during the storm
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&r] {
      for (int i = 0; i < 500; ++i) {
        // Both modules are released as often as they are acquired, so the 4000 rounds leave the
        // counts where they began.
        r.AcquireModule("Corvane::Thread");
        r.AcquireModule("Corvane::Memory");
        r.ReleaseModule("Corvane::Memory");
        r.ReleaseModule("Corvane::Thread");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(g_order.empty());
  EXPECT_EQ(r.FindModule("Corvane::Thread")->useCount, 1);
  r.ReleaseModule("Corvane::Thread");
  // Read together with the size check below: if Thread were missing, its index of -1 would satisfy
  // this comparison too.
  EXPECT_LT(IndexOf("Thread"), IndexOf("Memory"));
  EXPECT_EQ(g_order.size(), 2u);
}
