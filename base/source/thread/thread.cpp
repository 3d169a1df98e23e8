/*
 * Creates threads and tracks each one with a ThreadRecord, held in a locked set from Enter until
 * Free. CreateThread starts ThreadStart and waits on a StartGate until the new thread has
 * published its identifier. A record's state is positive while it runs and negative once
 * MarkFinished has been called, which is what WaitForThread waits for. CloseThread drops one
 * reference, and the last one frees the record. Startup adds a record for the main thread, and
 * Shutdown removes it and reports those still left.
 */
#include "base/thread/thread.h"

#include <set>

#include "base/crash/crash.h"
#include "base/memory/memory.h"
#include "base/module/using.h"
#include "base/text/format.h"
#include "base/thread/sync.h"
#include "base/thread/tls.h"
#include "platform/crash.h"
#include "base/threadpool/threadpool.h"

namespace Corvane::Thread {

namespace {

// recordsLock guards the set; mainRecord is set by StartupOnce and cleared by Shutdown.
struct ModuleState {
  Lock::CriticalSection recordsLock;
  std::set<ThreadRecord*> records;
  ThreadRecord* mainRecord = nullptr;
};

// Never destroyed: threads that outlive static destruction still close
// their records.
ModuleState& State() {
  static ModuleState* state = new ModuleState;
  return *state;
}

thread_local ThreadRecord* t_record = nullptr;
OnceFlag g_started;

void Enter(ThreadRecord* r) {
  std::lock_guard<Lock::CriticalSection> lock(State().recordsLock);
  State().records.insert(r);
}

void Free(ThreadRecord* r) {
  {
    std::lock_guard<Lock::CriticalSection> lock(State().recordsLock);
    // Erased before the delete, so code walking the set under the lock does not meet a freed
    // record.
    State().records.erase(r);
  }
  delete r;
}

// Hand-over from a starting thread to its creator: the system identifier is
// known only inside the new thread.
struct StartGate {
  ThreadRecord* record;
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
};

void ThreadStart(void* p) {
  auto* gate = static_cast<StartGate*>(p);
  ThreadRecord* record = gate->record;
  t_record = record;
  record->threadId = platform::CurrentThreadId();
  if (!record->name.empty()) platform::SetCurrentThreadName(record->name.c_str());
  // So that a stack overflow on this thread still reaches the crash handler.
  platform::crash::EnsureAlternateStack();
  {
    // The gate lives on the creator's stack and is gone soon after ready is seen, so the notify
    // happens under the lock and the gate is not touched after this block.
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->ready = true;
    gate->cv.notify_one();
  }
  while (record->state.load(std::memory_order_acquire) == 0) platform::SleepMilliseconds(1);
  // The exit code is stored before MarkFinished publishes the new state, so a thread that has
  // waited can read it.
  record->exitCode = record->function ? record->function(record->parameter) : 0;
  // Runs while t_record is still set, so destructors can call GetCurrentThread, and before
  // MarkFinished, so a waiter returns only after they have run.
  ThreadLocalStorage::RunThreadDestructors();
  t_record = nullptr;
  MarkFinished(record);
  // Drops the running thread's own reference. This may free the record, so it has to be the last
  // use.
  CloseThread(record);
}

// The thread that gets here first is recorded as the main thread.
void StartupOnce(void*) {
  auto* main = new ThreadRecord;
  main->threadId = platform::CurrentThreadId();
  // The main thread's handle is never detached: the process owns it.
  main->handle = platform::CurrentThreadHandle();
  main->state.store(1);
  main->references.store(1);
  Enter(main);
  State().mainRecord = main;
  t_record = main;
}

// Defined before g_startedAtLoad, so it is constructed before that variable's initializer runs.
Using::ModuleUse g_module("Corvane::Thread", &Shutdown);
// Started from a static initializer so that the main thread's record belongs
// to the main thread.
const bool g_startedAtLoad = (Startup(), true);

}  // namespace

// Can be called repeatedly. CreateThread and NewJobRecord call it themselves because they may run
// during another file's static initialization.
void Startup() { CallOnce(&g_started, &StartupOnce, nullptr); }

void ReportLeakedThreads() {
  ThreadList& list = GetThreadList();
  std::lock_guard<Lock::CriticalSection> lock(list.lock);
  for (const ThreadRecord* r : list.records) {
    char details[512];
    String::Format(details, sizeof details,
                   "threadHandle=%p, threadId=%d, threadFunc=%p, threadParam=%p, name=\"%s\"",
                   reinterpret_cast<const void*>(r->handle), static_cast<int>(r->threadId),
                   reinterpret_cast<const void*>(r->function), r->parameter, r->name.c_str());
    // The extra 128 characters leave room for the type name, the pointer and the braces around the
    // details.
    char line[640];
    String::Format(line, sizeof line, "Leaked %s %p {%s}\n", "Corvane::Thread::ThreadRecord",
                   static_cast<const void*>(r), details);
    Debug::OutputString(line);
  }
}

void Shutdown() {
  ModuleState& s = State();
  if (s.mainRecord) {
    ThreadLocalStorage::RunThreadDestructors();
    // t_record belongs to the calling thread, so it is cleared only when Shutdown runs on the main
    // thread.
    if (t_record == s.mainRecord) t_record = nullptr;
    ThreadRecord* main = s.mainRecord;
    s.mainRecord = nullptr;
    main->handle = 0;
    // Free makes no detach call, unlike CloseThread. The main record leaves the set before the
    // report, so it is not listed as leaked.
    Free(main);
    ReportLeakedThreads();
  }
  ThreadPool::DestroyDefaultPool();
}

// On success the caller receives the record through out; on failure *out is null and the record is
// gone.
bool CreateThread(ThreadFunction function, void* parameter, ThreadRecord** out, const char* name,
                  std::size_t stackSize) {
  Startup();
  auto* record = new ThreadRecord;
  record->function = function;
  record->parameter = parameter;
  record->name = name ? name : "";
  Enter(record);
  // Set before the thread starts, so the new thread's function can already find its record there.
  if (out) *out = record;
  // ThreadStart holds the function back while the state is 0.
  record->state.store(1, std::memory_order_release);

  StartGate gate{record, {}, {}, false};
  platform::ThreadHandle handle = 0;
  if (!platform::StartThread(&ThreadStart, &gate, stackSize, &handle)) {
    // No thread exists to detach, so the record is freed directly without going through its
    // reference count.
    Free(record);
    if (out) *out = nullptr;
    return false;
  }
  record->handle = handle;
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.cv.wait(lock, [&] { return gate.ready; });
  }
  if (!record->name.empty()) SetDebuggerThreadName(record->name.c_str(), record->threadId);
  return true;
}

