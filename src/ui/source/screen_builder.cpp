/*
 * Builds a Screen from its JSON resource. LoadScreen fetches the text, and BuildScreenWidgets
 * walks the "screen" array, picks a reader by the type name of the element and hands each finished
 * widget over to the screen. The readers are layered: the status and link readers first run the
 * label reader, which first runs the layer reader. Checkboxes and radio buttons are tied to their
 * selectors in a second pass, once the whole array has been read. A reader may throw, and the
 * exception then passes through to the caller of LoadScreen.
 */
#include "ui/screen_builder.h"

#include <algorithm>
#include <map>

#include "crv_json/readers.h"

namespace ui {

using Bootstrapper::ReadJsonBool;
using Bootstrapper::ReadJsonFloat;
using Bootstrapper::ReadJsonFloatArray;
using Bootstrapper::ReadJsonInt;
using Bootstrapper::ReadJsonString;

bool ParseJsonText(const std::string& text, json::Object& object) {
    // Rejected text and a throwing parser look the same to the caller: both give false.
    try {
        return json::ParseObject(text, object);
    } catch (...) {
        return false;
    }
}

ImageHandle ReadImageProperty(const json::Object& props, const std::string& key) {
    std::string name;
    // A missing key gives null, and so does a name that GetImage cannot find. The resolver, when
    // set, swaps the name before the lookup, so images are cached under the resolved name.
    if (!ReadJsonString(props, key, name)) return nullptr;
    if (ImageNameResolver) name = ImageNameResolver(name);
    return GetImage(name);
}

// Fills the fields in order from a JSON number array. Too few numbers leave the remaining fields
// as they were and extra ones are ignored: [10, 20] for a box changes x and y but keeps w and h.
void ReadRectangle(const json::Object& props, const std::string& key, std::initializer_list<float*> fields) {
    std::vector<float> numbers;
    if (!ReadJsonFloatArray(props, key, numbers)) return;
    std::size_t i = 0;
    for (float* f : fields) {
        if (i >= numbers.size()) break;
        *f = numbers[i++];
    }
}

// An array of three numbers thus sets red, green and blue and keeps the alpha already in c.
void ReadColour(const json::Object& props, const std::string& key, Colour& c) {
    ReadRectangle(props, key, {&c.r, &c.g, &c.b, &c.a});
}

namespace {

void ReadBox(const json::Object& props, const std::string& key, Rect& r) {
    ReadRectangle(props, key, {&r.x, &r.y, &r.w, &r.h});
}

}  // namespace

// The base of the other widget readers, which call it, directly or through another reader, before
// they read their own keys.
void ReadLayerProperties(const json::Object& props, Layer& w) {
    ReadRectangle(props, "bounds", {&w.x, &w.y, &w.w, &w.h});
    ReadJsonString(props, "id", w.id);
    ReadJsonString(props, "action", w.action);
    ReadJsonBool(props, "visible", w.visible);
    ReadJsonInt(props, "tab_order", w.tab_order);
    ReadJsonString(props, "accessible_name", w.accessible_name);
}

void ReadLabelProperties(const json::Object& props, Label& w) {
    ReadLayerProperties(props, w);
    ReadJsonString(props, "text", w.text_key);
    ReadColour(props, "color", w.colour);
    ReadJsonString(props, "face", w.face);
    ReadJsonFloat(props, "size", w.size);
    ReadJsonInt(props, "weight", w.weight);
    Bootstrapper::ReadJsonBoolArray(props, "layout", w.layout);
}

void ReadStatusProperties(const json::Object& props, Status& w) {
    ReadLabelProperties(props, w);
    ReadColour(props, "alt_color", w.alt_colour);
    // Borrowed from the image cache, so the widget must not free it, and null when the key or the
    // picture is absent.
    w.image = ReadImageProperty(props, "image");
    ReadBox(props, "image_box", w.image_box);
}

void ReadLinkProperties(const json::Object& props, Link& w) {
    ReadLabelProperties(props, w);
    ReadColour(props, "hilight_color", w.highlight_colour);
    ReadColour(props, "down_color", w.down_colour);
    ReadColour(props, "visited_color", w.visited_colour);
    ReadColour(props, "border_color", w.border_colour);
    ReadJsonInt(props, "state", w.state);
    ReadJsonBool(props, "visited", w.visited);
    w.image = ReadImageProperty(props, "image");
    ReadBox(props, "image_box", w.image_box);
    ReadJsonString(props, "url", w.url_key);
}

void ReadImageProperties(const json::Object& props, Image& w) {
    ReadLayerProperties(props, w);
    w.image = ReadImageProperty(props, "asset");
}

void ReadProgressProperties(const json::Object& props, Progress& w) {
    ReadLayerProperties(props, w);
    w.empty_image = ReadImageProperty(props, "image_progress_empty");
    w.full_image = ReadImageProperty(props, "image_progress_full");
    w.lead_image = ReadImageProperty(props, "image_progress_lead");
    Bootstrapper::ReadJsonDouble(props, "percent", w.percent);
    ReadBox(props, "lead_box", w.lead_box);
    ReadBox(props, "bar_range", w.bar_range);
}

void ReadButtonProperties(const json::Object& props, Button& w) {
    ReadLayerProperties(props, w);
    // No fallback between states is chosen here: a state whose image key is absent simply gets
    // null.
    w.image_disabled = ReadImageProperty(props, "image_disabled");
    w.image_disabled_focused = ReadImageProperty(props, "image_disabled_focused");
    w.image_up = ReadImageProperty(props, "image_up");
    w.image_down = ReadImageProperty(props, "image_down");
    w.image_hover = ReadImageProperty(props, "image_hover");
    w.image_focused = ReadImageProperty(props, "image_focused");
    ReadJsonInt(props, "state", w.state);
    ReadJsonString(props, "text", w.text_key);
    ReadJsonString(props, "face", w.face);
    ReadJsonFloat(props, "size", w.size);
    ReadJsonInt(props, "weight", w.weight);
    ReadColour(props, "text_color_disabled", w.colour_disabled);
    ReadColour(props, "text_color_disabled_focused", w.colour_disabled_focused);
    ReadColour(props, "text_color_up", w.colour_up);
    ReadColour(props, "text_color_down", w.colour_down);
    ReadColour(props, "text_color_hover", w.colour_hover);
    ReadColour(props, "text_color_focused", w.colour_focused);
}

void ReadSelectableProperties(const json::Object& props, Selectable& w) {
    ReadLayerProperties(props, w);
    json::Object labelProps;
    // Without a "label" object no Label is made, so w.label can be null afterwards;
    // ReadListItemProperties tests for that.
    if (Bootstrapper::ReadJsonObject(props, "label", labelProps)) {
        w.label = std::make_unique<Label>();
        ReadLabelProperties(labelProps, *w.label);
    }
    ReadBox(props, "image_bounds", w.image_box);
    // Comes after the bounds, the label and the image box have been read, so that it finds their
    // final values.
    w.FitToContents();
    w.image_bg = ReadImageProperty(props, "image_bg");
    w.image_bg_hover = ReadImageProperty(props, "image_bg_hover");
    w.image_bg_focused = ReadImageProperty(props, "image_bg_focused");
    w.image_selected = ReadImageProperty(props, "image_selected");
    // Held in a local and applied at the end through SetSelected, once the images, selector id and
    // value are in place.
    bool selected = false;
    ReadJsonBool(props, "selected", selected);
    ReadJsonString(props, "selector", w.selector_id);
    ReadJsonString(props, "value", w.value);
    w.SetSelected(selected);
}

void ReadListItemProperties(const json::Object& props, ListItem& w) {
    ReadSelectableProperties(props, w);
    // Copied from the label, so the selectable reader has to run first. Without a label
    // normal_colour keeps the value it had.
    if (w.label) w.normal_colour = w.label->colour;
    ReadColour(props, "selected_color", w.selected_colour);
}

void ReadRadioButtonPanelProperties(const json::Object& props, RadioButtonPanel& w) {
    ReadLayerProperties(props, w);
    json::Object labelProps;
    if (Bootstrapper::ReadJsonObject(props, "label", labelProps)) {
        w.label = std::make_unique<Label>();
        ReadLabelProperties(labelProps, *w.label);
    }
    ReadRectangle(props, "padding", {&w.padding_x, &w.padding_y});
    json::Object templ;
    // Kept as JSON; no button is built from it at this point.
    if (Bootstrapper::ReadJsonObject(props, "radiobutton", templ)) w.radio_template = templ;
}

namespace {

// A widget of type T filled by its reader; a reader that throws ("Bad cast")
// leaves nothing behind.
template <typename T, typename Reader>
std::unique_ptr<T> Make(const json::Object& props, Reader read) {
    auto w = std::make_unique<T>();
    // The reader may be one for a base class of T, as with ReadSelectableProperties for a
    // RadioButton.
    read(props, *w);
    return w;
}

}  // namespace

std::unique_ptr<Frame> CreateFrame(const json::Object& props) {
    // A frame is read as an image, with "bounds" for its place and "box" for the separate drag
    // area.
    return Make<Frame>(props, [](const json::Object& p, Frame& w) {
        ReadImageProperties(p, w);
        ReadBox(p, "box", w.drag_box);
    });
}

std::unique_ptr<Checkbox> CreateCheckbox(const json::Object& props) {
    return Make<Checkbox>(props, [](const json::Object& p, Checkbox& w) {
        ReadSelectableProperties(p, w);
        // Runs after the selectable reader has applied "selected", so "checked" has the last word.
        bool checked = false;
        ReadJsonBool(p, "checked", checked);
        w.SetSelected(checked);
    });
}

std::unique_ptr<RadioButton> CreateRadioButton(const json::Object& props) {
    return Make<RadioButton>(props, ReadSelectableProperties);
}

std::unique_ptr<RadioButtonPanel> CreateRadioButtonPanel(const json::Object& props) {
    return Make<RadioButtonPanel>(props, ReadRadioButtonPanelProperties);
}

std::unique_ptr<Selector> CreateSelector(const json::Object& props) {
    return Make<Selector>(props, [](const json::Object& p, Selector& w) {
        ReadLayerProperties(p, w);
        ReadJsonBool(p, "multiselect", w.multiselect);
    });
}

void BuildScreenWidgets(Screen& screen, const std::string& text) {
    json::Object doc;
    // Text that does not parse, or that has no "screen" array, leaves the screen without widgets
    // and reports nothing.
    if (!ParseJsonText(text, doc)) return;
    auto list = doc.Find("screen");
    if (!list || !list->IsArray()) return;
    json::Array elements = list->AsArray();

    // Raw pointers to widgets whose ownership moves to the screen below. Moving a unique_ptr
    // leaves the object where it is, so the move does not invalidate them.
    std::vector<Selectable*> selectables;
    std::map<std::string, Selector*> selectors;
    for (std::size_t i = 0; i < elements.Size(); ++i) {
        json::UnknownElement element = elements[i];
        if (!element.IsObject()) continue;
        json::Object entry = element.AsObject();
        if (entry.Empty()) continue;
        // Just the first name and value count: an entry with a "label" object is one label, and
        // further pairs in it are ignored.
        std::string_view type = entry.NameAt(0);
        json::UnknownElement value = entry.ValueAt(0);
        static const char* const kTypes[] = {"layer",  "label",    "status",      "link",     "image",
                                             "frame",  "progress", "button",      "checkbox", "radiobutton",
                                             "listitem", "selector", "radiobuttonpanel"};
        // Tested before AsObject, so an unknown type is skipped whatever its value: {"spacer": 5}
        // is passed over, while {"label": 5} throws.
        if (std::find(std::begin(kTypes), std::end(kTypes), type) == std::end(kTypes)) continue;
        json::Object props = value.AsObject();  // "Bad cast" for a known type without an object

        std::unique_ptr<Layer> made;
        if (type == "layer") {
            made = Make<Layer>(props, ReadLayerProperties);
        } else if (type == "label") {
            made = Make<Label>(props, ReadLabelProperties);
        } else if (type == "status") {
            made = Make<Status>(props, ReadStatusProperties);
        } else if (type == "link") {
            made = Make<Link>(props, ReadLinkProperties);
        } else if (type == "image") {
            made = Make<Image>(props, ReadImageProperties);
        } else if (type == "frame") {
            made = CreateFrame(props);
        } else if (type == "progress") {
            made = Make<Progress>(props, ReadProgressProperties);
        } else if (type == "button") {
            made = Make<Button>(props, ReadButtonProperties);
        } else if (type == "checkbox") {
            auto c = CreateCheckbox(props);
            // Remembered for the second pass, since its selector may come later in the array.
            selectables.push_back(c.get());
            made = std::move(c);
        } else if (type == "radiobutton") {
            auto r = CreateRadioButton(props);
            selectables.push_back(r.get());
            made = std::move(r);
        } else if (type == "listitem") {
            made = Make<ListItem>(props, ReadListItemProperties);
        } else if (type == "selector") {
            auto s = CreateSelector(props);
            // With a repeated id the last selector wins.
            selectors[s->id] = s.get();
            made = std::move(s);
        } else {
            // Reached for "radiobuttonpanel" alone, because kTypes has filtered out unknown names.
            // A new type needs both an entry there and a branch above, or it would be built as a
            // panel.
            made = CreateRadioButtonPanel(props);
        }
        Layer* w = screen.Add(std::move(made));
        // A later widget replaces an earlier one with the same id in this table; one without an id
        // is not entered.
        if (!w->id.empty()) screen.ids[w->id] = w;
        // A negative tab order keeps the widget out of the focus order.
        if (w->tab_order >= 0) screen.focus.Add(w->tab_order, w);
        accessibility::CreateProvider(w, &screen);
    }

    // An empty selector id means the widget stands alone. An id that matches no selector is logged
    // at level 4 and the widget stays unlinked, but the screen is still built.
    for (Selectable* s : selectables) {
        if (s->selector_id.empty()) continue;
        auto it = selectors.find(s->selector_id);
        if (it != selectors.end())
            s->SetSelector(it->second);
        else
            Log(4, "Reference to undefined selector id: " + s->selector_id);
    }
    // The guard is needed because begin() of an empty collection refers to no entry.
    if (!screen.focus.Entries().empty()) screen.focus.MoveFocus(screen.focus.Entries().begin());
}

std::unique_ptr<Screen> LoadScreen(const std::string& name) {
    std::string resource = "screen." + name;
    std::string text = LoadJsonResource(resource);
    // Returned even when nothing could be loaded into it, so a missing resource does not show up
    // as a null result.
    auto screen = std::make_unique<Screen>(resource);
    BuildScreenWidgets(*screen, text);
    if (name == "language") {
        // The cast gives null when "panel" is absent or is another kind of widget; the screen is
        // then returned as built.
        auto* panel = dynamic_cast<RadioButtonPanel*>(screen->FindWidget("panel"));
        if (panel) {
            const LocaleCatalog& catalog = Locales();
            panel->CreateLanguageButtons(*screen, catalog.locales, catalog.names);
            for (const std::string& tag : catalog.locales) {
                // The buttons are looked up with the locale tag as their id; a tag without a
                // matching radio button, or one without a label, is passed over.
                auto* button = dynamic_cast<RadioButton*>(screen->FindWidget(tag));
                if (!button || !button->label) continue;
                // Asks for the face of the button's own locale, not the current one, since the
                // names in the list may need different scripts.
                std::string face = catalog.localeFont ? catalog.localeFont(tag) : std::string();
                button->label->face = face.empty() ? "Noto Sans" : face;
            }
        }
    }
    return screen;
}

}  // namespace ui
