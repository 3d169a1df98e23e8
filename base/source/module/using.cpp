/*
 * Counts the uses of named modules and runs a module's shut-down function once nothing uses it any
 * more. A dependency counts as a use of its target, so a module goes before those it depends on.
 * ModuleUse acquires a module when constructed and releases it when destroyed, and each release
 * starts a pass over the unused modules. The Registry keeps modules, names and edges in
 * fixed-capacity tables under one mutex; methods ending in Locked expect the caller to hold it.
 * The free functions forward to a single global registry.
 */
#include "base/module/using.h"

#include <cstdio>
#include <cstring>

namespace Corvane::Using {

namespace {
// Stands in for a missing shut-down function, since a null one marks a module whose function was
// already taken. The pass can thus still release such a module's dependencies.
void DoNothing() {}
}  // namespace

std::uint32_t Registry::HashName(const char* name) {
  std::uint32_t h = 16777619u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h = (h ^ *p) * 16777619u;
  // Hash 0 marks a free index slot, so no name may have it.
  return h == 0 ? 1 : h;
}

// Probes from the hash's home slot; returns the slot holding the name, the
// free slot where it would go, or -1 when every slot is taken by others.
int Registry::FindModuleSlot(const char* name, std::uint32_t hash) const {
  int slot = static_cast<int>(hash % kIndexSlots);
  for (int step = 0; step < kIndexSlots; ++step) {
    const Slot& s = index_[slot];
    // Stopping at the first free slot is right only because slots are never emptied again.
    if (s.hash == 0) return slot;
    if (s.hash == hash && std::strcmp(modules_[s.id].name, name) == 0) return slot;
    slot = (slot + 1) % kIndexSlots;
  }
  return -1;
}

Module* Registry::FindOrAddLocked(const char* name) {
  if (!name) return nullptr;
  const std::uint32_t hash = HashName(name);
  const int slot = FindModuleSlot(name, hash);
  if (slot < 0) return nullptr;
  if (index_[slot].hash != 0) return &modules_[index_[slot].id];
  const int length = static_cast<int>(std::strlen(name)) + 1;
  // Both limits are checked before anything is written, so a refusal leaves the tables unchanged.
  // The length includes the terminator.
  if (moduleCount_ >= kMaxModules || namesUsed_ + length > kNamePoolSize) return nullptr;
  char* stored = names_ + namesUsed_;
  std::memcpy(stored, name, static_cast<std::size_t>(length));
  namesUsed_ += length;
  Module& m = modules_[moduleCount_];
  m.name = stored;
  m.id = static_cast<std::int16_t>(moduleCount_);
  m.useCount = 0;
  m.shutdown = &DoNothing;
  m.dependencyCount = 0;
  m.firstEdge = -1;
  index_[slot].hash = hash;
  index_[slot].id = m.id;
  ++moduleCount_;
  return &m;
}

Module* Registry::FindOrAddModule(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindOrAddLocked(name);
}

Module* Registry::FindModule(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  const int slot = FindModuleSlot(name, HashName(name));
  if (slot < 0 || index_[slot].hash == 0) return nullptr;
  return &modules_[index_[slot].id];
}

bool Registry::AcquireModule(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  Module* m = FindOrAddLocked(name);
  if (!m) return false;
  ++m->useCount;
  // The result is not used; a cycle only leaves its message in cycleText_, and the module counts
  // as acquired either way.
  CheckForCyclesLocked(m->id);
  return true;
}

bool Registry::AddDependency(const char* module, const char* dependsOn) {
  std::lock_guard<std::mutex> lock(mutex_);
  Module* from = FindOrAddLocked(module);
  Module* to = FindOrAddLocked(dependsOn);
  if (!from || !to) return false;
  // Points at the link to follow, first the module's own and then each edge's, so the new edge can
  // be attached without treating an empty list apart. A repeated dependency returns early and does
  // not count a second use.
  std::int16_t* tail = &from->firstEdge;
  while (*tail >= 0) {
    if (edges_[*tail].target == to->id) return true;
    tail = &edges_[*tail].next;
  }
  if (edgeCount_ >= kMaxEdges) return false;
  const auto e = static_cast<std::int16_t>(edgeCount_++);
  edges_[e].target = to->id;
  edges_[e].next = -1;
  *tail = e;
  ++from->dependencyCount;
  ++to->useCount;
  // Starting from this module is enough, because a cycle made by the new edge has to pass through
  // it.
  CheckForCyclesLocked(from->id);
  return true;
}

bool Registry::SetShutdownFunction(const char* name, ShutdownFunction function) {
  std::lock_guard<std::mutex> lock(mutex_);
  Module* m = FindOrAddLocked(name);
  if (!m) return false;
  m->shutdown = function ? function : &DoNothing;
  return true;
}

void Registry::ReleaseModule(const char* name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!name) return;
    const int slot = FindModuleSlot(name, HashName(name));
    if (slot < 0 || index_[slot].hash == 0) return;
    --modules_[index_[slot].id].useCount;
  }
  ShutdownUnusedModules();
}

