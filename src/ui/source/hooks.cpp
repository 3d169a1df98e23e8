/*
 * Holds the callbacks and settings that the UI code shares: resolvers, the locale catalog, the
 * default typeface and the log sink. The callbacks start empty, so users test them before calling.
 * UpdateDefaultFace must run again after a locale change, since DefaultFace just returns the
 * stored result.
 */
#include "ui/hooks.h"

#include <cctype>
#include <cstdio>

#include "platform/font.h"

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

std::string LanguageOfLocale(const std::string& tag) {
    if (tag.size() < 2) return {};
    std::string language{static_cast<char>(std::tolower(static_cast<unsigned char>(tag[0]))),
                         static_cast<char>(std::tolower(static_cast<unsigned char>(tag[1])))};
    // Chinese ideographs take their forms from the region.
    if (language == "zh" && tag.size() >= 4)
        language += std::string("-") + static_cast<char>(std::tolower(static_cast<unsigned char>(tag[2]))) +
                    static_cast<char>(std::tolower(static_cast<unsigned char>(tag[3])));
    return language;
}

void UpdateDefaultFace() {
    const LocaleCatalog& c = Locales();
    std::string face;
    if (c.localeFont && c.currentLocale) face = c.localeFont(c.currentLocale());
    // Assigned in place, so references returned earlier by DefaultFace see the new face.
    DefaultFaceStorage() = face.empty() ? FallbackFace() : face;
    // Fallback faces, shaping and line breaking follow the language.
    if (c.currentLocale) platform::SetFallbackLanguage(LanguageOfLocale(c.currentLocale()));
}

std::function<void(int, const std::string&)> LogLine;

void Log(int level, const std::string& line) {
    if (LogLine) {
        LogLine(level, line);
        return;
    }
    static const char kLetters[] = "NDIWEF";
    // A level outside 0 to 5 prints as N; level 4 prints E.
    std::fprintf(stderr, "%c Main: %s\n", kLetters[level < 0 || level > 5 ? 0 : level], line.c_str());
}

}  // namespace ui

