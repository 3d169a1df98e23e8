// The program's window and controller on a private Xvfb display, held on one
// screen at a time while a scripted worker waits (nothing changes but what
// the screen animates itself):
//  - CPU of the whole process (UI thread, worker, this bench's sleeping
//    thread) over the given seconds, as a share of one core, against a
//    reference thread that wakes at the old 100-ticks-a-second rate and does
//    nothing, measured the same way for the same time;
//  - the same on the progress screen while the worker moves the bar 50
//    times a second (a running install, for comparison; not idle);
//  - quit latency: from the window manager's close message to the end of
//    the message loop (the bootstrap screen holds a quit for one second on
//    purpose, so its figure includes that second).
//
//   ui_screen_idle [seconds per screen [screen name]]

#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "crv_testing/process_stats.h"
#include "bootstrapper/gui_controller.h"
#include "bootstrapper/scripted_worker.h"
#include "bootstrapper/string_table.h"
#include "bootstrapper/win32_app.h"
#include "crv_testing/xvfb.h"
#include "platform/window.h"

// Last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

using namespace Bootstrapper;

namespace {

double WallSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The program's only top-level window on the display.
Window FindWindow(Display* d)
{
    Window root = 0, parent = 0, *children = nullptr, found = 0;
    unsigned count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable) found = children[i];
    }
    if (children) XFree(children);
    return found;
}

// What a window manager sends when the user closes the window.
void SendClose(Display* d, Window w)
{
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
}

enum class Hold { Bootstrap, Language, InstallForm, Progress, Error, ProgressMoving };

// Brings the controller to the screen, then waits as the install flow would
// while the user reads it.
void Script(Hold hold, ScriptedWorker& worker, GuiController& c)
{
    switch (hold) {
        case Hold::Bootstrap:
            c.SetZoneProgress(ZONE_REPLACESETUP, 0.4f);
            break;
        case Hold::Language:
            c.requestedState.store(UISTATE_RUNNING_LANGUAGE);
            worker.WaitForLanguage();
            return;
        case Hold::InstallForm: {
            worker.SetInstallContext(true);
            InstallFormData form;
            form.requiredSpace = 1'250'000'000;
            form.spaceInfoComplete = true;
            form.spaceCheckPath = form.location = "/opt/Ostrana";
            form.folderName = "Ostrana";
            worker.PostInstallForm(form);
            worker.WaitForFinalize();
            return;
        }
        case Hold::Progress:
            c.PostUiTask([&c] { c.requestedState.store(UISTATE_RUNNING_INSTALL_PROGRESS); });
            worker.Wait(200);
            c.SetZoneProgress(ZONE_INSTALLCLIENT_WEB, 0.37f);
            break;
        case Hold::Error:
            c.SetError("CRVOSRBTS10000002", "The download could not be verified.", false);
            break;
        case Hold::ProgressMoving:
            c.PostUiTask([&c] { c.requestedState.store(UISTATE_RUNNING_INSTALL_PROGRESS); });
            for (int i = 0; worker.Wait(20); ++i)
                c.SetZoneProgress(ZONE_INSTALLCLIENT_WEB, static_cast<float>(i % 1000) / 1000.0f);
            return;
    }
    while (worker.Wait(60000)) {
    }
}

struct Figures {
    double cpu = 0, wall = 0, quitMs = 0;
    std::string screen;
};

Figures Measure(const std::string& display, Hold hold, double seconds)
{
    Figures out;
    auto host = platform::CreateX11WindowHost(display);
    if (!host) return out;
    Win32App app(std::move(host), ScriptedWorkerFactory([hold](ScriptedWorker& w, GuiController& c) {
                     Script(hold, w, c);
                 }));
    std::atomic<double> closedAt{0};
    std::thread probe([&] {
        Display* d = XOpenDisplay(display.c_str());
        if (!d) return;
        Window w = 0;
        for (int i = 0; i < 2000 && !w; ++i) {
            usleep(5000);
            w = FindWindow(d);
        }
        usleep(1500000);  // past the first screen and the hand-over to the held one
        const double c0 = crv_testing::SelfCpuSeconds(), w0 = WallSeconds();
        usleep(static_cast<useconds_t>(seconds * 1e6));
        out.cpu = crv_testing::SelfCpuSeconds() - c0;
        out.wall = WallSeconds() - w0;
        closedAt = WallSeconds();
        if (w) SendClose(d, w);
        XCloseDisplay(d);
    });
    app.Run();
    const double ended = WallSeconds();
    probe.join();
    out.quitMs = (ended - closedAt.load()) * 1e3;
    out.screen = app.activeScreenName;
    return out;
}

// A thread that wakes every 10 ms and does nothing, for the same time.
Figures Reference(double seconds)
{
    Figures out;
    std::thread ticker([&] {
        const double c0 = crv_testing::SelfCpuSeconds(), w0 = WallSeconds();
        while (WallSeconds() - w0 < seconds) poll(nullptr, 0, platform::kMinTimerIntervalMs);
        out.cpu = crv_testing::SelfCpuSeconds() - c0;
        out.wall = WallSeconds() - w0;
    });
    ticker.join();
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    crv::testing::XvfbServer xvfb(1280, 1024, 24);
    if (!xvfb.Running()) {
        std::fprintf(stderr, "no display: %s\n", xvfb.Error().c_str());
        return 1;
    }
    StringTable::Instance().SetLocale("enUS");
    const Figures reference = Reference(seconds);
    const double referenceShare = reference.cpu / reference.wall;
    std::printf("reference, a thread waking 100 times a second: %.3f%% of one core over %.1f s\n",
                100 * referenceShare, reference.wall);
    const struct {
        Hold hold;
        const char* name;
    } rows[] = {{Hold::Bootstrap, "bootstrap"},
                {Hold::Language, "language"},
                {Hold::InstallForm, "install form"},
                {Hold::Progress, "progress"},
                {Hold::Error, "error"},
                {Hold::ProgressMoving, "progress, moving"}};
    int status = 0;
    const char* only = argc > 2 ? argv[2] : nullptr;
    for (const auto& row : rows) {
        if (only && std::string(only) != row.name) continue;
        const Figures f = Measure(xvfb.Display(), row.hold, seconds);
        if (f.wall <= 0) {
            std::fprintf(stderr, "%s: the window did not come up\n", row.name);
            return 1;
        }
        const double share = f.cpu / f.wall;
        std::printf("%-16s (screen \"%s\"): %.3f%% of one core, %.2f x the reference; quit %.1f ms\n", row.name,
                    f.screen.c_str(), 100 * share, referenceShare > 0 ? share / referenceShare : 0.0, f.quitMs);
        if (share >= 0.01 && row.hold != Hold::ProgressMoving) status = 2;
    }
    return status;
}
