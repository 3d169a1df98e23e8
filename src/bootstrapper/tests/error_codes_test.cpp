/*
 * Checks how error codes become text: as a formatted code, as a log line, and as a localized
 * message read from binary tables. ErrorStringTable validates and searches one table; ErrorCodes
 * holds the loaded tables as global state, where the Describe functions look messages up before
 * placeholders are filled. Because that state outlives a test, the tests that load it also clear
 * it. Resources must be in place before ErrorCodes::Load.
 */
#include "bootstrapper/error_codes.h"
#include "bootstrapper/string_table.h"
#include "log_capture.h"
#include "text_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace Bootstrapper;
using Bootstrapper::testing::Entry;
using Bootstrapper::testing::GetFixtureTables;
using Bootstrapper::testing::LogCapture;
using Bootstrapper::testing::ScopedResources;

const char kFull[] = "Your hard drive is full! Please clear some space and try again.";

// The registry over the fixture tables, loaded in enUS.
class ErrorCodesTest : public ::testing::Test {
protected:
    // As a member, resources_ is ready before this body runs and is destroyed only after the
    // destructor has cleared the registry. SetLocale precedes Load, which is given no locale of
    // its own.
    ErrorCodesTest()
        : resources_({Entry("ERRORS", "AGT.BIN", GetFixtureTables().agt), Entry("ERRORS", "BTS.BIN", GetFixtureTables().bts)})
    {
        StringTable::Instance().SetLocale("enUS");
        ErrorCodes::Load();
    }
    ~ErrorCodesTest() override { ErrorCodes::Clear(); }

    ScopedResources resources_;
};

TEST(ErrorCodeTextTest, FormatsCategoryAndCode)
{
    // The number is written as eight hex digits: 2600 is 0xA28, and -1 shows its 32-bit pattern.
    // An agent code of 0 is reported as bootstrapper code 1000, which is 0x3E8.
    EXPECT_EQ(MakeBootstrapperErrorCode(12), "CRVOSRBTS0000000C");
    EXPECT_EQ(MakeAgentErrorCode(2600), "CRVOSRAGT00000A28");
    EXPECT_EQ(MakeBootstrapperErrorCode(-1), "CRVOSRBTSFFFFFFFF");
    EXPECT_EQ(MakeErrorCode(AgentException(0, {})), "CRVOSRBTS000003E8");
    EXPECT_EQ(MakeErrorCode(AgentException(2421, {})), "CRVOSRAGT00000975");
}

TEST(ErrorCodeTextTest, LogFormNamesTheKindCodeAndDetails)
{
    // The pairs hold BootstrapperException by value, so the agent kind has to live in its data; a
    // derived type would be lost in the copy. Details print in key order, whatever order they were
    // given in.
    const std::pair<BootstrapperException, const char*> cases[] = {
        {BootstrapperException(13, {{"filename", "a.exe"}}), "BootstrapperException(code=CRVOSRBTS0000000D, details={filename=a.exe}"},
        {BootstrapperException(12, {{"b", "2"}, {"a", "1"}}), "BootstrapperException(code=CRVOSRBTS0000000C, details={a=1,b=2}"},
        {AgentException(2600, {}), "AgentException(code=CRVOSRAGT00000A28, details={}"},
        {AgentException(0, {}), "BootstrapperException(code=CRVOSRBTS000003E8, details={}"},
    };
    for (const auto& [e, expected] : cases) {
        std::ostringstream out;
        DescribeException(out, e);
        EXPECT_EQ(out.str(), expected);
    }
}

TEST(ErrorCodeTextTest, MessagesAreEmptyWithoutTheRegistry)
{
    // Clearing first makes the result independent of tests that ran before. With no tables there
    // is no fallback text either, only an empty string.
    ErrorCodes::Clear();
    EXPECT_EQ(DescribeBootstrapperError(12, {}), "");
    EXPECT_EQ(DescribeAgentError(2421, {}), "");
    EXPECT_EQ(ErrorCodes::Find("BTS"), nullptr);
}

