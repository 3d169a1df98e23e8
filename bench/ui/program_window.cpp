// The setup program itself on a private Xvfb display:
//  - start to first frame: from starting the program to its window being
//    shown, against the reference of parsing the first screen's JSON and
//    decoding its images in this process (the least that screen costs);
//  - idle CPU on the bootstrap screen while the install flow waits (the
//    scripted worker's step is held 60 s, the longest the demo takes), from
//    /proc over the given seconds, as a share of one core.
//
//   ui_program_window <setup executable> [seconds]

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crv_testing/process_stats.h"
#include "crv_testing/peers.h"
#include "crv_testing/xvfb.h"
#include "ui/drawing.h"
#include "ui/screen_builder.h"

#include <X11/Xlib.h>

namespace {

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool WindowShown(Display* d) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    bool shown = false;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return false;
    for (unsigned i = 0; i < count && !shown; ++i) {
        XWindowAttributes a;
        shown = XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable;
    }
    if (children) XFree(children);
    return shown;
}

pid_t Start(const std::string& exe, const std::string& display, const crv_testing::TempDir& dir, int paceMs) {
    std::vector<std::string> env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "HOME=" + dir.Path(),
                                    "CORVANE_PROGRAMDATA=" + dir.Path() + "/data",
                                    "CRV_REGISTRY_ROOT=" + dir.Path() + "/registry", "LANG=en_US.UTF-8",
                                    "CRV_DEMO_PACE_MS=" + std::to_string(paceMs)};
    std::vector<std::string> args = {exe, "--setupdir=" + dir.Path() + "/setup"};
    return crv_testing::StartProgram(args, env);
}

}  // namespace

int main(int argc, char** argv) {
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
    Display* d = XOpenDisplay(xvfb.Display().c_str());
    if (!d) return 1;

    // Reference: the bootstrap screen's description and images, in this process.
    ui::TextResolver = [](const std::string& t) { return t; };
    ui::ImageNameResolver = ui::TextResolver;
    const double r0 = Now();
    auto screen = ui::LoadScreen("bootstrap");
    const double reference = Now() - r0;
    if (!screen || screen->widgets.empty()) {
        std::fprintf(stderr, "the bootstrap screen did not load\n");
        return 1;
    }

    double best = 1e9;
    double idleShare = -1;
    for (int run = 0; run < 5; ++run) {
        crv_testing::TempDir dir("crv-bench-window");
        const double t0 = Now();
        // A step longer than the measurement: the program sits on the bootstrap screen.
        const pid_t pid = Start(exe, xvfb.Display(), dir, 60000);
        if (pid < 0) return 1;
        while (!WindowShown(d) && Now() - t0 < 10) usleep(500);
        const double shown = Now() - t0;
        if (shown < best) best = shown;
        if (run == 0) {
            usleep(500000);  // past start-up
            const double c0 = crv_testing::ProcessCpuSeconds(pid), w0 = Now();
            usleep(static_cast<useconds_t>(seconds * 1e6));
            const double c1 = crv_testing::ProcessCpuSeconds(pid), w1 = Now();
            idleShare = (c1 - c0) / (w1 - w0);
        }
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        while (WindowShown(d)) usleep(1000);
    }
    XCloseDisplay(d);
    if (best >= 10) {
        std::fprintf(stderr, "the window never showed\n");
        return 1;
    }
    std::printf("start to first frame: %.1f ms (best of 5); reference (bootstrap JSON + images): %.2f ms; ratio %.1f\n",
                best * 1e3, reference * 1e3, best / reference);
    std::printf("idle CPU on the bootstrap screen: %.2f%% of one core over %.0f s\n", idleShare * 100, seconds);
    return 0;
}
