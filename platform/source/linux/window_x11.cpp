// X11 back end of the window host: a 32-bit ARGB visual keeps the frame's
// per-pixel alpha (a compositor shows it; without one the transparent parts
// are black), no decorations, and a loop that sleeps in poll() until the
// next event, timer tick or wake from another thread.

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/window.h"

namespace platform {

namespace {

// The monotonic clock does not jump when the system time is set, so tick deadlines stay valid.
long long NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Left and right Shift, Control and Alt share one code each, while the two Super keys keep their
// own.
int VirtualKeyFromKeysym(KeySym sym) {
    switch (sym) {
        case XK_Escape: return vk::kEscape;
        case XK_Tab:
        case XK_ISO_Left_Tab: return vk::kTab;  // Shift+Tab arrives as ISO_Left_Tab
        case XK_Return:
        case XK_KP_Enter: return vk::kReturn;
        case XK_space: return vk::kSpace;
        case XK_Left: return vk::kLeft;
        case XK_Up: return vk::kUp;
        case XK_Right: return vk::kRight;
        case XK_Down: return vk::kDown;
        case XK_Shift_L:
        case XK_Shift_R: return vk::kShift;
        case XK_Control_L:
        case XK_Control_R: return vk::kControl;
        case XK_Alt_L:
        case XK_Alt_R: return vk::kMenu;
        case XK_Super_L: return vk::kLWin;
        case XK_Super_R: return vk::kRWin;
        default: break;
    }
    // Both cases give the capital's code: XK_c becomes 'A' + 2, which is 'C'.
    if (sym >= XK_a && sym <= XK_z) return static_cast<int>('A' + (sym - XK_a));
    if (sym >= XK_A && sym <= XK_Z) return static_cast<int>('A' + (sym - XK_A));
    if (sym >= XK_0 && sym <= XK_9) return static_cast<int>('0' + (sym - XK_0));
    return 0xFF;  // a key with no code of its own
}

// The state mask cannot tell the two Super keys apart, so Mod4 sets only kLWin; kRWin changes only
// through its own key events in Dispatch.
void TrackModifiers(unsigned state) {
    SetModifierKeyState(vk::kShift, (state & ShiftMask) != 0);
    SetModifierKeyState(vk::kControl, (state & ControlMask) != 0);
    SetModifierKeyState(vk::kMenu, (state & Mod1Mask) != 0);
    SetModifierKeyState(vk::kLWin, (state & Mod4Mask) != 0);
}

// Owns the display connection, one window and an eventfd, and turns X events, timer ticks and
// wakes into WindowEvents calls from Run. Only Wake is built for calls from other threads: it
// touches just the atomic wakePending_ and the constant wakeFd_, while the remaining state is
// unsynchronised. Once lost_ is set it stays set, and methods that would send requests check it
// first.
class X11WindowHost : public WindowHost {
public:
    // Takes over the connection, which the destructor closes. If eventfd fails, wakeFd_ is
    // negative: Wake then does nothing and poll skips the entry.
    explicit X11WindowHost(Display* d) : dpy_(d), wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        // Xlib's own end for a broken connection is exit(), which would run
        // the static destructors under the threads still running: the host
        // marks the display lost instead and makes no X call after.
        XSetIOErrorExitHandler(dpy_, &X11WindowHost::ConnectionBroken, this);
    }
    ~X11WindowHost() override {
        // Has to come before XCloseDisplay, because freeing the window and its GC still uses the
        // connection.
        Destroy();
        XCloseDisplay(dpy_);  // frees the connection's memory, also once broken
        if (wakeFd_ >= 0) close(wakeFd_);
    }

