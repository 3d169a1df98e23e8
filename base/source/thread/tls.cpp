/*
 * Keeps per-thread values in platform slots and sees that they are destroyed when a thread ends. A
 * slot is allocated on first use, and a value set on a thread that has a current Thread record is
 * destroyed by RunThreadDestructors, which walks the table of slots. On other threads SetValue
 * also records the value with its thread id and arms a platform hook, through which the ending
 * thread destroys its own entries. CleanupAllForeignThreads, registered with the module, destroys
 * what is left. The table, the foreign list and the hook share one lock.
 */
#include "base/thread/tls.h"

#include <mutex>
#include <vector>

#include "base/module/using.h"
#include "base/thread/sync.h"
#include "base/thread/thread.h"

namespace Corvane::ThreadLocalStorage {

namespace {

struct ForeignValue {
  platform::ThreadId thread;
  void* value;
  Destructor destructor;
};

struct Storage {
  Lock::CriticalSection lock;
  Slot* slots[kMaxSlots] = {};
  int slotCount = 0;
  // Unbounded: a value left out of the table would never be destroyed.
  std::vector<ForeignValue> foreign;
  // A system slot whose end-of-thread hook cleans up the foreign values.
  std::uint32_t detachHook = 0;
  bool detachHookReady = false;
};

// Allocated once and not deleted, so threads that end during process exit can still take the lock
// and reach the lists.
Storage& State() {
  static Storage* storage = new Storage;
  return *storage;
}

void DetachHook(void*) { OnThreadDetach(); }

void ArmDetachHook() {
  Storage& s = State();
  {
    std::lock_guard<Lock::CriticalSection> lock(s.lock);
    if (!s.detachHookReady) s.detachHookReady = platform::AllocateSlot(&s.detachHook, &DetachHook);
    if (!s.detachHookReady) return;
  }
  // Gives this thread a non-null value in the hook's slot. DetachHook ignores its argument, so a
  // static address serves for all threads.
  static char marker;
  platform::SetSlotValue(s.detachHook, &marker);
}

Using::ModuleUse g_module("Corvane::ThreadLocalStorage", &CleanupAllForeignThreads);

}  // namespace

bool IsAllocated(const Slot* slot) { return slot && slot->complementedIndex != 0; }

bool AllocateSlot(Slot* slot, Destructor destructor) {
  if (!slot) return false;
  std::uint32_t index = 0;
  if (!platform::AllocateSlot(&index, nullptr)) return false;
  Storage& s = State();
  std::lock_guard<Lock::CriticalSection> lock(s.lock);
  // Index 0xFFFFFFFF is refused because its complement is 0, which IsAllocated reads as not
  // allocated. Storing complements lets a zero-filled Slot start out unallocated.
  if (s.slotCount >= kMaxSlots || ~index == 0) {
    platform::FreeSlot(index);
    return false;
  }
  slot->destructor = destructor;
  slot->complementedIndex = ~index;
  s.slots[s.slotCount++] = slot;
  return true;
}

bool EnsureSlot(Slot* slot, Destructor destructor) {
  if (!slot) return false;
  // AllocateSlot takes this lock again on the same thread, so the lock must be recursive. Holding
  // it over check and allocation stops two threads from both allocating the slot.
  std::lock_guard<Lock::CriticalSection> lock(State().lock);
  if (!IsAllocated(slot)) AllocateSlot(slot, destructor);
  return IsAllocated(slot);
}

void* GetValue(const Slot* slot) {
  if (!IsAllocated(slot)) return nullptr;
  return platform::GetSlotValue(~slot->complementedIndex);
}

void* GetOrCreate(Slot* slot, Factory factory, Destructor destructor) {
  if (IsAllocated(slot)) {
    if (void* value = GetValue(slot)) return value;
  } else if (!EnsureSlot(slot, destructor)) {
    return nullptr;
  }
  // The factory runs without the lock held. A null result is returned as it is, and the next call
  // runs the factory again.
  void* value = factory ? factory() : nullptr;
  SetValue(slot, value);
  return value;
}

void SetValue(Slot* slot, void* value) {
  if (!IsAllocated(slot)) return;
  platform::SetSlotValue(~slot->complementedIndex, value);
  if (slot->destructor && value && !Thread::GetCurrentThread()) RecordForeignValue(value, slot->destructor);
}

void RunThreadDestructors() {
  Storage& s = State();
  std::lock_guard<Lock::CriticalSection> lock(s.lock);
  for (int i = 0; i < s.slotCount; ++i) {
    Slot* slot = s.slots[i];
    if (!slot->destructor) continue;
    if (void* value = GetValue(slot)) {
      slot->destructor(value);
      // Cleared so that a later read on this thread never sees freed memory.
      platform::SetSlotValue(~slot->complementedIndex, nullptr);
    }
  }
}

void RecordForeignValue(void* value, Destructor destructor) {
  {
    std::lock_guard<Lock::CriticalSection> lock(State().lock);
    State().foreign.push_back({platform::CurrentThreadId(), value, destructor});
  }
  ArmDetachHook();
}

void CleanupForeignThread(platform::ThreadId thread) {
  Storage& s = State();
  std::lock_guard<Lock::CriticalSection> lock(s.lock);
  for (std::size_t i = 0; i < s.foreign.size();) {
    if (s.foreign[i].thread != thread) {
      ++i;
      continue;
    }
    // The entry is copied and removed before its destructor runs, so a destructor that records
    // another value cannot disturb it. The last entry moves into place i, which is why i does not
    // advance here.
    ForeignValue entry = s.foreign[i];
    s.foreign[i] = s.foreign.back();
    s.foreign.pop_back();
    if (entry.destructor) entry.destructor(entry.value);
  }
}

void CleanupAllForeignThreads() {
  Storage& s = State();
  std::lock_guard<Lock::CriticalSection> lock(s.lock);
  // Swapping the list out first lets a destructor record new values without invalidating this
  // loop. Those values stay in s.foreign.
  std::vector<ForeignValue> all;
  all.swap(s.foreign);
  for (const ForeignValue& entry : all) {
    if (entry.destructor) entry.destructor(entry.value);
  }
}

void OnThreadDetach() { CleanupForeignThread(platform::CurrentThreadId()); }

int ForeignValueCount() {
  std::lock_guard<Lock::CriticalSection> lock(State().lock);
  return static_cast<int>(State().foreign.size());
}

}  // namespace Corvane::ThreadLocalStorage
