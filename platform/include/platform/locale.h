#pragma once
// The user's language as a Windows language identifier (LANGID): primary
// language in the low 10 bits, sub-language above.

#include <cstdint>
#include <string_view>

namespace platform {

// From the first non-empty of LC_ALL, LC_MESSAGES and LANG. "C", "POSIX",
// an unset environment and unknown languages give 0x0409 (English, US).
std::uint16_t GetUserDefaultLangID();

// Maps a POSIX locale name ("pt_PT.UTF-8", "de", "zh_TW@euro") to a LANGID.
std::uint16_t LangIdFromLocaleName(std::string_view name);

}  // namespace platform
