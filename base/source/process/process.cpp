/*
 * Starts programs as the current user, as the desktop user or through an elevator, and can follow
 * them to their end; it also answers queries about running processes and the machine. The launch
 * functions settle path and user, then meet in Start, which spawns and, if the result asks for
 * monitoring, hands the process to a thread running MonitorThreadMain. That thread writes into the
 * caller's LaunchResult, which must therefore outlive it; the destructor sees to this by joining.
 * An elevated start runs a private copy, so the ways out of such a launch also have to remove that
 * copy.
 */
#include "base/process/process.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/file/file.h"
#include "platform/file.h"
#include "platform/known_folders.h"
#include "platform/private_file.h"
#include "platform/process.h"
#include "platform/user.h"

namespace Corvane::Process {

namespace pp = platform::process;
namespace pf = platform::file;
namespace pf_private = platform::private_file;

namespace {

// A line break or NUL inside an argument would let a value become more
// arguments somewhere down the line; such an argument is never passed on.
bool HasBreak(const std::string& argument) { return argument.find_first_of(std::string("\n\r\0", 3)) != std::string::npos; }

// Start and BuildCommandLine both call this before they use the arguments, so one bad argument
// refuses the whole launch instead of being dropped from it.
bool ArgumentsAreWhole(const LaunchParams& params) {
    for (const std::string& argument : params.arguments) {
        if (HasBreak(argument)) return false;
    }
    return true;
}

// Uses the steady clock, so a change of the system time neither triggers nor delays a timeout.
std::int64_t NowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Everything the monitor thread needs, copied out of LaunchParams because the caller's params may
// be gone while the thread still runs. The thread owns the record; result stays the property of
// the caller.
struct MonitorRecord {
    int pid;
    void* context;
    // In nanoseconds, counted from the start of the monitor thread; 0 means no limit.
    std::uint64_t timeout;
    void (*onExit)(void*);
    LaunchResult* result;
    bool elevated;
    // An elevated copy that must outlive the process (see KeepsCopyUntilEnd).
    std::string copy;
};

// Expects the form folder/name that PrepareElevatedCopy builds. The file goes first, so that the
// folder is empty when it is removed.
void RemoveCopy(const std::string& copy) {
    pf::DeleteFile(copy.c_str());
    pf::RemoveDirectory(copy.substr(0, copy.find_last_of('/')).c_str());
}

// Waits for the child in the background, then takes its elevated copy away.
void ReapThenRemove(int pid, const std::string& copy) {
    if (copy.empty()) {
        pp::ReapInBackground(pid);
        return;
    }
    // The lambda takes the path by value, since it runs after this call has returned and the
    // caller's string may no longer exist.
    pp::ReapInBackground(pid, [copy] { RemoveCopy(copy); });
}

// Polls until the process ends, the launch is cancelled or the limit passes. Cancel and timeout
// stop the watching, not the process: it runs on, the background reaper takes over, onExit is not
// called and the thread returns 0. Otherwise it returns 1.
std::uint32_t MonitorThreadMain(void* parameter) {
    // Takes over the record from StartMonitor, so each return below frees it.
    std::unique_ptr<MonitorRecord> owned(static_cast<MonitorRecord*>(parameter));
    MonitorRecord& record = *owned;
    const std::int64_t start = NowNanoseconds();
    LaunchResult* result = record.result;
    for (;;) {
        std::uint32_t code = 0;
        // Wakes at the child's end, or after 100 ms to look at cancel and the limit.
        pp::ExitState state = pp::WaitForExit(record.pid, 100, &code);
        if (state == pp::ExitState::Running) {
            if (result->cancel.load()) {
                result->error = LaunchResult::kErrorCancelled;
                ReapThenRemove(record.pid, record.copy);
                return 0;
            }
            // The limit is looked at after each wait of up to 100 ms, so a timeout of 2000000000
            // (2 s) may be noticed about 100 ms late.
            if (record.timeout != 0 && static_cast<std::uint64_t>(NowNanoseconds() - start) >= record.timeout) {
                result->error = LaunchResult::kErrorTimeout;
                ReapThenRemove(record.pid, record.copy);
                return 0;
            }
            continue;
        }
        if (state == pp::ExitState::Exited) {
            result->exitCode = code;
            // A dismissed or refused elevation prompt.
            if (record.elevated && code == pp::kElevationRefusedExitCode) result->error = LaunchResult::kErrorAccessDenied;
        }
        // The state is set last: whoever sees kExited from this thread can rely on the exit code
        // being stored, the copy dealt with and onExit having returned. Inside onExit the state is
        // therefore not yet kExited.
        if (!record.copy.empty()) RemoveCopy(record.copy);
        if (record.onExit) record.onExit(record.context);
        result->state = LaunchResult::kExited;
        return 1;
    }
}

// Takes responsibility for the child: whether or not a thread can be started, pid is reaped and
// the copy removed, by the monitor or by ReapThenRemove.
void StartMonitor(int pid, const LaunchParams& params, LaunchResult* result, bool elevated, const std::string& copy) {
    if (!result || !result->monitor) {
        ReapThenRemove(pid, copy);
        return;
    }
    // A LaunchResult used a second time may still have its former monitor writing to it. That
    // thread is joined before its handle is overwritten, and as cancel is not set here, the join
    // can last as long as the earlier process.
    if (result->monitorThread) {
        Thread::WaitForThread(result->monitorThread);
        Thread::CloseThread(result->monitorThread);
        result->monitorThread = nullptr;
    }
    auto* record = new MonitorRecord{pid, params.context, params.timeout, params.onExit, result, elevated, copy};
    char name[64];
    std::snprintf(name, sizeof name, "Process Monitor Thread (PID: %d)", pid);
    if (!Thread::CreateThread(MonitorThreadMain, record, &result->monitorThread, name, 0)) {
        // Without a thread nobody else owns the record. The process itself goes on unmonitored and
        // the launch still counts as a success.
        delete record;
        ReapThenRemove(pid, copy);
        return;
    }
    // Waiting means joining the monitor, so it has effect only for a monitored launch, and it also
    // ends on timeout or cancel. onExit has run by then if the process ended.
    if (params.wait && Thread::IsRunning(result->monitorThread)) Thread::WaitForThread(result->monitorThread);
}

// The result is a handle the caller has to close; callers treat a negative one as failure.
int OpenForLaunch(const std::string& path) {
    pf::OpenMode mode;
    mode.read = true;
    mode.regularOnly = true;
    mode.disposition = pf::Disposition::OpenExisting;
    return pf::Open(path.c_str(), mode);
}

// How long a prompt of the elevator may stay unanswered.
constexpr int kElevationPromptLimitMs = 10 * 60 * 1000;

// A program run through an interpreter ("#!") is opened by the interpreter by
// path after the exec the name change shows: its copy stays until the
// process has ended.
bool KeepsCopyUntilEnd(const std::string& copy) {
    const pf::Handle handle = OpenForLaunch(copy);
    if (handle < 0) return false;
    char head[2] = {};
    std::uint32_t done = 0;
    const bool read = pf::Read(handle, head, sizeof head, 0, &done);
    pf::Close(handle);
    // A file of fewer than two bytes, or one that cannot be read, counts as no script, and Start
    // then removes the copy as soon as the program runs.
    return read && done == 2 && head[0] == '#' && head[1] == '!';
}

// An elevated start runs a copy in a folder only this user can write, checked
// there, so nobody can swap the file between the check and the elevator's
// start by path. The copy goes once the elevated program runs (its image
// stays with the process) or the elevator has ended.
bool PrepareElevatedCopy(const std::string& absolute, const LaunchParams& params, LaunchResult* result,
                         std::string* copy) {
    // A handle from a trusted executable is borrowed and must stay open for its owner; one opened
    // here is closed below. The same condition decides both.
    const int source = params.executable && params.executable->trusted() ? params.executable->handle()
                                                                         : OpenForLaunch(absolute);
    std::string folder;
    bool ok = source >= 0 && pf_private::CreatePrivateFolder(&folder);
    if (ok) {
        // Keeps the program's own file name inside the new folder: /opt/game/tool becomes
        // folder/tool.
        std::size_t cut = absolute.find_last_of('/');
        *copy = folder + "/" + (cut == std::string::npos ? absolute : absolute.substr(cut + 1));
        ok = pf_private::CopyToPrivateExecutable(source, copy->c_str());
        if (!ok) pf::RemoveDirectory(folder.c_str());
    }
    if (source >= 0 && !(params.executable && params.executable->trusted())) pf::Close(source);
    if (!ok) {
        if (result) {
            result->error = LaunchResult::kErrorFailed;
            result->systemError = pf::GetLastError();
        }
        return false;
    }
    // The signature is checked on the copy, not on the source, because the copy is what the
    // elevator starts.
    if (!VerifiedExecutable::Open(copy->c_str()).trusted()) {
        if (result) result->error = LaunchResult::kErrorNotTrusted;
        RemoveCopy(*copy);
        return false;
    }
    return true;
}

// The common end of the launch functions. It expects a path already made absolute, and a result
// already reset by PrepareLaunch. The order is: check arguments, prepare the copy or open the
// file, spawn, wait for the elevator if there is one, then start the monitor.
bool Start(const std::string& absolute, const LaunchParams& params, LaunchResult* result,
           std::optional<platform::user::Account> runAs) {
    if (!ArgumentsAreWhole(params)) {
        if (result) result->error = LaunchResult::kErrorBadArgument;
        return false;
    }
    // An administrator asking for elevation already has it, so that launch takes the plain branch
    // without copy or prompt.
    const bool elevate = params.elevation == LaunchParams::kElevated && !platform::user::IsAdmin();
    pp::SpawnRequest request;
    std::vector<std::string> words = BuildArgumentVector(params);
    // Stays -1 when the handle is borrowed from params.executable or a copy is used, so that the
    // close after the spawn touches nothing but a handle opened here.
    int ownFd = -1;
    std::string copy;
    // The copy removed only once the process is gone.
    std::string lateCopy;
    if (elevate) {
        if (!PrepareElevatedCopy(absolute, params, result, &copy)) return false;
        // The elevator starts the program itself, by its path.
        request.arguments = pp::ElevatedCommand(copy, words);
        // The program to spawn is the first word of the elevator's command. The test avoids
        // calling front() on an empty vector.
        request.path = request.arguments.empty() ? std::string() : request.arguments.front();
    } else {
        // The program's path goes first, as its argv[0], followed by the caller's arguments.
        request.arguments.push_back(absolute);
        request.arguments.insert(request.arguments.end(), words.begin(), words.end());
        if (params.executable && params.executable->trusted()) {
            // Passing the verified handle ties the start to the file whose signature was checked,
            // even if the path names another file by now.
            request.executable = params.executable->handle();
        } else {
            ownFd = OpenForLaunch(absolute);
            if (ownFd < 0) {
                if (result) {
                    result->error = LaunchResult::kErrorPathDoesNotExist;
                    result->systemError = pf::GetLastError();
                }
                return false;
            }
            request.executable = ownFd;
        }
    }
    if (params.workingDirectory && *params.workingDirectory) {
        std::string folder;
        // A folder that cannot be made absolute is skipped without an error, and the program
        // starts without a working directory set in the request.
        if (File::MakeAbsolutePath(params.workingDirectory, &folder)) request.workingDirectory = folder;
    }
    request.runAs = std::move(runAs);
    // An elevator is followed here until the user has answered it.
    request.detached = !(result && result->monitor) && !elevate;
    int pid = 0, error = 0;
    bool ok = pp::Spawn(request, &pid, &error);
    if (ownFd >= 0) pf::Close(ownFd);
    if (!ok) {
        if (result) {
            result->error = LaunchResult::kErrorFailed;
            result->systemError = pf::ErrorFromErrno(error);
        }
        return false;
    }
    if (elevate) {
        std::uint32_t code = 0;
        // Tells apart an elevator that has ended, one that got no answer in time and one that has
        // started the program. The first two settle the launch here; the third falls through to
        // the monitoring below.
        switch (pp::WaitForElevatedStart(pid, copy, kElevationPromptLimitMs, &code)) {
        case pp::ElevationState::Ended:
            if (code == pp::kElevationRefusedExitCode || code == pp::kElevationDeniedExitCode) {
                if (result) result->error = LaunchResult::kErrorAccessDenied;
                RemoveCopy(copy);
                return false;
            }
            // It ran and has ended already.
            RemoveCopy(copy);
            if (result) {
                result->processId = static_cast<std::uint32_t>(pid);
                result->exitCode = code;
                result->state = LaunchResult::kExited;
            }
            // No monitor thread exists on this path, so the callback is made here, on the caller's
            // thread and before the launch function returns.
            if (params.onExit && result && result->monitor) params.onExit(params.context);
            return true;
        case pp::ElevationState::TimedOut:
            // The elevator is not stopped, just reaped once it ends. With the copy gone, a late
            // answer no longer finds a program at that path.
            pp::ReapInBackground(pid);
            RemoveCopy(copy);
            if (result) result->error = LaunchResult::kErrorAccessDenied;
            return false;
        case pp::ElevationState::Started:
            if (KeepsCopyUntilEnd(copy)) {
                lateCopy = copy;
            } else {
                RemoveCopy(copy);
            }
            // An elevated child was not spawned detached, so without a monitor it has to be reaped
            // here. An empty lateCopy means reaping and nothing else.
            if (!(result && result->monitor)) ReapThenRemove(pid, lateCopy);
            break;
        }
    }
    if (result) {
        // State and process id are set before the monitor starts, because its thread may set
        // kExited at once and a later kRunning would overwrite that.
        result->state = LaunchResult::kRunning;
        result->processId = static_cast<std::uint32_t>(pid);
        if (result->monitor) StartMonitor(pid, params, result, elevate, lateCopy);
    }
    return true;
}

// Resets state and error before anything can fail, so a result used again does not show the last
// launch's outcome. A missing path, a folder and a null path all give kErrorPathDoesNotExist.
bool PrepareLaunch(const char* path, LaunchResult* result, std::string* absolute) {
    if (result) {
        result->state = LaunchResult::kNotStarted;
        result->error = LaunchResult::kErrorNone;
    }
    if (!path || !File::MakeAbsolutePath(path, absolute) || File::Exists(absolute->c_str()) != File::kKindFile) {
        if (result) result->error = LaunchResult::kErrorPathDoesNotExist;
        return false;
    }
    return true;
}

}  // namespace

// Clears copies left behind by earlier runs. The age passed on is the prompt limit in seconds:
// 600000 / 1000 = 600.
int RemoveLeftElevatedCopies() {
    // Younger ones may still wait for the user at the elevator's prompt.
    return pf_private::RemoveStalePrivateFolders(kElevationPromptLimitMs / 1000);
}

// Cancel is set before the join, otherwise the destructor would block until the process ends. The
// monitor notices it within about 100 ms and leaves the process running.
LaunchResult::~LaunchResult() {
    cancel = true;
    if (monitorThread) {
        Thread::WaitForThread(monitorThread);
        Thread::CloseThread(monitorThread);
    }
}

// Empty arguments are dropped, so {"a", "", "b"} reaches the program as two arguments.
std::vector<std::string> BuildArgumentVector(const LaunchParams& params) {
    std::vector<std::string> out;
    for (const std::string& argument : params.arguments) {
        if (!argument.empty()) out.push_back(argument);
    }
    return out;
}

// Appends to what out already holds, with a space between, so a caller can put the program name
// there first. A refused argument returns before out is touched.
bool BuildCommandLine(const LaunchParams& params, std::string* out) {
    if (!ArgumentsAreWhole(params)) return false;
    for (const std::string& argument : params.arguments) {
        if (!out->empty()) out->push_back(' ');
        if (argument.find_first_of(" \t\"") == std::string::npos) {
            out->append(argument);
            continue;
        }
        // Standard quoting: 2n backslashes before a quote or the closing
        // quote, so the program reads back exactly the argument.
        out->push_back('"');
        std::size_t backslashes = 0;
        for (char c : argument) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // The extra backslash escapes the quote itself: one backslash and a quote turn
                // into three backslashes and a quote.
                out->append(backslashes * 2 + 1, '\\');
            } else {
                out->append(backslashes, '\\');
            }
            backslashes = 0;
            out->push_back(c);
        }
        out->append(backslashes * 2, '\\');
        out->push_back('"');
    }
    return true;
}

