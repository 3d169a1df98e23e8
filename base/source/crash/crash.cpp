// Everything that runs at crash time works on memory set aside at install
// and on raw system calls: the heap and locks of a crashed process may be broken.

#include "base/crash/crash.h"

#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/module/using.h"
#include "base/process/process.h"
#include "platform/process.h"
#include "platform/user.h"

// Report texts are cut to their fixed fields on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

namespace Corvane::Debug {

namespace pc = platform::crash;

namespace {

// Registration starts at slot 1, so 16 slots hold 15 callbacks, two of which InstallCrashHandler
// takes.
constexpr int kCallbackSlots = 16;
constexpr int kMaxAttachments = 16;
constexpr int kMaxModules = 256;
constexpr std::size_t kLineLimit = 509;

// Filled by the setup calls and read at crash time. The strings are fixed arrays, so the crash
// path can use them without the heap; text that is too long was cut when it was copied in.
struct InstalledState {
    ReportConfig config{};
    char programPath[260] = {};
    char programFolder[260] = {};
    char programBaseName[64] = {};
    char userName[128] = "<unknown>";
    char computerName[256] = "<unknown>";
    ReportCallback callbacks[kCallbackSlots] = {};
    int callbackCount = 0;
    char attachments[kMaxAttachments][260] = {};
    int attachmentCount = 0;
    char reportPath[260] = {};
    // The checked reporter, held open from install on.
    Process::VerifiedExecutable* reporter = nullptr;
    // Both ids stay -1 unless SetReporterPath finds a desktop user for an elevated process.
    long reporterUid = -1;
    long reporterGid = -1;
};

InstalledState g_state;
// Guards g_state in the setup calls. OnCrash and what it runs here read g_state without it: the
// crashed thread might be holding it, and the report would then wait for ever.
std::mutex g_setupLock;
// Static, so that FailureFile can still read the summary and detail after a later report step has
// failed.
ErrorContext g_context;
// Slot 0 takes the crashed thread, the others follow. Static storage keeps these large arrays off
// the stack, which may be nearly used up after a stack overflow.
pc::Frames g_threads[pc::kMaxThreads];
pc::Module g_modules[kMaxModules];
// Stays 0 until WriteErrorLog lists the modules. Until then ModuleFor finds nothing and address
// lines carry an empty module name.
int g_moduleCount = 0;
char g_textA[pc::kMaxFrames * 320];
// The 64 extra bytes hold the two DBG-OPTIONS lines around the frames, 27 and 14 characters long.
char g_textB[pc::kMaxFrames * 320 + 64];

// Windows exception codes and their names. ExceptionCodeOf maps signals onto some of them, so that
// a report reads the same whichever system raised the fault.
const struct {
    std::uint32_t code;
    const char* name;
} kExceptionNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};

// Codes for signals the system's exception table has no entry for.
constexpr std::uint32_t kAbortCode = 0x40000015;
// Stands for signal 0. It has no entry in the table above; DescribeCrash deals with signal 0
// before it asks for a name.
constexpr std::uint32_t kCppExceptionCode = 0xE06D7363;

void Append(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Writes at the terminating zero, so the buffer must already hold a terminated string. A full
// buffer is left alone and a long text is cut: with a size of 10 and 7 characters used, 2 more fit
// before the terminator.
void Append(char* buffer, std::size_t size, const char* format, ...) {
    std::size_t used = std::strlen(buffer);
    if (used + 1 >= size) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer + used, size - used, format, args);
    va_end(args);
}

// Takes null as empty text and cuts to size - 1 characters, always terminated.
void Copy(char* out, std::size_t size, const char* text) {
    std::snprintf(out, size, "%s", text ? text : "");
}

// Lines of at most 509 bytes, each with a line feed.
class ReportWriter {
public:
    explicit ReportWriter(int fd) : fd_(fd) {}
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        // 509 characters plus the terminator, whose place the line feed takes, so the line that
        // goes out is not a C string.
        char line[kLineLimit + 2];
        va_list args;
        va_start(args, format);
        int n = format ? std::vsnprintf(line, kLineLimit + 1, format, args) : 0;
        va_end(args);
        // vsnprintf returns the length the full text would have had. A text of 600 characters
        // gives 600, is held to 509 and gets its line feed at index 509; a format error gives an
        // empty line.
        std::size_t length = n < 0 ? 0 : (static_cast<std::size_t>(n) > kLineLimit ? kLineLimit : static_cast<std::size_t>(n));
        line[length++] = '\n';
        pc::WriteAll(fd_, line, length);
    }
    // Has no length limit and adds no line feed; the text must bring its own.
    void Raw(const char* text) { pc::WriteAll(fd_, text, std::strlen(text)); }

private:
    int fd_;
};

