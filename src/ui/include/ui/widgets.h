#pragma once
// The widget framework: the base layer, display and button widgets, the
// tab-order list and the screen that holds a flat list of widgets.

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/drawing.h"
#include "ui/hooks.h"

namespace ui {

enum Key { KEY_ESCAPE = 0, KEY_TAB = 1, KEY_RETURN = 2, KEY_SPACE = 3, KEY_UP = 4, KEY_LEFT = 5, KEY_DOWN = 6,
           KEY_RIGHT = 7, KEY_UNKNOWN = -1 };
enum KeyModifier { MOD_SHIFT = 1, MOD_CONTROL = 2, MOD_ALT = 4, MOD_WIN = 8 };

enum WidgetType {
    TYPE_LAYER = 0, TYPE_LABEL = 1, TYPE_SELECTOR = 2, TYPE_IMAGE = 3, TYPE_BUTTON = 4, TYPE_CHECKBOX = 5,
    TYPE_LISTITEM = 6, TYPE_FRAME = 7, TYPE_PROGRESS = 8, TYPE_STATUS = 9, TYPE_LINK = 10, TYPE_RADIOBUTTON = 11,
    TYPE_RADIOBUTTONPANEL = 12,
};

class Layer {
public:
    Layer() = default;
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;
    virtual ~Layer();

    virtual int GetType() const { return TYPE_LAYER; }
    virtual std::string GetText() const { return {}; }
    virtual std::string GetAccessibleName() const;
    virtual bool HitTest(float px, float py) const;
    virtual void Paint(Canvas& canvas) {}
    virtual void Localize() {}
    virtual bool AcceptsInput() const { return true; }
    virtual void Activate() {}
    virtual void OnMouseDown(float px, float py);
    virtual void OnMouseUp(float px, float py);
    virtual void OnMouseMove(float px, float py) {}
    virtual void OnMouseEnter(float px, float py);
    virtual void OnMouseLeave(float px, float py);
    virtual bool IsHoverable() const { return false; }
    virtual void FlipY(int height);
    virtual void SetFocused(bool value) { focused = value; }
    virtual void OnKeyDown(int key, int modifiers) {}
    virtual void OnKeyUp(int key, int modifiers);

    float x = 0, y = 0, w = 0, h = 0;
    bool visible = true;
    bool focused = false;
    std::string id;
    std::string action;
    std::string accessible_name;
    int tab_order = -1;
    bool pressed = false;
    bool hovered = false;
};

// Display text = TextResolver(key) when key is not empty.
void ResolveText(const std::string& key, std::string& out);

class Label : public Layer {
public:
    int GetType() const override { return TYPE_LABEL; }
    std::string GetText() const override { return text; }
    void Paint(Canvas& canvas) override;
    void Localize() override;
    bool AcceptsInput() const override { return false; }

    std::string text_key;
    std::string text;
    Colour colour;
    std::string face;
    std::string drawing_face;
    float size = 0;
    int weight = 0;
    std::vector<bool> layout;
};

class Status : public Label {
public:
    int GetType() const override { return TYPE_STATUS; }
    void Paint(Canvas& canvas) override;
    void FlipY(int height) override;

    bool alert = false;
    ImageHandle image = nullptr;
    Colour alt_colour;
    Rect image_box;
};

class Link : public Label {
public:
    enum { STATE_NORMAL = 1, STATE_DOWN = 2, STATE_HIGHLIGHTED = 4 };

    int GetType() const override { return TYPE_LINK; }
    void Paint(Canvas& canvas) override;
    void Localize() override;
    bool AcceptsInput() const override { return true; }
    bool IsHoverable() const override { return true; }
    void Activate() override;
    void OnMouseDown(float px, float py) override;
    void OnMouseUp(float px, float py) override;
    void OnMouseEnter(float px, float py) override;
    void OnMouseLeave(float px, float py) override;
    void SetFocused(bool value) override;
    void OnKeyDown(int key, int modifiers) override;
    void OnKeyUp(int key, int modifiers) override {}
    void FlipY(int height) override;
    void UpdateState();

    Colour highlight_colour, down_colour, visited_colour, border_colour;
    int state = STATE_NORMAL;
    bool visited = false;
    std::function<void(Link*)> on_click;
    ImageHandle image = nullptr;
    Rect image_box;
    std::string url_key;
    std::string url;
};

// When set, opens a link's URL in place of the user's browser (tests).
extern std::function<void(const std::string&)> OpenUrl;
// Opens the URL in the user's browser (or through OpenUrl when set).
void OpenLink(const std::string& url);

class Image : public Layer {
public:
    int GetType() const override { return TYPE_IMAGE; }
    void Paint(Canvas& canvas) override;
    bool AcceptsInput() const override { return false; }

