// The X11 back end on a real (virtual) display: the window gets the screen's
// size and no decorations, and what the display shows is the headless frame.

#include <gtest/gtest.h>

#include "crv_testing/xvfb.h"
#include "platform/window.h"
#include "screen_render.h"

// Last: Xlib's macros (None, Bool, ...) clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

struct TopLevel {
    Window id = 0;
    int x = 0, y = 0, w = 0, h = 0, depth = 0;
    bool undecorated = false;
};

std::vector<TopLevel> TopLevels(Display* d) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    std::vector<TopLevel> out;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return out;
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
            auto* v = reinterpret_cast<long*>(data);
            t.undecorated = n >= 3 && (v[0] & 2) && v[2] == 0;
            XFree(data);
        }
        out.push_back(t);
    }
    XFree(children);
    return out;
}

class Shower : public platform::WindowEvents {
public:
    Shower(platform::WindowHost& host, const platform::Surface& frame, std::function<void()> check)
        : host_(host), frame_(frame), check_(std::move(check)) {}
    void OnPaint() override { host_.Present(frame_); }
    void OnTimer() override {
        // Time for the map, the expose and the image to reach the server.
        if (++ticks_ == 15) {
            check_();
            host_.Quit(0);
        }
    }

private:
    platform::WindowHost& host_;
    const platform::Surface& frame_;
    std::function<void()> check_;
    int ticks_ = 0;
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
    Display* probe = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(probe, nullptr);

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
                if (((px >> 16) & 0xFF) == p[2] && ((px >> 8) & 0xFF) == p[1] && (px & 0xFF) == p[0]) ++same;
            }
        }
        XDestroyImage(shot);
        EXPECT_GT(opaque, 738u * 468u * 95 / 100);
        EXPECT_EQ(same, opaque);
    });
    ASSERT_TRUE(host->Create(496, 176, "Varkesh Sundrel Setup", &shower));
    platform::Point screen = host->ScreenSize();
    host->MoveResize((screen.x - 738) / 2, (screen.y - 468) / 3, 738, 468);
    host->Show();
    host->SetTimer(10);
    EXPECT_EQ(host->Run(), 0);
    EXPECT_TRUE(checked);
    host.reset();
    XCloseDisplay(probe);
}

}  // namespace
