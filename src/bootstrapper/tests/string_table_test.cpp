/*
 * Checks a string table's look-ups, locale choice and formatting, and the byte layout it loads
 * from. Tests on the fixture class start from the fixture bytes with enUS as default and current
 * locale. One test reads the built-in table instead and works out its section sizes from the
 * shipped locale file. The last one cuts and patches copies of the fixture bytes and expects Load
 * to refuse them with one logged error.
 */
#include "bootstrapper/string_table.h"
#include "crv_json/json.h"
#include "log_capture.h"
#include "text_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace Bootstrapper;
using Bootstrapper::testing::GetFixtureTables;
using Bootstrapper::testing::LogCapture;

class StringTableTest : public ::testing::Test {
protected:
    StringTableTest()
    {
        // EXPECT rather than ASSERT, which returns from its function and so cannot stand in a
        // constructor: after a failed load the test body still runs.
        EXPECT_TRUE(table.Load(GetFixtureTables().strings));
        table.SelectInitialLocale(0x0409);
        table.SetLocale("enUS");
    }
    // The font check is static, so one left installed would reach later tests, and the first font
    // look-up in LocaleListNamesAndFonts expects none.
    ~StringTableTest() override { StringTable::SetFontCheck(nullptr); }

    StringTable table;
};

TEST_F(StringTableTest, LooksUpKeysInTheCurrentLocale)
{
    EXPECT_EQ(table.Lookup("Btn_Cancel"), "Cancel");
    EXPECT_EQ(table.Lookup("Foo"), "{Foo}");
    EXPECT_EQ(table.Lookup(""), "{}");
    table.SetLocale("deDE");
    EXPECT_EQ(table.Lookup("Btn_Cancel"), "Abbrechen");
    EXPECT_EQ(table.Lookup("Btn_Close"), "Close");  // untranslated: the English text
    table.SetLocale("jaJP");
    EXPECT_EQ(table.Lookup("PRODUCT_ART_GVRX"), "sundrel_background_jaJP.png");
}

TEST_F(StringTableTest, SetLocaleResolvesAliasesAndFallsBackToTheDefault)
{
    // The first three tags are aliases. "dede" shows that case counts: it is unknown and gets the
    // default, like the empty tag.
    const std::pair<const char*, const char*> cases[] = {
        {"ptPT", "ptBR"}, {"enCN", "zhCN"}, {"enTW", "zhTW"}, {"deDE", "deDE"},
        {"xxXX", "enUS"}, {"", "enUS"}, {"dede", "enUS"},
    };
    for (const auto& [tag, expected] : cases) {
        table.SetLocale(tag);
        EXPECT_EQ(table.GetCurrentLocale(), expected) << tag;
    }
    // With another default, an unknown tag must follow it; the cases above could not tell that
    // from a fixed enUS.
    table.SelectInitialLocale(0x0407);
    table.SetLocale("nope");
    EXPECT_EQ(table.GetCurrentLocale(), "deDE");
    EXPECT_EQ(table.FindLocale("enCN").region, "CN");
    EXPECT_TRUE(table.FindLocale("deDE").decimalComma);
}

TEST_F(StringTableTest, InitialLocaleFromTheUserLanguage)
{
    // 0x0409 and 0x0809 share their low byte but give different locales, so the whole identifier
    // counts. 0x0413 and 0x0000 end at enUS.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0x0409, "enUS"}, {0x0809, "enGB"}, {0x080A, "esMX"}, {0x0C0A, "esES"}, {0x0816, "ptBR"},
        {0x0416, "ptBR"}, {0x0C04, "zhTW"}, {0x1004, "zhCN"}, {0x0804, "zhCN"}, {0x0404, "zhTW"},
        {0x0423, "ruRU"}, {0x0419, "ruRU"}, {0x041E, "thTH"}, {0x0413, "enUS"}, {0x0407, "deDE"},
        {0x0411, "jaJP"}, {0x0000, "enUS"},
    };
    for (const auto& [id, expected] : cases) {
        table.SelectInitialLocale(id);
        EXPECT_EQ(table.GetDefaultLocale(), expected) << std::hex << id;
    }
}

TEST_F(StringTableTest, FormatByteSizeKeepsThreeSignificantDigits)
{
    // Units step by 1000; two decimals show below 10, one below 100, none from there on. 999999 is
    // 999.999 KB and rounds to 1000 KB without moving on to MB. TB is the largest unit, so bigger
    // sizes just gain digits.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0.00 bytes"}, {5, "5.00 bytes"}, {999, "999 bytes"}, {1000, "1.00 KB"},
        {12345, "12.3 KB"}, {123456, "123 KB"}, {999999, "1000 KB"}, {1234567, "1.23 MB"},
        {1500000000000000ull, "1500 TB"}, {18446744073709551615ull, "18446744 TB"}, {19999, "20.0 KB"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(table.FormatByteSize(bytes), expected) << bytes;
    }
    table.SetLocale("deDE");
    EXPECT_EQ(table.FormatByteSize(1234567), "1,23 MB");
    EXPECT_EQ(table.FormatByteSize(5), "5,00 Bytes");
}

