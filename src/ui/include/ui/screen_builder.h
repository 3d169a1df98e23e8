#pragma once
// Screens from their JSON descriptions: widgets with their properties, the id
// map, the tab order, the selection groups and the language buttons.

#include <memory>
#include <string>

#include "crv_json/json.h"
#include "ui/selection.h"
#include "ui/widgets.h"

namespace ui {

// The screen "screen." + name; empty (no widgets) when the description is
// missing or broken. A known widget whose value is not an object raises
// json::Exception("Bad cast").
std::unique_ptr<Screen> LoadScreen(const std::string& name);
void BuildScreenWidgets(Screen& screen, const std::string& text);
bool ParseJsonText(const std::string& text, json::Object& object);

std::unique_ptr<Frame> CreateFrame(const json::Object& props);
std::unique_ptr<Checkbox> CreateCheckbox(const json::Object& props);
std::unique_ptr<RadioButton> CreateRadioButton(const json::Object& props);
std::unique_ptr<RadioButtonPanel> CreateRadioButtonPanel(const json::Object& props);
std::unique_ptr<Selector> CreateSelector(const json::Object& props);

void ReadLayerProperties(const json::Object& props, Layer& w);
void ReadLabelProperties(const json::Object& props, Label& w);
void ReadSelectableProperties(const json::Object& props, Selectable& w);
void ReadImageProperties(const json::Object& props, Image& w);
void ReadButtonProperties(const json::Object& props, Button& w);
void ReadProgressProperties(const json::Object& props, Progress& w);
void ReadRadioButtonPanelProperties(const json::Object& props, RadioButtonPanel& w);
void ReadListItemProperties(const json::Object& props, ListItem& w);
void ReadStatusProperties(const json::Object& props, Status& w);
void ReadLinkProperties(const json::Object& props, Link& w);

ImageHandle ReadImageProperty(const json::Object& props, const std::string& key);
// Up to fields.size() numbers of the array into the fields, in order.
void ReadRectangle(const json::Object& props, const std::string& key, std::initializer_list<float*> fields);
void ReadColour(const json::Object& props, const std::string& key, Colour& colour);

}  // namespace ui
