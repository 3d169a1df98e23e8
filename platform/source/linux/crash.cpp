/*
 * Catches fatal signals and std::terminate, describes the crash in one static record and passes it
 * to the installed handler, after which the process ends without normal cleanup. Install and
 * LoadSymbols do the work that needs allocation or library setup beforehand, so that the crash
 * path can use stored results. The remaining functions serve a handler while it writes its report:
 * guarded memory reads, stacks of other threads, loaded modules, function names, source lines,
 * report files and core files. Several of them work in static buffers and suit one reporting
 * thread at a time, which the entry counter arranges.
 */
#include "platform/crash.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <vector>
#include <algorithm>

extern char** environ;

namespace platform::crash {

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
// Handlers run on this separate stack, since a thread that has overflowed its own has no room left
// for them.
constexpr std::size_t kAltStackSize = 256 * 1024;

Handler g_handler = nullptr;
Handler g_failureHandler = nullptr;
// Tells a fault inside the report (same thread again) from a crash in a second thread.
std::atomic<std::uint32_t> g_reportingThread{0};
// One report per process, whether a signal or std::terminate starts it.
std::atomic<int> g_entered{0};
// Seconds east of UTC, read once by Install so that Now needs no time zone lookup during a crash.
long g_utcOffset = 0;
// A function because SIGRTMIN is a run-time value in the C library, not a constant.
int SnapshotSignal() { return SIGRTMIN + 5; }

// The thread asked for its stack, 0 for none. The target fills g_snapshotFrames, then sets
// g_snapshotDone; the asking thread copies the frames only after seeing that flag.
std::atomic<std::uint32_t> g_snapshotTarget{0};
std::atomic<int> g_snapshotDone{0};
Frames g_snapshotFrames;
CrashInfo g_info;

// The thread's own alternate signal stack, released when the thread ends.
struct AltStack {
    // Stays null when the thread already had a large enough stack from elsewhere; the destructor
    // then leaves that one alone.
    void* memory = nullptr;
    bool ready = false;
    ~AltStack() {
        if (!memory) return;
        // The kernel must let go of the stack before its memory is freed, or a later signal would
        // be delivered onto freed memory.
        stack_t off {};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        std::free(memory);
    }
};
thread_local AltStack t_altStack;

// Records the calling thread's return addresses. With startAt given, the list begins at that exact
// address, which drops the signal handling frames above it; when the trace does not hold it, or
// startAt is 0, the first skip entries are dropped instead.
void TakeFrames(Frames* frames, std::uintptr_t startAt, int skip) {
    // The 32 extra places make up for entries dropped at the front, so a deep stack can still fill
    // kMaxFrames.
    void* raw[kMaxFrames + 32];
    int n = ::backtrace(raw, kMaxFrames + 32);
    int first = skip < n ? skip : n;
    if (startAt) {
        for (int i = 0; i < n; ++i) {
            if (reinterpret_cast<std::uintptr_t>(raw[i]) == startAt) {
                first = i;
                break;
            }
        }
    }
    frames->count = 0;
    for (int i = first; i < n && frames->count < kMaxFrames; ++i) {
        frames->addresses[frames->count++] = reinterpret_cast<std::uintptr_t>(raw[i]);
    }
}

// Registers beyond kMaxRegisters are dropped, and a long name is cut to fit with its terminator.
void AddRegister(CrashInfo* info, const char* name, std::uint8_t width, std::uint64_t value) {
    if (info->registerCount >= kMaxRegisters) return;
    Register& r = info->registers[info->registerCount++];
    std::strncpy(r.name, name, sizeof r.name - 1);
    r.name[sizeof r.name - 1] = '\0';
    r.width = width;
    r.value = value;
}

void FillFromContext(CrashInfo* info, const ucontext_t* uc) {
    const greg_t* g = uc->uc_mcontext.gregs;
    static const struct {
        const char* name;
        int index;
    } kRegs[] = {{"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX}, {"RSI", REG_RSI},
                 {"RDI", REG_RDI}, {"R8", REG_R8},   {"R9", REG_R9},   {"R10", REG_R10}, {"R11", REG_R11},
                 {"R12", REG_R12}, {"R13", REG_R13}, {"R14", REG_R14}, {"R15", REG_R15}, {"RBP", REG_RBP},
                 {"RSP", REG_RSP}, {"RIP", REG_RIP}, {"FLG", REG_EFL}};
    for (const auto& r : kRegs) AddRegister(info, r.name, 64, static_cast<std::uint64_t>(g[r.index]));
    // The kernel packs the segment registers into one word, 16 bits each: CS lowest, then GS, then
    // FS.
    const std::uint64_t segments = static_cast<std::uint64_t>(g[REG_CSGSFS]);
    info->codeSegment = static_cast<std::uint16_t>(segments & 0xFFFF);
    AddRegister(info, "CS", 16, segments & 0xFFFF);
    AddRegister(info, "GS", 16, (segments >> 16) & 0xFFFF);
    AddRegister(info, "FS", 16, (segments >> 32) & 0xFFFF);
    info->programCounter = static_cast<std::uintptr_t>(g[REG_RIP]);
    info->stackPointer = static_cast<std::uintptr_t>(g[REG_RSP]);
    info->framePointer = static_cast<std::uintptr_t>(g[REG_RBP]);
    info->pageFaultError = static_cast<std::uint64_t>(g[REG_ERR]);
}

// Entry point for the fatal signals. The first thread to raise the counter writes the report; a
// later entry either ends the process, when the report itself faulted, or parks its thread so that
// it cannot disturb the report.
void OnFatalSignal(int signal, siginfo_t* si, void* context) {
    CrashInfo& info = g_info;
    if (g_entered.fetch_add(1) != 0) {
        // The report itself faulted: say so, and end.
        if (g_reportingThread.load() == CurrentThreadId()) {
            if (g_failureHandler) g_failureHandler(info);
            Exit(1);
        }
        // Another thread is reporting: wait for it to end the process.
        for (;;) ::pause();
    }
    // Stored before anything that could fault, so that a nested fault is recognised as the
    // report's own.
    g_reportingThread.store(CurrentThreadId());
    info = CrashInfo{};
    info.signal = signal;
    info.signalCode = si ? si->si_code : 0;
    info.faultAddress = si ? reinterpret_cast<std::uintptr_t>(si->si_addr) : 0;
    info.threadId = CurrentThreadId();
    if (context) FillFromContext(&info, static_cast<const ucontext_t*>(context));
    // The larger value comes first because the subtraction is unsigned. A fault at 0x7000 with the
    // stack pointer at 0x7010 gives 16, which counts as near; running off the end of a stack
    // typically looks like this.
    const std::uintptr_t distance = info.faultAddress > info.stackPointer ? info.faultAddress - info.stackPointer
                                                                          : info.stackPointer - info.faultAddress;
    info.nearStackPointer = signal == SIGSEGV && distance < 64 * 1024;
    info.frames.threadId = info.threadId;
    TakeFrames(&info.frames, info.programCounter, 2);
    if (g_handler) g_handler(info);
    Exit(1);
}

// The counterpart of OnFatalSignal for std::terminate, sharing its counter and record. There is no
// signal context here, so the registers are those of this function, and signal stays at the value
// CrashInfo starts with.
void OnTerminate() {
    if (g_entered.fetch_add(1) != 0) {
        if (g_reportingThread.load() == CurrentThreadId()) {
            if (g_failureHandler) g_failureHandler(g_info);
            Exit(1);
        }
        for (;;) ::pause();
    }
    g_reportingThread.store(CurrentThreadId());
    CrashInfo& info = g_info;
    info = CrashInfo{};
    info.threadId = CurrentThreadId();
    ucontext_t uc;
    if (::getcontext(&uc) == 0) FillFromContext(&info, &uc);
    // Replaces the address inside this function with the one it returns to, in the code that
    // called the terminate handler.
    info.programCounter = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    info.frames.threadId = info.threadId;
    TakeFrames(&info.frames, 0, 1);
    if (g_handler) g_handler(info);
    Exit(1);
}

void OnSnapshotSignal(int, siginfo_t*, void*) {
    // A thread that answers after its wait has run out finds another target or 0 here, and leaves
    // the shared frames alone.
    if (g_snapshotTarget.load() != CurrentThreadId()) return;
    g_snapshotFrames.threadId = CurrentThreadId();
    TakeFrames(&g_snapshotFrames, 0, 2);
    // Set last: the waiting thread copies the frames as soon as it sees this.
    g_snapshotDone.store(1);
}

void SleepMs(long ms) {
    struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the remaining time back into ts, so the loop sleeps only for
    // the rest.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Reads lower-case hex digits up to end or the first other character and returns how many it took,
// so the caller can step over them. "7f-" yields 0x7f and 2; no digits yield 0 and 0.
std::size_t ParseHex(const char* p, const char* end, std::uintptr_t* out) {
    std::uintptr_t v = 0;
    std::size_t n = 0;
    while (p + n < end) {
        char c = p[n];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) break;
        v = v * 16 + static_cast<std::uintptr_t>(d);
        ++n;
    }
    *out = v;
    return n;
}

// Finds the GNU build ID in the module's mapped memory by walking the ELF header, the program
// headers and the notes. Each read goes through SafeRead, so an unmapped part ends the search
// instead of faulting. The size is set only once the bytes have been read in full.
void ReadBuildId(Module* m) {
    Elf64_Ehdr eh;
    if (!SafeRead(m->base, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return;
    // A fixed-position executable stores absolute addresses; in other modules they count from the
    // load address.
    std::uintptr_t bias = eh.e_type == ET_EXEC ? 0 : m->base;
    for (int i = 0; i < eh.e_phnum && i < 64; ++i) {
        Elf64_Phdr ph;
        if (!SafeRead(m->base + eh.e_phoff + static_cast<std::uintptr_t>(i) * sizeof ph, &ph, sizeof ph)) return;
        if (ph.p_type != PT_NOTE) continue;
        std::uintptr_t at = bias + ph.p_vaddr, end = at + ph.p_memsz;
        while (at + sizeof(Elf64_Nhdr) <= end) {
            Elf64_Nhdr nh;
            if (!SafeRead(at, &nh, sizeof nh)) break;
            std::uintptr_t name = at + sizeof nh;
            // Name and body are each padded to 4 bytes. A 12-byte header, a 4-byte name and a
            // 20-byte ID put the next note 36 bytes on.
            std::uintptr_t desc = name + ((nh.n_namesz + 3) & ~3u);
            // 4 is the length of "GNU" with its terminator. The size check keeps the ID within the
            // module's array.
            if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && nh.n_descsz <= sizeof m->buildId) {
                if (SafeRead(desc, m->buildId, nh.n_descsz)) m->buildIdSize = nh.n_descsz;
                return;
            }
            at = desc + ((nh.n_descsz + 3) & ~3u);
        }
    }
}

}  // namespace

// The kernel's thread id, the same number that /proc/self/task lists and tgkill takes.
std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// An alternate stack belongs to one thread, so each thread that should survive its own stack
// overflow has to call this itself. Repeated calls cost only the check of the flag.
bool EnsureAlternateStack() {
    if (t_altStack.ready) return true;
    stack_t current {};
    // An existing stack is kept when it is big enough; a smaller one is replaced.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kAltStackSize) {
        t_altStack.ready = true;
        return true;
    }
    // Kept for the thread's life: the kernel uses it after any later fault.
    void* memory = std::malloc(kAltStackSize);
    if (!memory) return false;
    stack_t stack {};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        std::free(memory);
        return false;
    }
    // From here the thread-local object owns the memory and frees it at thread end.
    t_altStack.memory = memory;
    t_altStack.ready = true;
    return true;
}