    bool Create(int width, int height, const std::string& title, WindowEvents* events) override {
        events_ = events;
        int screen = DefaultScreen(dpy_);
        XVisualInfo info;
        if (!XMatchVisualInfo(dpy_, screen, 32, TrueColor, &info)) return false;
        visual_ = info.visual;
        Window root = RootWindow(dpy_, screen);
        colormap_ = XCreateColormap(dpy_, root, visual_, AllocNone);
        XSetWindowAttributes attrs;
        std::memset(&attrs, 0, sizeof attrs);
        // A window whose visual differs from its parent's needs its own colormap and border pixel;
        // with the inherited ones the server answers BadMatch.
        attrs.colormap = colormap_;
        attrs.border_pixel = 0;
        attrs.background_pixel = 0;
        attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                           LeaveWindowMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask |
                           PropertyChangeMask | FocusChangeMask;
        // X refuses a window with a zero width or height, so both are at least 1, here and in
        // MoveResize.
        width_ = std::max(width, 1);
        height_ = std::max(height, 1);
        win_ = XCreateWindow(dpy_, root, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0, 32,
                             InputOutput, visual_, CWColormap | CWBorderPixel | CWBackPixel | CWEventMask, &attrs);
        if (!win_) return false;
        gc_ = XCreateGC(dpy_, win_, 0, nullptr);

        // No decorations: the window draws its own frame and buttons.
        struct {
            // Xlib takes format 32 property data as an array of C longs, even where a long has 64
            // bits, so the fields must be longs and not 32-bit integers.
            unsigned long flags, functions, decorations;
            long input_mode;
            unsigned long status;
        } hints = {2, 0, 0, 0, 0};
        Atom motif = XInternAtom(dpy_, "_MOTIF_WM_HINTS", False);
        XChangeProperty(dpy_, win_, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&hints), 5);
        wmDelete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
        // With this protocol registered, the window manager sends a ClientMessage when the user
        // closes the window, and Dispatch turns it into OnClose. Without it the manager may cut
        // the connection instead.
        XSetWMProtocols(dpy_, win_, &wmDelete_, 1);
        wmState_ = XInternAtom(dpy_, "WM_STATE", False);
        // Held keys would otherwise repeat as release+press pairs, and buttons
        // activate on release.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(dpy_, True, &supported);
        SetTitle(title);
        XFlush(dpy_);
        return true;
    }

    void Destroy() override {
        // A repeated call ends here, since win_ is cleared below; the destructor relies on this
        // after an explicit Destroy.
        if (!win_) return;
        // The GC's memory is ours also once the display is gone.
        if (gc_) XFreeGC(dpy_, gc_);
        if (!lost_) {
            XDestroyWindow(dpy_, win_);
            if (colormap_) XFreeColormap(dpy_, colormap_);
            XFlush(dpy_);
        }
        gc_ = nullptr;
        win_ = 0;
        colormap_ = 0;
    }

    void Show() override {
        if (!Live()) return;
        XMapRaised(dpy_, win_);
        XFlush(dpy_);
    }

    void Hide() override {
        if (!Live()) return;
        XUnmapWindow(dpy_, win_);
        XFlush(dpy_);
    }

    bool OnDisplay() const override { return true; }

