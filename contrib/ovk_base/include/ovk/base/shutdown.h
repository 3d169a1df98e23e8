#pragma once
// The process-wide shut-down registry of the network and content libraries, and
// the lazily built static mutexes those libraries use.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace ovk {

using ShutdownCallback = void (*)(void* argument);

inline constexpr std::uint32_t kMaxShutdownCallbacks = 512;

// False when 512 entries exist or the run has begun (the function is not kept).
bool RegisterShutdownCallback(ShutdownCallback callback, void* argument);

// Runs every entry once, the last registered first; a second run finds nothing.
void RunShutdownCallbacks();

// Enters RunShutdownCallbacks as an exit function (once), so the registry also
// runs when the program ends without calling it.
void RunShutdownCallbacksAtExit();

// A mutex that can be used before static construction and from any thread: it
// is built on first use under a spin flag. It needs no constructor, so a
// zero-initialised static is ready.
struct StaticMutex {
    std::atomic<bool> constructed{false};
    std::atomic_flag spin = ATOMIC_FLAG_INIT;
    alignas(std::mutex) unsigned char storage[sizeof(std::mutex)];

    std::mutex& get() { return *reinterpret_cast<std::mutex*>(storage); }
    void lock();
    void unlock();
};

// Builds the mutex once and enters its retirement as a shut-down callback.
void EnsureStaticMutex(StaticMutex& mutex);

// Shut-down entry of a static mutex. The lock itself is kept alive for good:
// library threads that are joined after the registry ran (the install worker)
// still log, and must still be serialised.
void DestroyStaticMutex(void* mutex);

// The log's sink-list mutex.
StaticMutex& GetLogSinkListMutex();

}  // namespace ovk
