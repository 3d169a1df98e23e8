/*
 * Turns POSIX-style locale names into 16-bit Windows language identifiers. The environment
 * supplies a name, which is normalized and looked up first as language plus territory, then as
 * language alone, with US English as the last resort. An identifier holds the primary language in
 * its low ten bits and the sub-language above them.
 */
#include "platform/locale.h"

#include <cstdlib>
#include <string>

namespace platform {
namespace {

constexpr std::uint16_t kEnglishUs = 0x0409;

struct Primary {
    std::string_view language;
    std::uint16_t id;
};

// Primary language identifiers; a language alone takes sub-language 1.
constexpr Primary kPrimaries[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06},
    {"de", 0x07}, {"el", 0x08}, {"en", 0x09}, {"es", 0x0a}, {"fi", 0x0b}, {"fr", 0x0c},
    {"he", 0x0d}, {"hu", 0x0e}, {"is", 0x0f}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12},
    {"nl", 0x13}, {"nb", 0x14}, {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18},
    {"ru", 0x19}, {"hr", 0x1a}, {"sk", 0x1b}, {"sv", 0x1d}, {"th", 0x1e}, {"tr", 0x1f},
    {"uk", 0x22}, {"be", 0x23}, {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27},
    {"vi", 0x2a},
};

// Holds complete identifiers, sub-language included: es_MX is (2 << 10) | 0x0a = 0x080a.
struct Specific {
    std::string_view name;  // language_TERRITORY
    std::uint16_t id;
};

// Territories whose identifier is not sub-language 1 of the language.
constexpr Specific kSpecifics[] = {
    {"en_GB", 0x0809}, {"en_AU", 0x0c09}, {"en_CA", 0x1009}, {"en_NZ", 0x1409},
    {"en_IE", 0x1809}, {"en_ZA", 0x1c09}, {"en_IN", 0x4009}, {"en_SG", 0x4809},
    {"es_MX", 0x080a}, {"es_ES", 0x0c0a}, {"es_AR", 0x2c0a}, {"es_CL", 0x340a},
    {"es_CO", 0x240a}, {"es_PE", 0x280a}, {"es_US", 0x540a}, {"es_VE", 0x200a},
    {"pt_BR", 0x0416}, {"pt_PT", 0x0816},
    {"zh_TW", 0x0404}, {"zh_CN", 0x0804}, {"zh_HK", 0x0c04}, {"zh_SG", 0x1004}, {"zh_MO", 0x1404},
    {"fr_BE", 0x080c}, {"fr_CA", 0x0c0c}, {"fr_CH", 0x100c}, {"fr_LU", 0x140c},
    {"de_CH", 0x0807}, {"de_AT", 0x0c07}, {"de_LU", 0x1007}, {"de_LI", 0x1407},
    {"it_CH", 0x0810}, {"nl_BE", 0x0813}, {"sv_FI", 0x081d}, {"nn_NO", 0x0814},
};

}  // namespace

std::uint16_t LangIdFromLocaleName(std::string_view name)
{
    // Drop the codeset and modifier: "pt_PT.UTF-8@euro" -> "pt_PT".
    name = name.substr(0, name.find_first_of(".@"));
    // Hyphens and letter case are normalized to match the table keys, so "en-gb" becomes en_GB and
    // gives 0x0809.
    std::string key(name);
    for (char& c : key) {
        if (c == '-') {
            c = '_';
        }
    }
    auto underscore = key.find('_');
    std::string language = key.substr(0, underscore);
    for (char& c : language) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (underscore != std::string::npos) {
        std::string territory = key.substr(underscore + 1);
        for (char& c : territory) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        std::string full = language + "_" + territory;
        // A territory not listed here is no error: fr_FR falls through to the language table and
        // gets 0x040c.
        for (const auto& s : kSpecifics) {
            if (s.name == full) {
                return s.id;
            }
        }
    }
    // Nynorsk shares primary 0x14 with Bokmål but uses sub-language 2, so the generic rule below
    // would give the wrong identifier.
    if (language == "nn") {
        return 0x0814;
    }
    for (const auto& p : kPrimaries) {
        if (p.language == language) {
            // Sub-language 1 sits at bit 10: "de" gives 0x07 | 0x0400 = 0x0407.
            return static_cast<std::uint16_t>(p.id | (1u << 10));
        }
    }
    // Names such as "C" and "POSIX" match no table and end here.
    return kEnglishUs;
}

std::uint16_t GetUserDefaultLangID()
{
    // The first non-empty variable decides, even if its name is unknown: LC_ALL=C gives US English
    // although LANG is de_DE.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) {
            return LangIdFromLocaleName(value);
        }
    }
    return kEnglishUs;
}

}  // namespace platform