const char* FileNamePart(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

const pc::Module* ModuleFor(std::uintptr_t address) {
    for (int i = 0; i < g_moduleCount; ++i) {
        // Comparing the distance from the base, not base + size, cannot overflow for a module at
        // the top of the address space.
        if (address >= g_modules[i].base && address - g_modules[i].base < g_modules[i].size) return &g_modules[i];
    }
    return nullptr;
}

const char* ModuleNameFor(std::uintptr_t address) {
    const pc::Module* m = ModuleFor(address);
    return m ? FileNamePart(m->path) : "";
}

// Adds to what the buffer holds, as FrameLine does, so FramesText can build a whole stack in one
// buffer.
void AddressLine(char* out, std::size_t size, std::uintptr_t address) {
    Append(out, size, "DBG-ADDR<%" PRIxPTR ">(\"%s\")", address, ModuleNameFor(address));
}

// The frame's function and offset (and source line when known), or its
// address line when no function holds it.
void FrameLine(char* out, std::size_t size, std::uintptr_t address, const pc::SourceLine* source) {
    const pc::Module* m = ModuleFor(address);
    const char* function = nullptr;
    std::uintptr_t offset = 0;
    if (!m || !pc::ResolveFunction(*m, address, &function, &offset)) {
        AddressLine(out, size, address);
        return;
    }
    char head[64];
    // Address 0x401000 in app.exe gives "00401000 app.exe", 16 characters, which the next line
    // pads to 21 so that the function names line up.
    std::snprintf(head, sizeof head, "%08" PRIXPTR " %s", address, FileNamePart(m->path));
    Append(out, size, "%-21s %s+%" PRIuPTR, head, function, offset);
    if (source && source->file[0]) Append(out, size, " (%s,%d)", source->file, source->line);
}

pc::SourceLine g_sources[pc::kMaxFrames];

// Source lines of the frames that lie in the executable, from its debug data.
void LookUpSources(const pc::Frames& frames) {
    // Clears what an earlier report left. A line with an empty file name makes FrameLine leave the
    // source part out.
    for (auto& line : g_sources) line = pc::SourceLine{{}, 0};
    const pc::Module* exe = frames.count > 0 ? ModuleFor(frames.addresses[0]) : nullptr;
    std::uintptr_t wanted[pc::kMaxFrames];
    int index[pc::kMaxFrames];
    int count = 0;
    for (int i = 0; i < frames.count; ++i) {
        const pc::Module* m = ModuleFor(frames.addresses[i]);
        const char* function = nullptr;
        std::uintptr_t offset = 0;
        if (!m || !pc::ResolveFunction(*m, frames.addresses[i], &function, &offset)) continue;
        exe = m;
        // Frames without a function are left out of the request, so index keeps the way back: if
        // frames 0 and 2 are wanted, index is {0, 2} and the second result belongs to frame 2.
        index[count] = i;
        wanted[count++] = frames.addresses[i];
    }
    static pc::SourceLine found[pc::kMaxFrames];
    // On failure g_sources stays blank and the stack is printed without source lines.
    if (!exe || count == 0 || !pc::LookUpSourceLines(*exe, wanted, count, found)) return;
    for (int k = 0; k < count; ++k) g_sources[index[k]] = found[k];
}

// Writes the readable stack to textA and, unless textB is null, the same frames as plain address
// lines to textB. With withSources set, LookUpSources must have run for these very frames, as
// g_sources is matched by frame index.
void FramesText(const pc::Frames& frames, char* textA, std::size_t sizeA, char* textB, std::size_t sizeB,
                bool withSources) {
    textA[0] = '\0';
    if (textB) {
        textB[0] = '\0';
        Append(textB, sizeB, "DBG-OPTIONS<FunctionsOnly>\n");
    }
    for (int i = 0; i < frames.count; ++i) {
        FrameLine(textA, sizeA, frames.addresses[i], withSources ? &g_sources[i] : nullptr);
        Append(textA, sizeA, "\n");
        if (textB) {
            AddressLine(textB, sizeB, frames.addresses[i]);
            Append(textB, sizeB, "\n");
        }
    }
    if (textB) Append(textB, sizeB, "DBG-OPTIONS<>\n");
}

// Uses Raw because a stack text is far longer than the 509 bytes Printf would keep.
void Section(ReportWriter& w, const char* name, const char* text) {
    w.Raw("<");
    w.Raw(name);
    w.Raw(":>\n");
    w.Raw(text);
    w.Raw("\n<:");
    w.Raw(name);
    w.Raw(">\n\n");
}

void Heading(ReportWriter& w, const char* title) {
    w.Printf("%s", "");
    w.Printf("%s", "----------------------------------------");
    w.Printf("    %s", title);
    w.Printf("%s", "----------------------------------------");
    w.Printf("%s", "");
}

// Prints whole lines of 16 bytes, so 1024 bytes make 64 lines and a count that is no multiple of
// 16 is rounded up.
void DumpMemory(ReportWriter& w, std::uintptr_t address, int bytes) {
    for (int at = 0; at < bytes; at += 16) {
        std::uint8_t b[16];
        const std::uintptr_t line = address + static_cast<std::uintptr_t>(at);
        // The stack may end within the range or the pointer may be wild, so memory is read through
        // SafeRead, not directly. The first line that cannot be read ends the dump.
        if (!pc::SafeRead(line, b, sizeof b)) {
            w.Printf("%08" PRIXPTR ": <can't read from this address>", line);
            return;
        }
        char chars[17];
        for (int i = 0; i < 16; ++i) chars[i] = (b[i] >= 0x20 && b[i] < 0x7F) ? static_cast<char>(b[i]) : '.';
        chars[16] = '\0';
        w.Printf("%08" PRIXPTR ": %02X %02X %02X %02X  %02X %02X %02X %02X  %02X %02X %02X %02X  %02X %02X %02X %02X  %s",
                 line, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                 b[15], chars);
    }
}

void WriteRegistersAndMemory(ReportWriter& w, const pc::CrashInfo& info) {
    w.Printf("%s", "------------------------------------------------------------------------------");
    Heading(w, "x86 Registers");
    char line[400] = "";
    for (int i = 0; i < info.registerCount; ++i) {
        const pc::Register& r = info.registers[i];
        char value[32];
        // The digits follow the register width: 4 for 16 bits, 8 for 32 bits and 16 for anything
        // else.
        if (r.width == 16) {
            std::snprintf(value, sizeof value, "%4.4" PRIx64, r.value);
        } else if (r.width == 32) {
            std::snprintf(value, sizeof value, "%8.8" PRIx64, r.value);
        } else {
            std::snprintf(value, sizeof value, "%16.16" PRIx64, r.value);
        }
        Append(line, sizeof line, "%9s = %s", r.name, value);
        // Four registers share a line. With 18 registers the loop prints four full lines, and the
        // last two come out after it.
        if (i % 4 == 3) {
            w.Printf("%s", line);
            line[0] = '\0';
        }
    }
    if (line[0]) w.Printf("%s", line);
    w.Printf("%s", "");
    Heading(w, "Memory Dump");
    w.Printf("Code: %d bytes starting at (EIP = %08" PRIXPTR ")", 16, info.programCounter);
    w.Printf("%s", "");
    DumpMemory(w, info.programCounter, 16);
    w.Printf("%s", "");
    w.Printf("%s", "");
    w.Printf("Stack: %d bytes starting at (ESP = %08" PRIXPTR ")", 1024, info.stackPointer);
    w.Printf("%s", "");
    DumpMemory(w, info.stackPointer, 1024);
    w.Printf("%s", "");
    w.Printf("%s", "");
    w.Printf("%s", "------------------------------------------------------------------------------");
}

// The last resort when the report itself fails. It uses just the two texts in g_context, which
// OnCrash fills before it starts the report.
void FailureFile(const pc::CrashInfo&) {
    int fd = pc::CreateReportFile("exception-failed.txt");
    if (fd < 0) return;
    ReportWriter w(fd);
    w.Raw("Exception handler died\r\nOriginal exception:\r\n");
    w.Raw(g_context.summary);
    w.Raw("\r\n");
    w.Raw(g_context.detail);
    pc::CloseFile(fd);
}

// Fills the report fields first and runs the callbacks last, since WriteErrorLog builds its path
// and text from those fields.
void RunReport(ErrorContext& context) {
    ErrorReport& r = context.report;
    Copy(r.programPath, sizeof r.programPath, g_state.programPath);
    Copy(r.programFolder, sizeof r.programFolder, g_state.programFolder);
    Copy(r.programBaseName, sizeof r.programBaseName, g_state.programBaseName);
    pc::LocalTime t = pc::Now();
    // WriteErrorLog uses this text as the start of the log's file name.
    std::snprintf(r.timeText, sizeof r.timeText, "%04d-%02d-%02d %02d.%02d.%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    char errors[260];
    // The program folder keeps its final slash, so "/opt/app/" gives "/opt/app/Errors".
    std::snprintf(errors, sizeof errors, "%sErrors", r.programFolder);
    // The configured folder comes first, then Errors beside the program, then the program folder
    // itself, which is taken without a check.
    if (g_state.config.errorFolder[0] && pc::MakeFolder(g_state.config.errorFolder)) {
        Copy(r.errorFolder, sizeof r.errorFolder, g_state.config.errorFolder);
    } else if (pc::MakeFolder(errors)) {
        Copy(r.errorFolder, sizeof r.errorFolder, errors);
    } else {
        Copy(r.errorFolder, sizeof r.errorFolder, r.programFolder);
    }
    // The number is the low 16 bits in decimal, followed by the full code in hex: 0x00010020
    // prints as "#32 (0x00010020)". The description below repeats the title, so the title must be
    // ready first.
    std::snprintf(r.title, sizeof r.title, "ERROR #%u (0x%08x) %s", context.code & 0xFFFF, context.code,
                  "Fatal Exception");
    std::snprintf(r.description, sizeof r.description, "%.127s : error %u: %s", context.summary, context.code & 0xFFFF,
                  r.title);
    OutputString(r.description);
    OutputString("\n");
    r.message[0] = '\0';
    Append(r.message, sizeof r.message, "This application has encountered a critical error:\n\n%s\n", r.title);
    Append(r.message, sizeof r.message, "Program:\t%s\n", r.programPath);
    Append(r.message, sizeof r.message, "Exception:\t%s\n", context.summary);
    Append(r.message, sizeof r.message, "\n%s\n\n", context.detail);
    Append(r.message, sizeof r.message, "Crashed Thread:\t0x%08x\n", context.crash ? context.crash->threadId : 0u);
    // Callbacks run in the order they were registered, starting at slot 1. The order matters:
    // StartErrorReporter needs the path that WriteErrorLog stores.
    for (int i = 1; i <= g_state.callbackCount && i < kCallbackSlots; ++i) {
        if (g_state.callbacks[i]) g_state.callbacks[i](context);
    }
}

// Handles the crash from start to end and leaves through pc::Exit. The watchdog starts first, so
// that it covers every later step, in which a damaged process could hang.
void OnCrash(const pc::CrashInfo& info) {
    pc::StartWatchdog(20);
    ErrorContext& context = g_context;
    context.code = kFatalExceptionCode;
    context.exitCode = 1;
    // Borrowed from the caller and good only while this handler runs; callbacks must not keep it.
    context.crash = &info;
    DescribeCrash(info, context.summary, sizeof context.summary, context.detail, sizeof context.detail);
    RunReport(context);
    // The exit code is read back from the context, so a callback may have changed it from 1.
    pc::Exit(static_cast<int>(context.exitCode));
}

// Adds a slash only where the folder has none: "/opt/app" and "/opt/app/" both give
// "/opt/app/name". It returns out, so a call can be used as an argument.
const char* JoinFolder(const char* folder, const char* name, char* out, std::size_t size) {
    const std::size_t n = std::strlen(folder);
    std::snprintf(out, size, "%s%s%s", folder, (n > 0 && folder[n - 1] == '/') ? "" : "/", name);
    return out;
}

}  // namespace

// Returns the length of the name as stored, after any cut to the buffer size. A code outside the
// table still gets a text, so the caller need not check for failure.
int GetExceptionName(std::uint32_t code, char* buffer, std::size_t size) {
    const char* name = nullptr;
    for (const auto& e : kExceptionNames) {
        if (e.code == code) name = e.name;
    }
    if (!name) name = code == kAbortCode ? "ABORT" : "unknown exception";
    std::snprintf(buffer, size, "%s", name);
    return static_cast<int>(std::strlen(buffer));
}

// Turns a signal and its detail code into a Windows exception code. An integer division by zero
// arrives as SIGFPE with FPE_INTDIV, becomes 0xC0000094 and is later named INT_DIVIDE_BY_ZERO.
std::uint32_t ExceptionCodeOf(const pc::CrashInfo& info) {
    switch (info.signal) {
        case 0: return kCppExceptionCode;
        // A fault close to the stack pointer is taken for a stack overflow, any other for an
        // access violation.
        case SIGSEGV: return info.nearStackPointer ? 0xC00000FD : 0xC0000005;
        case SIGFPE:
            switch (info.signalCode) {
                case FPE_INTDIV: return 0xC0000094;
                case FPE_INTOVF: return 0xC0000095;
                case FPE_FLTDIV: return 0xC000008E;
                case FPE_FLTOVF: return 0xC0000091;
                case FPE_FLTUND: return 0xC0000093;
                case FPE_FLTRES: return 0xC000008F;
                case FPE_FLTINV: return 0xC0000090;
                default: return 0xC0000090;
            }
        case SIGILL: return info.signalCode == ILL_PRVOPC ? 0xC0000096 : 0xC000001D;
        case SIGBUS: return info.signalCode == BUS_ADRALN ? 0x80000002 : 0xC0000006;
        case SIGTRAP: return 0x80000003;
        case SIGABRT: return kAbortCode;
        // Any signal not listed is reported as NONCONTINUABLE_EXCEPTION.
        default: return 0xC0000025;
    }
}

// Writes a one-line summary and, where there is more to tell, a detail text. Signal 0 means an
// uncaught C++ exception. For other signals the detail is filled only for access violations and is
// empty otherwise.
void DescribeCrash(const pc::CrashInfo& info, char* summary, std::size_t summarySize, char* detail,
                   std::size_t detailSize) {
    detail[0] = '\0';
    // Addresses print as the system runtime prints pointers: zero-padded upper-case hex.
    if (info.signal == 0) {
        std::snprintf(summary, summarySize, "Unhandled C++ Exception at %04X:%016" PRIXPTR, info.codeSegment,
                      info.programCounter);
        std::snprintf(detail, detailSize, "%s", "Unknown Exception");
        // An exception_ptr cannot be looked into, so it is thrown again to reach what(). If there
        // is no current exception, or it is not a std::exception, "Unknown Exception" stays.
        if (std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                std::snprintf(detail, detailSize < 256 ? detailSize : 256, "%s", e.what());
            } catch (...) {
            }
        }
        return;
    }
    const std::uint32_t code = ExceptionCodeOf(info);
    char name[41];
    GetExceptionName(code, name, sizeof name);
    // An abort is shown with the system's own text for the signal in place of the name "ABORT".
    if (code == kAbortCode) std::snprintf(name, sizeof name, "%s", strsignal(info.signal));
    std::snprintf(summary, summarySize < 120 ? summarySize : 120, "0x%x (%s) at %04X:%016" PRIXPTR, code, name,
                  info.codeSegment, info.programCounter);
    if (code == 0xC0000005) {
        // Tests bits of the x86 page fault code: 0x10 is an instruction fetch, 0x2 a write. So
        // 0x14 gives "executed", 0x6 "written" and 0x4 "read". The fetch is tested first, as it is
        // the more exact answer.
        const char* kind = (info.pageFaultError & 0x10) ? "executed" : (info.pageFaultError & 0x2) ? "written" : "read";
        std::snprintf(detail, detailSize,
                      "The instruction at \"0x%016" PRIXPTR "\" referenced memory at \"0x%016" PRIXPTR
                      "\".\nThe memory could not be %s.",
                      info.programCounter, info.faultAddress, kind);
    }
}

