/*
 * Keeps the chosen state of widgets and of the groups they belong to. A Selectable carries its own
 * selected flag and a pointer to its Selector, which in turn lists its options and the chosen
 * ones. Because the state is held in both places, changes go through the virtual SetSelected and
 * not straight to the field.
 */
#pragma once
// Widgets that can be selected (checkboxes, radio buttons, list items), the
// groups that keep a single or multiple selection among them, and the radio
// button panel that makes the language buttons from a template.

#include <functional>
#include <memory>
#include <vector>

#include "crv_json/json.h"
#include "ui/widgets.h"

namespace ui {

class Selector;
class RadioButtonPanel;

class Selectable : public Layer {
public:
    // Bits that combine in background_state: hovered and focused together is 2 | 4 = 6.
    enum { BG_NORMAL = 1, BG_HOVER = 2, BG_FOCUSED = 4 };

    std::string GetText() const override { return label ? label->GetText() : std::string(); }
    void Paint(Canvas& canvas) override;
    void Localize() override;
    bool IsHoverable() const override { return true; }
    void OnMouseEnter(float px, float py) override;
    void OnMouseLeave(float px, float py) override;
    void SetFocused(bool value) override;
    void FlipY(int height) override;
    virtual void SetSelected(bool value);

    void UpdateBackgroundState();
    void SetSelector(Selector* selector);
    void FitToContents();

    std::string value;
    std::string selector_id;
    Rect image_box;
    std::function<void(Selectable*)> on_selected;
    // Not owned, and null for a widget outside a group, so it needs a test before use.
    Selector* group = nullptr;
    int background_state = BG_NORMAL;
    ImageHandle image_bg = nullptr, image_bg_hover = nullptr, image_bg_focused = nullptr, image_selected = nullptr;
    std::unique_ptr<Label> label;
    bool selected = false;
};

class Checkbox : public Selectable {
public:
    int GetType() const override { return TYPE_CHECKBOX; }
    // Flips the state, so a second activation clears the box again.
    void Activate() override { SetSelected(!selected); }
    void SetSelected(bool value) override;
};

class RadioButton : public Selectable {
public:
    int GetType() const override { return TYPE_RADIOBUTTON; }
    void Activate() override {
        // Activating a chosen button does nothing, so the user cannot clear it by pressing it
        // again.
        if (!selected) SetSelected(true);
    }

    RadioButtonPanel* owner = nullptr;
};

class ListItem : public Selectable {
public:
    int GetType() const override { return TYPE_LISTITEM; }
    void Activate() override {
        if (!selected) SetSelected(true);
    }
    void SetSelected(bool value) override;

    Colour normal_colour, selected_colour;
};

class Selector : public Layer {
public:
    int GetType() const override { return TYPE_SELECTOR; }
    void AddOption(Selectable* option);
    void OnItemChanged(Selectable* option);

    std::function<void(Selectable*)> on_selection;
    FocusList focus;
    bool multiselect = false;
    std::vector<Selectable*> options;
    // Plain pointers to entries that are also in options; neither list owns its widgets.
    std::vector<Selectable*> selected;
};

class RadioButtonPanel : public Layer {
public:
    int GetType() const override { return TYPE_RADIOBUTTONPANEL; }
    std::string GetText() const override { return label ? label->GetText() : std::string(); }
    void Paint(Canvas& canvas) override;
    void Localize() override;
    bool AcceptsInput() const override { return false; }
    void FlipY(int height) override;
    void OnKeyDown(int key, int modifiers) override;
    void OnKeyUp(int key, int modifiers) override;

    void CreateLanguageButtons(Screen& screen, const std::vector<std::string>& locales,
                               const std::map<std::string, std::pair<std::string, std::string>>& names);

    // Kept after loading because the buttons are made from it later, by CreateLanguageButtons.
    json::Object radio_template;
    std::unique_ptr<Label> label;
    // Held by value, so it dies with the panel, and a button's group pointer to it must not be
    // used after that.
    Selector selector;
    float padding_x = 0, padding_y = 0;
};

}  // namespace ui