// This handler runs when the main report faults. The record it receives is the one being reported,
// filled as far as the first entry got.
void SetFailureHandler(Handler handler) { g_failureHandler = handler; }

// Prepares the process for crash reports and returns false when a signal could not be hooked; the
// other hooks are still set in that case. Only the calling thread gets an alternate stack here.
bool Install(Handler handler) {
    g_handler = handler;
    // Loads the unwinder now, so a crash never has to.
    void* warm[4];
    ::backtrace(warm, 4);
    std::time_t now = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    g_utcOffset = local.tm_gmtoff;
    EnsureAlternateStack();
    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    // SA_NODEFER lets a fault inside the handler enter it again, where g_entered notices it.
    // Without it the signal would be blocked, and the kernel would kill the process before the
    // failure handler ran.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    bool ok = true;
    // The call stands before "&& ok" so that a failed signal does not keep the later ones from
    // being hooked.
    for (int s : kFatalSignals) ok = ::sigaction(s, &sa, nullptr) == 0 && ok;
    struct sigaction snap {};
    snap.sa_sigaction = OnSnapshotSignal;
    // SA_RESTART resumes many of the system calls that a snapshot interrupts in a healthy thread.
    snap.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&snap.sa_mask);
    ok = ::sigaction(SnapshotSignal(), &snap, nullptr) == 0 && ok;
    std::set_terminate(OnTerminate);
    return ok;
}