bool LaunchProcess(const char* path, const LaunchParams& params, LaunchResult* result) {
    std::string absolute;
    if (!PrepareLaunch(path, result, &absolute)) return false;
    // For a caller who is not an administrator, kAsDesktopUser is an ordinary start as the current
    // user.
    if (params.elevation == LaunchParams::kAsDesktopUser && platform::user::IsAdmin()) {
        return LaunchAsDesktopUser(absolute.c_str(), params, result);
    }
    return Start(absolute, params, result, std::nullopt);
}

bool LaunchAsDesktopUser(const char* absolutePath, const LaunchParams& params, LaunchResult* result) {
    std::optional<platform::user::Account> user = platform::user::DesktopUser();
    // Root is refused as desktop user, since the point of this call is to give up administrator
    // rights.
    if (!user || user->uid == 0) {
        if (result) result->error = LaunchResult::kErrorNoDesktopUser;
        return false;
    }
    // The copy keeps params.executable, so a verified handle is still used, while kOpen keeps
    // Start from taking the elevator branch.
    LaunchParams plain = params;
    plain.elevation = LaunchParams::kOpen;
    return Start(absolutePath, plain, result, std::move(user));
}

// Opens and verifies the file once, then launches through that same handle. The signature result
// is handed out even when the file is refused, so the caller can see why.
bool LaunchVerified(const char* path, const LaunchParams& params, LaunchResult* result, SignatureResult* signature) {
    std::string absolute;
    if (!PrepareLaunch(path, result, &absolute)) return false;
    VerifiedExecutable executable = VerifiedExecutable::Open(absolute.c_str());
    if (signature) *signature = executable.result();
    if (!executable.trusted()) {
        if (result) result->error = LaunchResult::kErrorNotTrusted;
        return false;
    }
    LaunchParams bound = params;
    // Points to a local object, which is enough because Start uses the handle before it returns
    // and the monitor record does not keep it.
    bound.executable = &executable;
    if (bound.elevation == LaunchParams::kAsDesktopUser && platform::user::IsAdmin()) {
        return LaunchAsDesktopUser(absolute.c_str(), bound, result);
    }
    return Start(absolute, bound, result, std::nullopt);
}

