#include "dialog_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform::linux_dialog {

namespace {

// Nothing a dialog answers is longer: a folder's path is far shorter.
constexpr std::size_t kMaxOutput = 65536;

}  // namespace

DialogRun Run(const std::vector<std::string>& argv, const std::string* input) {
    DialogRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    // Its input through a socket: a program that goes before reading it all
    // costs a failed send, never a SIGPIPE.
    int in[2] = {-1, -1};
    if (input && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (input) close(in[0]);
    if (spawned != 0) {
        close(out[0]);
        if (input) close(in[1]);
        return run;
    }
    run.started = true;
    // Its input and output at once, so that neither side waits on a full pipe.
    std::size_t written = 0;
    int writeFd = input ? in[1] : -1;
    if (writeFd >= 0 && input->empty()) {
        close(writeFd);
        writeFd = -1;
    }
    int readFd = out[0];
    char buffer[4096];
    while (readFd >= 0) {
        pollfd fds[2] = {{readFd, POLLIN, 0}, {writeFd, POLLOUT, 0}};
        if (poll(fds, writeFd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (writeFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n =
                send(writeFd, input->data() + written, input->size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) written += static_cast<std::size_t>(n);
            // A program that stops reading gets no more of it.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) {
                close(writeFd);
                writeFd = -1;
            }
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            const ssize_t n = read(readFd, buffer, sizeof buffer);
            if (n > 0) {
                if (run.output.size() < kMaxOutput) run.output.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(readFd);
                readFd = -1;
            }
        }
    }
    if (writeFd >= 0) close(writeFd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace platform::linux_dialog