TEST_F(ErrorCodesTest, MessagesFillPlaceholdersAndFallBackToCode1001)
{
    const std::string broke = "Whoops! Looks like something broke. ";
    EXPECT_EQ(DescribeBootstrapperError(12, {}), kFull);
    EXPECT_NE(DescribeBootstrapperError(13, {{"filename", "a.exe"}}).find("(\"a.exe\")"), std::string::npos);
    EXPECT_NE(DescribeBootstrapperError(13, {}).find("(\"{filename}\")"), std::string::npos);
    EXPECT_EQ(DescribeBootstrapperError(2000, {{"message", "X"}}), broke + "X");
    // No message exists for 4242, so the fallback text is used with the real code in it, and the
    // error_code given by the caller is overridden.
    EXPECT_EQ(DescribeBootstrapperError(4242, {{"error_code", "ignored"}}), broke + "Error Code: 4242");
    EXPECT_EQ(DescribeError(AgentException(2600, {{"game_name", "G"}})), broke + "Error Code: 2600");
    EXPECT_EQ(DescribeError(AgentException(0, {})), broke + "Error Code: 1000");
    EXPECT_EQ(DescribeError(AgentException(-3, {})), broke + "Error Code: -3");
    EXPECT_EQ(DescribeError(AgentException(2421, {{"game_name", "Varkesh"}})),
              "We couldn't find Varkesh. Please reinstall it, or point us to its installation folder in the Settings menu.");
    // The backslash-n pairs travel unchanged.
    EXPECT_NE(DescribeAgentError(2511, {}).find("it.\\n\\nYour OS: {current_spec}\\nMinimum:"), std::string::npos);
}

TEST(PlaceholderTest, ValuesAreNotSearchedAgain)
{
    // Names are replaced one after another in key order: {a}{b} first becomes {b}{b}, then BB. The
    // suffixes :bytes and :bps are accepted and the value goes in as it is, while :other leaves
    // the placeholder alone.
    const std::tuple<const char*, ErrorDetails, const char*> cases[] = {
        {"{a} and {a}", {{"a", "1"}}, "1 and 1"},
        {"{a}", {{"a", "{a}"}}, "{a}"},
        {"{a}{b}", {{"a", "{b}"}, {"b", "B"}}, "BB"},  // a later name still sees an earlier value
        {"{size:bytes} at {rate:bps}", {{"size", "10"}, {"rate", "5"}}, "10 at 5"},
        {"{a:other} {missing}", {{"a", "1"}}, "{a:other} {missing}"},
        {"{", {{"a", "1"}}, "{"},
    };
    for (const auto& [text, details, expected] : cases) {
        EXPECT_EQ(FillPlaceholders(text, details), expected) << text;
    }
}

TEST_F(ErrorCodesTest, RelocalizeSwitchesTablesThatHaveTheLocale)
{
    EXPECT_EQ(ErrorCodes::GetLoadedLocale(), "enUS");
    ErrorCodes::Relocalize("deDE");
    EXPECT_EQ(DescribeBootstrapperError(12, {}), "Deine Festplatte ist voll! Bitte schaffe etwas Platz und versuche es erneut.");
    // Untranslated codes hold the English text in every locale.
    EXPECT_NE(DescribeBootstrapperError(13, {}).find("We're trying"), std::string::npos);
    ErrorCodes::Relocalize("ptPT");
    EXPECT_EQ(DescribeBootstrapperError(12, {}), "Seu disco rígido está cheio! Libere espaço e tente novamente.");
    ErrorCodes::Relocalize("enCN");  // no such block: the previous locale stays
    EXPECT_EQ(DescribeBootstrapperError(12, {}), "Seu disco rígido está cheio! Libere espaço e tente novamente.");
    // GetLoadedLocale reports the locale that was in force at Load; Relocalize does not change it.
    EXPECT_EQ(ErrorCodes::GetLoadedLocale(), "enUS");
}

TEST(ErrorStringTableTest, LocaleBlocksAndLookups)
{
    ErrorStringTable bts(GetFixtureTables().bts);
    EXPECT_STREQ(bts.GetMessage(12), kFull);
    // Some locales share a block, enGB with enUS and ptPT with ptBR. Names must match in full and
    // in case.
    EXPECT_EQ(bts.FindLocaleBlock("enGB"), bts.FindLocaleBlock("enUS"));
    EXPECT_EQ(bts.FindLocaleBlock("ptPT"), bts.FindLocaleBlock("ptBR"));
    EXPECT_NE(bts.FindLocaleBlock("deDE"), bts.FindLocaleBlock("enUS"));
    EXPECT_EQ(bts.FindLocaleBlock("enCN"), std::nullopt);
    EXPECT_EQ(bts.FindLocaleBlock("enus"), std::nullopt);
    EXPECT_EQ(bts.FindLocaleBlock("en"), std::nullopt);
    EXPECT_EQ(bts.GetMessage(1000), nullptr);
    ErrorStringTable agt(GetFixtureTables().agt);
    // A null pointer means there is no message for the code and leads to the fallback text, unlike
    // the empty string below.
    EXPECT_EQ(agt.GetMessage(2600), nullptr);
    EXPECT_STREQ(agt.GetMessage(1), "");  // no text written yet for this code in the fixture
}