// Copies memory through the kernel, which reports an unmapped address as an error where a plain
// read would raise a signal. A partial copy counts as failure, though out may already hold some
// bytes.
bool SafeRead(std::uintptr_t address, void* out, std::size_t size) {
    struct iovec local {out, size};
    struct iovec remote {reinterpret_cast<void*>(address), size};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Collects the stacks of the other threads, one after another: signal a thread, wait up to 100
// times 2 ms for its answer, copy the shared frames. Returns how many entries of out were filled.
// The directory is read by direct system call into a stack buffer, which avoids the allocation
// opendir makes.
int SnapshotOtherThreads(Frames* out, int maximum) {
    int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    const std::uint32_t self = CurrentThreadId();
    int filled = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n && filled < maximum;) {
            // The layout of the kernel's directory records. They vary in length, so reclen leads
            // to the next one.
            struct Entry {
                std::uint64_t ino;
                std::int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            auto* e = reinterpret_cast<Entry*>(buffer + at);
            at += e->reclen;
            std::uint32_t tid = static_cast<std::uint32_t>(std::strtoul(e->name, nullptr, 10));
            // The names "." and ".." parse as 0 and are skipped here; the calling thread has its
            // own trace.
            if (tid == 0 || tid == self) continue;
            // Cleared before the target is named, or the new target's answer could be wiped out.
            g_snapshotDone.store(0);
            g_snapshotTarget.store(tid);
            // The signal cannot be sent when the thread has ended since the directory was read; it
            // is then left out.
            if (::syscall(SYS_tgkill, ::getpid(), tid, SnapshotSignal()) != 0) continue;
            // A thread that has the signal blocked is left out after a short wait.
            for (int i = 0; i < 100 && !g_snapshotDone.load(); ++i) SleepMs(2);
            if (g_snapshotDone.load()) out[filled++] = g_snapshotFrames;
            // From now on a late answer from this thread is ignored.
            g_snapshotTarget.store(0);
        }
    }
    ::close(dir);
    return filled;
}

