// The X11 back end on a real (virtual) display: the window gets the screen's
// size and no decorations, and what the display shows is the headless frame.

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "crv_testing/xvfb.h"
#include "platform/window.h"
#include "screen_render.h"

// Last: Xlib's macros (None, Bool, ...) clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

struct TopLevel {
    Window id = 0;
    int x = 0, y = 0, w = 0, h = 0, depth = 0;
    bool undecorated = false;
};

// Lists the visible windows directly below the root, as the display server knows them. A failed
// query gives an empty list.
std::vector<TopLevel> TopLevels(Display* d) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    std::vector<TopLevel> out;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return out;
    // True means only if it exists: when no client has created the atom the result is None, and
    // the property is not read at all.
    Atom motif = XInternAtom(d, "_MOTIF_WM_HINTS", True);
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        TopLevel t{children[i], a.x, a.y, a.width, a.height, a.depth, false};
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (motif && XGetWindowProperty(d, children[i], motif, 0, 5, False, AnyPropertyType, &type, &format, &n,
                                        &after, &data) == Success &&
            data) {
            // Xlib returns 32-bit properties as an array of long, even where long has 64 bits, so
            // the cast must be to long and not to a 32-bit type.
            auto* v = reinterpret_cast<long*>(data);
            // Bit 2 of the first field says that the decorations field, the third one, is in use,
            // and 0 there asks for none. A property with fewer than three fields does not count,
            // and n is tested first so that v[2] is never read past the end.
            t.undecorated = n >= 3 && (v[0] & 2) && v[2] == 0;
            XFree(data);
        }
        out.push_back(t);
    }
    XFree(children);
    return out;
}

// Shows one frame and runs the check once it has had time to arrive. It keeps references to the
// host and the frame, so both must stay alive until Run has returned.
class Shower : public platform::WindowEvents {
public:
    Shower(platform::WindowHost& host, const platform::Surface& frame, std::function<void()> check)
        : host_(host), frame_(frame), check_(std::move(check)) {}
    void OnPaint() override {
        host_.Present(frame_);
        // Only the first paint is noted, so later repaints cannot put off the check. Painted first
        // at tick 3, the window is checked at tick 13.
        if (presentedAt_ < 0) presentedAt_ = ticks_;
    }
    void OnTimer() override {
        ++ticks_;
        // Some ticks after the first frame, for the image to reach the screen;
        // a window that is never shown gives up after five seconds.
        if ((presentedAt_ >= 0 && ticks_ - presentedAt_ == 10) || ticks_ == 500) {
            // The check runs before Quit, while the window is still on the screen for the other
            // connection to look at.
            check_();
            host_.Quit(0);
        }
    }

private:
    platform::WindowHost& host_;
    const platform::Surface& frame_;
    std::function<void()> check_;
    int ticks_ = 0;
    int presentedAt_ = -1;
};

TEST(X11Window, ShowsTheHeadlessFrameAtTheScreensSize) {
    if (!crv::testing::XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    crv::testing::XvfbServer server(1280, 1024, 24);
    ASSERT_TRUE(server.Running()) << server.Error();

    platform::Surface frame = golden::Render("splash", "enUS");
    ASSERT_EQ(frame.Width(), 738);
    ASSERT_EQ(frame.Height(), 468);

    auto host = platform::CreateX11WindowHost(server.Display());
    ASSERT_TRUE(host);
    // A second connection to the same server, so the test sees what the display holds and not what
    // the host believes about itself.
    Display* probe = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(probe, nullptr);

    // A failed ASSERT inside the lambda only leaves the lambda, and the loop still ends normally.
    // The flag shows that the check ran.
    bool checked = false;
    Shower shower(*host, frame, [&] {
        checked = true;
        XSync(probe, False);
        auto wins = TopLevels(probe);
        ASSERT_EQ(wins.size(), 1u);
        const TopLevel& w = wins[0];
        EXPECT_EQ(w.w, 738);
        EXPECT_EQ(w.h, 468);
        EXPECT_EQ(w.depth, 32);
        EXPECT_TRUE(w.undecorated);
        // Centred across, a third down, as the window places itself.
        EXPECT_EQ(w.x, (1280 - 738) / 2);
        // With these sizes the window belongs at x 271 and y 185, the latter from 556 / 3 rounded
        // down.
        EXPECT_EQ(w.y, (1024 - 468) / 3);

        // The screen's own pixels where the window is.
        XImage* shot = XGetImage(probe, DefaultRootWindow(probe), w.x, w.y, 738, 468, AllPlanes, ZPixmap);
        ASSERT_NE(shot, nullptr);
        std::size_t opaque = 0, same = 0;
        for (int y = 0; y < 468; ++y) {
            const std::uint8_t* row = frame.Row(y);
            for (int x = 0; x < 738; ++x) {
                const std::uint8_t* p = row + x * 4;
                if (p[3] != 255) continue;  // without a compositor the alpha is not shown
                ++opaque;
                unsigned long px = XGetPixel(shot, x, y);
                // The frame stores blue, green, red and alpha in that order, while the X pixel has
                // red in bits 16 to 23 and blue in the lowest byte.
                if (((px >> 16) & 0xFF) == p[2] && ((px >> 8) & 0xFF) == p[1] && (px & 0xFF) == p[0]) ++same;
            }
        }
        XDestroyImage(shot);
        // Without a lower bound the comparison below would also hold for a frame with hardly any
        // opaque pixels. The bound is 328114 of 345384.
        EXPECT_GT(opaque, 738u * 468u * 95 / 100);
        EXPECT_EQ(same, opaque);
    });
    ASSERT_TRUE(host->Create(496, 176, "Varkesh Sundrel Setup", &shower));
    platform::Point screen = host->ScreenSize();
    // The window is created at another size and gets its final size and place before it is shown.
    host->MoveResize((screen.x - 738) / 2, (screen.y - 468) / 3, 738, 468);
    host->Show();
    host->SetTimer(10);
    // Run blocks until the Shower calls Quit, and returns the value given there.
    EXPECT_EQ(host->Run(), 0);
    EXPECT_TRUE(checked);
    host.reset();
    XCloseDisplay(probe);
}

}  // namespace

