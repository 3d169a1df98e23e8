// Checks the text source tables that the builder turns into STRINGS.BIN and the
// error-text tables: every locale has every key and code, every text is
// translated, and every text keeps the conversions and placeholders its users fill.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Ends in a slash because the fixture appends "strings/" and "errors/" directly. CRV_REPO_ROOT is
// not defined here and must expand to something a std::string can be built from.
const std::string kTextDir = std::string(CRV_REPO_ROOT) + "/resources/text/";

// Each tag here must have a strings/<tag>.json; a missing one fails EveryFileIsValidUtf8Json. A
// new locale is not checked until its tag is added.
const std::vector<std::string> kStringLocales = {
    "deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP",
    "koKR", "plPL", "ptBR", "ruRU", "thTH", "zhCN", "zhTW"};

// enGB reads enUS's error block and ptPT reads ptBR's, so neither has a file.
const std::vector<std::string> kErrorLocales = {
    "deDE", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP",
    "koKR", "plPL", "ptBR", "ruRU", "thTH", "zhCN", "zhTW"};

// The order counts: StringFilesHoldEveryKeyInKeyOrder compares it with the order in the files, so
// a new key goes to the same place in both.
const std::vector<std::string> kKeys = {
    "Btn_Cancel", "Btn_Close", "Btn_Continue", "Btn_SelectFolder", "Bytes",
    "Checking_Version", "Close_Waiting", "Downloading_Setup", "Error_Footer",
    "Error_Link_Label", "Game_Required_Space_Description_GVRX", "Gigabytes",
    "Initializing", "Install_Header_GVRX", "Install_Space_Requirements",
    "Installing_App", "Installing_Client", "Kilobytes", "Launching_Client",
    "Megabytes", "Notice_InsufficientSpace", "Notice_InvalidFolderName",
    "Notice_InvalidInstallFolder", "Options_Link_Change", "Options_Location_Header",
    "Options_RunOnStartup_Header", "PRODUCT_ART_GVRX", "Select_Language", "Terabytes",
    "Uninstall_Description_Win", "Uninstall_Header", "Updating_Agent",
    "Updating_Client", "Updating_Wait", "WindowTitle_GVRXLauncher",
    "WindowTitle_GVRXSetup", "WindowTitle_Choose_Folder"};

// Compared in this order with the member names of the AGT object, after each number is turned into
// text.
const std::vector<unsigned> kAgentCodes = {
    1, 2, 700, 701, 702, 703, 704, 705, 800, 801, 802, 803, 804, 805, 806, 807,
    808, 809, 810, 2100, 2101, 2102, 2110, 2111, 2112, 2113, 2115, 2116, 2117,
    2118, 2120, 2121, 2122, 2123, 2126, 2130, 2131, 2132, 2140, 2150, 2151, 2160,
    2161, 2200, 2201, 2202, 2203, 2204, 2205, 2206, 2207, 2210, 2211, 2212, 2213,
    2214, 2220, 2221, 2222, 2230, 2231, 2300, 2310, 2311, 2312, 2400, 2410, 2420,
    2421, 2422, 2423, 2424, 2425, 2426, 2427, 2430, 2431, 2432, 2433, 2440, 2441,
    2500, 2501, 2510, 2511, 2512, 2513, 2601, 2602, 2700, 2800, 2801, 2999, 3000,
    3001, 3002, 3003};

// 1000 has no text of its own: it marks an agent error.
const std::vector<unsigned> kSetupCodes = {
    10, 11, 12, 13, 14, 15, 16, 17, 35, 36, 37, 40, 41, 50, 51, 52, 53, 54, 55, 70,
    71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 90, 91, 92, 93, 94, 100, 1001, 2000};

// Size units are symbols that many languages write as English does.
const std::set<std::string> kMayMatchEnglish = {"Bytes", "Kilobytes", "Megabytes",
                                                "Gigabytes", "Terabytes"};

// Ordered (name, text) pairs of one JSON object, as they stand in the file.
using Entries = std::vector<std::pair<std::string, std::string>>;

// The outcome of loading one file. When ok is false, error says why and doc must not be read as an
// object; a table that Parse has not touched is also not ok.
struct Table {
    bool ok = false;
    std::string error;
    // A RapidJSON document cannot be copied, which is why Parse fills a Table in place instead of
    // returning one.
    rapidjson::Document doc;
};