// Builds the module list from the process's memory map. Mappings of the same file are merged into
// one entry spanning the first to the last of them, and the build IDs are read afterwards. The
// static buffer serves one caller at a time.
int ListModules(Module* out, int maximum) {
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    static char buffer[1 << 16];
    int count = 0;
    std::size_t held = 0;
    for (;;) {
        // New bytes go behind the unfinished line kept from the previous read.
        ssize_t n = ::read(fd, buffer + held, sizeof buffer - held);
        if (n <= 0 && held == 0) break;
        held += n > 0 ? static_cast<std::size_t>(n) : 0;
        char* line = buffer;
        char* end = buffer + held;
        char* nl;
        while ((nl = static_cast<char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)))) != nullptr) {
            std::uintptr_t start = 0, stop = 0, offset = 0;
            // A line looks like "1000-3000 r-xp 00002000 08:01 42 /usr/lib/x.so": start, end,
            // permissions, file offset, device, inode and path.
            char* p = line + ParseHex(line, nl, &start);
            if (p < nl && *p == '-') ++p;
            p += ParseHex(p, nl, &stop);
            while (p < nl && *p == ' ') ++p;
            p += 5;  // permissions and a blank
            p += ParseHex(p, nl, &offset);
            // Anonymous memory and names such as "[heap]" hold no "/", so those lines are passed
            // over.
            char* path = static_cast<char*>(std::memchr(p, '/', static_cast<std::size_t>(nl - p > 0 ? nl - p : 0)));
            if (path && p < nl) {
                std::size_t length = static_cast<std::size_t>(nl - path);
                Module* existing = nullptr;
                for (int i = 0; i < count; ++i) {
                    // The terminator check demands the whole path; otherwise "/lib/a" would match
                    // an entry for "/lib/a.so".
                    if (std::strncmp(out[i].path, path, length) == 0 && out[i].path[length] == '\0') existing = &out[i];
                }
                if (existing) {
                    // With base 0x1000, a further mapping that ends at 0x9000 makes the size
                    // 0x8000, gaps included.
                    if (stop > existing->base + existing->size) existing->size = stop - existing->base;
                } else if (offset == 0 && count < maximum && length < sizeof out[0].path) {
                    // A module starts only with the mapping at file offset 0, because that is
                    // where the ELF header read by ReadBuildId lies.
                    Module& m = out[count++];
                    m = Module{};
                    m.base = start;
                    m.size = stop - start;
                    std::memcpy(m.path, path, length);
                    m.path[length] = '\0';
                }
            }
            line = nl + 1;
        }
        // Moves the part after the last newline to the front, to be completed by the next read.
        held = static_cast<std::size_t>(end - line);
        std::memmove(buffer, line, held);
        if (n <= 0) break;
    }
    ::close(fd);
    for (int i = 0; i < count; ++i) ReadBuildId(&out[i]);
    return count;
}

