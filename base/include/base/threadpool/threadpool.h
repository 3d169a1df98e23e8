#pragma once
// Reusable worker threads that run functions as jobs; each job is an
// ordinary thread record that callers wait for and close.
#include <cstdint>
#include <vector>

#include "base/thread/sync.h"
#include "base/thread/thread.h"

namespace Corvane::ThreadPool {

class Pool;

struct Worker {
  Thread::ThreadRecord* thread = nullptr;
  Pool* pool = nullptr;
  Thread::Event wake;
  Thread::Event idle;
  Thread::ThreadRecord* job = nullptr;
  Thread::ThreadFunction function = nullptr;
  void* parameter = nullptr;
  int priority = Thread::kPriorityNormal;
  Thread::AffinitySpec affinity{};
};

class Pool {
 public:
  // maximum 0: no maximum.
  Pool(std::uint32_t initialWorkers, std::uint32_t maximum, const Thread::AffinitySpec& affinity);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Closes the pool; waits for running jobs and stops every worker.
  void Destroy();

  // Null when the pool is closed or at its maximum.
  Worker* AcquireWorker();
  void ReturnIdle(Worker* worker);
  std::size_t WorkerCount();
  std::size_t IdleCount();

 private:
  Worker* StartWorker();
  static void StopWorker(Worker* worker);

  std::uint32_t openCount_;
  std::uint32_t maximum_;
  Lock::CriticalSection lock_;
  std::vector<Worker*> idle_;  // last in, first out
  std::vector<Worker*> workers_;
  Thread::AffinitySpec affinity_;
};

// The default pool: one initial worker, no maximum, all processors.
Pool* DefaultPool();
void DestroyDefaultPool();

Thread::ThreadRecord* CurrentJob(Worker* worker);

}  // namespace Corvane::ThreadPool

namespace Corvane::Thread {

// Runs function(parameter) as a job on a worker of the pool (the default
// pool when null); false when the pool hands out no worker.
bool CreatePooledThread(ThreadPool::Pool* pool, ThreadFunction function, void* parameter, ThreadRecord** record);

}  // namespace Corvane::Thread