// Gives a config with defaults to change before InstallCrashHandler. It uses std::string and
// therefore belongs to setup, not to crash time.
void InitReportConfig(ReportConfig* config, std::int32_t buildNumber) {
    // Clears the whole struct bytewise, so ReportConfig must stay a plain type without members
    // such as std::string.
    std::memset(config, 0, sizeof *config);
    Copy(config->programName, sizeof config->programName, "Bootstrapper");
    config->buildNumber = buildNumber;
    std::string module = platform::process::ModulePath();
    std::size_t cut = module.find_last_of('/');
    // The cut keeps the slash: "/opt/app/tool" gives "/opt/app/".
    Copy(config->moduleFolder, sizeof config->moduleFolder, cut == std::string::npos ? "" : module.substr(0, cut + 1).c_str());
    static const char* const kReporters[] = {"ZorviError.exe", "ZorviErrord.exe"};
    FindFirstExistingFile(config->reporterPath, kReporters, 2, config->moduleFolder);
}

// The order of names is the order of preference. Out is emptied first, so it holds "" when none of
// them exists.
bool FindFirstExistingFile(char out[260], const char* const* names, int count, const char* folder) {
    out[0] = '\0';
    for (int i = 0; i < count; ++i) {
        char path[260];
        JoinFolder(folder ? folder : "", names[i], path, sizeof path);
        if (pc::FileExists(path)) {
            Copy(out, 260, path);
            return true;
        }
    }
    return false;
}

