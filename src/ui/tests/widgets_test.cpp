/*
 * Drives widgets with the calls a window would make and checks the states, callbacks, pixels and
 * texts that result. A Screen owns the layers added to it, sends the mouse to the topmost visible
 * one and keys to the one its focus list marks; the tests keep plain pointers to look inside. The
 * paint tests need no screen: they give each image its own blue value and read that back from a
 * small canvas. The hooks OpenUrl and TextResolver are shared by the whole process, so the tests
 * that set them put them back to null.
 */
#include <gtest/gtest.h>

#include "ui/widgets.h"

namespace {

// The screen takes ownership, so the returned pointer is good only while the screen lives. The
// button covers y 0 to 20 and is not in the focus list; a test that sends keys has to add it
// there.
ui::Button* MakeButton(ui::Screen& s, float x, float w, int state = ui::Button::STATE_UP) {
    auto* b = new ui::Button;
    b->x = x, b->y = 0, b->w = w, b->h = 20;
    b->state = state;
    s.Add(std::unique_ptr<ui::Layer>(b));
    return b;
}

TEST(Button, MouseAndKeySequences) {
    // Each row: events on a fresh button at 0..100 (m = move to x, d/u = press/
    // release at x, k/K = Space down/up), then the state and clicks expected.
    struct Case {
        // The states are 1 disabled, 2 up, 4 down and 8 hover. After a click the pointer is still
        // over the button, so it ends in 8, not 2. Dragging out and back before the release still
        // clicks. The pressed flag follows the mouse only: holding Space gives state 4 with
        // pressed false.
        const char* events;
        int initial;
        int state;
        int clicks;
        bool pressed;
    } cases[] = {
        {"m50 d50 u50", 2, 8, 1, false},
        {"m50 d50 m150 u150 m150", 2, 2, 0, false},  // released outside: no click
        {"m50 d50 m150 m50 u50", 2, 8, 1, false},
        {"d50", 2, 4, 0, true},
        {"k", 2, 4, 0, false},  // Space shows the down image until released
        {"k K", 2, 2, 1, false},
        {"m50 d50 u50", 1, 1, 0, false},  // disabled ignores everything
        {"k K", 1, 1, 0, false},
        {"m50", 1, 1, 0, false},
    };
    for (const auto& c : cases) {
        // A new screen for each row, so that hover, focus and a held press do not leak into the
        // next one.
        ui::Screen s("screen.test");
        ui::Button* b = MakeButton(s, 0, 100, c.initial);
        s.focus.Add(0, b);
        // Keys go to the focused widget, so without this the k and K rows would never reach the
        // button.
        s.focus.MoveFocus(s.focus.Entries().begin());
        int clicks = 0;
        b->on_click = [&](ui::Button*) { ++clicks; };
        std::string ev(c.events);
        // Reads one letter and an optional number per step. For "m50 d50" the first step takes
        // 'm', finds the space at 3, reads "50" and goes on at 4; the second finds no space and
        // uses the string's end. A bare "k" has no digits, so x stays 0.
        for (std::size_t i = 0; i < ev.size();) {
            char kind = ev[i++];
            float x = 0;
            std::size_t end = ev.find(' ', i);
            if (end == std::string::npos) end = ev.size();
            if (end > i) x = std::stof(ev.substr(i, end - i));
            i = end + 1;
            if (kind == 'm') s.MouseMove(x, 10);
            if (kind == 'd') s.MouseDown(x, 10);
            if (kind == 'u') s.MouseUp(x, 10);
            if (kind == 'k') s.KeyDown(ui::KEY_SPACE, 0);
            if (kind == 'K') s.KeyUp(ui::KEY_SPACE, 0);
        }
        EXPECT_EQ(b->state, c.state) << c.events;
        EXPECT_EQ(clicks, c.clicks) << c.events;
        EXPECT_EQ(b->pressed, c.pressed) << c.events;
    }
}

TEST(Button, PaintPicksImageByStateAndFocus) {
    struct Case {
        int state;
        bool focused;
        // Focus has an image of its own only for up (5) and disabled (6); down and hover look the
        // same with or without it. A state that is none of the four, such as 7, gets the disabled
        // image.
        int expectedBlue;
    } cases[] = {{2, false, 1}, {2, true, 5}, {4, false, 3}, {4, true, 3}, {8, false, 2}, {8, true, 2},
                 {1, false, 4}, {1, true, 6}, {7, false, 4}};
    std::vector<platform::Surface> images;
    for (int i = 1; i <= 6; ++i) {
        platform::Surface s(4, 4);
        // Alpha 255 makes the images opaque, so the blue value reaches the canvas unblended.
        for (int k = 0; k < 16; ++k) s.Pixels()[k * 4] = static_cast<std::uint8_t>(i), s.Pixels()[k * 4 + 3] = 255;
        images.push_back(std::move(s));
    }
    for (const auto& c : cases) {
        ui::Button b;
        b.x = b.y = 4;  // room for the focus ring around it
        b.w = b.h = 4;
        // This order fixes the numbers in the table: 1 up, 2 hover, 3 down, 4 disabled, 5 focused,
        // 6 disabled and focused.
        b.image_up = &images[0], b.image_hover = &images[1], b.image_down = &images[2];
        b.image_disabled = &images[3], b.image_focused = &images[4], b.image_disabled_focused = &images[5];
        b.state = c.state;
        b.focused = c.focused;
        platform::Surface canvas(12, 12);
        b.Paint(canvas);
        // The button covers rows and columns 4 to 7, so (5, 5) lies inside it and clear of the
        // ring.
        EXPECT_EQ(canvas.Row(5)[5 * 4], c.expectedBlue) << c.state << " " << c.focused;
        // Focus adds a ring outside the button; nothing else draws there.
        bool outside = false;
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 12; ++x)
                if ((x < 4 || x >= 8 || y < 4 || y >= 8) && canvas.Row(y)[x * 4 + 3] != 0) outside = true;
        EXPECT_EQ(outside, c.focused) << c.state << " " << c.focused;
    }
}