TEST_F(StringTableTest, FormatFillsConversionsSafely)
{
    EXPECT_EQ(table.Format("Installing_App", {42ll}), "Installing Ostrana... (42%)");
    EXPECT_EQ(table.Format("Install_Space_Requirements", {std::string_view("1 GB"), std::string_view("2 GB")}),
              "1 GB Required, 2 GB Available");
    // Missing or mismatched arguments write nothing rather than reading garbage.
    EXPECT_EQ(table.Format("Install_Space_Requirements", {}), " Required,  Available");
    // A text does not fit the number conversion, which stays empty; the literal percent sign is
    // still written.
    EXPECT_EQ(table.Format("Installing_App", {std::string_view("x")}), "Installing Ostrana... (%)");
    EXPECT_EQ(table.Format("Foo", {}), "{Foo}");
    const std::string long_text(2000, 'a');
    EXPECT_EQ(table.Format("Bytes", {std::string_view(long_text)}).size(), 1023u);
    // Never cut inside a UTF-8 sequence.
    std::string umlauts;
    // 600 two-byte letters make 1200 bytes. A cut at 1023 would split the 512th letter, so 511
    // letters or 1022 bytes remain.
    for (int i = 0; i < 600; ++i) {
        umlauts += "\xC3\xA4";
    }
    EXPECT_EQ(table.Format("Bytes", {std::string_view(umlauts)}).size(), 1022u);
}

TEST_F(StringTableTest, LocaleListNamesAndFonts)
{
    const std::vector<std::string> tags = {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP",
                                           "koKR", "plPL", "ptBR", "ruRU", "thTH", "zhCN", "zhTW"};
    EXPECT_EQ(table.GetLocaleList(), tags);
    EXPECT_EQ(table.GetNameMap().at("esES").native, "Español (EU)");
    EXPECT_EQ(table.GetNameMap().at("zhTW").english, "Traditional Chinese");

    EXPECT_EQ(table.GetLocaleFont("jaJP"), "");  // no check installed: nothing counts as present
    // Plays a machine that has just these two font families.
    StringTable::SetFontCheck([](const std::string& family) { return family == "Yu Gothic" || family == "SimSun"; });
    EXPECT_EQ(table.GetLocaleFont("jaJP"), "Yu Gothic");
    EXPECT_EQ(table.GetLocaleFont("zhCN"), "SimSun");
    EXPECT_EQ(table.GetLocaleFont("deDE"), "");
    EXPECT_EQ(table.GetLocaleFont("enTW"), "");  // aliases are not resolved
    EXPECT_EQ(table.GetLocaleFont("thTH"), "");
}

// Sum over the texts of a list in the shipped locale file of their UTF-8
// length plus a terminator.
std::size_t TerminatedLength(const json::Array& texts)
{
    std::size_t total = 0;
    for (std::size_t i = 0; i < texts.Size(); ++i) {
        total += texts[i].AsString().size() + 1;
    }
    return total;
}