// Gives an empty string for a file that cannot be opened as well as for an empty one, so callers
// that care must tell them apart first.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void Parse(const std::string& path, Table& table) {
    // Opened once just to see whether the file exists, so that a missing file is not reported as a
    // JSON error at byte 0.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
        table.error = "missing file " + path;
        return;
    }
    const std::string bytes = ReadFile(path);
    // With this flag a byte sequence that is not valid UTF-8 becomes a parse error; without it
    // RapidJSON would pass it through into the texts.
    table.doc.Parse<rapidjson::kParseValidateEncodingFlag>(bytes.data(), bytes.size());
    if (table.doc.HasParseError()) {
        table.error = path + ": " + rapidjson::GetParseError_En(table.doc.GetParseError()) +
                      " at byte " + std::to_string(table.doc.GetErrorOffset());
        return;
    }
    if (!table.doc.IsObject()) {
        table.error = path + ": not an object";
        return;
    }
    table.ok = true;
}

// The members of an object whose values must all be texts; a value of another
// type or a repeated name is reported through |problems|.
Entries Members(const rapidjson::Value& object, const std::string& where,
                std::vector<std::string>& problems) {
    // The object must already be known to be one, through Table::ok or Category, because RapidJSON
    // asserts when members of another type are walked.
    Entries entries;
    std::set<std::string> seen;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        std::string name(it->name.GetString(), it->name.GetStringLength());
        // A repeat is reported but stays in the result, so the order tests see the extra name as
        // well.
        if (!seen.insert(name).second) problems.push_back(where + ": repeated " + name);
        if (!it->value.IsString()) {
            // A value without text is left out, so the order tests also report its name as
            // missing.
            problems.push_back(where + "/" + name + ": not a text");
            continue;
        }
        entries.emplace_back(name, std::string(it->value.GetString(), it->value.GetStringLength()));
    }
    return entries;
}

// printf conversions in order ("%s", "%d", "%%", "%.2f"...); a '%' that does
// not start a complete conversion comes back as "%?" so it never matches.
std::vector<std::string> Conversions(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // Walks over flags, then width and precision, then length letters, and must land on a
        // conversion letter. In "%5lu" the flags are empty, the width takes 5, the length takes l,
        // and u completes it.
        std::size_t j = i + 1;
        while (j < text.size() && std::string_view("-+ #0").find(text[j]) != std::string_view::npos) ++j;
        while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
        while (j < text.size() && std::string_view("hlLqjzt").find(text[j]) != std::string_view::npos) ++j;
        if (j < text.size() && std::string_view("%diouxXeEfFgGaAcsp").find(text[j]) != std::string_view::npos) {
            out.emplace_back(text.substr(i, j - i + 1));
            // Continues after the conversion letter, so "%%d" gives only "%%" and the d is plain
            // text.
            i = j;
        } else {
            // Only the percent sign is used up here; the characters after it are scanned again, so
            // a later conversion is still found.
            out.emplace_back("%?");
        }
    }
    return out;
}

// Placeholder names in braces, sorted (the registry fills them by name, so a
// translation may move them); an unbalanced brace comes back as "{?".
std::vector<std::string> Placeholders(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '}') {
            out.emplace_back("{?");
            ++i;
            continue;
        }
        if (text[i] != '{') {
            ++i;
            continue;
        }
        // Looks for either brace, so an opening brace that meets another one before its end counts
        // as unbalanced instead of swallowing the inner placeholder.
        const std::size_t close = text.find_first_of("{}", i + 1);
        if (close == std::string_view::npos || text[close] == '{') {
            out.emplace_back("{?");
            // Moves one character only, so the inner brace gets its own turn: "{nested {x}" gives
            // "{?" for the first brace and then "{x}".
            ++i;
            continue;
        }
        out.emplace_back(text.substr(i, close - i + 1));
        i = close + 1;
    }
    // Sorting makes moved placeholders compare equal, while a repeated one still has to appear as
    // often as in the English text.
    std::sort(out.begin(), out.end());
    return out;
}

// Moves one character after each hit, so overlapping matches count: "aa" is found twice in "aaa".
std::size_t CountOf(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Turns a list into one string, so a failed comparison prints both lists readably. An empty list
// gives "[]", which the scanner cases use.
std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
    return "[" + out + "]";
}

