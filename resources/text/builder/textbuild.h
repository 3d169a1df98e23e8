#pragma once
// Builds the program's text tables (STRINGS.BIN and the AGT and BTS
// error-text tables) from the readable source tables.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace textbuild {

struct Output {
    std::vector<std::uint8_t> strings;
    // One table per error category, in the order locales.json lists them.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> errorTables;
    // "strings/<tag>.json: <key>" and "errors/<tag>.json: <category> <code>"
    // for every entry that falls back to the source locale's text.
    std::vector<std::string> untranslated;
};

struct Sources {
    std::filesystem::path locales;    // locales.json
    std::filesystem::path stringsDir;  // holds <tag>.json per locale
    std::filesystem::path errorsDir;   // holds <tag>.json per error block
};

// The sources of a text folder laid out as resources/text is.
Sources SourcesIn(const std::filesystem::path& dir);

// Reads the locale metadata and every locale's source table.
// A missing locale file or entry takes the source locale's text. False with a
// message for anything that would make a wrong table: unknown keys or codes,
// duplicate members, printf conversions or placeholders that differ from the
// source text, line breaks in error messages, offsets that overflow.
bool Build(const Sources& sources, Output& out, std::string& error);

}  // namespace textbuild