// Returns a descriptor for CloseFile, or -1. An existing file is emptied, and a link at the final
// name makes the call fail.
int CreateReportFile(const char* path) {
    // Owner-only: the report may hold memory of the process.
    return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Repeats after partial writes and interruptions until everything is out. On false, part of the
// data may already be written.
bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Takes the -1 of a failed CreateReportFile without harm.
void CloseFile(int fd) {
    if (fd >= 0) ::close(fd);
}

bool FolderExists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

// Makes the last folder of the path only; its parent must exist. EEXIST alone is not enough for
// success, since a file could stand there.
bool MakeFolder(const char* path) {
    if (::mkdir(path, 0700) == 0) return true;
    return (errno == EEXIST || errno == EACCES) && FolderExists(path);
}

// Runs the program open at fd in a child. True means only that the fork worked: a failed user
// change or exec shows as exit code 127, and the child is not waited for here. The child clears
// close-on-exec, so the descriptor stays open in the new program. A negative runAsUid keeps the
// current user.
bool SpawnDescriptor(int fd, char* const* argv, long runAsUid, long runAsGid) {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (runAsUid >= 0) {
            gid_t gid = static_cast<gid_t>(runAsGid);
            // The groups change first, because giving up root with setuid also gives up the right
            // to change them.
            if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(runAsUid)) != 0) {
                ::_exit(127);
            }
        }
        ::fcntl(fd, F_SETFD, 0);
        ::fexecve(fd, argv, environ);
        ::_exit(127);
    }
    return true;
}

// Computes local time by arithmetic from the offset stored at install, without the C library's
// time zone code. The offset stays as it was then.
LocalTime Now() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    long long t = static_cast<long long>(ts.tv_sec) + g_utcOffset;
    // Rounds down for times before 1970 as well: t = -1 gives day -1 and second 86399, not day 0
    // and a negative second.
    long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long long secs = t - days * 86400;
    // Civil date from days since 1970-01-01.
    long long z = days + 719468;
    // An era is 400 years, or 146097 days, and years start in March so that the leap day comes
    // last. For 1970-01-01, z is 719468, giving era 4, day of era 135080, year of era 369 and day
    // of year 306.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Day of year 306 gives mp 10, so January, day 1; January and
    // February belong to the next calendar year, hence 369 + 1600 + 1 = 1970.
    long long mp = (5 * doy + 2) / 153;
    LocalTime out;
    out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    out.year = static_cast<int>(yoe + era * 400 + (out.month <= 2 ? 1 : 0));
    out.hour = static_cast<int>(secs / 3600);
    out.minute = static_cast<int>(secs / 60 % 60);
    out.second = static_cast<int>(secs % 60);
    out.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    return out;
}

