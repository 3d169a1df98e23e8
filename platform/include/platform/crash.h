#pragma once
// Crash capture: fatal signals on an alternate stack, uncaught C++
// exceptions, the registers and stacks of the crash, the loaded modules and
// memory reads that never fault. Everything a handler calls here uses only
// memory set aside beforehand and system calls, so it works in a process
// whose heap may be broken.

#include <cstddef>
#include <cstdint>

namespace platform::crash {

inline constexpr int kMaxFrames = 50;
inline constexpr int kMaxRegisters = 32;
inline constexpr int kMaxThreads = 100;

struct Register {
    char name[8];
    std::uint8_t width;  // bits: 16, 32 or 64
    std::uint64_t value;
};

struct Frames {
    std::uint32_t threadId = 0;
    int count = 0;
    std::uintptr_t addresses[kMaxFrames];
};

struct CrashInfo {
    int signal = 0;       // 0 for an uncaught C++ exception
    int signalCode = 0;   // si_code
    std::uintptr_t faultAddress = 0;
    std::uintptr_t programCounter = 0;
    std::uintptr_t stackPointer = 0;
    std::uintptr_t framePointer = 0;
    std::uint16_t codeSegment = 0;
    // Page-fault error bits of the fault: bit 1 a write, bit 4 an instruction fetch.
    std::uint64_t pageFaultError = 0;
    bool nearStackPointer = false;  // the fault hit the stack's own guard
    int registerCount = 0;
    Register registers[kMaxRegisters];
    std::uint32_t threadId = 0;
    Frames frames;  // the crashing thread, from the crash on
};

// Called on the crashing thread, on the alternate stack for signals.
using Handler = void (*)(const CrashInfo& info);

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT
// and std::terminate, and an alternate stack for the calling thread.
bool Install(Handler handler);
// Called instead when the handler itself faults, with the original crash.
void SetFailureHandler(Handler handler);
// Gives the calling thread an alternate signal stack (once per thread), so a
// stack overflow on it is reported too.
bool EnsureAlternateStack();

// Copies memory of this process; false (copying nothing) when unreadable.
bool SafeRead(std::uintptr_t address, void* out, std::size_t size);

// Frames of every other thread of the process, each captured while that
// thread waits in a signal handler; returns the number filled.
int SnapshotOtherThreads(Frames* out, int maximum);

struct Module {
    std::uintptr_t base = 0;
    std::uintptr_t size = 0;
    char path[256] = {};
    std::uint8_t buildId[20] = {};
    std::uint32_t buildIdSize = 0;
};
// The loaded ELF modules, from /proc/self/maps; returns the number filled.
int ListModules(Module* out, int maximum);

// The function symbols of the running executable, read once before any
// crash (from its symbol table), so a crash can name its frames.
bool LoadSymbols();
// The function holding the address of a module loaded at base, and the
// address's distance from its start; false when no function holds it.
bool ResolveFunction(const Module& module, std::uintptr_t address, const char** name, std::uintptr_t* offset);
// Source file (its last part) and line of each address of the module, from
// its debug data (through addr2line, run as a child); out[i] stays empty
// where none is known. Returns false when the lookup could not run.
struct SourceLine {
    char file[96];
    int line;
};
bool LookUpSourceLines(const Module& module, const std::uintptr_t* addresses, int count, SourceLine* out);

// Where the system writes a core file of this process, or why it writes
// none; the text fits `size`.
void DescribeCoreFile(char* out, std::size_t size);
// Writes a core file of this process as it is now (a child copy ends with a
// core-dumping signal); false when the system writes none.
bool WriteCoreFile(char* path, std::size_t size);

// Raw file output for the report: open, write, close with no buffering.
int CreateReportFile(const char* path);
bool WriteAll(int fd, const char* data, std::size_t size);
void CloseFile(int fd);
bool MakeFolder(const char* path);
bool FolderExists(const char* path);
bool FileExists(const char* path);

// Starts a program from an already opened descriptor, without waiting;
// runAsUid/Gid >= 0 drop to that user first.
bool SpawnDescriptor(int fd, char* const* argv, long runAsUid, long runAsGid);

// Local time as calendar fields, from the offset fixed at install.
struct LocalTime {
    int year, month, day, hour, minute, second, millisecond;
};
LocalTime Now();

std::uint32_t CurrentThreadId();
// Ends the process at once with the code.
[[noreturn]] void Exit(int code);
// Kills the process after this many seconds unless it has ended, so the
// handler can never hang.
void StartWatchdog(unsigned seconds);

}  // namespace platform::crash