// Returns false once 15 callbacks are in. The same callback may be registered twice and then runs
// twice.
bool RegisterReportCallback(ReportCallback callback) {
    std::lock_guard<std::mutex> guard(g_setupLock);
    const int next = g_state.callbackCount + 1;
    if (next >= kCallbackSlots) return false;
    // The slot is filled before the count covers it, because RunReport reads both without the
    // lock; it also skips a null slot.
    g_state.callbacks[next] = callback;
    g_state.callbackCount = next;
    return true;
}

int RegisteredCallbackCount() { return g_state.callbackCount; }

// A null path, or one past the sixteenth, is dropped without notice. The path is copied, so the
// caller may free its own.
void AddAttachment(const char* path) {
    std::lock_guard<std::mutex> guard(g_setupLock);
    if (!path || g_state.attachmentCount >= kMaxAttachments) return;
    Copy(g_state.attachments[g_state.attachmentCount++], 260, path);
}

// Forgets the attachments and nothing else: the handler, the callbacks and the reporter stay in
// place, so a crash after this call is still reported.
void Shutdown() {
    std::lock_guard<std::mutex> guard(g_setupLock);
    g_state.attachmentCount = 0;
}

namespace {
Using::ModuleUse g_module("Corvane::Debug", &Shutdown);
}  // namespace

