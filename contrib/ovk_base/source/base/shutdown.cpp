#include <ovk/base/shutdown.h>

#include <cstdlib>
#include <new>

namespace ovk {

namespace {

struct ShutdownEntry {
    ShutdownCallback callback;
    void* argument;
};

StaticMutex g_registryMutex;
ShutdownEntry g_entries[kMaxShutdownCallbacks];
std::uint32_t g_count = 0;
std::atomic<bool> g_shutdownBegun{false};

}  // namespace

void EnsureStaticMutex(StaticMutex& mutex) {
    if (mutex.constructed.load(std::memory_order_acquire)) return;
    while (mutex.spin.test_and_set(std::memory_order_acquire)) {
    }
    bool built = false;
    if (!mutex.constructed.load(std::memory_order_relaxed)) {
        ::new (static_cast<void*>(mutex.storage)) std::mutex();
        mutex.constructed.store(true, std::memory_order_release);
        built = true;
    }
    mutex.spin.clear(std::memory_order_release);
    if (built) RegisterShutdownCallback(&DestroyStaticMutex, &mutex);
}

void DestroyStaticMutex(void*) {}

void StaticMutex::lock() {
    EnsureStaticMutex(*this);
    get().lock();
}

void StaticMutex::unlock() { get().unlock(); }

StaticMutex& GetLogSinkListMutex() {
    static StaticMutex mutex;
    EnsureStaticMutex(mutex);
    return mutex;
}

bool RegisterShutdownCallback(ShutdownCallback callback, void* argument) {
    if (g_shutdownBegun.load(std::memory_order_acquire)) return false;
    // A program that ends through exit() rather than the end of main still
    // runs what was registered.
    RunShutdownCallbacksAtExit();
    std::lock_guard<StaticMutex> hold(g_registryMutex);
    // Checked again under the lock: a run that began meanwhile has taken its copy.
    if (g_shutdownBegun.load(std::memory_order_relaxed)) return false;
    if (g_count >= kMaxShutdownCallbacks) return false;
    g_entries[g_count++] = {callback, argument};
    return true;
}

void RunShutdownCallbacks() {
    static ShutdownEntry copy[kMaxShutdownCallbacks];
    // Two concurrent runs would share the copy; never destroyed, so the run at
    // exit still finds it.
    static std::recursive_mutex* const runMutex = new std::recursive_mutex();
    std::lock_guard<std::recursive_mutex> running(*runMutex);
    std::uint32_t count;
    {
        std::lock_guard<StaticMutex> hold(g_registryMutex);
        count = g_count;
        for (std::uint32_t i = 0; i < count; ++i) copy[i] = g_entries[i];
        g_count = 0;
        g_shutdownBegun.store(true, std::memory_order_release);
    }
    while (count > 0) {
        --count;
        copy[count].callback(copy[count].argument);
    }
}

void RunShutdownCallbacksAtExit() {
    static const bool registered = [] {
        std::atexit(&RunShutdownCallbacks);
        return true;
    }();
    (void)registered;
}

}  // namespace ovk
