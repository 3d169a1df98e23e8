/*
 * Implements selectable items and the selector that keeps their choices consistent. A change
 * enters through an item's SetSelected, fires the item's own callback, then reaches the selector's
 * OnItemChanged, which in single-choice mode deselects the earlier item by calling SetSelected
 * again. That recursion ends because the selector forgets the old item before deselecting it. The
 * radio panel builds buttons that belong to the screen, joins them through its selector, and
 * steers keyboard input through the selector's focus list.
 */
#include "ui/selection.h"

#include <algorithm>

#include "ui/screen_builder.h"

namespace ui {

void Selectable::Paint(Canvas& canvas) {
    // Hover wins over focus here, as in UpdateBackgroundState. A null image skips that layer, and
    // the mark goes over the background with the label on top of both.
    ImageHandle bg = background_state == BG_HOVER     ? image_bg_hover
                     : background_state == BG_FOCUSED ? image_bg_focused
                                                      : image_bg;
    if (bg) DrawBitmapAt(canvas, bg, image_box.x, image_box.y, image_box.w, image_box.h);
    if (selected && image_selected)
        DrawBitmapAt(canvas, image_selected, image_box.x, image_box.y, image_box.w, image_box.h);
    if (label) label->Paint(canvas);
}

void Selectable::Localize() {
    if (label) label->Localize();
}

void Selectable::OnMouseEnter(float, float) {
    if (AcceptsInput()) hovered = true;
    background_state = BG_HOVER;
}

void Selectable::OnMouseLeave(float, float) {
    hovered = false;
    UpdateBackgroundState();
}

void Selectable::SetFocused(bool on) {
    focused = on;
    UpdateBackgroundState();
}

void Selectable::FlipY(int height) {
    Layer::FlipY(height);
    // image_box is in screen coordinates, not relative to the item, so it is mirrored against the
    // full height just as y is. With height 100, a box at y 10 of height 20 moves to 70.
    image_box.y = static_cast<float>(height) - image_box.y - image_box.h;
    if (label) label->FlipY(height);
}

void Selectable::SetSelected(bool on) {
    // Returning on an unchanged value keeps callbacks from repeating. The field is set before they
    // run, so a nested call with the same value stops here.
    if (on == selected) return;
    selected = on;
    if (on_selected) on_selected(this);
    if (group) group->OnItemChanged(this);
}

void Selectable::UpdateBackgroundState() { background_state = hovered ? BG_HOVER : focused ? BG_FOCUSED : BG_NORMAL; }

void Selectable::SetSelector(Selector* selector) {
    if (selector == group) return;
    group = selector;
    if (group) group->AddOption(this);
}

// Turns the image box and label from offsets into screen coordinates, then grows the item to
// enclose them. It never shrinks the item, and a second call would add the origin twice. With x
// 10, w 20 and a label at offset 24 of width 50, the label moves to 34, the right edge becomes 84
// and w becomes 74.
void Selectable::FitToContents() {
    image_box.x += x;
    image_box.y += y;
    float right = std::max(x + w, image_box.x + image_box.w);
    float bottom = std::max(y + h, image_box.y + image_box.h);
    if (label) {
        label->x += x;
        label->y += y;
        right = std::max(right, label->x + label->w);
        bottom = std::max(bottom, label->y + label->h);
    }
    w = right - x;
    h = bottom - y;
}

void Checkbox::SetSelected(bool on) {
    // The base method returns silently when nothing changes, so the check is repeated here to
    // raise no toggle event without a toggle.
    if (on == selected) return;
    Selectable::SetSelected(on);
    accessibility::RaiseToggleStateChanged(this);
}

void ListItem::SetSelected(bool on) {
    if (on == selected) return;
    Selectable::SetSelected(on);
    if (label) label->colour = on ? selected_colour : normal_colour;
}

void Selector::AddOption(Selectable* option) {
    if (std::find(options.begin(), options.end(), option) != options.end()) return;
    options.push_back(option);
    // The size after the push gives orders 1, 2, 3 and so on, so focus moves in the order the
    // options were added.
    focus.Add(static_cast<int>(options.size()), option);
    // Reports the option's initial state, so one that is already selected joins the list and
    // displaces an earlier choice in single-choice mode.
    OnItemChanged(option);
}

void Selector::OnItemChanged(Selectable* option) {
    if (option->selected) {
        if (!multiselect) {
            while (!selected.empty()) {
                Selectable* previous = selected.back();
                // Popped before SetSelected, which calls back into this method: the nested call
                // then finds nothing to erase. on_selection therefore fires for the deselected
                // item before it fires for the new one.
                selected.pop_back();
                previous->SetSelected(false);
            }
        }
        selected.push_back(option);
        focus.SetFocus(option);
    } else {
        auto it = std::find(selected.begin(), selected.end(), option);
        if (it != selected.end()) selected.erase(it);
    }
    if (on_selection) on_selection(option);
}

void RadioButtonPanel::Paint(Canvas& canvas) {
    // The buttons are widgets of the screen, which paints, localizes and flips them itself; the
    // panel handles just its own label.
    if (label) label->Paint(canvas);
}

void RadioButtonPanel::Localize() {
    if (label) label->Localize();
}

void RadioButtonPanel::FlipY(int height) {
    Layer::FlipY(height);
    if (label) label->FlipY(height);
}

void RadioButtonPanel::OnKeyDown(int key, int modifiers) {
    Layer* target = nullptr;
    if (key == KEY_UP || key == KEY_LEFT)
        target = selector.focus.GetPrevious();
    else if (key == KEY_DOWN || key == KEY_RIGHT)
        target = selector.focus.GetNext();
    else {
        if (Layer* f = selector.focus.GetFocused()) f->OnKeyDown(key, modifiers);
        return;
    }
    // Arrow keys activate the neighbouring option rather than merely focusing it. Without a
    // focused option the target is null and nothing happens.
    if (target) target->Activate();
}

void RadioButtonPanel::OnKeyUp(int key, int modifiers) {
    if (Layer* f = selector.focus.GetFocused()) f->OnKeyUp(key, modifiers);
}

void RadioButtonPanel::CreateLanguageButtons(Screen& screen, const std::vector<std::string>& locales,
                                             const std::map<std::string, std::pair<std::string, std::string>>& names) {
    if (locales.empty()) return;
    std::vector<RadioButton*> buttons;
    for (const std::string& tag : locales) {
        // The screen takes ownership; the selector, the id map and the local list hold plain
        // pointers.
        auto* button = static_cast<RadioButton*>(screen.Add(CreateRadioButton(radio_template)));
        button->SetSelector(&selector);
        button->value = tag;
        button->owner = this;
        auto it = names.find(tag);
        if (!button->label) button->label = std::make_unique<Label>();
        // A locale without an entry in names shows its tag, both as text key and as accessible
        // name.
        button->label->text_key = it != names.end() ? it->second.first : tag;
        button->accessible_name = it != names.end() ? it->second.second : tag;
        screen.ids[tag] = button;
        accessibility::CreateProvider(button, &screen);
        buttons.push_back(button);
    }
    float cellW = buttons.front()->w, cellH = buttons.front()->h;
    float stepX = padding_x + cellW;
    // A panel narrower than one cell puts every button on its own row.
    double fit = stepX > 0 ? (static_cast<double>(w) + padding_x) / stepX : 0.0;
    // n cells need n widths but only n - 1 gaps, hence the extra padding in fit: w 320, padding 10
    // and cells of 100 give 330 / 110 = 3 columns. The cap keeps the conversion within int.
    int columns = fit >= 1 ? static_cast<int>(std::min(fit, 1e6)) : 0;
    float cx = x, cy = y;
    int column = 0;
    for (RadioButton* b : buttons) {
        // The button was fitted at its own origin; move it and its parts.
        float ox = b->x, oy = b->y;
        // Back to offsets from the button's origin, because FitToContents below adds the new
        // origin again.
        b->image_box.x -= ox;
        b->image_box.y -= oy;
        if (b->label) {
            b->label->x -= ox;
            b->label->y -= oy;
        }
        b->x = cx;
        b->y = cy;
        b->FitToContents();
        ++column;
        if (column < columns) {
            cx += stepX;
        } else {
            column = 0;
            cx = x;
            cy += padding_y + cellH;
        }
    }
}

}  // namespace ui