// Writes straight to standard error, without stdio's buffers and locks, since RunReport calls it
// during a crash.
void OutputString(const char* text) {
    if (text) pc::WriteAll(2, text, std::strlen(text));
}

// Replaces the reporter. The old one is deleted before the new path is looked at, so an empty path
// or one that fails the check leaves no reporter, and StartErrorReporter then does nothing.
void SetReporterPath(const char* path) {
    std::lock_guard<std::mutex> guard(g_setupLock);
    Copy(g_state.config.reporterPath, sizeof g_state.config.reporterPath, path);
    delete g_state.reporter;
    g_state.reporter = nullptr;
    if (!path || !*path) return;
    // Opened and checked now, because this needs the heap; the crash path only uses the handle
    // that stays open.
    auto* checked = new Process::VerifiedExecutable(Process::VerifiedExecutable::Open(path));
    if (!checked->trusted()) {
        delete checked;
        return;
    }
    g_state.reporter = checked;
    // Clears ids that an earlier call may have set for another reporter.
    g_state.reporterUid = g_state.reporterGid = -1;
    // An elevated process starts the reporter as the desktop user.
    if (platform::user::IsAdmin()) {
        if (auto user = platform::user::DesktopUser()) {
            g_state.reporterUid = user->uid;
            g_state.reporterGid = user->gid;
        }
    }
}

