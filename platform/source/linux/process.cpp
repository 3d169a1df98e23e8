/*
 * Starts programs, waits for or ends them, and reads facts about processes from /proc. Spawn forks
 * and learns over a pipe whether the exec worked; the pid it returns for a program that is not
 * detached is a child that must later be reaped, by WaitForExit or ReapInBackground.
 * ElevatedCommand only builds the command line that asks for more rights, and WaitForElevatedStart
 * watches such a process until the wanted program has taken over. The elevator hook is the one
 * piece of shared state and sits behind a mutex.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform::process {

namespace {

std::mutex g_elevatorLock;
// Empty means that pkexec is used. Read and written only under g_elevatorLock.
Elevator g_elevator;

// The result points into the given strings, so they must outlive it and stay unchanged until the
// exec. The closing null pointer is what exec needs to find the end.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// The environment of a program started for the desktop user: its own home
// and names, the display kept, what sudo or pkexec added left out.
std::vector<std::string> DesktopEnvironment(const user::Account& account) {
    // Entries match by prefix: "SUDO_" catches every variable that begins so, while "USER=" with
    // its equals sign leaves USERNAME alone.
    static const char* const kDropped[] = {"SUDO_", "PKEXEC_", "HOME=", "USER=", "LOGNAME=", "MAIL="};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        bool drop = false;
        for (const char* prefix : kDropped) drop = drop || std::strncmp(*e, prefix, std::strlen(prefix)) == 0;
        if (!drop) env.emplace_back(*e);
    }
    env.push_back("HOME=" + account.home);
    env.push_back("USER=" + account.name);
    env.push_back("LOGNAME=" + account.name);
    return env;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Only async-signal-safe calls run between fork and exec.
[[noreturn]] void ChildExec(const SpawnRequest& request, char* const* argv, char* const* envp, const gid_t* groups,
                            int groupCount, int reportFd) {
    // The first failure is kept and skips all later steps, so a program never runs in the wrong
    // folder or with the wrong user. The folder is entered before the user changes, thus with the
    // caller's rights.
    int error = 0;
    if (!request.workingDirectory.empty() && ::chdir(request.workingDirectory.c_str()) != 0) error = errno;
    if (!error && request.runAs) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (::setgroups(static_cast<size_t>(groupCount), groups) != 0 || ::setgid(request.runAs->gid) != 0 ||
            ::setuid(request.runAs->uid) != 0) {
            error = errno;
        } else if (request.runAs->uid != 0 && ::setuid(0) == 0) {
            error = EPERM;  // root could be regained: refuse to run
        }
    }
    if (!error) {
        // A descriptor takes precedence over the path. Without one, a path with a slash is run as
        // it stands, and a bare name is searched for in PATH.
        if (request.executable >= 0) {
            // Scripts are read by their interpreter through /dev/fd, so the
            // descriptor must survive the exec.
            ::fcntl(request.executable, F_SETFD, 0);
            ::fexecve(request.executable, argv, envp);
        } else if (request.path.find('/') != std::string::npos) {
            ::execve(request.path.c_str(), argv, envp);
        } else {
            ::execvpe(request.path.c_str(), argv, envp);
        }
        error = errno;
    }
    // Reached only when a step or the exec failed, as a successful exec does not return. The
    // parent reads this number as the reason.
    WriteAll(reportFd, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

// Returns true once the program has been executed, not merely forked. On failure *error holds an
// errno value and *pid stays 0. For a detached program *pid is a grandchild, which this process
// cannot wait for.
bool Spawn(const SpawnRequest& request, int* pid, int* error) {
    *pid = 0;
    *error = 0;
    // Argument, environment and group lists are all built before the fork: in a process with
    // several threads, another one may hold the allocator's lock at that moment, and the child
    // could then block forever on an allocation.
    std::vector<std::string> args = request.arguments;
    // An empty list gets the path as argv[0]; otherwise the caller supplies argv[0] itself.
    if (args.empty()) args.push_back(request.path);
    std::vector<char*> argv = Pointers(args);
    std::vector<std::string> envTexts;
    std::vector<char*> envp;
    std::vector<gid_t> groups;
    if (request.runAs) {
        envTexts = DesktopEnvironment(*request.runAs);
        envp = Pointers(envTexts);
        int count = 64;
        groups.resize(static_cast<std::size_t>(count));
        // With too little room getgrouplist returns -1 and stores the number needed. For a user in
        // 80 groups the first call sets count to 80 and the second fills the enlarged list.
        if (::getgrouplist(request.runAs->name.c_str(), request.runAs->gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            ::getgrouplist(request.runAs->name.c_str(), request.runAs->gid, groups.data(), &count);
        }
        groups.resize(static_cast<std::size_t>(count > 0 ? count : 0));
        if (groups.empty()) groups.push_back(request.runAs->gid);
    }
    char* const* env = request.runAs ? envp.data() : environ;

    // Both ends close on exec. A successful exec therefore closes the last write end and the
    // parent reads end of file, while a failure arrives as an int.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        return false;
    }
    // Carries the grandchild's pid from the middle process to the caller; unused when not
    // detached.
    int pidPipe[2] = {-1, -1};
    if (request.detached && ::pipe2(pidPipe, O_CLOEXEC) != 0) {
        *error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    pid_t child = ::fork();
    if (child < 0) {
        *error = errno;
        ::close(report[0]);
        ::close(report[1]);
        if (pidPipe[0] >= 0) {
            ::close(pidPipe[0]);
            ::close(pidPipe[1]);
        }
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        if (request.detached) {
            // A grandchild, so the program is never our zombie.
            ::close(pidPipe[0]);
            pid_t grandchild = ::fork();
            // The pid pipe gets nothing in this case, so the parent ends up with started at 0 and
            // takes the reason from the report pipe.
            if (grandchild < 0) {
                int e = errno;
                WriteAll(report[1], &e, sizeof e);
                ::_exit(127);
            }
            if (grandchild > 0) {
                WriteAll(pidPipe[1], &grandchild, sizeof grandchild);
                ::_exit(0);
            }
            ::close(pidPipe[1]);
        }
        ChildExec(request, argv.data(), env, groups.data(), static_cast<int>(groups.size()), report[1]);
    }
    ::close(report[1]);
    pid_t started = child;
    if (request.detached) {
        ::close(pidPipe[1]);
        pid_t grandchild = 0;
        ssize_t n;
        do {
            n = ::read(pidPipe[0], &grandchild, sizeof grandchild);
        } while (n < 0 && errno == EINTR);
        ::close(pidPipe[0]);
        int status = 0;
        // The middle process exits right after its fork, so this wait is short and leaves no
        // zombie.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        started = n == sizeof grandchild ? grandchild : 0;
    }
    int childError = 0;
    ssize_t n;
    do {
        // Blocks until the exec has happened or failed. The parent closed its own write end above;
        // with that still open, end of file would never come.
        n = ::read(report[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // ECHILD stands in when no pid arrived and no reason either.
    if (n == sizeof childError || started == 0) {
        *error = n == sizeof childError ? childError : ECHILD;
        // The failed child is reaped here, since the caller gets no pid to wait for. In the
        // detached case the middle process has already been reaped.
        if (!request.detached) {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }
        return false;
    }
    *pid = started;
    return true;
}

// Works only for children of this process; any other pid gives Unknown. Exited also takes the
// status from the kernel, so a later call for the same child gives Unknown. An exit code of 3 is
// stored as 3, and a death by signal 9 as 128 + 9 = 137.
ExitState WaitForExit(int pid, int timeoutMs, std::uint32_t* exitCode) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0 && timeoutMs > 0) {
        // Polling a pidfd returns as soon as the process ends. Where none can be had, the whole
        // timeout is slept through before the second look.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            struct pollfd p {pidfd, POLLIN, 0};
            ::poll(&p, 1, timeoutMs);
            ::close(pidfd);
        } else {
            ::usleep(static_cast<useconds_t>(timeoutMs) * 1000);
        }
        r = ::waitpid(pid, &status, WNOHANG);
    }
    if (r == 0) return ExitState::Running;
    if (r < 0) return ExitState::Unknown;
    if (exitCode) {
        *exitCode = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                      : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    }
    return ExitState::Exited;
}

// Signals the process only if it runs the file at path, and returns true only when its end was
// seen. SIGTERM comes first; after graceMs SIGKILL follows, with one more second to wait.
bool EndProcess(int pid, const std::string& path, int graceMs) {
    // The descriptor holds the process: its pid cannot pass to another one
    // between the check and the signal.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    char expected[PATH_MAX];
    char running[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), running, sizeof running - 1);
    // readlink adds no NUL, so the length is given. A program whose file was deleted has "
    // (deleted)" in its link, does not match and gets no signal.
    const bool same = n > 0 && ::realpath(path.c_str(), expected) &&
                      std::string(running, static_cast<std::size_t>(n)) == expected;
    bool ended = false;
    if (same) {
        struct pollfd p {pidfd, POLLIN, 0};
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
        ended = ::poll(&p, 1, graceMs) > 0;
        if (!ended) {
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            ended = ::poll(&p, 1, 1000) > 0;
        }
    }
    ::close(pidfd);
    return ended;
}

// The callback runs on the background thread, even if the wait fails, so what it captures must
// still exist then. Nothing else should wait for this pid, or the status may be gone.
void ReapInBackground(int pid, std::function<void()> ended) {
    std::thread([pid, ended = std::move(ended)] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (ended) ended();
    }).detach();
}

void SetElevator(Elevator elevator) {
    std::lock_guard<std::mutex> guard(g_elevatorLock);
    g_elevator = std::move(elevator);
}

std::vector<std::string> ElevatedCommand(const std::string& path, const std::vector<std::string>& arguments) {
    {
        std::lock_guard<std::mutex> guard(g_elevatorLock);
        // The hook runs with the lock held, so it must not call SetElevator, ElevatedCommand or
        // IsElevatorAvailable: the mutex is not recursive and would block.
        if (g_elevator) return g_elevator(path, arguments);
    }
    std::vector<std::string> command{"pkexec", path};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

// An installed hook counts as available without being tried.
bool IsElevatorAvailable() {
    {
        std::lock_guard<std::mutex> guard(g_elevatorLock);
        if (g_elevator) return true;
    }
    return ::access("/usr/bin/pkexec", X_OK) == 0 || ::access("/bin/pkexec", X_OK) == 0;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

ElevationState WaitForElevatedStart(int pid, const std::string& programPath, int limitMs, std::uint32_t* exitCode) {
    // The kernel names a process after the file it runs, cut to 15 bytes; the
    // elevator's own exe link cannot be read, since it runs set-uid.
    std::size_t cut = programPath.find_last_of('/');
    // "/opt/configuration-tool" gives "configuration-t", the 15 bytes that the kernel keeps.
    std::string expected = (cut == std::string::npos ? programPath : programPath.substr(cut + 1)).substr(0, 15);
    const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    // The wait in WaitForExit paces the loop, and the limit is checked after it: a limit of 100 ms
    // means six waits, about 120 ms. Ended leaves the exit code in *exitCode and the process
    // reaped. A process that cannot be waited for counts as started.
    for (int waited = 0;; waited += 20) {
        std::ifstream in(comm);
        std::string name;
        std::getline(in, name);
        if (name == expected) return ElevationState::Started;
        ExitState state = WaitForExit(pid, 20, exitCode);
        if (state == ExitState::Exited) return ElevationState::Ended;
        if (state == ExitState::Unknown) return ElevationState::Started;
        if (waited >= limitMs) return ElevationState::TimedOut;
    }
}

namespace {

std::string BaseName(const std::string& path) {
    std::size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string ReadLink(const std::string& path) {
    std::vector<char> buffer(PATH_MAX);
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0) return {};
    std::string out(buffer.data(), static_cast<std::size_t>(n));
    // The kernel appends this to the link once the file has been removed or replaced, and the
    // plain path is wanted.
    const std::string deleted = " (deleted)";
    if (out.size() > deleted.size() && out.compare(out.size() - deleted.size(), deleted.size(), deleted) == 0) {
        out.resize(out.size() - deleted.size());
    }
    return out;
}

// Read with plain read(2): a process reaped between the open and the read
// makes the read fail with ESRCH, which a stream would throw out of its buffer.
std::string ReadProcFile(const std::string& path) {
    std::string all;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return all;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return all;
}

// Each NUL ends one argument, so empty arguments survive: the five bytes a, NUL, NUL, b, NUL give
// "a", "" and "b". A file that cannot be opened gives an empty list.
std::vector<std::string> ReadCmdline(const std::string& path) {
    const std::string all = ReadProcFile(path);
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < all.size()) {
        std::size_t j = all.find('\0', i);
        if (j == std::string::npos) j = all.size();
        out.push_back(all.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
    std::vector<ProcessEntry> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (struct dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(entry->d_name, &end, 10);
        // Entries such as "self" are not numbers and are skipped.
        if (*end != '\0' || pid == 0) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        // comm is cut at 15 bytes, so the executable's own name comes first.
        std::string name = BaseName(ReadLink(base + "/exe"));
        // The exe link of another user's process is often unreadable, so the first argument stands
        // in for it. Kernel threads have neither and are left out, as are processes that ended
        // meanwhile.
        if (name.empty()) {
            std::vector<std::string> args = ReadCmdline(base + "/cmdline");
            if (!args.empty()) name = BaseName(args[0]);
        }
        if (name.empty()) continue;
        out.push_back({static_cast<std::uint32_t>(pid), name});
    }
    ::closedir(dir);
    return out;
}

std::vector<std::string> CommandLineArguments() { return ReadCmdline("/proc/self/cmdline"); }

std::string ModulePath() { return ReadLink("/proc/self/exe"); }

// The link itself rather than its target: opening it reaches the running file even after another
// has taken its path. It must be opened by this process, as in any other it names that one's
// program.
std::string RunningImagePath() { return "/proc/self/exe"; }

std::string ComputerName() {
    // Zero-filled and passed one byte short, so the text is terminated even if gethostname cuts
    // it.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace platform::process