TEST(Link, StatesAndActivation) {
    ui::Screen s("screen.test");
    auto* l = new ui::Link;
    l->x = 0, l->w = 100, l->h = 20;
    s.Add(std::unique_ptr<ui::Layer>(l));
    std::string opened;
    // Stands in for the browser, which would open a window and report nothing back.
    ui::OpenUrl = [&](const std::string& u) { opened = u; };
    l->url = "https://example.invalid/help";
    s.MouseMove(10, 10);
    EXPECT_EQ(l->state, ui::Link::STATE_HIGHLIGHTED);
    s.MouseDown(10, 10);
    EXPECT_EQ(l->state, ui::Link::STATE_DOWN);
    s.MouseUp(10, 10);
    EXPECT_EQ(l->state, ui::Link::STATE_HIGHLIGHTED);
    EXPECT_EQ(opened, l->url);  // no handler: the browser
    s.MouseMove(200, 10);
    EXPECT_EQ(l->state, ui::Link::STATE_NORMAL);
    int clicks = 0;
    // A click handler takes the place of the browser, so opened must stay empty from here on.
    l->on_click = [&](ui::Link*) { ++clicks; };
    opened.clear();
    // The keys are passed to the link directly, because it was never put in the screen's focus
    // list.
    l->OnKeyDown(ui::KEY_RETURN, 0);
    l->OnKeyUp(ui::KEY_RETURN, 0);
    EXPECT_EQ(clicks, 1);
    EXPECT_TRUE(opened.empty());
    // The pointer has already left, so the highlight can come only from the focus.
    l->SetFocused(true);
    EXPECT_EQ(l->state, ui::Link::STATE_HIGHLIGHTED);
    // The hook refers to the local string opened, so it must not outlive this test.
    ui::OpenUrl = nullptr;
}