// Gathers all that a crash will need before it installs the handler, as a crash may come right
// after that. Call it once: each successful call adds the two callbacks again.
bool InstallCrashHandler(const ReportConfig& config) {
    {
        std::lock_guard<std::mutex> guard(g_setupLock);
        g_state.config = config;
        std::string module = platform::process::ModulePath();
        Copy(g_state.programPath, sizeof g_state.programPath, module.c_str());
        std::size_t cut = module.find_last_of('/');
        Copy(g_state.programFolder, sizeof g_state.programFolder,
             cut == std::string::npos ? "" : module.substr(0, cut + 1).c_str());
        std::string base = cut == std::string::npos ? module : module.substr(cut + 1);
        std::size_t dot = base.find_last_of('.');
        // Drops only the last extension, so "app.x86.exe" becomes "app.x86". A leading dot does
        // not count, so ".tool" keeps its name.
        if (dot != std::string::npos && dot > 0) base.resize(dot);
        Copy(g_state.programBaseName, sizeof g_state.programBaseName, base.c_str());
        if (auto account = platform::user::LookupAccount(platform::user::EffectiveUid())) {
            Copy(g_state.userName, sizeof g_state.userName, account->name.c_str());
        }
        std::string host = platform::process::ComputerName();
        if (!host.empty()) Copy(g_state.computerName, sizeof g_state.computerName, host.c_str());
    }
    // Called after the block above has released g_setupLock: SetReporterPath takes the same lock,
    // which is not recursive, and would deadlock inside it.
    SetReporterPath(config.reporterPath);
    pc::SetFailureHandler(FailureFile);
    // Read now: a crash can only look them up.
    pc::LoadSymbols();
    // If this fails, neither callback is registered.
    if (!pc::Install(OnCrash)) return false;
    // Must come before StartErrorReporter, which hands over the file this one writes.
    RegisterReportCallback(WriteErrorLog);
    // No dump is written here; the reporter gets the error log and the attachments.
    return RegisterReportCallback(StartErrorReporter);
}

