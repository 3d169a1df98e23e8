/*
 * Starts a private Xvfb display for tests and stops it again. The constructor forks, runs Xvfb and
 * waits on a pipe until it reports the display number it chose. On success display_ holds ":" and
 * that number; on failure error_ says why and no child is left. The destructor ends the child that
 * pid_ names, and a pid_ that is not positive means there is none.
 */
#include "crv_testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace crv::testing {

namespace {

const char* FindXvfb() {
    static const char* const kPaths[] = {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"};
    for (const char* p : kPaths)
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

}  // namespace

bool XvfbServer::Installed() { return FindXvfb() != nullptr; }

XvfbServer::XvfbServer(int width, int height, int depth) {
    const char* xvfb = FindXvfb();
    if (!xvfb) {
        error_ = "Xvfb is not installed";
        return;
    }
    int fds[2];
    // Close-on-exec keeps both ends out of other programs; the child lifts it for the write end
    // alone.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    std::string fd = std::to_string(fds[1]);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        error_ = "fork failed";
        return;
    }
    if (pid == 0) {
        // Only the write end crosses into Xvfb; it prints the display there.
        int flags = fcntl(fds[1], F_GETFD);
        fcntl(fds[1], F_SETFD, flags & ~FD_CLOEXEC);
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execl(xvfb, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
              "-noreset", static_cast<char*>(nullptr));
        // Reached only if execl failed; _exit skips the cleanup that belongs to the parent.
        _exit(127);
    }
    // With this copy open, the read below would never see end of file if Xvfb died early.
    close(fds[1]);
    pid_ = pid;
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // At least 1 ms, because a negative timeout would make poll wait without limit.
        if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
        // The number may come in pieces; the newline marks it complete.
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) {
        error_ = "Xvfb did not report a display";
        kill(pid_, SIGTERM);
        // Reaps the child so that it doesn't stay as a zombie.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return;
    }
    display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Up to 100 waits of 20 ms give Xvfb about two seconds to end by itself before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

}  // namespace crv::testing