// Skips exit handlers and static destructors, which could hang or fault in a damaged process.
void Exit(int code) { ::_exit(code); }

// Ends the process by SIGALRM after the given time, in case a report hangs. The default action is
// restored first, so no handler of the program can swallow the signal; 0 seconds cancels a pending
// alarm.
void StartWatchdog(unsigned seconds) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(SIGALRM, &sa, nullptr);
    ::alarm(seconds);
}

namespace {

struct Symbol {
    std::uintptr_t start;
    std::uintptr_t size;
    // Offset of the name's text in g_symbolNames.
    std::uint32_t name;
};
// Filled once at install; only read afterwards.
std::vector<Symbol>* g_symbols = nullptr;
// Held by plain pointers that nothing here frees, so the tables stay usable while static objects
// are being destroyed.
std::vector<char>* g_symbolNames = nullptr;
char g_exePath[256] = {};

bool ReadAt(int fd, std::uint64_t offset, void* out, std::size_t size) {
    return ::pread(fd, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

}  // namespace

// Reads the executable's function symbols into sorted tables for ResolveFunction. It allocates
// memory, so it belongs before a crash, not in a handler. False means no symbols were found or the
// file could not be read.
bool LoadSymbols() {
    if (g_symbols) return true;
    ssize_t n = ::readlink("/proc/self/exe", g_exePath, sizeof g_exePath - 1);
    if (n <= 0) return false;
    g_exePath[n] = '\0';
    int fd = ::open(g_exePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    Elf64_Ehdr header{};
    bool ok = ReadAt(fd, 0, &header, sizeof header) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
              header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_shentsize == sizeof(Elf64_Shdr);
    std::vector<Elf64_Shdr> sections(ok ? header.e_shnum : 0);
    ok = ok && ReadAt(fd, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr));
    auto symbols = std::make_unique<std::vector<Symbol>>();
    auto names = std::make_unique<std::vector<char>>();
    // The full symbol table is tried first; the dynamic one, which remains in a stripped file, is
    // used only when the first pass found nothing.
    for (int pass = 0; ok && pass < 2 && symbols->empty(); ++pass) {
        const std::uint32_t wanted = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
        for (const Elf64_Shdr& table : sections) {
            if (table.sh_type != wanted || table.sh_entsize != sizeof(Elf64_Sym) || table.sh_link >= sections.size()) {
                continue;
            }
            // A symbol table's link field is the index of the section holding its names.
            const Elf64_Shdr& strings = sections[table.sh_link];
            // Bounded: a symbol table of a broken file is not read whole.
            if (table.sh_size > (256u << 20) || strings.sh_size > (256u << 20)) continue;
            std::vector<Elf64_Sym> entries(table.sh_size / sizeof(Elf64_Sym));
            // One byte more than the section, for the terminator set below, so that even the last
            // name ends inside the buffer.
            names->resize(strings.sh_size + 1);
            if (!ReadAt(fd, table.sh_offset, entries.data(), entries.size() * sizeof(Elf64_Sym)) ||
                !ReadAt(fd, strings.sh_offset, names->data(), strings.sh_size)) {
                continue;
            }
            names->back() = '\0';
            for (const Elf64_Sym& e : entries) {
                // Value 0 marks a function imported from elsewhere. The name check keeps the
                // offset inside the text read.
                if (ELF64_ST_TYPE(e.st_info) == STT_FUNC && e.st_value != 0 && e.st_name < strings.sh_size) {
                    symbols->push_back({static_cast<std::uintptr_t>(e.st_value),
                                        static_cast<std::uintptr_t>(e.st_size), e.st_name});
                }
            }
            // Stops at the first table read, because the stored name offsets fit only the text now
            // in names.
            break;
        }
    }
    ::close(fd);
    std::sort(symbols->begin(), symbols->end(), [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
    g_symbolNames = names.release();
    // Published last: ResolveFunction takes a set g_symbols as the sign that the names are there
    // too.
    g_symbols = symbols.release();
    return !g_symbols->empty();
}

// Names the function holding an address, for the main executable only, since only its symbols were
// loaded. The name points into the stored table and must not be freed.
bool ResolveFunction(const Module& module, std::uintptr_t address, const char** name, std::uintptr_t* offset) {
    if (!g_symbols || g_symbols->empty() || std::strcmp(module.path, g_exePath) != 0 || address < module.base) {
        return false;
    }
    // Position-independent: symbol values count from the load address.
    const std::uintptr_t at = address - module.base;
    // Finds the first symbol that starts after the address; the one before it is the candidate.
    // With starts 0x100, 0x200 and 0x300, address 0x250 ends with lo = 2, so 0x200 is taken with
    // offset 0x50.
    std::size_t lo = 0, hi = g_symbols->size();
    while (lo < hi) {
        std::size_t mid = (lo + hi) / 2;
        if ((*g_symbols)[mid].start <= at) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0) return false;
    const Symbol& symbol = (*g_symbols)[lo - 1];
    // Rejects an address in the gap behind a function. A symbol without a size is accepted for
    // anything up to the next start.
    if (symbol.size != 0 && at - symbol.start >= symbol.size) return false;
    *name = g_symbolNames->data() + symbol.name;
    *offset = at - symbol.start;
    return true;
}

bool LookUpSourceLines(const Module& module, const std::uintptr_t* addresses, int count, SourceLine* out) {
    for (int i = 0; i < count; ++i) out[i] = SourceLine{{}, 0};
    if (count <= 0) return true;
    static const char* const kTools[] = {"/usr/bin/addr2line", "/bin/addr2line"};
    const char* tool = nullptr;
    for (const char* t : kTools) {
        if (::access(t, X_OK) == 0) {
            tool = t;
            break;
        }
    }
    if (!tool) return false;
    constexpr int kMax = 64;
    // Static, which keeps the load on the handler's stack small but allows one caller at a time.
    static char words[kMax][24];
    static char* argv[kMax + 4];
    int n = 0;
    static char flag[] = "-e";
    argv[n++] = const_cast<char*>(tool);
    argv[n++] = flag;
    argv[n++] = const_cast<char*>(module.path);
    const int used = count < kMax ? count : kMax;
    for (int i = 0; i < used; ++i) {
        // A return address points behind its call: look up the call itself.
        const std::uintptr_t at = addresses[i] - module.base - (addresses[i] > module.base ? 1 : 0);
        // A return address of base + 0x1235 is passed as "0x1234".
        std::snprintf(words[i], sizeof words[i], "0x%lx", static_cast<unsigned long>(at));
        argv[n++] = words[i];
    }
    argv[n] = nullptr;
    int pipeFds[2];
    // Both ends close on exec; the copy that dup2 makes on descriptor 1 does not, and it carries
    // the tool's output.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 2);
        ::execve(tool, argv, environ);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    static char text[1 << 15];
    std::size_t held = 0;
    // Reads until the tool ends. The parent has closed its own write end by now; with it open, the
    // end of the output would never arrive.
    for (;;) {
        ssize_t r = ::read(pipeFds[0], text + held, sizeof text - 1 - held);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        held += static_cast<std::size_t>(r);
        if (held >= sizeof text - 1) break;
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    text[held] = '\0';
    // One line per address: "path:line" or "??:0", maybe with a note behind.
    char* line = text;
    for (int i = 0; i < used && *line; ++i) {
        char* end = std::strchr(line, '\n');
        if (end) *end = '\0';
        // The last colon parts path from line, and atoi stops at a note behind the number:
        // "/src/main.cpp:42 (discriminator 3)" gives "main.cpp" and 42.
        char* colon = std::strrchr(line, ':');
        if (colon && line[0] != '?') {
            *colon = '\0';
            const char* file = std::strrchr(line, '/');
            file = file ? file + 1 : line;
            const std::size_t length = std::min(std::strlen(file), sizeof out[i].file - 1);
            std::memcpy(out[i].file, file, length);
            out[i].file[length] = '\0';
            out[i].line = std::atoi(colon + 1);
        }
        if (!end) break;
        line = end + 1;
    }
    return true;
}

namespace {

// The core pattern with the parts this process can fill.
void ExpandCorePattern(const char* pattern, int pid, char* out, std::size_t size) {
    // Expands "core.%e.%p" for /usr/bin/tool and pid 42 to "core.tool.42". Output that does not
    // fit is cut, with room kept for the terminator.
    std::size_t used = 0;
    auto put = [&](const char* piece) {
        while (*piece && used + 1 < size) out[used++] = *piece++;
    };
    char number[24];
    for (const char* p = pattern; *p && *p != '\n'; ++p) {
        if (*p != '%' || !p[1]) {
            char one[2] = {*p, 0};
            put(one);
            continue;
        }
        ++p;
        if (*p == 'p' || *p == 'P') {
            std::snprintf(number, sizeof number, "%d", pid);
            put(number);
        } else if (*p == 'e') {
            const char* slash = std::strrchr(g_exePath, '/');
            // The system's name of a process: at most 15 bytes of its file name.
            const char* name = slash ? slash + 1 : g_exePath;
            char comm[16] = {};
            std::memcpy(comm, name, std::min<std::size_t>(std::strlen(name), sizeof comm - 1));
            put(comm);
        } else if (*p == '%') {
            put("%");
        } else {
            // Other specifiers stay as written, so the resulting path then matches no real file
            // name.
            char piece[3] = {'%', *p, 0};
            put(piece);
        }
    }
    out[used] = '\0';
}

// Leaves an empty text when the pattern cannot be read. A trailing newline is kept;
// ExpandCorePattern stops at it.
void ReadCorePattern(char* pattern, std::size_t size) {
    pattern[0] = '\0';
    int fd = ::open("/proc/sys/kernel/core_pattern", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = ::read(fd, pattern, size - 1);
    ::close(fd);
    pattern[n > 0 ? n : 0] = '\0';
}

}  // namespace

// Puts into words where a core would go: nowhere when the limit is 0, to a program when the
// pattern starts with "|", otherwise to a file by the pattern.
void DescribeCoreFile(char* out, std::size_t size) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0) {
        std::snprintf(out, size, "no core file: the core size limit is 0");
        return;
    }
    char pattern[256];
    ReadCorePattern(pattern, sizeof pattern);
    if (pattern[0] == '|') {
        char* end = std::strchr(pattern, '\n');
        if (end) *end = '\0';
        std::snprintf(out, size, "core file handed to %s", pattern + 1);
        return;
    }
    std::snprintf(out, size, "core file pattern %s", pattern);
}

// Writes a core while this process lives on: a forked copy aborts, and the parent works out the
// file name from the pattern. The copy has the same memory but only the calling thread. On false,
// path may still hold the name that was tried.
bool WriteCoreFile(char* path, std::size_t size) {
    path[0] = '\0';
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur == 0) return false;
    char pattern[256];
    ReadCorePattern(pattern, sizeof pattern);
    // A core piped to a program leaves no file to name here.
    if (pattern[0] == '|' || pattern[0] == '\0') return false;
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The copy ends the way that makes the system write its core.
        struct sigaction sa {};
        // Without the default action the copy would run OnFatalSignal instead of dumping its core.
        sa.sa_handler = SIG_DFL;
        ::sigaction(SIGABRT, &sa, nullptr);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGABRT);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(SIGABRT);
        ::_exit(1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFSIGNALED(status) || !WCOREDUMP(status)) return false;
    char expanded[256];
    ExpandCorePattern(pattern, pid, expanded, sizeof expanded);
    // A relative pattern is resolved against the working directory, which the copy shares with
    // this process.
    if (expanded[0] == '/') {
        std::snprintf(path, size, "%s", expanded);
    } else {
        char cwd[200];
        if (!::getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
        std::snprintf(path, size, "%s/%s", cwd, expanded);
    }
    // The kernel adds ".<pid>" when the pattern names no pid and core_uses_pid is set.
    if (std::strstr(pattern, "%p") == nullptr && !FileExists(path)) {
        // For pid 42, "/tmp/core" becomes "/tmp/core.42".
        std::size_t used = std::strlen(path);
        std::snprintf(path + used, size - used, ".%d", pid);
    }
    return FileExists(path);
}

}  // namespace platform::crash
