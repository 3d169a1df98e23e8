#pragma once
// The window's texts in every locale (resource STRINGS.BIN of type STRINGS),
// with the locales' names, language identifiers and fallback fonts.

#include "bootstrapper/byte_reader.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace Bootstrapper {

struct LocaleRecord {
    std::string tag;
    std::string region;
    bool decimalComma = false;
    std::uint8_t firstLanguageId = 0;
    std::uint8_t languageIdCount = 0;
    std::uint32_t blockOffset = 0;
    // The texts by key index, inside the table's bytes.
    std::vector<std::string_view> texts;
};

struct LocaleNames {
    std::string native;
    std::string english;
};

// One argument of StringTable::Format: a text for %s, an integer for %d.
using FormatArg = std::variant<std::string_view, long long>;

class StringTable {
public:
    // The process-wide table, loaded from the built-in resource on first use.
    static StringTable& Instance();

    StringTable();
    StringTable(const StringTable&) = delete;
    StringTable& operator=(const StringTable&) = delete;

    // Loads from the built-in resource.
    bool Load();
    // Checks every count and offset first; damaged bytes are refused with a
    // log line and leave the table empty (every key then shows as "{key}").
    bool Load(std::span<const std::uint8_t> bytes);
    bool IsLoaded() const { return loaded_; }

    std::string Lookup(std::string_view key) const;
    // The key's text as a printf format ("%s", "%d", "%%"), cut at 1023 bytes.
    std::string Format(std::string_view key, std::initializer_list<FormatArg> args) const;

    void SetLocale(std::string_view tag);
    const LocaleRecord& FindLocale(std::string_view tag) const;
    void SelectInitialLocale();
    void SelectInitialLocale(std::uint16_t userLanguageId);

    std::string GetLocaleFont(std::string_view tag) const;
    std::string FormatByteSize(std::uint64_t bytes) const;
    static void ReplaceDecimalPoint(std::string& text);

    const std::string& GetCurrentLocale() const { return current_.load()->tag; }
    const std::string& GetDefaultLocale() const { return defaultTag_; }
    const std::vector<std::string>& GetLocaleList() const { return localeList_; }
    const std::map<std::string, LocaleNames>& GetNameMap() const { return names_; }

    // Whether a font family is installed; the window supplies the check.
    // Without one no fallback font counts as installed.
    using FontCheck = std::function<bool(const std::string& family)>;
    static void SetFontCheck(FontCheck check);

private:
    void Reset();
    bool Index(const ByteReader& reader, std::string& reason);

    // Records never change once loaded; switching the locale swaps this
    // pointer, so threads that read texts meanwhile see one whole locale.
    std::atomic<const LocaleRecord*> current_{nullptr};
    std::map<std::string, std::uint32_t, std::less<>> keys_;
    std::unordered_map<std::string, std::string> aliases_;
    std::unordered_map<std::string, std::vector<std::string>> fonts_;
    std::unordered_map<std::string, LocaleRecord> locales_;
    std::string defaultTag_;
    std::vector<std::string> localeList_;
    std::map<std::string, LocaleNames> names_;
    std::vector<std::uint16_t> languageIds_;
    bool loaded_ = false;
};

}  // namespace Bootstrapper