TEST(FocusList, OrderAndWalk) {
    // The layers live on the stack: the focus list only points to them and does not own them.
    ui::Layer a, b, c, d;
    ui::FocusList f;
    f.Add(1, &a);
    f.Add(1, &b);  // equal order: the later one first
    f.Add(0, &c);
    f.Add(5, &d);
    std::vector<ui::Layer*> order;
    for (auto& e : f.Entries()) order.push_back(e.widget);
    EXPECT_EQ(order, (std::vector<ui::Layer*>{&c, &b, &a, &d}));
    EXPECT_EQ(f.GetNext(), nullptr);  // nothing focused yet
    f.SetFocus(&c);
    EXPECT_TRUE(c.focused);
    EXPECT_EQ(f.GetNext(), &b);
    EXPECT_EQ(f.GetPrevious(), &d);  // wraps
    // Hidden entries are skipped when walking, so the next one after c is now a.
    b.visible = false;
    EXPECT_EQ(f.GetNext(), &a);
    a.visible = d.visible = false;
    EXPECT_EQ(f.GetNext(), &c);  // every other entry hidden: stays
    // d is hidden at this point, yet it takes the focus: visibility matters to GetNext, not to
    // SetFocus.
    f.SetFocus(&d);
    EXPECT_FALSE(c.focused);
    EXPECT_TRUE(d.focused);
    ui::Layer stranger;
    // A layer that was never added is ignored, and the focus stays where it was.
    f.SetFocus(&stranger);
    EXPECT_EQ(f.GetFocused(), &d);
}

TEST(Screen, TabMovesFocusAndDisabledButtonsStayFocusable) {
    ui::Screen s("screen.test");
    ui::Button* one = MakeButton(s, 0, 10);
    ui::Button* two = MakeButton(s, 20, 10, ui::Button::STATE_DISABLED);
    // The label is on the screen but not in the focus list, so Tab must never stop at it.
    auto* label = new ui::Label;
    s.Add(std::unique_ptr<ui::Layer>(label));
    s.focus.Add(1, one);
    s.focus.Add(2, two);
    s.focus.MoveFocus(s.focus.Entries().begin());
    s.KeyDown(ui::KEY_TAB, 0);
    EXPECT_EQ(s.focus.GetFocused(), two);
    s.KeyDown(ui::KEY_TAB, ui::MOD_SHIFT);
    EXPECT_EQ(s.focus.GetFocused(), one);
    EXPECT_EQ(one->state, ui::Button::STATE_UP);
}

TEST(Screen, MouseGoesToTheTopmostVisibleWidget) {
    ui::Screen s("screen.test");
    ui::Button* under = MakeButton(s, 0, 100);
    // Both buttons cover the same area; the one added later lies on top.
    ui::Button* over = MakeButton(s, 0, 100);
    int underClicks = 0, overClicks = 0;
    under->on_click = [&](ui::Button*) { ++underClicks; };
    over->on_click = [&](ui::Button*) { ++overClicks; };
    s.MouseDown(5, 5);
    s.MouseUp(5, 5);
    EXPECT_EQ(overClicks, 1);
    over->visible = false;
    s.MouseDown(5, 5);
    s.MouseUp(5, 5);
    // Exactly one click also shows that the first press, while the other button was visible, did
    // not come through to this one.
    EXPECT_EQ(underClicks, 1);
    // Hover moves from one widget to the next with leave before enter.
    over->visible = true;
    s.MouseMove(5, 5);
    EXPECT_EQ(s.hovered, over);
    s.MouseMove(500, 5);
    EXPECT_EQ(s.hovered, nullptr);
    EXPECT_EQ(over->state, ui::Button::STATE_UP);
}