// Shut-down functions run without the lock held, so one may give back uses
// and run the pass again; a function is cleared before it runs, so it runs once.
void Registry::ShutdownUnusedModules() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Sweeps repeat until one runs nothing, because a shut-down can free a module in a slot already
  // passed. If File is the last user of Memory, Memory's count reaches 0 only after File has gone.
  bool ran = true;
  while (ran) {
    ran = false;
    for (int slot = 0; slot < kIndexSlots; ++slot) {
      if (index_[slot].hash == 0) continue;
      Module& m = modules_[index_[slot].id];
      if (!m.shutdown || m.useCount > 0) continue;
      ShutdownFunction function = m.shutdown;
      m.shutdown = nullptr;
      lock.unlock();
      function();
      lock.lock();
      // Dependencies are released only after the function returns, so the modules it relies on
      // stay up while it runs.
      for (std::int16_t e = m.firstEdge; e >= 0; e = edges_[e].next) --modules_[edges_[e].target].useCount;
      m.firstEdge = -1;
      m.dependencyCount = 0;
      ran = true;
    }
  }
}

// Depth-first walk in which an edge back to a module on the current path is a cycle. With A to B
// and B to A, the walk from A reaches B, finds A on the path and reports B. A later cycle
// overwrites the text of an earlier one.
void Registry::Visit(std::int16_t id, std::uint8_t* marks, bool* found) {
  constexpr std::uint8_t kVisited = 1, kOnPath = 2;
  marks[id] |= kVisited | kOnPath;
  for (std::int16_t e = modules_[id].firstEdge; e >= 0; e = edges_[e].next) {
    const std::int16_t target = edges_[e].target;
    if (marks[target] & kOnPath) {
      std::snprintf(cycleText_, sizeof cycleText_, "Cycle involving %s\n", modules_[id].name);
      *found = true;
    } else if (!(marks[target] & kVisited)) {
      Visit(target, marks, found);
    }
  }
  // Off the path but still visited, so two modules sharing a dependency are not taken for a cycle
  // and the shared part is walked once.
  marks[id] &= static_cast<std::uint8_t>(~kOnPath);
}

bool Registry::CheckForCyclesLocked(std::int16_t id) {
  if (id < 0 || id >= moduleCount_) return false;
  std::uint8_t marks[kMaxModules] = {};
  bool found = false;
  Visit(id, marks, &found);
  return found;
}

bool Registry::CheckForCycles(std::int16_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return CheckForCyclesLocked(id);
}

Registry& GlobalRegistry() {
  // Never deleted, because ModuleUse objects with static lifetime release their modules during
  // exit.
  static Registry* registry = [] {
    auto* r = new Registry;
    // The base library's modules and what each depends on.
    static constexpr const char* kEdges[][2] = {
        {"Corvane::Memory", "Corvane::Debug"},
        {"Corvane::Thread", "Corvane::Memory"},
        {"Corvane::ThreadLocalStorage", "Corvane::Memory"},
        {"Corvane::ThreadLocalStorage", "Corvane::Thread"},
        {"Corvane::File", "Corvane::Memory"},
        {"Corvane::File", "Corvane::ThreadLocalStorage"},
        {"Corvane::Log", "Corvane::Time"},
        // The log writes through the file layer from a thread of its own, and
        // closes both at shut-down: it must go before either looks for leaks.
        {"Corvane::Log", "Corvane::File"},
        {"Corvane::Log", "Corvane::Thread"},
        {"Corvane::AllocatorStacks", "Corvane::Memory"},
        {"Corvane::Using::GlobalUse", "Corvane::File"},
        {"Corvane::Using::GlobalUse", "Corvane::Memory"},
        {"Corvane::Rikkal", "Corvane::Memory"},
        {"Corvane::Rikkal", "Corvane::File"},
        {"Corvane::Rikkal", "Corvane::ThreadLocalStorage"},
        {"Corvane::Rikkal", "System_Rikkal::IOStackManager"},
    };
    for (const auto& edge : kEdges) r->AddDependency(edge[0], edge[1]);
    return r;
  }();
  return *registry;
}

Module* FindOrAddModule(const char* name) { return GlobalRegistry().FindOrAddModule(name); }
bool AcquireModule(const char* name) { return GlobalRegistry().AcquireModule(name); }
bool AddDependency(const char* module, const char* dependsOn) { return GlobalRegistry().AddDependency(module, dependsOn); }
void ReleaseModule(const char* name) { GlobalRegistry().ReleaseModule(name); }
void ShutdownUnusedModules() { GlobalRegistry().ShutdownUnusedModules(); }
bool CheckForCycles(std::int16_t id) { return GlobalRegistry().CheckForCycles(id); }

ModuleUse::ModuleUse(const char* name, ShutdownFunction shutdown) : name_(name) {
  Registry& r = GlobalRegistry();
  // Acquired first, so the count is above zero before the function is set and a pass on another
  // thread cannot run it too early. A null function leaves an earlier one in place.
  r.AcquireModule(name);
  if (shutdown) r.SetShutdownFunction(name, shutdown);
}

ModuleUse::~ModuleUse() { GlobalRegistry().ReleaseModule(name_); }

}  // namespace Corvane::Using