    ImageHandle image = nullptr;
};

class Frame : public Image {
public:
    int GetType() const override { return TYPE_FRAME; }
    bool AcceptsInput() const override { return true; }
    bool HitTest(float px, float py) const override;
    void OnMouseMove(float px, float py) override;

    Rect drag_box;
    std::function<void(float, float)> on_drag;
};

class Progress : public Layer {
public:
    int GetType() const override { return TYPE_PROGRESS; }
    void Paint(Canvas& canvas) override;

    double percent = 0;
    Rect lead_box;   // x offset, y offset, width, height
    Rect bar_range;  // x offset, y offset, length, unused
    ImageHandle empty_image = nullptr, full_image = nullptr, lead_image = nullptr;
};

class Button : public Layer {
public:
    enum { STATE_DISABLED = 1, STATE_UP = 2, STATE_DOWN = 4, STATE_HOVER = 8 };

    int GetType() const override { return TYPE_BUTTON; }
    std::string GetText() const override { return text; }
    void Paint(Canvas& canvas) override;
    void Localize() override;
    bool IsHoverable() const override { return true; }
    void Activate() override;
    void OnMouseDown(float px, float py) override;
    void OnMouseUp(float px, float py) override;
    void OnMouseEnter(float px, float py) override;
    void OnMouseLeave(float px, float py) override;
    void SetFocused(bool value) override;
    void OnKeyDown(int key, int modifiers) override;
    void OnKeyUp(int key, int modifiers) override;
    void UpdateState();

    int state = STATE_DISABLED;
    std::function<void(Button*)> on_click;
    std::string text_key, text, face, drawing_face;
    float size = 0;
    int weight = 0;
    Colour colour_up, colour_down, colour_hover, colour_disabled, colour_focused, colour_disabled_focused;
    ImageHandle image_up = nullptr, image_hover = nullptr, image_down = nullptr, image_disabled = nullptr,
                image_focused = nullptr, image_disabled_focused = nullptr;
};

class FocusList {
public:
    struct Entry {
        int order;
        Layer* widget;
    };

    FocusList() : focused_(entries_.end()) {}
    FocusList(const FocusList&) = delete;
    FocusList& operator=(const FocusList&) = delete;

    void Add(int order, Layer* widget);
    Layer* GetFocused() const;
    void SetFocus(Layer* widget);
    Layer* GetNext() const;
    Layer* GetPrevious() const;
    void MoveFocus(std::list<Entry>::iterator position);
    std::list<Entry>& Entries() { return entries_; }
    const std::list<Entry>& Entries() const { return entries_; }

private:
    std::list<Entry> entries_;
    std::list<Entry>::iterator focused_;
};

class Screen {
public:
    explicit Screen(std::string screenName) : name(std::move(screenName)) {}
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    ~Screen();

    // Takes the widget and puts it last in paint order; returns it.
    Layer* Add(std::unique_ptr<Layer> widget);

    Layer* FindWidget(const std::string& id) const;
    void ClearHoveredWidget(float px, float py);
    std::string GetAccessibleText() const;

    // Input routing of the window: topmost (last) widget first.
    void MouseDown(float px, float py);
    void MouseUp(float px, float py);
    void MouseMove(float px, float py);
    // Escape is the caller's (quit); Tab walks the focus list.
    void KeyDown(int key, int modifiers);
    void KeyUp(int key, int modifiers);
    void Paint(Canvas& canvas);
    void Localize();
    // A hash of everything Paint draws from: equal signatures draw equal
    // frames, so a window can skip painting an unchanged screen.
    std::uint64_t PaintSignature() const;

    // What PaintChanged drew from last time: each widget's signature and the
    // box it drew into, and the frame of the widgets below the first one
    // that changed then.
    struct PaintCache {
        const Screen* screen = nullptr;
        int width = 0, height = 0;
        std::vector<std::uint64_t> signatures;
        std::vector<platform::Area> drawn;
        Canvas below;
        std::size_t belowCount = 0;
    };
    // Paints the same frame as clearing the canvas and Paint, starting from
    // the cached frame of the unchanged widgets at the bottom where it can,
    // and gives the boxes outside which the frame is as before (the whole
    // canvas when it was painted anew). False, with the canvas untouched,
    // when nothing changed since the last call with this cache on a canvas
    // of this size.
    bool PaintChanged(Canvas& canvas, PaintCache& cache, std::vector<platform::Area>* redrawn = nullptr);

    Layer* captured = nullptr;
    Layer* hovered = nullptr;
    FocusList focus;
    std::vector<Layer*> widgets;  // paint order, owned through owned_
    std::map<std::string, Layer*> ids;
    std::string name;

private:
    std::vector<std::unique_ptr<Layer>> owned_;
};

}  // namespace ui