namespace {

// Records what the host delivers.
class Recorder : public platform::WindowEvents {
public:
    explicit Recorder(platform::WindowHost& host) : host_(host) {}
    void OnMouseDown(int x, int y) override { Log("down " + std::to_string(x) + "," + std::to_string(y)); }
    void OnMouseUp(int x, int y) override { Log("up " + std::to_string(x) + "," + std::to_string(y)); }
    void OnMouseMove(int x, int y) override { Log("move " + std::to_string(x) + "," + std::to_string(y)); }
    void OnMouseLeave() override { Log("leave"); }
    void OnKeyDown(int vk) override {
        // Shift is asked for while the key is being handled, so the log also shows that the
        // modifier is known by then.
        Log("key " + std::to_string(vk) + (platform::IsKeyDown(platform::vk::kShift) ? " shift" : ""));
    }
    void OnKeyUp(int vk) override { Log("keyup " + std::to_string(vk)); }
    void OnClose() override { Log("close"); }
    void OnTimer() override {
        ++ticks;
        // Send once the window is on screen, then let the events arrive.
        if (sentAt < 0 && ticks >= 5 && ready && ready()) {
            // Runs once, since sentAt is no longer negative afterwards.
            send();
            sentAt = ticks;
        }
        // The 7 comes back from Run, which tells this exit from one with another code. Tick 500
        // ends the loop even if the window never appears.
        if ((sentAt >= 0 && ticks - sentAt == 30) || ticks == 500) host_.Quit(7);
    }
    void Log(const std::string& s) { events.push_back(s); }

