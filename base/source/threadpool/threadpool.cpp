/*
 * Runs jobs on reusable worker threads. CreatePooledThread takes a worker from the pool, waits for
 * its idle signal, fills in the job and signals wake; WorkerLoop then runs the function, restores
 * the thread's settings, goes back on the idle list and marks the job finished. A wake with a null
 * function tells the worker to stop, which is how Destroy ends the threads. The pool's lock guards
 * its lists and open state, while the job fields are handed over by the two signals.
 */
#include "base/threadpool/threadpool.h"

#include <atomic>
#include <mutex>

namespace Corvane::ThreadPool {

namespace {

std::uint32_t WorkerLoop(void* p) {
  auto* w = static_cast<Worker*>(p);
  for (;;) {
    w->idle.Signal();
    w->wake.Wait(Thread::kInfinite);
    if (!w->function) {
      w->idle.Signal();
      return 0;
    }
    Thread::ThreadRecord* job = w->job;
    job->state.store(1, std::memory_order_release);
    job->exitCode = w->function(w->parameter);
    // The job may have changed its thread's priority or affinity, so the values saved by
    // StartWorker are put back before the next job.
    Thread::SetPriority(w->thread, w->priority);
    Thread::SetAffinity(w->thread, w->affinity);
    // Cleared before the worker becomes available: a stop request is a wake with a null function,
    // and a stale one would run the old job again.
    w->job = nullptr;
    w->function = nullptr;
    w->parameter = nullptr;
    job->poolWorker = nullptr;
    // Idle again before the job is seen finished, so that a caller who waited
    // for it gets this worker for the next job. The next job is handed over
    // only after the idle signal at the top of the loop.
    w->pool->ReturnIdle(w);
    Thread::MarkFinished(job);
    Thread::CloseThread(job);
  }
}

std::mutex g_defaultLock;
Pool* g_defaultPool = nullptr;

}  // namespace

Pool::Pool(std::uint32_t initialWorkers, std::uint32_t maximum, const Thread::AffinitySpec& affinity)
    : openCount_(initialWorkers), maximum_(maximum), affinity_(affinity) {
  std::lock_guard<Lock::CriticalSection> lock(lock_);
  for (std::uint32_t i = 0; i < initialWorkers; ++i) {
    if (Worker* w = StartWorker()) {
      workers_.push_back(w);
      idle_.push_back(w);
    }
  }
  // A pool made with no workers is still open.
  if (openCount_ == 0) openCount_ = 1;
}

Pool::~Pool() { Destroy(); }

Worker* Pool::StartWorker() {
  auto* w = new Worker;
  w->pool = this;
  if (!Thread::CreateThread(&WorkerLoop, w, &w->thread, "Corvane Thread Pool Worker", 0)) {
    delete w;
    return nullptr;
  }
  Thread::SetAffinity(w->thread, affinity_);
  // Read back after the affinity is set, so the saved values are those to restore. The new thread
  // waits for a first job before it uses them.
  Thread::GetPriority(w->thread, &w->priority);
  Thread::GetAffinity(w->thread, &w->affinity);
  w->thread->poolWorker = w;
  return w;
}

void Pool::StopWorker(Worker* w) {
  // A busy worker sees this wake only when it waits again, so its job is completed before it
  // stops.
  w->wake.Signal();
  w->idle.Wait(Thread::kInfinite);
  if (w->thread) {
    w->wake.Signal();
    Thread::WaitForThread(w->thread);
    Thread::CloseThread(w->thread);
  }
  delete w;
}

Worker* Pool::AcquireWorker() {
  std::lock_guard<Lock::CriticalSection> lock(lock_);
  if (openCount_ == 0) return nullptr;
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    return w;
  }
  // A maximum of 0 means no limit. With a maximum of 2 and both workers busy, the caller gets null
  // instead of waiting.
  if (maximum_ != 0 && workers_.size() >= maximum_) return nullptr;
  Worker* w = StartWorker();
  if (w) workers_.push_back(w);
  return w;
}

void Pool::ReturnIdle(Worker* w) {
  std::lock_guard<Lock::CriticalSection> lock(lock_);
  if (openCount_ != 0) idle_.push_back(w);
}

std::size_t Pool::WorkerCount() {
  std::lock_guard<Lock::CriticalSection> lock(lock_);
  return workers_.size();
}

std::size_t Pool::IdleCount() {
  std::lock_guard<Lock::CriticalSection> lock(lock_);
  return idle_.size();
}

void Pool::Destroy() {
  std::vector<Worker*> workers;
  {
    std::lock_guard<Lock::CriticalSection> lock(lock_);
    if (openCount_ == 0 && workers_.empty()) return;
    idle_.clear();
    // Closing the pool first makes ReturnIdle drop finishing workers. The lock must be released
    // before StopWorker, because a busy worker needs it in ReturnIdle before it can stop.
    openCount_ = 0;
    workers = workers_;
  }
  for (Worker* w : workers) StopWorker(w);
  std::lock_guard<Lock::CriticalSection> lock(lock_);
  workers_.clear();
}

Pool* DefaultPool() {
  std::lock_guard<std::mutex> lock(g_defaultLock);
  if (!g_defaultPool) g_defaultPool = new Pool(1, 0, Thread::AffinitySpec{1, 0});
  return g_defaultPool;
}

void DestroyDefaultPool() {
  Pool* pool;
  {
    std::lock_guard<std::mutex> lock(g_defaultLock);
    pool = g_defaultPool;
    g_defaultPool = nullptr;
  }
  // Deleted outside the lock, since this waits for running jobs and one of them may call
  // DefaultPool.
  delete pool;
}

Thread::ThreadRecord* CurrentJob(Worker* worker) { return worker ? worker->job : nullptr; }

}  // namespace Corvane::ThreadPool

namespace Corvane::Thread {

bool CreatePooledThread(ThreadPool::Pool* pool, ThreadFunction function, void* parameter, ThreadRecord** out) {
  if (out) *out = nullptr;
  // A worker told to run no function stops, so refuse one.
  if (!function) return false;
  if (!pool) pool = ThreadPool::DefaultPool();
  ThreadPool::Worker* w = pool->AcquireWorker();
  if (!w) return false;
  w->idle.Wait(kInfinite);
  ThreadRecord* job = NewJobRecord(function, parameter);
  job->poolWorker = w;
  w->job = job;
  w->function = function;
  w->parameter = parameter;
  // Stored before the wake, because from then on the job may run, finish and be closed by the
  // worker at any moment.
  if (out) *out = job;
  w->wake.Signal();
  return true;
}

}  // namespace Corvane::Thread
