#pragma once
// What the widgets need from the layers above them, installed by the GUI
// controller: text and image-name resolution, the locale list for the
// language buttons, accessibility providers and the log.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ui {

class Layer;
class Screen;

// Display text of a key ("{Btn_Continue}" -> "Continue"). Empty until the
// controller installs it; calling it then raises std::bad_function_call.
extern std::function<std::string(const std::string&)> TextResolver;
extern std::function<std::string(const std::string&)> ImageNameResolver;

// The string table's view of the supported locales.
struct LocaleCatalog {
    std::vector<std::string> locales;                                   // tags in table order
    std::map<std::string, std::pair<std::string, std::string>> names;  // tag -> own name, English name
    std::function<std::string(const std::string&)> localeFont;          // first installed fallback face
    std::function<std::string()> currentLocale;
};
LocaleCatalog& Locales();

// The face used when a widget names none. Both start as "Noto Sans".
const std::string& FallbackFace();
const std::string& DefaultFace();
// Default face = the current locale's font, or the fallback face; the text
// engine's language follows the current locale.
void UpdateDefaultFace();
// "ja" for "jaJP", "zh-tw" for "zhTW".
std::string LanguageOfLocale(const std::string& tag);

// Log lines of the user interface (level letters "NDIWEF" = 0..5).
extern std::function<void(int level, const std::string& line)> LogLine;
void Log(int level, const std::string& line);

}  // namespace ui

#include "ui/accessibility.h"