// Reports every way |text| of |where| fails to keep the format of |english|.
void ExpectSameFormat(const std::string& where, const std::string& english, const std::string& text) {
    // Checked on its own because an empty text would pass the comparisons below whenever the
    // English text has no conversions, placeholders or breaks.
    EXPECT_FALSE(text.empty()) << where << ": empty text";
    // Conversions keep their order, since printf takes arguments by position, so "%d %s" does not
    // match "%s %d". The placeholders below come sorted and may move.
    EXPECT_EQ(Join(Conversions(english)), Join(Conversions(text))) << where << ": " << text;
    EXPECT_EQ(Join(Placeholders(english)), Join(Placeholders(text))) << where << ": " << text;
    // Line breaks travel as the two characters backslash and n.
    EXPECT_EQ(CountOf(english, "\\n"), CountOf(text, "\\n")) << where << ": " << text;
    // The unsigned type matters: with a signed char the UTF-8 bytes from 0x80 up would be negative
    // and count as control bytes. A real line break is caught here as byte 10.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            ADD_FAILURE() << where << ": control byte " << static_cast<int>(c);
            break;
        }
    }
}

class TextTables : public ::testing::Test {
protected:
    // Loads every file once, before the first test of the suite. Nothing is reported here:
    // failures stay in the tables, EveryFileIsValidUtf8Json reports them, and the other tests pass
    // over tables that did not load.
    static void SetUpTestSuite() {
        for (const auto& tag : kStringLocales) Parse(kTextDir + "strings/" + tag + ".json", strings_[tag]);
        for (const auto& tag : kErrorLocales) Parse(kTextDir + "errors/" + tag + ".json", errors_[tag]);
    }

    // Gives nullptr when the file did not load, the category is absent, or its value is not an
    // object. The pointer leads into errors_ and stays valid between tests.
    static const rapidjson::Value* Category(const std::string& tag, const char* category) {
        const Table& table = errors_[tag];
        if (!table.ok) return nullptr;
        auto it = table.doc.FindMember(category);
        if (it == table.doc.MemberEnd() || !it->value.IsObject()) return nullptr;
        return &it->value;
    }

    // Sorted by key, with the first text kept when a name repeats. Problems are dropped because
    // StringFilesHoldEveryKeyInKeyOrder reports them, and a file that did not load gives an empty
    // map, which callers must allow for.
    static std::map<std::string, std::string> StringMap(const std::string& tag) {
        std::vector<std::string> ignored;
        std::map<std::string, std::string> out;
        if (!strings_[tag].ok) return out;
        for (auto& [name, text] : Members(strings_[tag].doc, tag, ignored)) out.emplace(name, text);
        return out;
    }

    // The codes stay text, so the map sorts them as text: "100" and "1001" come before "11". An
    // absent category gives an empty map.
    static std::map<std::string, std::string> CodeMap(const std::string& tag, const char* category) {
        std::vector<std::string> ignored;
        std::map<std::string, std::string> out;
        if (const auto* object = Category(tag, category)) {
            for (auto& [name, text] : Members(*object, tag, ignored)) out.emplace(name, text);
        }
        return out;
    }

    // Static because GoogleTest makes a new fixture object for each test, while the parsed files
    // are to be kept for the whole suite.
    static std::map<std::string, Table> strings_;
    static std::map<std::string, Table> errors_;
};

std::map<std::string, Table> TextTables::strings_;
std::map<std::string, Table> TextTables::errors_;