    std::vector<std::string> events;
    std::function<void()> send;
    std::function<bool()> ready;
    int ticks = 0;
    int sentAt = -1;

private:
    platform::WindowHost& host_;
};

TEST(X11Window, DeliversMouseKeysLeaveAndClose) {
    if (!crv::testing::XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    crv::testing::XvfbServer server(800, 600, 24);
    ASSERT_TRUE(server.Running()) << server.Error();
    auto host = platform::CreateX11WindowHost(server.Display());
    ASSERT_TRUE(host);
    Display* probe = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(probe, nullptr);
    Recorder rec(*host);
    // An unmapped window is not listed, so this turns true only once the window can be seen.
    rec.ready = [&] { return TopLevels(probe).size() == 1; };
    rec.send = [&] {
        auto wins = TopLevels(probe);
        ASSERT_EQ(wins.size(), 1u);
        Window w = wins[0].id;
        // XSendEvent addresses the window directly, so neither the input focus nor the pointer
        // position matters. Shift travels in the state field of the event; no Shift key is
        // pressed.
        auto key = [&](KeySym sym, unsigned state, bool press) {
            XEvent e{};
            e.xkey.type = press ? KeyPress : KeyRelease;
            e.xkey.display = probe;
            e.xkey.window = w;
            e.xkey.root = DefaultRootWindow(probe);
            e.xkey.state = state;
            e.xkey.keycode = XKeysymToKeycode(probe, sym);
            e.xkey.same_screen = True;
            XSendEvent(probe, w, False, press ? KeyPressMask : KeyReleaseMask, &e);
        };
        auto button = [&](int type, int x, int y) {
            XEvent e{};
            e.xbutton.type = type;
            e.xbutton.window = w;
            e.xbutton.x = x;
            e.xbutton.y = y;
            e.xbutton.button = Button1;
            e.xbutton.same_screen = True;
            XSendEvent(probe, w, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
        };
        key(XK_Tab, ShiftMask, true);  // arrives as ISO_Left_Tab on a real keyboard; both are Tab
        key(XK_ISO_Left_Tab, ShiftMask, true);
        key(XK_KP_Enter, 0, true);
        key(XK_space, 0, false);
        key(XK_Escape, 0, true);
        button(ButtonPress, 50, 60);
        XEvent m{};
        m.xmotion.type = MotionNotify;
        m.xmotion.window = w;
        m.xmotion.x = 70;
        m.xmotion.y = 80;
        XSendEvent(probe, w, False, PointerMotionMask, &m);
        button(ButtonRelease, 71, 81);
        XEvent leave{};
        leave.xcrossing.type = LeaveNotify;
        leave.xcrossing.window = w;
        leave.xcrossing.mode = NotifyNormal;
        XSendEvent(probe, w, False, LeaveWindowMask, &leave);
        XEvent close{};
        close.xclient.type = ClientMessage;
        close.xclient.window = w;
        close.xclient.message_type = XInternAtom(probe, "WM_PROTOCOLS", False);
        close.xclient.format = 32;
        // This is the message a window manager sends when the user closes a window, so no window
        // manager has to run here.
        close.xclient.data.l[0] = static_cast<long>(XInternAtom(probe, "WM_DELETE_WINDOW", False));
        XSendEvent(probe, w, False, NoEventMask, &close);
        // Xlib buffers requests, and nothing uses this connection again while the loop runs, so
        // without the flush the events might never leave.
        XFlush(probe);
    };
    ASSERT_TRUE(host->Create(200, 150, "input", &rec));
    host->Show();
    host->SetTimer(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host->Run(), 7);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The factor 9 allows a little slack under the 10 ms: 35 ticks have to take at least 315 ms.
    EXPECT_GE(ms, rec.ticks * 9.0);  // a 1 ms timer ticks at the 10 ms floor
    // The order is that of sending. Both Tab symbols arrive as 9, and the keypad's Enter as 13.
    // The close is only reported: the loop goes on until the Recorder quits it.
    EXPECT_EQ(rec.events,
              (std::vector<std::string>{"key 9 shift", "key 9 shift", "key 13", "keyup 32", "key 27", "down 50,60",
                                        "move 70,80", "up 71,81", "leave", "close"}));
    host.reset();
    XCloseDisplay(probe);
}

// The loop sleeps with its timer stopped; only another thread's wake can
// bring the second tick (a lost wake hangs the test until ctest's time-out).
class WakeWaiter : public platform::WindowEvents {
public:
    explicit WakeWaiter(platform::WindowHost& host) : host_(host) {}
    void OnTimer() override {
        if (++ticks == 1) {
            // The timer stops before the promise is set, so once the other thread can call Wake,
            // no timer tick is left to be mistaken for it.
            host_.SetTimer(0);
            firstTick.set_value();
        } else {
            // The tick count becomes the result of Run, so the test expects 2: one tick from the
            // timer and one from the wake.
            host_.Quit(ticks);
        }
    }
    int ticks = 0;
    std::promise<void> firstTick;

private:
    platform::WindowHost& host_;
};

TEST(X11Window, AWakeFromAnotherThreadTicksWithTheTimerStopped) {
    if (!crv::testing::XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
    crv::testing::XvfbServer server(800, 600, 24);
    ASSERT_TRUE(server.Running()) << server.Error();
    auto host = platform::CreateX11WindowHost(server.Display());
    ASSERT_TRUE(host);
    WakeWaiter waiter(*host);
    ASSERT_TRUE(host->Create(200, 150, "wake", &waiter));
    // The window is never shown in this test; the ticks come without it being on the screen.
    host->SetTimer(1);
    std::thread waker([&] {
        waiter.firstTick.get_future().wait();
        host->Wake();
    });
    EXPECT_EQ(host->Run(), 2);
    // The thread uses both the waiter and the host, so it has to end before they are destroyed.
    waker.join();
}

}  // namespace
