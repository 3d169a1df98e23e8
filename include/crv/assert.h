#pragma once
// The process-wide assertion hook of the crv package. A check site calls the
// hook when its condition fails and breaks into the debugger when the hook
// answers true.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace crv {

// kind ("Assertion failed"), expression, message, file, line, per-site ignore
// flag (may be null). Any text may be null.
using assert_handler_fn = bool (*)(const char* kind, const char* expression, const char* message,
                                   const char* file, int line, bool* ignore);

namespace detail {

// True when a tracer (a debugger) is attached to this process.
inline bool tracer_attached() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 10, "TracerPid:") == 0) return std::atoi(line.c_str() + 10) != 0;
    }
    return false;
}

inline std::mutex& assert_lock() {
    static std::mutex* const lock = new std::mutex();
    return *lock;
}

inline thread_local bool inside_assert_handler = false;

}  // namespace detail

// With nobody to ask, a failed check is reported on the standard error stream;
// under a debugger the site breaks, otherwise the process ends with a failure
// status (never 0, so parents do not take a failed check for success).
inline bool default_assert_handler(const char* kind, const char* expression, const char* message,
                                   const char* file, int line, bool* ignore) {
    if (ignore && *ignore) return false;
    if (detail::inside_assert_handler) return false;
    detail::inside_assert_handler = true;
    bool debug = false;
    {
        std::lock_guard<std::mutex> hold(detail::assert_lock());
        std::string text = kind ? kind : "";
        text += ": ";
        text += expression ? expression : "";
        if ((file && *file) || line) {
            text += " (";
            text += file ? file : "";
            if (line) text += "(" + std::to_string(line) + ")";
            text += ")";
        }
        if (message && *message) text += std::string(" ") + message;
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        debug = detail::tracer_attached();
    }
    detail::inside_assert_handler = false;
    if (!debug) std::abort();
    return true;
}

inline std::atomic<assert_handler_fn> assert_handler{&default_assert_handler};

// Installs a hook and returns the previous one; null restores the default.
inline assert_handler_fn set_assert_handler(assert_handler_fn handler) {
    return assert_handler.exchange(handler ? handler : &default_assert_handler);
}

inline bool report_assert(const char* kind, const char* expression, const char* message, const char* file,
                          int line, bool* ignore) {
    return assert_handler.load(std::memory_order_acquire)(kind, expression, message, file, line, ignore);
}

}  // namespace crv

#define CRV_ASSERT_MSG(cond, msg)                                                                   \
    do {                                                                                            \
        if (!(cond)) {                                                                              \
            static bool crv_assert_ignore_ = false;                                                 \
            if (::crv::report_assert("Assertion failed", #cond, (msg), __FILE__, __LINE__,          \
                                     &crv_assert_ignore_))                                          \
                std::raise(SIGTRAP);                                                                \
        }                                                                                           \
    } while (0)

#define CRV_ASSERT(cond) CRV_ASSERT_MSG(cond, nullptr)
