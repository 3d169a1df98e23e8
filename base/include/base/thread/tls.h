#pragma once
// Thread-local slots whose values may have a destructor that runs when a
// thread ends, also for threads that this module did not start.
#include <cstdint>

#include "platform/thread.h"

namespace Corvane::ThreadLocalStorage {

using Destructor = void (*)(void* value);
using Factory = void* (*)();

struct Slot {
  // Complemented, so that a zero-initialised slot reads as not allocated.
  std::uint32_t complementedIndex = 0;
  Destructor destructor = nullptr;
};

constexpr int kMaxSlots = 128;

bool AllocateSlot(Slot* slot, Destructor destructor);
bool EnsureSlot(Slot* slot, Destructor destructor);
bool IsAllocated(const Slot* slot);
void* GetValue(const Slot* slot);
void* GetOrCreate(Slot* slot, Factory factory, Destructor destructor);
void SetValue(Slot* slot, void* value);
void RunThreadDestructors();

void RecordForeignValue(void* value, Destructor destructor);
void CleanupForeignThread(platform::ThreadId thread);
void CleanupAllForeignThreads();
void OnThreadDetach();
// Values of foreign threads that still wait for their thread to end.
int ForeignValueCount();

}  // namespace Corvane::ThreadLocalStorage