// Writes the text report section by section, straight to the file, so that what was written before
// a second fault is kept. The crash may be null; the stack is then empty and the register part is
// left out.
void WriteErrorLog(ErrorContext& context) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const ReportConfig& c = g_state.config;
    ErrorReport& r = context.report;
    char path[260];
    char name[96];
    std::snprintf(name, sizeof name, "%s %s.%s", r.timeText, context.crash ? "Crash" : "Error", "txt");
    JoinFolder(r.errorFolder, name, path, sizeof path);
    // Kept in g_state for StartErrorReporter, which finds the report through it.
    Copy(g_state.reportPath, sizeof g_state.reportPath, path);
    int fd = pc::CreateReportFile(path);
    if (fd < 0) return;
    ReportWriter w(fd);
    const char* rule = "------------------------------------------------------------------------------";
    pc::LocalTime t = pc::Now();
    w.Printf("%s", rule);
    w.Printf("%s: %s (build %d)", c.programName, c.programDetail, c.buildNumber);
    w.Printf("%s", "");
    w.Printf("%-10s%s", "Exe:", r.programPath);
    // Turns the hour into a 12-hour clock: 0 becomes 12 AM, 12 stays 12 PM and 13 becomes 1 PM.
    const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    // Months count from 1: January gives 12 % 12 = 0 and December 23 % 12 = 11. Adding 11 in place
    // of taking 1 away keeps the index from going below zero.
    w.Printf("%-10s%3s %2d, %4d %2d:%02d:%02d.%03d %cM", "Time:", kMonths[(t.month + 11) % 12], t.day, t.year, hour12,
             t.minute, t.second, t.millisecond, t.hour < 12 ? 'A' : 'P');
    w.Printf("%-10s%s", "User:", g_state.userName);
    w.Printf("%-10s%s", "Computer:", g_state.computerName);
    w.Printf("%s", rule);
    w.Printf("%s", "");
    // Spans several lines and may pass the Printf limit, hence Raw.
    w.Raw(r.message);
    char header[640];
    std::snprintf(header, sizeof header,
                  "<Application>%s\n<CorvaneError.ProjectId>%d\n<CorvaneError.Module>%s\n<CorvaneError.BuildNumber>%s\n"
                  "<CorvaneError.Platform>%s\n<CorvaneError.DesktopOS>%s\n<CorvaneError.IssueType>Exception\n"
                  "<CorvaneError.Priority>None\n\n",
                  c.applicationName, c.projectId, c.moduleName, c.buildText, c.platform, "Win");
    w.Raw(header);
    Section(w, "Exception.Summary", r.description);

    // Must come before any stack text: ModuleFor, and through it each function and module name,
    // works on this list.
    g_moduleCount = pc::ListModules(g_modules, kMaxModules);
    static pc::Frames none;
    const pc::Frames& crashed = context.crash ? context.crash->frames : none;
    LookUpSources(crashed);
    FramesText(crashed, g_textA, sizeof g_textA, g_textB, sizeof g_textB, true);
    Section(w, "Exception.Assertion", g_textA);
    Section(w, "Exception.HashBlock", g_textB);

    // The crashed thread is always the first shown. With 3 others, total is 4 and they fill slots
    // 1 to 3.
    g_threads[0] = crashed;
    const int others = pc::SnapshotOtherThreads(g_threads + 1, pc::kMaxThreads - 1);
    const int total = others + 1;
    w.Printf("%s", "");
    w.Printf("Showing %d threads...", total);
    w.Printf("%s", "======================");
    w.Printf("%s", "");
    for (int i = 0; i < total; ++i) {
        w.Printf("%s", "");
        w.Printf("Thread %d/%d - Thread Id: %u", i + 1, total, g_threads[i].threadId);
        w.Printf("%s", "======================");
        w.Printf("%s", "");
        // Reuses g_textA, whose crash stack is already in the file. Source lines are off because
        // g_sources still belongs to the crashed thread.
        FramesText(g_threads[i], g_textA, sizeof g_textA, nullptr, 0, false);
        w.Raw(g_textA);
    }
    w.Printf("%s", "");

    w.Raw("<Exception.DebugModules:>\n");
    for (int i = 0; i < g_moduleCount; ++i) {
        const pc::Module& m = g_modules[i];
        std::uint8_t guid[16] = {};
        // The first 16 bytes of the build id serve as the module's GUID; a shorter id leaves zeros
        // at the end. From 20 bytes on, the next four give the age, which is otherwise 0.
        std::memcpy(guid, m.buildId, m.buildIdSize < 16 ? m.buildIdSize : 16);
        std::uint32_t age = 0;
        if (m.buildIdSize >= 20) std::memcpy(&age, m.buildId + 16, 4);
        // The first three GUID fields are put together low byte first: bytes 01 02 03 04 print as
        // 04030201. The last eight bytes print in their own order.
        const std::uint32_t g1 = static_cast<std::uint32_t>(guid[0]) | (guid[1] << 8) | (guid[2] << 16) |
                                 (static_cast<std::uint32_t>(guid[3]) << 24);
        const unsigned g2 = guid[4] | (guid[5] << 8), g3 = guid[6] | (guid[7] << 8);
        w.Printf("DBG-MODULE<%08" PRIXPTR " %08" PRIxPTR " \"%s\" \"%s\" %u {%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x} %u %u>",
                 m.base, m.size, FileNamePart(m.path), FileNamePart(m.path), 0u, g1, g2, g3, guid[8], guid[9],
                 guid[10], guid[11], guid[12], guid[13], guid[14], guid[15], age, 0u);
    }
    w.Raw("\n<:Exception.DebugModules>\n\n");
    // No memory dump: a core file of the process stands in for it.
    char core[300];
    // If no core file can be written, the section holds the description of it instead, so it is
    // there in either case.
    if (pc::WriteCoreFile(core, sizeof core)) {
        char line[320];
        std::snprintf(line, sizeof line, "Core file: %s", core);
        Section(w, "Exception.CoreFile", line);
    } else {
        pc::DescribeCoreFile(core, sizeof core);
        Section(w, "Exception.CoreFile", core);
    }
    w.Printf("%s", "");
    if (context.crash) WriteRegistersAndMemory(w, *context.crash);
    pc::CloseFile(fd);
}

