#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "archive/archive.h"
#include "base/file/file.h"
#include "base/memory/memory.h"
#include "base/module/using.h"
#include "base/thread/sync.h"

namespace Corvane::Rikkal {

void DebugOutput(const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fputs(text, stderr);
}

void SetArchiveError(std::uint32_t code, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    File::SetErrorMessage(code, text, 4);
}

namespace {

// Settings and their lock, made on first use; the process-exit step frees
// them and re-arms the guard, so a later user starts from fresh settings.
struct GlobalState {
    GlobalConfig config;
    std::mutex settingsLock;
};

Thread::OnceFlag g_once;
std::atomic<GlobalState*> g_state{nullptr};

void CreateGlobals(void*)
{
    auto* state = new GlobalState;
    char folder[4096];
    if (Process::GetModuleDirectory(folder, sizeof folder)) state->config.baseFolder = folder;
    g_state.store(state, std::memory_order_release);
}

GlobalState& Globals()
{
    Thread::CallOnce(&g_once, &CreateGlobals, nullptr);
    return *g_state.load(std::memory_order_acquire);
}

// Held for the life of the process: at exit the registry runs the step below
// before the modules the library depends on shut down.
Using::ModuleUse g_module("Corvane::Rikkal", &System_Rikkal::ShutdownGlobals);

}  // namespace

GlobalConfig& GetGlobalConfig() { return Globals().config; }

std::mutex& GetGlobalLock() { return Globals().settingsLock; }

}  // namespace Corvane::Rikkal

namespace System_Rikkal {

using namespace Corvane::Rikkal;

// The library keeps no worker threads of its own, so there is no worker list
// to stop here.
void ShutdownGlobals()
{
    if (!g_once.done.load(std::memory_order_acquire)) return;
    delete g_state.exchange(nullptr, std::memory_order_acq_rel);
    g_once.counter.store(0, std::memory_order_relaxed);
    g_once.done.store(0, std::memory_order_release);
}

}  // namespace System_Rikkal
