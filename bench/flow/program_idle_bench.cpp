// The whole setup program, real install worker included, waiting on the user
// on a private Xvfb display (the language screen of the launcher form):
//  - idle CPU of the process (every thread) over the given seconds, as a
//    share of one core, against the display server's own CPU in the same
//    time (the reference: the least that keeping a window costs);
//  - quit latency from the Escape key to the end of the process, against
//    the same key sent to nothing (the xdotool round trip alone).
//
//   bench_program_idle <setup executable> [seconds]

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "crv_testing/process_stats.h"
#include "crv_testing/peers.h"
#include "crv_testing/xvfb.h"

namespace {

double Now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The process whose command line starts with Xvfb and names the display.
pid_t FindXvfb(const std::string& display)
{
    std::string out;
    crv_testing::RunProgram({"pgrep", "-f", "^Xvfb " + display + " "}, &out);
    return static_cast<pid_t>(std::atoi(out.c_str()));
}

std::string FindWindow(const std::string& display)
{
    for (int i = 0; i < 400; ++i) {
        std::string out;
        crv_testing::RunProgram({"env", "DISPLAY=" + display, "xdotool", "search", "--onlyvisible", "--name", "Varkesh"},
                                &out);
        std::istringstream in(out);
        std::string id;
        if (in >> id) return id;
        usleep(25000);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <setup executable> [seconds]\n", argv[0]);
        return 2;
    }
    const std::string exe = argv[1];
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    crv::testing::XvfbServer xvfb(1280, 1024, 24);
    if (!xvfb.Running()) {
        std::fprintf(stderr, "no display: %s\n", xvfb.Error().c_str());
        return 1;
    }
    crv_testing::TempDir dir("crv-bench-program");
    std::vector<std::string> env = {"DISPLAY=" + xvfb.Display(), "PATH=/usr/bin:/bin", "HOME=" + dir.Path(),
                                    "CORVANE_PROGRAMDATA=" + dir.Path() + "/data",
                                    "CRV_REGISTRY_ROOT=" + dir.Path() + "/registry", "CRV_HELP_HOST=127.0.0.1:9",
                                    "LANG=en_US.UTF-8"};
    std::vector<std::string> args = {exe, "--setupdir=" + dir.Path() + "/setup", "--selectlang", "--mode=launcher"};
    const pid_t pid = crv_testing::StartProgram(args, env);
    if (pid < 0) return 1;
    const std::string window = FindWindow(xvfb.Display());
    if (window.empty()) {
        std::fprintf(stderr, "the window did not show\n");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 1;
    }
    sleep(1);
    const pid_t server = FindXvfb(xvfb.Display());
    const double c0 = crv_testing::ProcessCpuSeconds(pid);
    const double s0 = server > 0 ? crv_testing::ProcessCpuSeconds(server) : 0, t0 = Now();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    const double c1 = crv_testing::ProcessCpuSeconds(pid);
    const double s1 = server > 0 ? crv_testing::ProcessCpuSeconds(server) : 0, t1 = Now();
    const double share = (c1 - c0) / (t1 - t0), serverShare = (s1 - s0) / (t1 - t0);

    // Reference of the quit: the key sent to the root window (nothing reads it).
    const double k0 = Now();
    crv_testing::RunProgram({"env", "DISPLAY=" + xvfb.Display(), "xdotool", "key", "Escape"});
    const double keyAlone = Now() - k0;
    const double q0 = Now();
    crv_testing::RunProgram({"env", "DISPLAY=" + xvfb.Display(), "xdotool", "key", "--window", window, "Escape"});
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (Now() - q0 > 10) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            std::fprintf(stderr, "still running 10 s after Escape\n");
            return 1;
        }
        usleep(500);
    }
    const double quit = Now() - q0;
    std::printf("idle CPU over %.1f s on the language screen: %.3f%% of a core (display server %.3f%%, %.2fx)\n",
                t1 - t0, share * 100, serverShare * 100, serverShare > 0 ? share / serverShare : 0.0);
    std::printf("quit: Escape to the end of the process %.1f ms (the key alone %.1f ms, %.1fx); exit %d\n",
                quit * 1e3, keyAlone * 1e3, keyAlone > 0 ? quit / keyAlone : 0.0,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
