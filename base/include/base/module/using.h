#pragma once
// Module registry: orders the shut-down of the base library's modules so that
// a module always shuts down after every module that depends on it.
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Corvane::Using {

using ShutdownFunction = void (*)();

struct Module {
  const char* name = nullptr;
  std::int16_t id = -1;
  std::int16_t useCount = 0;
  ShutdownFunction shutdown = nullptr;
  std::int16_t dependencyCount = 0;
  std::int16_t firstEdge = -1;  // index into the edge pool, -1 for none
};

// The fixed-size registry. The process has one (GlobalRegistry); tests make
// their own so that ordering does not depend on process exit.
class Registry {
 public:
  static constexpr int kMaxModules = 32;
  static constexpr int kMaxEdges = 128;
  static constexpr int kNamePoolSize = 1024;
  static constexpr int kIndexSlots = 64;

  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Null when a table is full.
  Module* FindOrAddModule(const char* name);
  Module* FindModule(const char* name);
  // Adds one use; false when the module cannot be entered.
  bool AcquireModule(const char* name);
  bool AddDependency(const char* module, const char* dependsOn);
  bool SetShutdownFunction(const char* name, ShutdownFunction function);
  // Gives one use back and shuts down what is no longer used.
  void ReleaseModule(const char* name);
  void ShutdownUnusedModules();
  // True when a cycle goes through the walk from the module; the text of the
  // last cycle found is kept.
  bool CheckForCycles(std::int16_t id);
  const char* LastCycleText() const { return cycleText_; }

  static std::uint32_t HashName(const char* name);

 private:
  struct Edge {
    std::int16_t target = -1;
    std::int16_t next = -1;
  };
  struct Slot {
    std::uint32_t hash = 0;
    std::int16_t id = -1;
  };

  int FindModuleSlot(const char* name, std::uint32_t hash) const;
  Module* FindOrAddLocked(const char* name);
  bool CheckForCyclesLocked(std::int16_t id);
  void Visit(std::int16_t id, std::uint8_t* marks, bool* found);

  std::mutex mutex_;
  Module modules_[kMaxModules];
  int moduleCount_ = 0;
  Edge edges_[kMaxEdges];
  int edgeCount_ = 0;
  char names_[kNamePoolSize] = {};
  int namesUsed_ = 0;
  Slot index_[kIndexSlots];
  char cycleText_[128] = {};
};

// The process-wide registry; never destroyed, so exit-time users may still
// reach it.
Registry& GlobalRegistry();

Module* FindOrAddModule(const char* name);
bool AcquireModule(const char* name);
bool AddDependency(const char* module, const char* dependsOn);
void ReleaseModule(const char* name);
void ShutdownUnusedModules();
bool CheckForCycles(std::int16_t id);

// Holds one use of a module for its lifetime and sets its shut-down function.
class ModuleUse {
 public:
  explicit ModuleUse(const char* name, ShutdownFunction shutdown = nullptr);
  ~ModuleUse();
  ModuleUse(const ModuleUse&) = delete;
  ModuleUse& operator=(const ModuleUse&) = delete;

 private:
  const char* name_;
};

}  // namespace Corvane::Using