// A tiny hand-made table: codes {5, 5}, one locale whose block holds "a", "b".
std::vector<std::uint8_t> DuplicateCodeTable()
{
    // Numbers are little-endian: locale count 1 at byte 4, code count 2 at 8, codes from 12, then
    // at 20 the locale name and its block offset 28. Message offsets count from the block start,
    // so 8 and 10 reach "a" at 36 and "b" at 38.
    std::vector<std::uint8_t> t = {'B', 'T', 'S', 0, 1, 0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0,
                                   'e', 'n', 'U', 'S', 28, 0, 0, 0,
                                   8, 0, 0, 0, 10, 0, 0, 0, 'a', 0, 'b', 0};
    return t;
}

TEST(ErrorStringTableTest, RepeatedCodeAnswersWithTheLaterPosition)
{
    auto table = DuplicateCodeTable();
    std::string reason;
    ASSERT_TRUE(ErrorStringTable::Validate(table, reason)) << reason;
    EXPECT_STREQ(ErrorStringTable(table).GetMessage(5), "b");
}

void PutU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    // Lowest byte first, as the tables store numbers: 0x20000000 becomes 00 00 00 20. The caller
    // must make sure that at + 3 lies inside bytes.
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

TEST(ErrorStringTableTest, DamagedTablesAreRefused)
{
    const auto& good = GetFixtureTables().bts;
    std::string reason;
    ASSERT_TRUE(ErrorStringTable::Validate(good, reason));
    // Every truncation is refused (the last byte ends the last message).
    for (std::size_t size = 0; size < good.size(); ++size) {
        std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(ErrorStringTable::Validate(cut, reason)) << size;
    }
    const std::uint32_t codes = 40;
    // With 40 codes and 16 locales the locale entries start at 12 + 160 = 172 and the first block
    // at 172 + 128 = 300. A fixture with other counts needs other numbers here.
    const std::size_t entries = 12 + 4 * codes;
    const std::size_t firstBlock = entries + 8 * 16;
    struct Mutation {
        const char* name;
        std::size_t at;
        std::uint32_t value;
    };
    // 0x40000000 codes of 4 bytes and 0x20000000 locales of 8 bytes both come to 2^32 bytes, which
    // is 0 in 32-bit arithmetic. A block at size - 8 has no room for 40 offsets, which take 160
    // bytes. The last row points exactly one past the end.
    const Mutation mutations[] = {
        {"code count does not fit", 8, 0x40000000},
        {"code count wraps 32 bits", 8, 0xFFFFFFFF},
        {"locale count does not fit", 4, 0x20000000},
        {"block offset out of range", entries + 4, 0xFFFFFFF0},
        {"block too short for its offsets", entries + 4, static_cast<std::uint32_t>(good.size() - 8)},
        {"message offset out of range", firstBlock + 4, 0x7FFFFFFF},
        {"message offset at the end", firstBlock, static_cast<std::uint32_t>(good.size() - firstBlock)},
    };
    for (const auto& m : mutations) {
        auto bad = good;
        PutU32(bad, m.at, m.value);
        EXPECT_FALSE(ErrorStringTable::Validate(bad, reason)) << m.name;
    }
    auto unterminated = good;
    // This overwrites the terminator of the last message, so reading that message would run past
    // the table.
    unterminated.back() = 'x';
    EXPECT_FALSE(ErrorStringTable::Validate(unterminated, reason));
}

TEST(ErrorCodesRegistryTest, DamagedEmbeddedTableIsRefusedWithALogLine)
{
    // 200 bytes hold the header and the codes (172) but not all the locale entries, which end at
    // 300.
    std::vector<std::uint8_t> truncated(GetFixtureTables().bts.begin(), GetFixtureTables().bts.begin() + 200);
    ScopedResources resources({Entry("ERRORS", "AGT.BIN", GetFixtureTables().agt), Entry("ERRORS", "BTS.BIN", truncated)});
    LogCapture log;
    ErrorCodes::Load();
    // Exactly one line also shows that AGT loaded without a message of its own: one refused table
    // does not stop the other.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, LOG_ERROR);
    EXPECT_EQ(log.lines[0].second, "Refused error-text table BTS: code or locale count does not fit the table");
    EXPECT_EQ(ErrorCodes::Find("BTS"), nullptr);
    EXPECT_NE(ErrorCodes::Find("AGT"), nullptr);
    EXPECT_EQ(DescribeBootstrapperError(12, {}), "");
    ErrorCodes::Clear();
}

}  // namespace
