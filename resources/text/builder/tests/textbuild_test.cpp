/*
 * Checks the text builder from both ends. Scratch sources are built and read back through the
 * bootstrapper's own table readers, and faulty sources must be refused with an error. The shipped
 * sources are then built afresh and compared with the list of untranslated entries and with the
 * tables embedded in the program.
 */
#include "bootstrapper/error_string_table.h"
#include "bootstrapper/string_table.h"
#include "platform/resources.h"
#include "textbuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const fs::path kTextDir = CRV_REPO_ROOT "/resources/text";

// A scratch copy of the source layout: the real locale list and source
// tables written by the test.
class SourceTree {
public:
    SourceTree()
    {
        // The process id keeps test processes running side by side apart, and the counter keeps
        // trees within one process apart.
        root_ = fs::temp_directory_path() / ("textbuild-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(root_ / "strings");
        fs::create_directories(root_ / "errors");
    }
    ~SourceTree() { fs::remove_all(root_); }

    // The file must go into "strings" or "errors", the folders the constructor made, as the stream
    // creates none. Writing a name again replaces its text.
    void Write(const std::string& relative, const std::string& text)
    {
        std::ofstream(root_ / relative, std::ios::binary) << text;
    }

    // Only the locale list is the shipped one; a locale the test writes no file for has no texts
    // of its own.
    textbuild::Sources Sources() const { return {kTextDir / "locales.json", root_ / "strings", root_ / "errors"}; }

    bool Build(textbuild::Output& out, std::string& error) const { return textbuild::Build(Sources(), out, error); }

private:
    static inline int counter_ = 0;
    fs::path root_;
};

TEST(TextBuildTest, TablesReadBackThroughTheProgramsReaders)
{
    SourceTree tree;
    tree.Write("strings/enUS.json", R"({"Btn_Cancel":"Cancel","Bytes":"%s bytes"})");
    tree.Write("strings/frFR.json", R"({"Btn_Cancel":"Annuler","Bytes":"%s octets"})");
    tree.Write("errors/enUS.json", R"({"BTS":{"12":"Full {x}"},"AGT":{"2421":"Missing {game_name}"}})");
    tree.Write("errors/ptBR.json", R"({"BTS":{"12":"Cheio {x}"}})");
    textbuild::Output out;
    std::string error;
    ASSERT_TRUE(tree.Build(out, error)) << error;

    Bootstrapper::StringTable strings;
    ASSERT_TRUE(strings.Load(out.strings));
    strings.SetLocale("frFR");
    EXPECT_EQ(strings.Lookup("Btn_Cancel"), "Annuler");
    EXPECT_EQ(strings.FormatByteSize(5), "5,00 octets");  // frFR writes a decimal comma
    strings.SetLocale("koKR");
    // No koKR file was written, so the lookup gives the enUS text.
    EXPECT_EQ(strings.Lookup("Btn_Cancel"), "Cancel");

    ASSERT_EQ(out.errorTables.size(), 2u);
    // The tables come out ordered by category, not as the source lists them: "AGT" is at index 0
    // and "BTS" at index 1, which the lines below rely on.
    EXPECT_EQ(out.errorTables[0].first, "AGT");
    std::string reason;
    for (const auto& [category, bytes] : out.errorTables) {
        ASSERT_TRUE(Bootstrapper::ErrorStringTable::Validate(bytes, reason)) << category << ": " << reason;
    }
    Bootstrapper::ErrorStringTable bts(out.errorTables[1].second);
    EXPECT_STREQ(bts.GetMessage(12), "Full {x}");
    // ptPT has no file here and reads the ptBR text, while zhTW below falls back to English.
    bts.SetCurrentBlock(*bts.FindLocaleBlock("ptPT"));
    EXPECT_STREQ(bts.GetMessage(12), "Cheio {x}");
    bts.SetCurrentBlock(*bts.FindLocaleBlock("zhTW"));
    EXPECT_STREQ(bts.GetMessage(12), "Full {x}");

    // The first block lies behind the 12-byte header, the codes (40 in "BTS",
    // 97 in "AGT", 4 bytes each) and the 16 locale entries of 8 bytes.
    EXPECT_EQ(*bts.FindLocaleBlock("deDE"), 12u + 4 * 40 + 8 * 16);
    Bootstrapper::ErrorStringTable agt(out.errorTables[0].second);
    // The sums are 12 + 160 + 128 = 300 for "BTS" and 12 + 388 + 128 = 528 for "AGT". The code
    // counts are far above the one code each test source gives, so adding a code to a category
    // moves these offsets.
    EXPECT_EQ(*agt.FindLocaleBlock("deDE"), 12u + 4 * 97 + 8 * 16);
    std::set<std::uint32_t> blocks;
    for (const char* tag : {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP", "koKR", "plPL", "ptBR",
                            "ptPT", "ruRU", "thTH", "zhCN", "zhTW"}) {
        blocks.insert(*agt.FindLocaleBlock(tag));
    }
    // Sixteen tags lead to 14 different offsets, so some locales share a block. Equal text alone
    // does not merge blocks: every locale shows the same English message for "AGT" here.
    EXPECT_EQ(blocks.size(), 14u);

    // Btn_Close is in neither strings file of this test, yet its gap is reported: the builder's
    // set of keys does not come from the sources alone.
    EXPECT_NE(std::find(out.untranslated.begin(), out.untranslated.end(), "strings/frFR.json: Btn_Close"),
              out.untranslated.end());
    EXPECT_EQ(std::find(out.untranslated.begin(), out.untranslated.end(), "strings/frFR.json: Btn_Cancel"),
              out.untranslated.end());
    // ptBR has no "AGT" section at all, and the gap is still reported by its single code.
    EXPECT_NE(std::find(out.untranslated.begin(), out.untranslated.end(), "errors/ptBR.json: AGT 2421"),
              out.untranslated.end());
}

TEST(TextBuildTest, RefusesSourcesThatWouldMakeAWrongTable)
{
    struct Case {
        const char* name;
        const char* file;
        const char* text;
    };
    // Each row adds one faulty deDE file to English sources that are sound. The conversion and
    // placeholder rows are judged against the English text: "%s bytes" requires one %s, and "Full
    // {x}" requires {x} under that very name.
    const Case cases[] = {
        {"unknown key", "strings/deDE.json", R"({"Btn_Cancle":"Abbrechen"})"},
        {"duplicate key", "strings/deDE.json", R"({"Btn_Cancel":"a","Btn_Cancel":"b"})"},
        {"conversion dropped", "strings/deDE.json", R"({"Bytes":"Bytes"})"},
        {"conversion changed", "strings/deDE.json", R"({"Bytes":"%d Bytes"})"},
        {"unsafe conversion", "strings/deDE.json", R"({"Bytes":"%s %n"})"},
        {"lone percent", "strings/deDE.json", R"({"Btn_Cancel":"100%"})"},
        {"not a string", "strings/deDE.json", R"({"Btn_Cancel":1})"},
        {"zero byte", "strings/deDE.json", R"({"Btn_Cancel":"a\u0000b"})"},
        {"malformed", "strings/deDE.json", R"({"Btn_Cancel":)"},
        {"unknown code", "errors/deDE.json", R"({"BTS":{"13":"x","999":"y"}})"},
        {"code with leading zero", "errors/deDE.json", R"({"BTS":{"012":"x"}})"},
        {"unknown category", "errors/deDE.json", R"({"XYZ":{}})"},
        {"line break", "errors/deDE.json", R"({"BTS":{"12":"a\nb"}})"},
        {"placeholder lost", "errors/deDE.json", R"({"BTS":{"12":"voll"}})"},
        {"placeholder renamed", "errors/deDE.json", R"({"BTS":{"12":"voll {y}"}})"},
    };
    for (const auto& c : cases) {
        // A new tree for each row keeps one row's bad file from failing the next.
        SourceTree tree;
        tree.Write("strings/enUS.json", R"({"Btn_Cancel":"Cancel","Bytes":"%s bytes"})");
        tree.Write("errors/enUS.json", R"({"BTS":{"12":"Full {x}"}})");
        tree.Write(c.file, c.text);
        textbuild::Output out;
        std::string error;
        EXPECT_FALSE(tree.Build(out, error)) << c.name;
        // The builder's main prints this text as its only explanation, so a refusal must fill it.
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

// Returns the lines that are neither empty nor start with '#'. A file that cannot be opened gives
// an empty list, so every gap would then be reported as not listed.
std::vector<std::string> ReadLines(const fs::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            lines.push_back(line);
        }
    }
    return lines;
}

// untranslated.txt lists every entry that still shows the English text. It
// must match exactly: a new gap fails here, and so does a stale line once an
// entry is translated (delete it from the list then).
TEST(ShippedTextsTest, UntranslatedEntriesMatchTheList)
{
    textbuild::Output out;
    std::string error;
    ASSERT_TRUE(textbuild::Build(textbuild::SourcesIn(kTextDir), out, error)) << error;
    auto expected = ReadLines(kTextDir / "untranslated.txt");
    // std::set_difference needs both ranges sorted in the same order, and neither the file nor the
    // builder has to keep one.
    std::sort(expected.begin(), expected.end());
    std::sort(out.untranslated.begin(), out.untranslated.end());
    // Built entries {A, B} against listed lines {B, C} leave A in missing and C in stale.
    std::vector<std::string> missing, stale;
    std::set_difference(out.untranslated.begin(), out.untranslated.end(), expected.begin(), expected.end(),
                        std::back_inserter(missing));
    std::set_difference(expected.begin(), expected.end(), out.untranslated.begin(), out.untranslated.end(),
                        std::back_inserter(stale));
    // All differences are gathered into one message, so a single failing run shows every line to
    // add or delete.
    std::string report;
    for (const auto& line : missing) {
        report += "\n  untranslated but not listed: " + line;
    }
    for (const auto& line : stale) {
        report += "\n  listed but translated: " + line;
    }
    EXPECT_TRUE(report.empty()) << report;
}

// Builds the shipped sources anew and expects the embedded resources to hold the same bytes, so
// tables embedded from older sources fail here.
TEST(ShippedTextsTest, BuiltInTablesAreTheBuildersOutput)
{
    textbuild::Output out;
    std::string error;
    ASSERT_TRUE(textbuild::Build(textbuild::SourcesIn(kTextDir), out, error)) << error;
    auto strings = platform::FindResource("STRINGS", "STRINGS.BIN");
    ASSERT_TRUE(strings);
    EXPECT_TRUE(std::equal(strings->begin(), strings->end(), out.strings.begin(), out.strings.end()));
    // The loop follows the builder's categories: a category without an embedded table fails, but
    // an embedded table the builder no longer makes goes unnoticed.
    for (const auto& [category, bytes] : out.errorTables) {
        auto table = platform::FindResource("ERRORS", category + ".BIN");
        ASSERT_TRUE(table) << category;
        EXPECT_TRUE(std::equal(table->begin(), table->end(), bytes.begin(), bytes.end())) << category;
    }
}

}  // namespace