    void SetTitle(const std::string& utf8) override {
        if (!Live()) return;
        // XStoreName sets the older WM_NAME property, whose encoding is not UTF-8; _NET_WM_NAME
        // below carries the text marked as UTF-8.
        XStoreName(dpy_, win_, utf8.c_str());
        Atom name = XInternAtom(dpy_, "_NET_WM_NAME", False);
        Atom type = XInternAtom(dpy_, "UTF8_STRING", False);
        XChangeProperty(dpy_, win_, name, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
        XFlush(dpy_);
    }

    void MoveResize(int x, int y, int width, int height) override {
        if (!Live()) return;
        // Stored at once so that Position and Size answer without asking the server. A later
        // ConfigureNotify updates the position but not the size, which stays as last requested.
        width_ = std::max(width, 1);
        height_ = std::max(height, 1);
        x_ = x;
        y_ = y;
        XMoveResizeWindow(dpy_, win_, x, y, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
        XFlush(dpy_);
    }

    void Move(int x, int y) override {
        if (!Live()) return;
        x_ = x;
        y_ = y;
        XMoveWindow(dpy_, win_, x, y);
        XFlush(dpy_);
    }

    Point Position() const override { return {x_, y_}; }
    Point Size() const override { return {width_, height_}; }
    // These macros read what Xlib stored when the connection was opened, so no request is sent and
    // no check of lost_ is needed.
    Point ScreenSize() const override {
        int s = DefaultScreen(dpy_);
        return {DisplayWidth(dpy_, s), DisplayHeight(dpy_, s)};
    }

    Point CursorPosition() const override {
        Window root, child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        // With no server to ask, the window's last known position is given instead.
        if (lost_) return {x_, y_};
        XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

    void Minimize() override {
        if (!Live()) return;
        XIconifyWindow(dpy_, win_, DefaultScreen(dpy_));
        XFlush(dpy_);
    }

    bool IsIconic() const override {
        if (!Live()) return false;
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool iconic = false;
        // The window manager records the state in WM_STATE on the window. If the property is not
        // there, data stays null and the window counts as not iconic.
        if (XGetWindowProperty(dpy_, win_, wmState_, 0, 2, False, wmState_, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            // Format 32 items are handed back as longs, hence the cast; the first one is the
            // state.
            if (count >= 1 && format == 32) iconic = reinterpret_cast<long*>(data)[0] == IconicState;
            XFree(data);
        }
        return iconic;
    }

    void CaptureMouse() override {
        if (!Live()) return;
        // With owner_events False, pointer events are reported relative to this window even while
        // the pointer is outside it, so a drag can go on past the edge.
        XGrabPointer(dpy_, win_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                     GrabModeAsync, None, None, CurrentTime);
    }

    void ReleaseMouse() override {
        // The grab belongs to the connection and not to the window, so only lost_ matters here.
        if (lost_) return;
        XUngrabPointer(dpy_, CurrentTime);
        XFlush(dpy_);
    }

    void Present(const Surface& frame) override { PresentArea(frame, {0, 0, frame.Width(), frame.Height()}); }

    void PresentArea(const Surface& frame, const Area& changed) override {
        if (!Live() || frame.Empty()) return;
        // Keeps the area inside the frame: in a frame 100 wide, x 90 and width 50 give w 10. A
        // negative x moves to 0 without shortening the width, so the area may grow but still
        // covers the changed part.
        const int x = std::clamp(changed.x, 0, frame.Width()), y = std::clamp(changed.y, 0, frame.Height());
        const int w = std::clamp(changed.width, 0, frame.Width() - x), h = std::clamp(changed.height, 0, frame.Height() - y);
        if (w == 0 || h == 0) return;
        // Little-endian BGRA is the 32-bit ARGB visual's pixel layout.
        XImage* image = XCreateImage(dpy_, visual_, 32, ZPixmap, 0,
                                     reinterpret_cast<char*>(const_cast<std::uint8_t*>(frame.Pixels())),
                                     static_cast<unsigned>(frame.Width()), static_cast<unsigned>(frame.Height()), 32,
                                     static_cast<int>(frame.Stride()));
        if (!image) return;
        // The image wraps the whole frame without copying it, and equal source and target offsets
        // put the area at its own place. The pixels are copied into the request here, so the frame
        // is not needed after the call.
        XPutImage(dpy_, win_, gc_, image, x, y, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        // XDestroyImage frees data along with the structure, so the pointer has to be cleared
        // first.
        image->data = nullptr;  // the frame's bytes are not ours to free
        XDestroyImage(image);
        XFlush(dpy_);
    }

    void SetTimer(int intervalMs) override {
        interval_ = intervalMs <= 0 ? 0 : std::max(intervalMs, kMinTimerIntervalMs);
        // The first tick comes a full interval from now. With interval_ at 0, Run does not look at
        // this value.
        nextTick_ = NowMs() + interval_;
    }

    // However many wakes arrive before the loop takes them, the exchange lets only the first one
    // write.
    void Wake() override {
        // One write per wake that the loop has not taken yet.
        if (wakePending_.exchange(true) || wakeFd_ < 0) return;
        // An eventfd accepts only writes of 8 bytes or more, which it adds to its counter.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
    }

    // Each round empties the X queue, then runs a tick if one is due, and otherwise sleeps until
    // the nearest deadline. quit_ is cleared at the start, so a Quit made before Run has no effect
    // on it.
    int Run() override {
        quit_ = false;
        int fd = ConnectionNumber(dpy_);
        // True from the moment a wake is taken off the eventfd until a tick has answered it.
        bool woken = false;
        while (!quit_) {
            // Has to be empty before poll: events that Xlib has already read into its own queue no
            // longer make the socket readable, and the loop would sleep on them.
            while (!quit_ && !lost_ && XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                Dispatch(ev);
            }
            // The Xlib handler only sets lost_; the callback is made here, outside any X call. It
            // may call Quit, so quit_ is checked again.
            ReportLoss();
            if (quit_) break;
            long long now = NowMs();
            const bool timerDue = interval_ > 0 && now >= nextTick_;
            // A wake is answered by a tick, but no sooner than the shortest interval after the
            // previous one.
            const bool wakeDue = woken && now >= lastTick_ + kMinTimerIntervalMs;
            // With an interval of 100 and a slot at 1000, a tick at 1030 sets the next slot to
            // 1100, and one at 1250 sets it to 1251. A tick caused by a wake at 950 also moves it
            // to 1100, so it takes the place of the one due at 1000.
            if (timerDue || wakeDue) {
                // A late tick is not made up for: one tick, then the next slot.
                if (interval_ > 0) nextTick_ = std::max(nextTick_ + interval_, now + 1);
                lastTick_ = now;
                woken = false;
                if (events_) events_->OnTimer();
                continue;
            }
            if (!lost_) XFlush(dpy_);
            // The flush itself can find the connection broken; without this second report poll
            // could sleep with nobody told.
            ReportLoss();
            if (quit_) break;
            // -1 lets poll sleep without a limit, which is right when neither a timer nor a
            // held-back wake is waiting.
            long long wait = -1;
            if (interval_ > 0) wait = std::max<long long>(nextTick_ - now, 0);
            if (woken) {
                // If the shortest interval were 10 ms, a wake 4 ms after the last tick would wait
                // another 6. The earlier of this and the timer's slot wins.
                const long long untilWake = std::max<long long>(lastTick_ + kMinTimerIntervalMs - now, 0);
                wait = wait < 0 ? untilWake : std::min(wait, untilWake);
            }
            // Once the display is gone only the timer and the wakes drive the
            // loop, so the run can still end in order.
            pollfd p[2] = {{lost_ ? -1 : fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            // poll skips an entry with a negative descriptor. If a signal interrupts it, r is
            // negative, revents is not read, and the next round works out the wait afresh.
            int r = poll(p, 2, static_cast<int>(wait));
            // poll reports these two conditions even though only POLLIN was asked for.
            if (r > 0 && (p[0].revents & (POLLHUP | POLLERR))) {
                lost_ = true;
                ReportLoss();
            }
            if (r > 0 && (p[1].revents & POLLIN)) {
                std::uint64_t count = 0;
                // The read must come before the flag is cleared. A Wake between the two writes
                // nothing, but the exchange still sees it. In the opposite order this read could
                // swallow a new wake's write and leave the flag set, and later wakes would then
                // never write.
                [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
                if (wakePending_.exchange(false)) woken = true;
            }
        }
        return code_;
    }

    // Only leaves a note for Run, which checks it after each event and each tick; events still
    // queued at that point are not dispatched.
    void Quit(int code) override {
        code_ = code;
        quit_ = true;
    }

private:
    // Returning from here, where Xlib's default would exit, lets the failed X call return to its
    // caller.
    static void ConnectionBroken(Display*, void* host) { static_cast<X11WindowHost*>(host)->lost_ = true; }

    // A window on a display that is still there: X calls on it may be made.
    bool Live() const { return win_ && !lost_; }

    void ReportLoss() {
        if (!lost_ || lossReported_) return;
        lossReported_ = true;
        if (events_) events_->OnDisplayLost();
    }

    void Dispatch(XEvent& ev) {
        if (!events_) return;
        switch (ev.type) {
            case Expose:
                // count is the number of Expose events still to follow, so a batch leads to one
                // paint at its last event.
                if (ev.xexpose.count == 0) events_->OnPaint();
                break;
            case ConfigureNotify:
                x_ = ev.xconfigure.x;
                y_ = ev.xconfigure.y;
                break;
            case ButtonPress:
                // Each input event carries the modifiers held at that time, so IsKeyDown is right
                // even for keys pressed or released while another window had the focus.
                TrackModifiers(ev.xbutton.state);
                if (ev.xbutton.button == Button1) events_->OnMouseDown(ev.xbutton.x, ev.xbutton.y);
                break;
            case ButtonRelease:
                TrackModifiers(ev.xbutton.state);
                if (ev.xbutton.button == Button1) events_->OnMouseUp(ev.xbutton.x, ev.xbutton.y);
                break;
            case MotionNotify: {
                // Only the newest position of a burst matters.
                XEvent next;
                while (XCheckTypedWindowEvent(dpy_, win_, MotionNotify, &next)) ev = next;
                TrackModifiers(ev.xmotion.state);
                events_->OnMouseMove(ev.xmotion.x, ev.xmotion.y);
                break;
            }
            case LeaveNotify:
                // Starting or ending a pointer grab also produces crossing events, with another
                // mode; they do not mean that the pointer left.
                if (ev.xcrossing.mode == NotifyNormal) events_->OnMouseLeave();
                break;
            case KeyPress:
            case KeyRelease: {
                TrackModifiers(ev.xkey.state);
                // Index 0 is the symbol without modifiers, so a key has the same code with and
                // without Shift: Shift+A is looked up as XK_a and becomes 'A'.
                KeySym sym = XLookupKeysym(&ev.xkey, 0);
                if (sym == XK_Tab && (ev.xkey.state & ShiftMask)) sym = XK_ISO_Left_Tab;
                int code = VirtualKeyFromKeysym(sym);
                bool down = ev.type == KeyPress;
                // The modifier's own event carries the state from before it.
                if (code == vk::kShift || code == vk::kControl || code == vk::kMenu || code == vk::kLWin ||
                    code == vk::kRWin)
                    SetModifierKeyState(code, down);
                if (down)
                    events_->OnKeyDown(code);
                else
                    events_->OnKeyUp(code);
                break;
            }
            case MapNotify:
                // A window that has just been mapped may have lost its earlier contents, so a full
                // paint is asked for.
                events_->OnPaint();
                break;
            case ClientMessage:
                // The first data item of a WM_PROTOCOLS message names the protocol.
                if (static_cast<Atom>(ev.xclient.data.l[0]) == wmDelete_) events_->OnClose();
                break;
            default:
                break;
        }
    }

    Display* dpy_;
    Window win_ = 0;
    Colormap colormap_ = 0;
    GC gc_ = nullptr;
    Visual* visual_ = nullptr;
    Atom wmDelete_ = 0, wmState_ = 0;
    WindowEvents* events_ = nullptr;
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
    int interval_ = 0;
    long long nextTick_ = 0;
    // Starting at 0 puts the last tick far in the past, so the first wake is not held back.
    long long lastTick_ = 0;
    const int wakeFd_;
    std::atomic<bool> wakePending_{false};
    bool quit_ = false;
    int code_ = 0;
    // Set by Xlib's handler on the thread that made the failing call, which
    // is the window's own thread.
    bool lost_ = false;
    bool lossReported_ = false;
};

// Xlib's default handler ends the process; the host's own end follows.
int IgnoreBrokenConnection(Display*) { return 0; }

}  // namespace

// Returns null if the display cannot be opened. Otherwise the host owns the connection.
std::unique_ptr<WindowHost> CreateX11WindowHost(const std::string& display) {
    static std::once_flag handler;
    // The handler applies to the whole process, so it is installed once, before the first
    // connection is opened.
    std::call_once(handler, [] { XSetIOErrorHandler(&IgnoreBrokenConnection); });
    // A null name makes Xlib use the DISPLAY environment variable.
    Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!d) return nullptr;
    return std::make_unique<X11WindowHost>(d);
}

}  // namespace platform