// Starts the reporter with the report path, then the attachments behind a single flag, then the
// auto flag. It does nothing without a reporter or before WriteErrorLog has set the path.
void StartErrorReporter(ErrorContext&) {
    if (!g_state.reporter || !g_state.reportPath[0]) return;
    // Holds the largest case exactly: program, report, attachment flag, 16 attachments, auto flag
    // and the closing null make 21. A further argument needs a larger array.
    static char* argv[kMaxAttachments + 5];
    int n = 0;
    argv[n++] = g_state.config.reporterPath;
    argv[n++] = g_state.reportPath;
    static char attachmentFlag[] = "-attachment";
    static char autoFlag[] = "-auto";
    if (g_state.attachmentCount > 0) {
        argv[n++] = attachmentFlag;
        for (int i = 0; i < g_state.attachmentCount; ++i) argv[n++] = g_state.attachments[i];
    }
    if (g_state.config.autoMode) argv[n++] = autoFlag;
    argv[n] = nullptr;
    // Starts the file that SetReporterPath opened, through its handle. The path goes along only as
    // the first argument, so a file put there since then is not the one started.
    pc::SpawnDescriptor(g_state.reporter->handle(), argv, g_state.reporterUid, g_state.reporterGid);
}

}  // namespace Corvane::Debug
