#include "platform/browser.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

constexpr int kWaitMilliseconds = 5000;

// In the intermediate child: waits a bounded time for the opener and turns
// its outcome into this process's exit code. Only async-signal-safe calls.
[[noreturn]] void Supervise(pid_t opener) {
  for (int waited = 0; waited < kWaitMilliseconds; waited += 10) {
    int status = 0;
    const pid_t r = waitpid(opener, &status, WNOHANG);
    if (r == opener) _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
    if (r < 0 && errno != EINTR) _exit(1);
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  _exit(0);  // still running: the handler took over; init reaps it
}

}  // namespace

bool OpenUrl(const char* url) {
  if (!url || !*url) return false;
  char program[] = "xdg-open";
  char* const argv[] = {program, const_cast<char*>(url), nullptr};
  const pid_t supervisor = fork();
  if (supervisor < 0) return false;
  if (supervisor == 0) {
    const pid_t opener = fork();
    if (opener < 0) _exit(1);
    if (opener == 0) {
      setsid();
      execvp(argv[0], argv);
      _exit(127);
    }
    Supervise(opener);
  }
  int status = 0;
  while (waitpid(supervisor, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