CommandLineArguments GetCommandLineArguments() {
    CommandLineArguments out;
    std::vector<std::string> args = pp::CommandLineArguments();
    // Offsets are collected first and turned into pointers when the block is complete, since its
    // growth may move the data. For app and -x the offsets are 0 and 4.
    std::vector<std::size_t> offsets;
    for (const std::string& a : args) {
        offsets.push_back(out.block.size());
        out.block.insert(out.block.end(), a.begin(), a.end());
        out.block.push_back('\0');
    }
    for (std::size_t o : offsets) out.arguments.push_back(out.block.data() + o);
    return out;
}

// Copies the whole path or nothing: an 8-character path needs a size of 9, and on failure the
// buffer is left as it was.
bool GetModulePath(char* buffer, std::size_t size) {
    if (!buffer || size < 1) return false;
    std::string path = pp::ModulePath();
    if (path.empty() || path.size() + 1 > size) return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

// A process list taken once, with next as the index of the entry to deliver. Processes started
// later do not appear in it.
struct Snapshot {
    std::vector<pp::ProcessEntry> entries;
    std::size_t next = 0;
};

namespace {

// Moves on by one entry even if pid and name are both null. A name too long for the buffer is cut
// and still terminated.
bool Deliver(Snapshot* s, std::uint32_t* pid, char* name, std::size_t size) {
    if (!s || s->next >= s->entries.size()) return false;
    const pp::ProcessEntry& e = s->entries[s->next++];
    if (pid) *pid = e.pid;
    if (name && size > 0) std::snprintf(name, size, "%s", e.name.c_str());
    return true;
}

bool EndsWithNoCase(const std::string& text, const char* suffix) {
    std::size_t n = std::strlen(suffix);
    // The length test comes first, as the pointer would otherwise lie before the start of a
    // shorter text.
    return text.size() >= n && ::strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

}  // namespace

// The snapshot is allocated even when the list is empty and the result is false, so SnapshotClose
// is due in both cases.
bool SnapshotFirst(Snapshot** snapshot, std::uint32_t* pid, char* name, std::size_t size) {
    *snapshot = new Snapshot{pp::ListProcesses(), 0};
    return Deliver(*snapshot, pid, name, size);
}

bool SnapshotNext(Snapshot* snapshot, std::uint32_t* pid, char* name, std::size_t size) {
    return Deliver(snapshot, pid, name, size);
}

void SnapshotClose(Snapshot* snapshot) { delete snapshot; }

bool IsProcessRunning(const char* path) {
    if (!path) return false;
    std::string p = path;
    if (!EndsWithNoCase(p, ".exe") && !EndsWithNoCase(p, ".com")) return false;
    std::size_t cut = p.find_last_of("/\\");
    std::string leaf = cut == std::string::npos ? p : p.substr(cut + 1);
    for (const pp::ProcessEntry& e : pp::ListProcesses()) {
        if (::strcasecmp(e.name.c_str(), leaf.c_str()) == 0) return true;
    }
    return false;
}

// Adds to *count rather than setting it, so the caller chooses the start value: 2 with three
// matches gives 5. The calling process itself is left out.
bool CountProcessesByName(const char* name, std::uint32_t* count) {
    if (!name || !count) return false;
    const std::uint32_t self = pp::CurrentProcessId();
    for (const pp::ProcessEntry& e : pp::ListProcesses()) {
        if (e.pid != self && ::strcasecmp(e.name.c_str(), name) == 0) ++*count;
    }
    return true;
}

}  // namespace Corvane::Process

namespace Corvane::System {

// Cuts the name to 255 characters plus terminator and returns the caller's buffer, so the call can
// be used inside an expression.
char* GetComputerName(char buffer[256]) {
    std::string name = platform::process::ComputerName();
    std::snprintf(buffer, 256, "%s", name.empty() ? "<unknown>" : name.c_str());
    return buffer;
}

bool GetCommonAppDataPath(char* buffer, std::size_t size) {
    // A buffer under 260 bytes is refused whatever the length of the path, so a size that is too
    // small shows up at once and not just with long paths.
    if (!buffer || size < 260) return false;
    std::string path = platform::GetCommonAppDataFolder();
    if (path.empty() || path.size() + 1 > size) return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace Corvane::System