TEST(BuiltInStringTableTest, LoadsWithTheExpectedLayout)
{
    auto& table = StringTable::Instance();
    ASSERT_TRUE(table.IsLoaded());
    EXPECT_EQ(table.GetLocaleList().size(), 15u);
    auto bytes = platform::FindResource("STRINGS", "strings.bin");
    ASSERT_TRUE(bytes);
    ByteReader reader(*bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data()), 3), "Str");
    EXPECT_EQ(reader.U32(4), 1u);
    // The counts of keys, locales and aliases. The offsets worked out below use the same three
    // numbers, so they must change together.
    EXPECT_EQ(reader.U32(24), 37u);
    EXPECT_EQ(reader.U16(28), 15u);
    EXPECT_EQ(reader.U16(30), 3u);

    // The lengths of the texts come from the shipped locale file the table is
    // built from, so a renamed locale or key changes the expectation with it.
    std::ifstream in(CRV_REPO_ROOT "/resources/text/locales.json", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    json::Object locales;
    ASSERT_TRUE(json::ParseObject(text, locales));
    const json::Array list = locales.Find("locales")->AsArray();
    std::size_t identifiers = 0, natives = 0, english = 0;
    for (std::size_t i = 0; i < list.Size(); ++i) {
        const json::Object locale = list[i].AsObject();
        identifiers += locale.Find("language_ids")->AsArray().Size();
        natives += locale.Find("native")->AsString().size() + 1;
        english += locale.Find("english")->AsString().size() + 1;
    }
    std::size_t fonts = 1;  // the empty tag that ends the run
    const json::Array groups = locales.Find("fonts")->AsArray();
    for (std::size_t i = 0; i < groups.Size(); ++i) {
        // The tag with its terminator, the families, the empty text that ends them.
        fonts += 5 + TerminatedLength(groups[i].AsObject().Find("families")->AsArray()) + 1;
    }

    // 32 + 240 + 24 puts the key offsets at 296; 37 two-byte offsets later the key names start at
    // 370.
    const std::size_t keyOffsets = 32 + 16 * 15 + 8 * 3;  // header, locale records, alias records
    const std::size_t keyNames = keyOffsets + 2 * 37;
    const std::size_t keyNamesEnd = keyNames + TerminatedLength(locales.Find("keys")->AsArray());
    EXPECT_EQ(reader.U16(keyOffsets), keyNames);  // first key name behind the key offsets
    // Rounds up to a multiple of four: an end at 401 gives 404, and 404 stays.
    EXPECT_EQ(reader.U32(32), (keyNamesEnd + 3) / 4 * 4);  // first block, aligned behind the key names
    EXPECT_EQ(identifiers, 17u);
    // The header fields at 8, 12, 16 and 20 hold the starts of the identifiers, native names,
    // English names and fonts. These sections touch, so the difference of two starts is a size,
    // here 17 * 7 = 119.
    EXPECT_EQ(*reader.U32(12) - *reader.U32(8), identifiers * 7);  // "0x" and four digits, terminated
    EXPECT_EQ(*reader.U32(16) - *reader.U32(12), natives);
    EXPECT_EQ(*reader.U32(20) - *reader.U32(16), english);
    EXPECT_EQ(bytes->size() - *reader.U32(20), fonts);
}

// Offsets of the header fields and of the first locale record.
std::vector<std::uint8_t> WithU32(std::vector<std::uint8_t> bytes, std::size_t at, std::uint32_t value)
{
    // Lowest byte first: 0x80000000 puts 0x80 into the byte at at + 3. The bytes came in by value,
    // so the shared fixture stays whole.
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return bytes;
}

std::vector<std::uint8_t> WithU16(std::vector<std::uint8_t> bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
    return bytes;
}

TEST(DamagedStringTableTest, TruncatedAndCorruptedTablesAreRefused)
{
    const auto& good = GetFixtureTables().strings;
    // Tries each length short of the full one, from the empty table up, so that a missing bound
    // check shows at the length where it matters.
    for (std::size_t size = 0; size < good.size(); ++size) {
        StringTable table;
        LogCapture log;
        std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(table.Load(cut)) << size;
        // ASSERT, because the next lines read the first log entry.
        ASSERT_EQ(log.lines.size(), 1u) << size;
        EXPECT_EQ(log.lines[0].first, LOG_ERROR);
        EXPECT_EQ(log.lines[0].second.rfind("Refused string table: ", 0), 0u);
    }
    ByteReader reader(good);
    const std::uint32_t firstBlock = *reader.U32(32);
    const std::uint32_t size = static_cast<std::uint32_t>(good.size());
    // The names show in failure messages; the wording of the refusal is not compared. Large values
    // also test the sums: 0x80000000 keys of two bytes each would wrap to 0 in 32 bits. Byte 296
    // is the first key offset, and the last case points the identifier list at header bytes.
    const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
        {"key count does not fit", WithU32(good, 24, 0x80000000)},
        {"locale count does not fit", WithU16(good, 28, 0xFFFF)},
        {"identifier list out of range", WithU32(good, 8, size + 10)},
        {"native names out of range", WithU32(good, 12, size)},
        {"English names run past the end", WithU32(good, 16, size - 2)},
        {"font list out of range", WithU32(good, 20, 0xFFFFFFFF)},
        {"block out of range", WithU32(good, 32, 0xFFFFFFF0)},
        {"block too short", WithU32(good, 32, size - 4)},
        {"text offset out of range", WithU16(good, firstBlock, 0xFFFF)},
        {"key name out of range", WithU16(good, 296, 0xFFFF)},
        {"identifier range out of the list", [&] { auto b = good; b[32 + 13] = 200; return b; }()},
        {"identifier not hexadecimal", WithU32(good, 8, 4)},
    };
    for (const auto& [name, bytes] : cases) {
        StringTable table;
        LogCapture log;
        EXPECT_FALSE(table.Load(bytes)) << name;
        EXPECT_EQ(log.lines.size(), 1u) << name;
        // A refused table stays usable: every key shows as its name.
        EXPECT_EQ(table.Lookup("Btn_Cancel"), "{Btn_Cancel}");
        EXPECT_EQ(table.GetCurrentLocale(), "enUS");
        table.SetLocale("deDE");
        // 1000 picks the kilobyte text, whose missing key comes back in braces without the number.
        EXPECT_EQ(table.FormatByteSize(1000), "{Kilobytes}");
    }
}

}  // namespace