// Needs no files and so no fixture. The format tests compare what these two scanners return, and a
// scanner that missed something would let them pass.
TEST(TextTableScanners, FindConversionsAndPlaceholders) {
    struct Case {
        const char* text;
        const char* conversions;
        const char* placeholders;
    };
    const Case cases[] = {
        {"Installing... (%d%%)", "[%d %%]", "[]"},
        {"%s Required, %s Available", "[%s %s]", "[]"},
        {"%.2f and %5lu", "[%.2f %5lu]", "[]"},
        // printf reads "% s" as a conversion, so a stray sign before a word counts.
        {"stray % sign", "[% s]", "[]"},
        {"100%!", "[%?]", "[]"},
        {"ends in %", "[%?]", "[]"},
        {"{b} then {a} then {b}", "[]", "[{a} {b} {b}]"},
        {"{size:bytes}", "[]", "[{size:bytes}]"},
        {"open { never closed", "[]", "[{?]"},
        {"close } alone", "[]", "[{?]"},
        {"{nested {x}", "[]", "[{? {x}]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.conversions, Join(Conversions(c.text))) << c.text;
        EXPECT_EQ(c.placeholders, Join(Placeholders(c.text))) << c.text;
    }
}

TEST_F(TextTables, EveryFileIsValidUtf8Json) {
    // Goes through pointers because the maps hold documents that cannot be copied.
    for (auto* tables : {&strings_, &errors_}) {
        for (const auto& [tag, table] : *tables) EXPECT_TRUE(table.ok) << table.error;
    }
}

TEST_F(TextTables, StringFilesHoldEveryKeyInKeyOrder) {
    for (const auto& tag : kStringLocales) {
        if (!strings_[tag].ok) continue;
        std::vector<std::string> problems;
        std::vector<std::string> names;
        for (auto& entry : Members(strings_[tag].doc, tag, problems)) names.push_back(entry.first);
        // One comparison covers missing, extra and misplaced keys, and the failure shows both
        // lists in full.
        EXPECT_EQ(Join(kKeys), Join(names)) << tag;
        for (const auto& problem : problems) ADD_FAILURE() << problem;
    }
}

TEST_F(TextTables, ErrorFilesHoldEveryCodeInOrder) {
    for (const auto& tag : kErrorLocales) {
        const Table& table = errors_[tag];
        if (!table.ok) continue;
        std::vector<std::string> problems;
        std::vector<std::string> categories;
        for (auto it = table.doc.MemberBegin(); it != table.doc.MemberEnd(); ++it)
            categories.emplace_back(it->name.GetString());
        EXPECT_EQ("[AGT BTS]", Join(categories)) << tag;
        // Pairs hold pointers to the code lists, so the lists are not copied for each locale.
        for (const auto& [category, codes] :
             {std::pair{"AGT", &kAgentCodes}, std::pair{"BTS", &kSetupCodes}}) {
            const auto* object = Category(tag, category);
            if (object == nullptr) {
                ADD_FAILURE() << tag << ": no " << category << " object";
                continue;
            }
            std::vector<std::string> expected;
            for (unsigned code : *codes) expected.push_back(std::to_string(code));
            std::vector<std::string> names;
            for (auto& entry : Members(*object, tag + "/" + category, problems)) names.push_back(entry.first);
            EXPECT_EQ(Join(expected), Join(names)) << tag << "/" << category;
        }
        for (const auto& problem : problems) ADD_FAILURE() << problem;
    }
}

TEST_F(TextTables, FixedEntriesStandAsGiven) {
    const auto english = StringMap("enUS");
    EXPECT_EQ(english, StringMap("enGB")) << "enGB shows the enUS texts";
    for (const auto& tag : kStringLocales) {
        const auto texts = StringMap(tag);
        // A file that did not load gives an empty map, and at() below would throw on it.
        if (texts.empty()) continue;
        const bool ownArt = tag == "jaJP" || tag == "zhCN" || tag == "zhTW";
        const std::string art = ownArt ? "sundrel_background_" + tag + ".png" : "sundrel_background.png";
        EXPECT_EQ(art, texts.at("PRODUCT_ART_GVRX")) << tag;
        // Only koKR shows the uninstall instructions: it has real texts, the
        // other locales keep the given placeholder that nobody sees.
        if (tag == "koKR") {
            EXPECT_NE("(placeholder)", texts.at("Uninstall_Description_Win"));
            EXPECT_NE("(placeholder)", texts.at("Uninstall_Header"));
        } else {
            EXPECT_EQ("(placeholder)", texts.at("Uninstall_Description_Win")) << tag;
            EXPECT_EQ("(placeholder)", texts.at("Uninstall_Header")) << tag;
        }
    }
    for (const auto& tag : kErrorLocales) {
        const auto agent = CodeMap(tag, "AGT");
        // A missing code is reported by ErrorFilesHoldEveryCodeInOrder; here the test only keeps
        // at() from throwing.
        if (agent.count("2501") == 0) continue;
        EXPECT_EQ("(" + tag + ") PH AGT_ERROR_PID_NOT_FOUND (2501)", agent.at("2501"));
    }
}

// English texts whose exact bytes callers and help pages rely on: a typographic
// apostrophe, a doubled blank and literal backslash-n must survive any edit.
TEST_F(TextTables, EnglishKeepsItsExactBytes) {
    struct Case {
        const char* category;
        const char* code;
        const char* text;
    };
    // The apostrophe escape matches only if the compiler encodes plain strings as UTF-8, as the
    // JSON files are. Neighbouring literals join without a gap, so the doubled blank lies at the
    // end of its line, and \\n stands for a backslash and an n.
    const Case cases[] = {
        {"BTS", "12", "Your hard drive is full! Please clear some space and try again."},
        {"BTS", "1001", "Whoops! Looks like something broke. Error Code: {error_code}"},
        {"AGT", "2202", "We\u2019re having a problem transferring data. Please check your internet "
                        "connection just in case and try again."},
        {"AGT", "2602", "We're trying to patch \"{filename}\" but it's running so we can't.  "
                        "Please close it and try again."},
        {"AGT", "2511", "We can't install {game_name} because your operating system doesn't meet the "
                        "minimum specs to run it.\\n\\nYour OS: {current_spec}\\nMinimum: {min_spec}"},
    };
    for (const char* category : {"AGT", "BTS"}) {
        const auto english = CodeMap("enUS", category);
        for (const auto& c : cases) {
            if (std::string(c.category) != category) continue;
            auto it = english.find(c.code);
            // ASSERT ends the test here, since the next line reads through the iterator.
            ASSERT_NE(it, english.end()) << category << "/" << c.code;
            EXPECT_EQ(c.text, it->second) << category << "/" << c.code;
        }
    }
    const auto strings = StringMap("enUS");
    ASSERT_EQ(1u, strings.count("Installing_App"));
    EXPECT_EQ("Installing Ostrana... (%d%%)", strings.at("Installing_App"));
}

// enUS is compared with itself on purpose of the same loop: its formats match trivially, but its
// texts are still checked for emptiness and control bytes.
TEST_F(TextTables, StringsKeepTheEnglishFormats) {
    const auto english = StringMap("enUS");
    for (const auto& tag : kStringLocales) {
        for (const auto& [key, text] : StringMap(tag)) {
            auto it = english.find(key);
            if (it != english.end()) ExpectSameFormat(tag + "/" + key, it->second, text);
        }
    }
}

TEST_F(TextTables, ErrorsKeepTheEnglishFormats) {
    for (const char* category : {"AGT", "BTS"}) {
        const auto english = CodeMap("enUS", category);
        for (const auto& tag : kErrorLocales) {
            for (const auto& [code, text] : CodeMap(tag, category)) {
                auto it = english.find(code);
                if (it != english.end()) ExpectSameFormat(tag + "/" + category + "/" + code, it->second, text);
            }
        }
    }
}

TEST_F(TextTables, OtherLocalesAreTranslated) {
    const std::set<std::string> fixedKeys = {"PRODUCT_ART_GVRX", "Uninstall_Description_Win",
                                             "Uninstall_Header"};
    const auto english = StringMap("enUS");
    for (const auto& tag : kStringLocales) {
        // rfind from position 0 tests only the start of the tag, which leaves out enGB and enUS.
        if (tag.rfind("en", 0) == 0) continue;
        for (const auto& [key, text] : StringMap(tag)) {
            if (fixedKeys.count(key) || kMayMatchEnglish.count(key)) continue;
            auto it = english.find(key);
            // A key that English lacks passes here, because the key order test already reports it.
            EXPECT_TRUE(it == english.end() || it->second != text) << tag << "/" << key << " is English";
        }
    }
    for (const char* category : {"AGT", "BTS"}) {
        const auto englishCodes = CodeMap("enUS", category);
        for (const auto& tag : kErrorLocales) {
            if (tag == "enUS") continue;
            for (const auto& [code, text] : CodeMap(tag, category)) {
                if (std::string(category) == "AGT" && code == "2501") continue;
                auto it = englishCodes.find(code);
                EXPECT_TRUE(it == englishCodes.end() || it->second != text)
                    << tag << "/" << category << "/" << code << " is English";
            }
        }
    }
}

// Codes that share one English message share one message in every locale, so
// a user meets the same wording for the same problem.
TEST_F(TextTables, SharedMessagesStaySharedInEveryLocale) {
    for (const char* category : {"AGT", "BTS"}) {
        std::map<std::string, std::vector<std::string>> byEnglish;
        // Groups the codes by their English text. Each group is in text order, so its front is the
        // smallest code as text, and a group of one is compared only with itself.
        for (const auto& [code, text] : CodeMap("enUS", category)) byEnglish[text].push_back(code);
        for (const auto& tag : kErrorLocales) {
            const auto texts = CodeMap(tag, category);
            if (texts.empty()) continue;
            for (const auto& [english, codes] : byEnglish) {
                for (const auto& code : codes) {
                    if (texts.count(code) == 0 || texts.count(codes.front()) == 0) continue;
                    // Comparing each code with the front is enough: if 2201 and 2202 both match
                    // 2200, they match each other.
                    EXPECT_EQ(texts.at(codes.front()), texts.at(code))
                        << tag << "/" << category << ": " << codes.front() << " and " << code;
                }
            }
        }
    }
}

}  // namespace
