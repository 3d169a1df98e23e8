#pragma once
// Threads, thread names, thread-local slots, priorities and affinity of the
// operating system, as the base library's thread module needs them.
#include <cstddef>
#include <cstdint>

namespace platform {

using ThreadId = std::uint32_t;
using ThreadHandle = std::uintptr_t;  // 0 is no thread
using ThreadEntry = void (*)(void* arg);

// Identifier the operating system shows for the calling thread.
ThreadId CurrentThreadId();
// Handle of the calling thread, valid while it runs.
ThreadHandle CurrentThreadHandle();

// Starts a thread running entry(arg). A stack size of 0 takes the default; a
// smaller one than the system allows is raised to its minimum.
bool StartThread(ThreadEntry entry, void* arg, std::size_t stackSize, ThreadHandle* handle);
// Lets a thread's resources go when it ends; the handle is invalid afterwards.
void DetachThread(ThreadHandle handle);

// Longest thread name the system keeps, in bytes.
constexpr std::size_t kMaxSystemThreadName = 15;
// Sets the system's name of a thread of this process; longer names are cut at
// a character boundary.
bool SetThreadName(ThreadId thread, const char* name);
bool SetCurrentThreadName(const char* name);
// The system's name of a thread of this process, terminated; false on failure.
bool GetThreadName(ThreadId thread, char* buffer, std::size_t size);

// Scheduling priority as a nice value (-20 highest .. 19 lowest). Raising it
// needs privileges and may be refused.
bool SetThreadNice(ThreadId thread, int nice);
bool GetThreadNice(ThreadId thread, int* nice);

// Restricts a thread to the processors whose bits are set in mask.
bool SetThreadAffinity(ThreadHandle handle, std::uint64_t mask);

// Processors online, and processors this process may run on.
unsigned OnlineProcessorCount();
unsigned AvailableProcessorCount();

void SleepMilliseconds(std::uint32_t milliseconds);
void YieldThread();

// Thread-local slots. The destructor, when given, runs with a thread's value
// when that thread ends and its value is not null.
using SlotDestructor = void (*)(void* value);
bool AllocateSlot(std::uint32_t* index, SlotDestructor destructor);
void FreeSlot(std::uint32_t index);
void* GetSlotValue(std::uint32_t index);
bool SetSlotValue(std::uint32_t index, void* value);

}  // namespace platform