TEST(Frame, DragsOnlyFromItsBoxWhileCaptured) {
    ui::Screen s("screen.test");
    auto* f = new ui::Frame;
    f->w = 400, f->h = 300;
    // The box covers the top 81 rows of the frame, so a press at y 10 starts a drag and one at 200
    // does not.
    f->drag_box = ui::Rect{0, 0, 400, 81};
    std::vector<std::pair<float, float>> drags;
    f->on_drag = [&](float x, float y) { drags.push_back({x, y}); };
    s.Add(std::unique_ptr<ui::Layer>(f));
    s.MouseDown(10, 200);  // below the box: not a drag
    s.MouseMove(20, 200);
    s.MouseUp(20, 200);
    EXPECT_TRUE(drags.empty());
    s.MouseDown(10, 10);
    s.MouseMove(30, 40);
    s.MouseMove(600, 900);  // captured: follows outside the window too
    s.MouseUp(600, 900);
    s.MouseMove(50, 50);
    // The handler gets the positions as they were passed in, not distances. The press itself
    // reports nothing, and the move to (50, 50) comes after the release has ended the capture.
    EXPECT_EQ(drags, (std::vector<std::pair<float, float>>{{30, 40}, {600, 900}}));
}

TEST(Screen, AccessibleTextStopsAtTheFocusedWidget) {
    ui::Screen s("screen.test");
    auto* title = new ui::Label;
    title->text = "Install";
    auto* hidden = new ui::Label;
    hidden->text = "hidden";
    hidden->visible = false;
    auto* empty = new ui::Label;
    for (ui::Layer* w : {static_cast<ui::Layer*>(title), static_cast<ui::Layer*>(hidden), static_cast<ui::Layer*>(empty)})
        s.Add(std::unique_ptr<ui::Layer>(w));
    ui::Button* b = MakeButton(s, 0, 10);
    b->text = "Continue";
    auto* after = new ui::Label;
    after->text = "after";
    s.Add(std::unique_ptr<ui::Layer>(after));
    s.focus.Add(0, b);
    s.focus.MoveFocus(s.focus.Entries().begin());
    // The hidden label is left out, and the walk ends at the focused button, so neither its own
    // text nor the label after it appears.
    EXPECT_EQ(s.GetAccessibleText(), "Install , ");
    EXPECT_EQ(b->GetAccessibleName(), "Continue");
    // An explicit accessible name wins; while it is empty the button's text serves as its name.
    b->accessible_name = "Go";
    EXPECT_EQ(b->GetAccessibleName(), "Go");
}

// Records which columns of a row got which image.
TEST(Progress, FillAndLeadGeometry) {
    auto solid = [](int w, int h, std::uint8_t blue) {
        platform::Surface s(w, h);
        for (int i = 0; i < w * h; ++i) s.Pixels()[i * 4] = blue, s.Pixels()[i * 4 + 3] = 255;
        return s;
    };
    auto empty = solid(120, 10, 1), full = solid(120, 10, 2), lead = solid(30, 10, 3);
    struct Case {
        // A fraction, with 1 for a full bar. At 0 nothing is filled at all, not even the columns
        // in front of the bar's start.
        double percent;
        std::vector<int> columns;  // blue of columns 0, 5, 54, 55, 56, 60, 115, 119
    } cases[] = {
        {0, {1, 1, 1, 1, 1, 1, 1, 1}},
        {0.5, {2, 2, 3, 3, 3, 3, 1, 1}},   // fill 5 + 50 = 55; the lead over 45..74
        {1, {2, 2, 2, 2, 2, 2, 1, 1}},     // fill 105; no lead
        {7, {2, 2, 2, 2, 2, 2, 2, 2}},     // capped at the width
        {0.01, {2, 3, 1, 1, 1, 1, 1, 1}},  // the lead is cut at the bar's start
    };
    for (const auto& c : cases) {
        ui::Progress p;
        p.w = 120, p.h = 10;
        p.empty_image = &empty, p.full_image = &full, p.lead_image = &lead;
        // The fill ends at 5 + 100 * percent. At 7 that would be 705, which is cut to the width of
        // 120; at 0.01 it is 6.
        p.bar_range = ui::Rect{5, 0, 100, 0};
        // The lead starts 10 columns before the end of the fill. At 0.01 that would be -4, and the
        // cut moves its start to 5, so column 0 still shows the full image.
        p.lead_box = ui::Rect{-10, 0, 30, 10};
        p.percent = c.percent;
        platform::Surface canvas(120, 10);
        p.Paint(canvas);
        std::vector<int> got;
        for (int x : {0, 5, 54, 55, 56, 60, 115, 119}) got.push_back(canvas.Row(5)[x * 4]);
        EXPECT_EQ(got, c.columns) << c.percent;
    }
}

