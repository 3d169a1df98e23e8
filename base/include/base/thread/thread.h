#pragma once
// Named threads tracked by reference-counted records.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/thread.h"

namespace Corvane::ThreadPool {
struct Worker;
}

namespace Corvane::Thread {

using ThreadFunction = std::uint32_t (*)(void* parameter);

struct AffinitySpec {
  std::int32_t kind = 1;       // 0 one processor, 1 all processors
  std::int32_t processor = 0;  // for kind 0
};

// Priorities in the order of the system's seven thread priority levels.
enum Priority : int {
  kPriorityIdle = 0,
  kPriorityLowest = 1,
  kPriorityBelowNormal = 2,
  kPriorityNormal = 3,
  kPriorityAboveNormal = 4,
  kPriorityHighest = 5,
  kPriorityTimeCritical = 6,
};

struct ThreadRecord {
  platform::ThreadHandle handle = 0;  // 0 once closed, and for pooled jobs
  platform::ThreadId threadId = 0;
  AffinitySpec affinity{};
  void* parameter = nullptr;
  ThreadFunction function = nullptr;
  std::atomic<std::int32_t> state{0};  // 0 created and held, 1 running, -1 finished
  std::atomic<std::int32_t> references{2};
  std::uint32_t exitCode = 0;
  ThreadPool::Worker* poolWorker = nullptr;
  std::string name;  // whole, whatever the system keeps of it

  // Waiting for the end of the thread.
  std::mutex waitMutex;
  std::condition_variable finished;
};

void Startup();
void Shutdown();
// Writes "Leaked <type> <address> {<details>}" for every record in the
// tracked-thread list.
void ReportLeakedThreads();

// The name is kept whole in the record; the system sees what it can hold of it.
bool CreateThread(ThreadFunction function, void* parameter, ThreadRecord** record, const char* name,
                  std::size_t stackSize);
bool CloseThread(ThreadRecord* record);
bool WaitForThread(ThreadRecord* record);
bool IsRunning(const ThreadRecord* record);
ThreadRecord* GetCurrentThread();
void SetDebuggerThreadName(const char* name, platform::ThreadId threadId);

bool SetPriority(ThreadRecord* record, int priority);
void GetPriority(ThreadRecord* record, int* priority);
bool IsValidAffinity(const AffinitySpec& spec);
bool SetAffinity(ThreadRecord* record, const AffinitySpec& spec);
bool GetAffinity(ThreadRecord* record, AffinitySpec* spec);


// Records still alive (started and not yet closed by both owners).
std::size_t LiveRecordCount();

// Marks a record finished and wakes its waiters; the pool uses it for jobs.
void MarkFinished(ThreadRecord* record);
// A record for a job that runs on a pool worker: state 1, two references.
ThreadRecord* NewJobRecord(ThreadFunction function, void* parameter);

}  // namespace Corvane::Thread
