#include "ui/hooks.h"

#include <cstdio>

namespace ui {

std::function<std::string(const std::string&)> TextResolver;
std::function<std::string(const std::string&)> ImageNameResolver;

LocaleCatalog& Locales() {
    static LocaleCatalog catalog;
    return catalog;
}

namespace {
std::string& DefaultFaceStorage() {
    static std::string face = "Noto Sans";
    return face;
}
}  // namespace

const std::string& FallbackFace() {
    static const std::string face = "Noto Sans";
    return face;
}

const std::string& DefaultFace() { return DefaultFaceStorage(); }

void UpdateDefaultFace() {
    const LocaleCatalog& c = Locales();
    std::string face;
    if (c.localeFont && c.currentLocale) face = c.localeFont(c.currentLocale());
    DefaultFaceStorage() = face.empty() ? FallbackFace() : face;
}

std::function<void(int, const std::string&)> LogLine;

void Log(int level, const std::string& line) {
    if (LogLine) {
        LogLine(level, line);
        return;
    }
    static const char kLetters[] = "NDIWEF";
    std::fprintf(stderr, "%c Main: %s\n", kLetters[level < 0 || level > 5 ? 0 : level], line.c_str());
}

}  // namespace ui

namespace accessibility {

Hooks& GetHooks() {
    static Hooks hooks;
    return hooks;
}

void CreateProvider(ui::Layer* widget, ui::Screen* screen) {
    if (GetHooks().createProvider) GetHooks().createProvider(widget, screen);
}

void UnregisterProvider(ui::Layer* widget) {
    if (GetHooks().unregisterProvider) GetHooks().unregisterProvider(widget);
}

void RaiseFocusChanged(ui::Layer* widget) {
    if (GetHooks().focusChanged) GetHooks().focusChanged(widget);
}

void RaiseToggleStateChanged(ui::Layer* widget) {
    if (GetHooks().toggleStateChanged) GetHooks().toggleStateChanged(widget);
}

}  // namespace accessibility