TEST(Localize, TextsFromTheResolver) {
    ui::TextResolver = nullptr;
    ui::Label l;
    l.text_key = "{Btn_Close}";
    // A label with a key calls the resolver without testing for one, and calling an empty
    // std::function throws.
    EXPECT_THROW(l.Localize(), std::bad_function_call);
    ui::TextResolver = [](const std::string& k) { return k == "{Btn_Close}" ? "Close" : k; };
    l.Localize();
    EXPECT_EQ(l.text, "Close");
    // Localize also settles the face to draw with: the default one when the label names none.
    EXPECT_EQ(l.drawing_face, ui::DefaultFace());
    // Without a key a text written by the controller survives.
    ui::Label free;
    free.text = "written";
    free.face = "Object Sans";
    free.Localize();
    EXPECT_EQ(free.text, "written");
    EXPECT_EQ(free.drawing_face, "Object Sans");
    ui::TextResolver = nullptr;
}

}  // namespace

namespace {

TEST(Status, AlertDrawsTheIconAndShiftsTheTextInTheAlternateColour) {
    ui::RegisterEmbeddedFonts();
    platform::Surface icon(14, 14);
    // The icon is pure green, so the scan for red text below cannot mistake it for a letter.
    for (int i = 0; i < 14 * 14; ++i) icon.Pixels()[i * 4 + 1] = 255, icon.Pixels()[i * 4 + 3] = 255;
    ui::Status s;
    s.x = 10, s.y = 10, s.w = 200, s.h = 20;
    s.text = "Insufficient disk space";
    s.drawing_face = "Noto Sans";
    s.size = 14;
    s.weight = 400;
    s.layout = {true, false, true};
    s.colour = ui::Colour{1, 1, 1, 1};
    s.alt_colour = ui::Colour{1, 0, 0, 1};
    s.image = &icon;
    s.image_box = ui::Rect{0, 3, 14, 14};
    // Returns the leftmost column with strong red, or -1 if there is none, and whether any pixel
    // is white. White text counts for both, since it has full red as well; red text has no blue
    // and leaves the flag false.
    auto reddest = [](const platform::Surface& c, int fromX) {
        int left = -1;
        bool white = false;
        for (int y = 0; y < c.Height(); ++y)
            for (int x = fromX; x < c.Width(); ++x) {
                const std::uint8_t* p = c.Row(y) + x * 4;
                if (p[2] > 200 && (left < 0 || x < left)) left = x;
                if (p[0] > 200 && p[2] > 200) white = true;
            }
        return std::make_pair(left, white);
    };
    platform::Surface plain(240, 40);
    s.Paint(plain);
    auto [plainLeft, plainWhite] = reddest(plain, 0);
    EXPECT_TRUE(plainWhite);
    // The widget starts at x 10, so text that begins before 14 has left no room for the icon.
    EXPECT_LT(plainLeft, 14);

    s.alert = true;
    platform::Surface alert(240, 40);
    s.Paint(alert);
    EXPECT_EQ(alert.Row(13)[10 * 4 + 1], 255);  // icon at (x, y + 3)
    EXPECT_EQ(alert.Row(12)[10 * 4 + 1], 0);
    // The scan starts at 24, the first column after the icon (10 + 14).
    auto [alertLeft, alertWhite] = reddest(alert, 24);
    EXPECT_FALSE(alertWhite);
    // The text must start at 31 or later: past the icon and a gap of at least 7.
    EXPECT_GE(alertLeft, 10 + 14 + 7);
}

}  // namespace
