/*
 * Wraps pthread, prctl, /proc and scheduler calls in a small thread interface. Two identities run
 * through it: a kernel thread id selects the thread for names and nice values, and a pthread
 * handle selects it for detaching and affinity. A new thread gets its entry and argument through a
 * heap block that changes owner once pthread_create succeeds. Functions that can report failure do
 * so with false or 0.
 */
#include "platform/thread.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace platform {

namespace {

struct StartBlock {
  ThreadEntry entry;
  void* arg;
};

// Copies the block and frees it before calling the entry, so nothing is left behind if the entry
// ends the thread itself and never returns here.
void* StartRoutine(void* p) {
  StartBlock block = *static_cast<StartBlock*>(p);
  delete static_cast<StartBlock*>(p);
  block.entry(block.arg);
  return nullptr;
}

// Cuts a name to what the system keeps without splitting a UTF-8 sequence.
std::size_t SystemNameLength(const char* name) {
  std::size_t n = std::strlen(name);
  if (n <= kMaxSystemThreadName) return n;
  // name[n] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
  // lies inside a sequence, so it moves back until the whole character is dropped.
  n = kMaxSystemThreadName;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return n;
}

bool CommPath(ThreadId thread, char* path, std::size_t size) {
  int n = std::snprintf(path, size, "/proc/self/task/%u/comm", thread);
  // snprintf returns the length it wanted to write, so a result of size or more means the path was
  // cut short and must not be opened.
  return n > 0 && static_cast<std::size_t>(n) < size;
}

}  // namespace

namespace {
// The identifier is asked of the kernel once per thread; a forked child's
// thread has a new one, so the fork resets the cache.
thread_local ThreadId t_id = 0;
void ForgetIdAfterFork() { t_id = 0; }
// Only the child handler is given. It runs in the child on the thread that called fork, the only
// one existing there, so clearing that one thread_local is enough.
const int g_forkHook = pthread_atfork(nullptr, nullptr, &ForgetIdAfterFork);
}  // namespace

ThreadId CurrentThreadId() {
  (void)g_forkHook;
  // 0 can stand for "not asked yet" because no running thread has the id 0.
  if (t_id == 0) t_id = static_cast<ThreadId>(::syscall(SYS_gettid));
  return t_id;
}

ThreadHandle CurrentThreadHandle() { return static_cast<ThreadHandle>(pthread_self()); }

bool StartThread(ThreadEntry entry, void* arg, std::size_t stackSize, ThreadHandle* handle) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  if (stackSize > 0) {
    // pthread_attr_setstacksize refuses sizes below the minimum, so small requests are raised; 0
    // keeps the system's default.
    if (stackSize < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stackSize = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, stackSize);
  }
  auto* block = new StartBlock{entry, arg};
  pthread_t thread{};
  // From a successful call on, the new thread owns block and may have freed it already, so only
  // the failure path may delete it.
  int rc = pthread_create(&thread, &attr, StartRoutine, block);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete block;
    return false;
  }
  // The entry may already be running before the handle is stored. The thread is joinable until
  // DetachThread is called on it.
  if (handle) *handle = static_cast<ThreadHandle>(thread);
  return true;
}

void DetachThread(ThreadHandle handle) {
  if (handle != 0) pthread_detach(static_cast<pthread_t>(handle));
}

bool SetCurrentThreadName(const char* name) {
  if (!name) return false;
  char cut[kMaxSystemThreadName + 1];
  std::size_t n = SystemNameLength(name);
  std::memcpy(cut, name, n);
  cut[n] = 0;
  // PR_SET_NAME reaches only the calling thread, which is why SetThreadName goes through /proc for
  // others.
  return prctl(PR_SET_NAME, cut, 0, 0, 0) == 0;
}

bool SetThreadName(ThreadId thread, const char* name) {
  if (!name) return false;
  if (thread == CurrentThreadId()) return SetCurrentThreadName(name);
  char path[64];
  if (!CommPath(thread, path, sizeof path)) return false;
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t n = SystemNameLength(name);
  bool ok = ::write(fd, name, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return ok;
}

bool GetThreadName(ThreadId thread, char* buffer, std::size_t size) {
  if (!buffer || size == 0) return false;
  char path[64];
  if (!CommPath(thread, path, sizeof path)) return false;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One byte is kept back for the terminator. The kernel ends the name with a newline, which is
  // stripped below.
  ssize_t n = ::read(fd, buffer, size - 1);
  ::close(fd);
  if (n < 0) return false;
  while (n > 0 && buffer[n - 1] == '\n') --n;
  buffer[n] = 0;
  return true;
}

bool SetThreadNice(ThreadId thread, int nice) {
  return setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0;
}

bool GetThreadNice(ThreadId thread, int* nice) {
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells it from a failure.
  errno = 0;
  int value = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
  if (value == -1 && errno != 0) return false;
  if (nice) *nice = value;
  return true;
}

// Bit n stands for processor n: a mask of 0x5 selects processors 0 and 2.
bool SetThreadAffinity(ThreadHandle handle, std::uint64_t mask) {
  if (handle == 0 || mask == 0) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned cpu = 0; cpu < 64; ++cpu) {
    if (mask & (std::uint64_t{1} << cpu)) CPU_SET(cpu, &set);
  }
  return pthread_setaffinity_np(static_cast<pthread_t>(handle), sizeof set, &set) == 0;
}

unsigned OnlineProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

unsigned AvailableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

void SleepMilliseconds(std::uint32_t milliseconds) {
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep writes the time left into ts, so the retry sleeps only the remainder.
  // 2500 ms starts as 2 s and 500000000 ns.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void YieldThread() { sched_yield(); }

bool AllocateSlot(std::uint32_t* index, SlotDestructor destructor) {
  pthread_key_t key;
  if (pthread_key_create(&key, destructor) != 0) return false;
  *index = static_cast<std::uint32_t>(key);
  return true;
}

// Deleting a key runs no destructors; values still held in threads remain the caller's to free.
void FreeSlot(std::uint32_t index) { pthread_key_delete(static_cast<pthread_key_t>(index)); }

void* GetSlotValue(std::uint32_t index) { return pthread_getspecific(static_cast<pthread_key_t>(index)); }

bool SetSlotValue(std::uint32_t index, void* value) {
  return pthread_setspecific(static_cast<pthread_key_t>(index), value) == 0;
}

}  // namespace platform
