/*
 * Implements the basic widgets, the focus list and the screen that drives them. The screen owns
 * its widgets and keeps them in paint order; mouse input searches that order from the top, while
 * keys go to the focused entry of the focus list. A press captures its widget until release, so
 * the same widget sees both ends of a click and can decide whether to activate. For repainting,
 * the screen hashes what each widget shows and redraws from a saved lower frame when it can.
 * Localize picks texts and faces that painting then uses.
 */
#include "ui/widgets.h"

#include <algorithm>

#include "base/misc/browser.h"
#include "ui/selection.h"

namespace ui {

// Optional replacement for opening links; while it is empty, OpenLink uses the system browser.
std::function<void(const std::string&)> OpenUrl;

Layer::~Layer() { accessibility::UnregisterProvider(this); }

std::string Layer::GetAccessibleName() const { return accessible_name.empty() ? GetText() : accessible_name; }

// The right and bottom edges are excluded, so widgets that touch never both claim a point. With x
// 10 and w 20, 10 hits and 30 does not.
bool Layer::HitTest(float px, float py) const { return x <= px && px < x + w && y <= py && py < y + h; }

void Layer::OnMouseDown(float, float) {
    if (AcceptsInput()) pressed = true;
}

void Layer::OnMouseUp(float px, float py) {
    // A click counts only if the press began on this widget and the release is still over it;
    // dragging off before letting go cancels it.
    if (AcceptsInput() && HitTest(px, py) && pressed) Activate();
    pressed = false;
}

void Layer::OnMouseEnter(float, float) {
    if (AcceptsInput()) hovered = true;
}

void Layer::OnMouseLeave(float, float) { hovered = false; }

// Mirrors y between top-down and bottom-up coordinates, so flipping twice restores it. Height 100,
// y 10 and h 20 give 70, and 70 gives 10 again.
void Layer::FlipY(int height) { y = static_cast<float>(height) - y - h; }

void Layer::OnKeyUp(int key, int) {
    if (key == KEY_RETURN || key == KEY_SPACE) Activate();
}

void ResolveText(const std::string& key, std::string& out) {
    // An empty key leaves the text alone, so text that was set directly survives localization.
    if (!key.empty()) out = TextResolver(key);
}

// Label

void Label::Paint(Canvas& canvas) {
    DrawText(canvas, text, drawing_face, weight, size, colour, Rect{x, y, w, h}, layout);
}

void Label::Localize() {
    ResolveText(text_key, text);
    drawing_face = face.empty() ? DefaultFace() : face;
}

// Status

void Status::Paint(Canvas& canvas) {
    if (!alert) {
        Label::Paint(canvas);
        return;
    }
    Rect textRect{x, y, w, h};
    if (image) {
        DrawBitmapAt(canvas, image, x, y + image_box.y, image_box.w, image_box.h);
        // The text gives up the image's width plus a gap of 7. At x 100 and w 200 with an image 16
        // wide, it starts at 123 and is 177 wide.
        textRect = Rect{x + image_box.w + 7, y, w - (image_box.w + 7), h};
    }
    DrawText(canvas, text, drawing_face, weight, size, alt_colour, textRect, layout);
}

void Status::FlipY(int height) {
    Layer::FlipY(height);
    // This box's y is relative to the widget, so it is mirrored within h, not within the screen
    // height. With h 20, a box at 2 of height 4 moves to 14.
    image_box.y = h - image_box.y - image_box.h;
}

// Link

void Link::Paint(Canvas& canvas) {
    // Pressed wins over highlighted, and highlighted over visited, so a visited link still reacts
    // to the pointer.
    const Colour* c = &colour;
    if (state == STATE_DOWN)
        c = &down_colour;
    else if (state == STATE_HIGHLIGHTED)
        c = &highlight_colour;
    else if (visited)
        c = &visited_colour;
    DrawTextAlpha(canvas, text, GetCachedFont(drawing_face, weight, size), *c, Rect{x, y, w, h}, layout, image,
                  image_box, focused ? &border_colour : nullptr);
}

void Link::Localize() {
    Label::Localize();
    if (!url_key.empty()) url = TextResolver(url_key);
}

void OpenLink(const std::string& url) {
    if (OpenUrl)
        OpenUrl(url);
    else
        Corvane::URL::OpenInBrowser(url.c_str());
}

void Link::Activate() {
    // A click handler replaces opening the url; it does not run in addition to it.
    if (on_click) {
        on_click(this);
        return;
    }
    OpenLink(url);
}

void Link::OnMouseDown(float, float) {
    if (AcceptsInput()) pressed = true;
    state = STATE_DOWN;
}

void Link::OnMouseUp(float px, float py) {
    // The base call judges the click and clears pressed. The state is then worked out anew, so the
    // pressed look ends even when the release was elsewhere.
    Layer::OnMouseUp(px, py);
    UpdateState();
}

void Link::OnMouseEnter(float, float) {
    if (AcceptsInput()) hovered = true;
    state = STATE_HIGHLIGHTED;
}

void Link::OnMouseLeave(float, float) {
    hovered = false;
    UpdateState();
}

void Link::SetFocused(bool value) {
    focused = value;
    UpdateState();
}

void Link::OnKeyDown(int key, int) {
    if (key == KEY_RETURN || key == KEY_SPACE) Activate();
}

void Link::FlipY(int height) {
    Layer::FlipY(height);
    image_box.y = h - image_box.y - image_box.h;
}

void Link::UpdateState() { state = hovered || focused ? STATE_HIGHLIGHTED : STATE_NORMAL; }

// Image and frame

void Image::Paint(Canvas& canvas) { DrawBitmapAt(canvas, image, x, y, w, h); }

bool Frame::HitTest(float px, float py) const {
    // The drag box is in screen coordinates, and a point must lie in both rectangles. Elsewhere
    // the frame misses, and the screen's search goes on to widgets below it.
    return Layer::HitTest(px, py) && drag_box.x <= px && px < drag_box.x + drag_box.w && drag_box.y <= py &&
           py < drag_box.y + drag_box.h;
}

void Frame::OnMouseMove(float px, float py) {
    // The screen sends moves only to the captured widget, so this runs during a drag that began
    // with a press on the frame.
    if (on_drag) on_drag(px, py);
}

// Progress

void Progress::Paint(Canvas& canvas) {
    DrawBitmapAt(canvas, empty_image, x, y, w, h);
    // Written as a negation so that NaN, like zero or a negative value, leaves the bar empty.
    if (!(percent > 0)) return;
    double length = bar_range.w, bx = bar_range.x;
    // In double: a percent from a description may be far beyond float's range.
    double wide = std::min(percent * length + bx, static_cast<double>(w));
    // The fill is measured from the widget's left edge and capped at its width: a range at 10 of
    // width 280 gives 150 at half. The lower bound keeps the conversion within float and also
    // catches NaN, which fails the comparison.
    float fill = wide > -1e9 ? static_cast<float>(wide) : -1e9f;
    DrawBitmap(canvas, full_image, x, y, fill, h, 0, 0, fill, h, 255);
    if (!(percent < 1)) return;
    // The lead image follows the end of the fill, but the part left of the bar's range is cut off.
    // With range x 10, fill 24, lead x -30 and width 40, it would start at -6; it starts at 10
    // instead, shows 24 and skips the first 16 of the image.
    float leadX = std::max(bar_range.x, fill + lead_box.x);
    float shown = lead_box.w - (leadX - (fill + lead_box.x));
    if (shown <= 0) return;
    DrawBitmap(canvas, lead_image, x + leadX, y + lead_box.y + bar_range.y, shown, lead_box.h,
               lead_box.w - shown, 0, shown, lead_box.h, 255);
}

// Button

void Button::Paint(Canvas& canvas) {
    ImageHandle image;
    const Colour* c;
    switch (state) {
        case STATE_UP:
            image = focused ? image_focused : image_up;
            c = focused ? &colour_focused : &colour_up;
            break;
        case STATE_DOWN:
            image = image_down;
            c = &colour_down;
            break;
        case STATE_HOVER:
            image = image_hover;
            c = &colour_hover;
            break;
        default:
            // The disabled state lands here. Focus picks a different image and colour only when up
            // or disabled; pressed and hover look the same either way.
            image = focused ? image_disabled_focused : image_disabled;
            c = focused ? &colour_disabled_focused : &colour_disabled;
            break;
    }
    DrawBitmapAt(canvas, image, x, y, w, h);
    if (!text.empty()) {
        static const std::vector<bool> kLayout{true, true, true};
        DrawText(canvas, text, drawing_face, weight, size, *c, Rect{x, y + 1, w, h}, kLayout);
    }
    // The focus shows as a ring, so it never looks like the hover image.
    if (focused) DrawFocusRing(canvas, Rect{x, y, w, h}, Colour{0.55f, 0.75f, 1.0f, 0.9f});
}

void Button::Localize() {
    ResolveText(text_key, text);
    drawing_face = face.empty() ? DefaultFace() : face;
}

void Button::Activate() {
    if (on_click) on_click(this);
}

void Button::OnMouseDown(float px, float py) {
    if (state == STATE_DISABLED) return;
    if (AcceptsInput()) pressed = true;
    state = STATE_DOWN;
}

void Button::OnMouseUp(float px, float py) {
    if (state == STATE_DISABLED) return;
    Layer::OnMouseUp(px, py);
    UpdateState();
}

void Button::OnMouseEnter(float, float) {
    if (state == STATE_DISABLED) return;
    if (AcceptsInput()) hovered = true;
    state = STATE_HOVER;
}

void Button::OnMouseLeave(float, float) {
    hovered = false;
    UpdateState();
}

void Button::SetFocused(bool value) {
    focused = value;
    // Focus does not enter into the state itself; Paint reads the focused flag separately.
    UpdateState();
}

void Button::OnKeyDown(int key, int) {
    // Only the look changes on key down. Activation waits for the key's release, so a held key
    // that repeats does not click again and again.
    if ((key == KEY_RETURN || key == KEY_SPACE) && state != STATE_DISABLED) state = STATE_DOWN;
}

void Button::OnKeyUp(int key, int) {
    if ((key == KEY_RETURN || key == KEY_SPACE) && state != STATE_DISABLED) {
        // Keys never set pressed, so this drops the pressed look, and the click handler runs with
        // the button already back in its resting or hover state.
        UpdateState();
        Activate();
    }
}

void Button::UpdateState() {
    // Disabled is sticky: no input or focus change leaves it, so enabling a button means assigning
    // its state directly.
    if (state == STATE_DISABLED) return;
    state = pressed ? STATE_DOWN : hovered ? STATE_HOVER : STATE_UP;
}

// Focus list

void FocusList::Add(int order, Layer* widget) {
    // Keeps the entries sorted by order. An equal order goes in front of the existing one: adding
    // another 2 to 1, 2, 3 puts it before the old 2. Inserting into a std::list leaves focused_
    // valid.
    auto it = std::find_if(entries_.begin(), entries_.end(), [order](const Entry& e) { return e.order >= order; });
    entries_.insert(it, Entry{order, widget});
}

Layer* FocusList::GetFocused() const { return focused_ == entries_.end() ? nullptr : focused_->widget; }

void FocusList::SetFocus(Layer* widget) {
    // Null is what GetNext and GetPrevious return when nothing is focused. Null and widgets not in
    // the list leave the focus where it is.
    if (!widget) return;
    auto it = std::find_if(entries_.begin(), entries_.end(), [widget](const Entry& e) { return e.widget == widget; });
    if (it == entries_.end()) return;
    // The focus moves before the event is raised, so a listener that asks for the focused widget
    // gets the new one.
    MoveFocus(it);
    accessibility::RaiseFocusChanged(widget);
}

Layer* FocusList::GetNext() const {
    if (focused_ == entries_.end()) return nullptr;
    std::list<Entry>::const_iterator it = focused_, start = focused_;
    for (;;) {
        // Walks on from the focused entry, wraps at the end and skips hidden widgets. With A
        // focused, B hidden and C visible it gives C, and from C it gives A. Coming full circle
        // returns the start, so the loop always ends.
        ++it;
        if (it == entries_.end()) it = entries_.begin();
        if (it == start) return start->widget;
        if (it->widget->visible) return it->widget;
    }
}

Layer* FocusList::GetPrevious() const {
    if (focused_ == entries_.end()) return nullptr;
    std::list<Entry>::const_iterator it = focused_, start = focused_;
    for (;;) {
        // The first entry has no predecessor, so the walk steps to the end position first and then
        // back onto the last entry.
        if (it == entries_.begin()) it = entries_.end();
        --it;
        if (it == start) return start->widget;
        if (it->widget->visible) return it->widget;
    }
}

void FocusList::MoveFocus(std::list<Entry>::iterator position) {
    // The old widget loses focus before the new one gains it. If both are the same, it therefore
    // still ends up focused.
    if (focused_ != entries_.end()) focused_->widget->SetFocused(false);
    focused_ = position;
    if (focused_ != entries_.end()) focused_->widget->SetFocused(true);
}

// Screen

Screen::~Screen() {
    // The view goes first: a widget's destructor must not find the others.
    widgets.clear();
    ids.clear();
    hovered = captured = nullptr;
    owned_.clear();
}

Layer* Screen::Add(std::unique_ptr<Layer> widget) {
    Layer* w = widget.get();
    owned_.push_back(std::move(widget));
    // The order of adding is the paint order: later widgets cover earlier ones and are hit first.
    widgets.push_back(w);
    return w;
}

Layer* Screen::FindWidget(const std::string& key) const {
    auto it = ids.find(key);
    return it == ids.end() ? nullptr : it->second;
}

void Screen::ClearHoveredWidget(float px, float py) {
    if (hovered) hovered->OnMouseLeave(px, py);
    hovered = nullptr;
}

std::string Screen::GetAccessibleText() const {
    std::string out;
    for (Layer* w : widgets) {
        // Collects what precedes the focused widget and stops there, even if that one is hidden.
        // Each name is followed by the separator, the last one too, as in "Title , Terms , ".
        if (w->focused) break;
        if (!w->visible) continue;
        std::string text = w->GetAccessibleName();
        if (!text.empty()) out += text + " , ";
    }
    return out;
}

namespace {

template <typename Pred>
Layer* Topmost(const std::vector<Layer*>& widgets, Pred pred) {
    // Runs backwards through the paint order, so the widget drawn last wins where several overlap.
    for (auto it = widgets.rbegin(); it != widgets.rend(); ++it)
        if ((*it)->visible && pred(*it)) return *it;
    return nullptr;
}

}  // namespace

void Screen::MouseDown(float px, float py) {
    Layer* hit = Topmost(widgets, [&](Layer* w) { return w->AcceptsInput() && w->HitTest(px, py); });
    // A press on nothing clears the capture as well.
    captured = hit;
    if (hit) hit->OnMouseDown(px, py);
}

void Screen::MouseUp(float px, float py) {
    if (captured) {
        Layer* c = captured;
        // Released before the call, so input that a click handler triggers is not sent to the old
        // capture. The widget gets the release even when the pointer has left it, which lets it
        // clear pressed.
        captured = nullptr;
        c->OnMouseUp(px, py);
        return;
    }
    if (Layer* hit = Topmost(widgets, [&](Layer* w) { return w->AcceptsInput() && w->HitTest(px, py); }))
        hit->OnMouseUp(px, py);
}

void Screen::MouseMove(float px, float py) {
    if (captured) {
        // While a button is held, no other widget gains or loses hover.
        captured->OnMouseMove(px, py);
        return;
    }
    Layer* hit = Topmost(widgets, [&](Layer* w) { return w->IsHoverable() && w->HitTest(px, py); });
    if (hit) {
        if (hit != hovered) {
            // The old widget is left before the new one is entered, and clearing also nulls
            // hovered, so it must come before the assignment.
            ClearHoveredWidget(px, py);
            hovered = hit;
            hit->OnMouseEnter(px, py);
        }
    } else if (hovered) {
        ClearHoveredWidget(px, py);
    }
}

void Screen::KeyDown(int key, int modifiers) {
    if (key == KEY_TAB) {
        // Tab is consumed here and never reaches the focused widget; with shift it goes backwards.
        focus.SetFocus((modifiers & MOD_SHIFT) ? focus.GetPrevious() : focus.GetNext());
        return;
    }
    if (Layer* f = focus.GetFocused()) f->OnKeyDown(key, modifiers);
}

void Screen::KeyUp(int key, int modifiers) {
    if (Layer* f = focus.GetFocused()) f->OnKeyUp(key, modifiers);
}

void Screen::Paint(Canvas& canvas) {
    for (Layer* w : widgets)
        if (w->visible) w->Paint(canvas);
}

namespace {

struct Signature {
    std::uint64_t h = 1469598103934665603ull;
    void Bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        // Each byte is mixed into the running value, so order matters. Unsigned overflow simply
        // wraps.
        for (std::size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
    template <typename T>
    void Value(const T& v) {
        // Hashes the raw bytes, so T must be a plain value without padding, whose contents could
        // differ between equal values. A pointer counts by address, not by what it points to.
        Bytes(&v, sizeof v);
    }
    void Text(const std::string& s) {
        // The length goes first so that neighbouring strings cannot run together: "ab" then "c"
        // differs from "a" then "bc".
        Value(s.size());
        Bytes(s.data(), s.size());
    }
    void Layer(const ui::Layer& w) {
        Value(w.GetType());
        Value(w.visible), Value(w.focused), Value(w.hovered), Value(w.pressed);
        Value(w.x), Value(w.y), Value(w.w), Value(w.h);
    }
    void Label(const ui::Label& l) {
        Layer(l);
        Text(l.text), Text(l.drawing_face), Value(l.size), Value(l.weight), Value(l.colour);
        for (bool b : l.layout) Value(b);
    }
};

// Everything one widget's Paint draws from.
std::uint64_t WidgetSignature(const Layer& w) {
    Signature sig;
    sig.Layer(w);
    // A hidden widget draws nothing, so changes to its text or image alone cause no repaint.
    if (!w.visible) return sig.h;
    // Link and Status are labels too, so they must be tried before Label or their own state would
    // be left out. Anything that can change on screen and affects Paint has to be hashed here, or
    // PaintChanged would keep old pixels.
    if (auto* link = dynamic_cast<const Link*>(&w)) {
        sig.Label(*link);
        sig.Value(link->state), sig.Value(link->visited);
    } else if (auto* status = dynamic_cast<const Status*>(&w)) {
        sig.Label(*status);
        sig.Value(status->alert), sig.Value(status->image);
    } else if (auto* label = dynamic_cast<const Label*>(&w)) {
        sig.Label(*label);
    } else if (auto* button = dynamic_cast<const Button*>(&w)) {
        sig.Value(button->state), sig.Text(button->text), sig.Text(button->drawing_face);
    } else if (auto* bar = dynamic_cast<const Progress*>(&w)) {
        sig.Value(bar->percent), sig.Value(bar->full_image), sig.Value(bar->empty_image);
    } else if (auto* image = dynamic_cast<const Image*>(&w)) {
        sig.Value(image->image);
    } else if (auto* selectable = dynamic_cast<const Selectable*>(&w)) {
        sig.Value(selectable->background_state), sig.Value(selectable->selected);
        sig.Value(selectable->image_box);
        if (selectable->label) sig.Label(*selectable->label);
    } else if (auto* panel = dynamic_cast<const RadioButtonPanel*>(&w)) {
        if (panel->label) sig.Label(*panel->label);
    }
    return sig.h;
}

}  // namespace

std::uint64_t Screen::PaintSignature() const {
    Signature sig;
    for (const ui::Layer* w : widgets) sig.Value(WidgetSignature(*w));
    return sig.h;
}

bool Screen::PaintChanged(Canvas& canvas, PaintCache& cache, std::vector<platform::Area>* redrawn) {
    std::vector<std::uint64_t> now;
    now.reserve(widgets.size());
    for (const ui::Layer* w : widgets) now.push_back(WidgetSignature(*w));
    // The cache holds only for the same screen, canvas size and number of widgets; otherwise
    // firstChanged stays 0 and everything is painted.
    const bool sameCanvas = cache.screen == this && cache.width == canvas.Width() && cache.height == canvas.Height() &&
                            cache.signatures.size() == now.size() && cache.drawn.size() == now.size();
    std::size_t firstChanged = 0;
    if (sameCanvas)
        while (firstChanged < now.size() && now[firstChanged] == cache.signatures[firstChanged]) ++firstChanged;
    // Nothing changed: the canvas, the cache and the list of areas are all left untouched.
    if (sameCanvas && firstChanged == now.size()) return false;
    if (redrawn) redrawn->clear();

    // Widgets paint in order onto what lies below them, so the frame of the
    // unchanged ones at the bottom is the same as last time; the canvas
    // differs from it only where the widgets above drew.
    std::size_t start = 0;
    // The saved frame holds the widgets below belowCount and is usable only if none of them
    // changed. With belowCount 3, a change in widget 5 repaints from 3 on, while a change in
    // widget 1 repaints everything.
    if (sameCanvas && cache.belowCount > 0 && cache.belowCount <= firstChanged) {
        start = cache.belowCount;
        for (std::size_t i = start; i < widgets.size(); ++i) {
            // Restores the background where each widget drew last time. Without it, one that
            // moved, shrank or was hidden would leave its old pixels behind.
            platform::CopyArea(canvas, cache.below, cache.drawn[i]);
            if (redrawn && !cache.drawn[i].Empty()) redrawn->push_back(cache.drawn[i]);
        }
    } else {
        canvas.Clear();
        cache.belowCount = 0;
        if (redrawn) redrawn->push_back({0, 0, canvas.Width(), canvas.Height()});
    }
    cache.drawn.resize(widgets.size());
    for (std::size_t i = start; i < widgets.size(); ++i) {
        // A frame painted anew keeps its unchanged bottom for next time:
        // what changed now is likely to change again. It is not deepened
        // later, or a lower widget that changes now and then would make
        // every such change a whole new frame.
        if (start == 0 && i == firstChanged && i > 0) {
            // Must be copied before widget i paints, so that it holds just the widgets below it.
            // The first frame saves nothing, as firstChanged is then 0; a later change saves, and
            // the one after that can use it.
            cache.below = canvas;
            cache.belowCount = i;
        }
        canvas.StartTracking();
        // Tracking runs around hidden widgets as well, so that their old area is replaced.
        if (widgets[i]->visible) widgets[i]->Paint(canvas);
        cache.drawn[i] = canvas.StopTracking();
        // Old and new areas are both reported, since both differ from what was shown. A full
        // repaint has already reported the whole canvas.
        if (redrawn && start > 0 && !cache.drawn[i].Empty()) redrawn->push_back(cache.drawn[i]);
    }
    cache.screen = this;
    cache.width = canvas.Width();
    cache.height = canvas.Height();
    cache.signatures = std::move(now);
    return true;
}

void Screen::Localize() {
    for (Layer* w : widgets) w->Localize();
}

}  // namespace ui