// The caller must not use the record afterwards, since this may have been the last reference. Null
// is accepted.
bool CloseThread(ThreadRecord* record) {
  if (!record) return true;
  if (record->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    platform::DetachThread(record->handle);
    record->handle = 0;
    Free(record);
  }
  return true;
}

void MarkFinished(ThreadRecord* record) {
  // Changing the state under waitMutex keeps a waiter from missing the notify between testing the
  // state and going to sleep.
  std::lock_guard<std::mutex> lock(record->waitMutex);
  record->state.store(-1, std::memory_order_release);
  record->finished.notify_all();
}

// Makes a record for work that starts no thread of its own. The state is already 1, so
// WaitForThread on it returns only after somebody calls MarkFinished.
ThreadRecord* NewJobRecord(ThreadFunction function, void* parameter) {
  Startup();
  auto* record = new ThreadRecord;
  record->function = function;
  record->parameter = parameter;
  record->state.store(1);
  Enter(record);
  return record;
}

// Has no timeout, and the caller needs a reference of its own because the finishing thread drops
// one right after the notify. A thread that waits for its own record never returns.
bool WaitForThread(ThreadRecord* record) {
  if (!record) return true;
  std::unique_lock<std::mutex> lock(record->waitMutex);
  record->finished.wait(lock, [record] { return record->state.load(std::memory_order_acquire) < 0; });
  return true;
}

// A record that has not started yet, with state 0, also counts as running.
bool IsRunning(const ThreadRecord* record) { return record && record->state.load(std::memory_order_acquire) >= 0; }

// On a pool worker the record of the current job takes precedence over the worker's own. A thread
// without a record gets null.
ThreadRecord* GetCurrentThread() {
  ThreadRecord* r = t_record;
  if (r && r->poolWorker) {
    if (ThreadRecord* job = ThreadPool::CurrentJob(r->poolWorker)) return job;
  }
  return r;
}

// No debugger protocol here: the system's own thread name is what debuggers
// and process tools show.
void SetDebuggerThreadName(const char* name, platform::ThreadId threadId) {
  if (name && *name) platform::SetThreadName(threadId, name);
}

namespace {
// Indexed by priority 0 to 6. A lower nice value means more processor time, so the table descends
// from 19 to -20, with normal at index 3.
constexpr int kNiceOfPriority[7] = {19, 10, 5, 0, -5, -10, -20};
}

bool SetPriority(ThreadRecord* record, int priority) {
  if (!record || priority < 0 || priority > 6) return false;
  return platform::SetThreadNice(record->threadId, kNiceOfPriority[priority]);
}

// Leaves *priority untouched when the nice value is not in the table, such as 3, or cannot be
// read, so callers should set a default first.
void GetPriority(ThreadRecord* record, int* priority) {
  if (!record || !priority) return;
  int nice = 0;
  if (!platform::GetThreadNice(record->threadId, &nice)) return;
  for (int p = 0; p < 7; ++p) {
    if (kNiceOfPriority[p] == nice) {
      *priority = p;
      return;
    }
  }
}

// Kind 1 means no particular processor and ignores the processor field; kind 0 names one, counted
// from 0.
bool IsValidAffinity(const AffinitySpec& spec) {
  if (spec.kind == 1) return true;
  return spec.kind == 0 && spec.processor >= 0 &&
         static_cast<std::uint32_t>(spec.processor) < System::GetProcessorCount();
}

bool SetAffinity(ThreadRecord* record, const AffinitySpec& spec) {
  if (!record || !IsValidAffinity(spec)) return false;
  // The mask has 64 bits, and shifting by 64 or more would be undefined.
  if (spec.kind == 0 && spec.processor >= 64) return false;
  std::uint64_t mask;
  if (spec.kind == 0) {
    mask = std::uint64_t{1} << spec.processor;
  } else {
    const std::uint32_t count = System::GetProcessorCount();
    // Four processors give 0xF; from 32 upwards the mask stays at the low 32 bits.
    mask = count >= 32 ? 0xFFFFFFFFull : ((std::uint64_t{1} << count) - 1);
  }
  platform::ThreadHandle handle = record->handle;
  if (handle == 0) return false;
  if (!platform::SetThreadAffinity(handle, mask)) return false;
  // Stored only after the platform accepted the mask, so a failed call leaves the earlier setting
  // on record.
  record->affinity = spec;
  return true;
}

// Reports the setting stored in the record and does not ask the system.
bool GetAffinity(ThreadRecord* record, AffinitySpec* spec) {
  if (!record || !spec || !IsValidAffinity(record->affinity)) return false;
  *spec = record->affinity;
  return true;
}

// Counts the main thread's record and job records too, and may be out of date as soon as the lock
// is released.
std::size_t LiveRecordCount() {
  std::lock_guard<Lock::CriticalSection> lock(State().recordsLock);
  return State().records.size();
}

}  // namespace Corvane::Thread
