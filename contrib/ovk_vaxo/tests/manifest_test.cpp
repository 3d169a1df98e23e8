/*
 * Builds manifests in memory in their binary and text forms, parses them, and checks the tags,
 * groups, entries and tag queries that result. Binary data comes from the Manifest helper and goes
 * through Parse; text goes through LoadPSV or, for tag definitions alone, through a PSVHeader into
 * a TagSet. A query fills a bitmap with one bit per entry, and Selected turns that into a list of
 * entry indexes, so the expected results read as plain numbers. Many refusals are also matched by
 * their exact log line, which tells one cause from another.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "game/vaxo/psvheader.h"
#include "log_capture.h"
#include "util/vaxo/taggedmanifest.h"
#include "util/vaxo/tags.h"

using namespace vaxo;

namespace {

using Bytes = std::vector<uint8_t>;

// The bitmap is written as given, with no check against the number of files. A well-formed one has
// one byte for every 8 files, rounded up; tests leave it short on purpose to build bad data.
struct BinTag {
    std::string name;
    uint16_t group;
    Bytes bitmap;
};

// Writes a 10-byte header, then the tags, then the files, with numbers big-endian. The tag count
// sits at bytes 4 and 5 and the entry count at bytes 6 to 9, offsets that RefusedData relies on
// when it patches single bytes.
Bytes Manifest(const std::vector<BinTag>& tags, const std::vector<std::pair<std::string, uint32_t>>& files,
               uint8_t hashSize = 16, uint8_t version = 1)
{
    Bytes out = {'I', 'N', version, hashSize, static_cast<uint8_t>(tags.size() >> 8), static_cast<uint8_t>(tags.size())};
    const uint32_t n = static_cast<uint32_t>(files.size());
    for (int k = 3; k >= 0; --k)
        out.push_back(static_cast<uint8_t>(n >> (8 * k)));
    for (const BinTag& t : tags) {
        out.insert(out.end(), t.name.begin(), t.name.end());
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(t.group >> 8));
        out.push_back(static_cast<uint8_t>(t.group));
        out.insert(out.end(), t.bitmap.begin(), t.bitmap.end());
    }
    // The seed runs on across files, so their keys differ: with 16-byte keys the first file gets 1
    // to 16 and the second 17 to 32.
    uint8_t seed = 1;
    for (const auto& [name, size] : files) {
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(0);
        for (int k = 0; k < hashSize; ++k)
            out.push_back(seed++);
        for (int k = 3; k >= 0; --k)
            out.push_back(static_cast<uint8_t>(size >> (8 * k)));
    }
    return out;
}

// The highest bit of a byte stands for the lowest entry: entry 2 is 0x20 of byte 0, and entry 9
// would be 0x40 of byte 1. The bitmap must hold at least n bits, as its size is not checked here.
std::vector<uint32_t> Selected(const std::vector<uint8_t>& bits, uint32_t n)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < n; ++i)
        if (bits[i / 8] & (0x80 >> (i % 8)))
            out.push_back(i);
    return out;
}

}  // namespace

TEST(Tags, GroupIdRangesAndNames)
{
    // 16383 is the last inclusion id and 16384 the first exclusion id; 0 and 32768 lie outside
    // both ranges.
    EXPECT_EQ(TagGroupIdToType(16383), TG_INCLUSION);
    EXPECT_EQ(TagGroupIdToType(16384), TG_EXCLUSION);
    EXPECT_EQ(TagGroupIdToType(0), TG_NONE);
    EXPECT_EQ(TagGroupIdToType(32768), TG_NONE);
    // A name starts with a letter or an underscore; digits, dashes and dots are accepted only
    // after that.
    for (const char* ok : {"Windows", "_x", "a-b.c_1"})
        EXPECT_TRUE(IsValidTagName(ok)) << ok;
    for (const char* bad : {"", "1abc", "-x", "a b", "a/b"})
        EXPECT_FALSE(IsValidTagName(bad)) << bad;
}

TEST(Tags, BinarySectionIdentifiersAndGroups)
{
    InstallManifest m;
    // The bitmaps put beta on entries 0 and 2 (0xA0), alpha on all three (0xE0) and gamma on 1 and
    // 2 (0x60).
    const Bytes data = Manifest({{"beta", 2, {0xA0}}, {"alpha", 1, {0xE0}}, {"gamma", 2, {0x60}}},
                                {{"a.exe", 1}, {"b.dll", 2}, {"c.txt", 3}});
    // Parse returns the number of bytes it used, and 0 when it refuses the data.
    ASSERT_EQ(m.Parse(data.data(), data.size()), data.size());
    const TagSet& tags = m.GetTags();
    ASSERT_EQ(tags.GetTags().size(), 3u);
    // In the binary form a tag's identifier is its place in the tag section, not its place in the
    // alphabet.
    EXPECT_EQ(tags.FindTag("beta"), 0);
    EXPECT_EQ(tags.FindTag("alpha"), 1);
    EXPECT_EQ(tags.FindTag("gamma"), 2);
    ASSERT_EQ(tags.GetGroups().size(), 2u);
    // The binary form carries no group names, so they are made from the group id. Groups come out
    // in id order, although beta of group 2 is first in the data.
    EXPECT_EQ(tags.GetGroups()[0].GetName(), "i-id-1");
    EXPECT_EQ(tags.GetGroups()[1].GetName(), "i-id-2");
    EXPECT_EQ(tags.GetGroups()[1].GetTagNames(), (std::vector<std::string>{"beta", "gamma"}));
    EXPECT_EQ(tags.GetGroups()[1].GetTagIds(), (std::vector<uint32_t>{0, 2}));
    ASSERT_EQ(m.Entries().size(), 3u);
    EXPECT_EQ(m.Entries()[2].name, "c.txt");
    EXPECT_EQ(m.Entries()[2].CSize, 3u);
    EXPECT_EQ(m.Entries()[2].ordinal, 2u);
    // Entry 2 is bit 0x20 of the one-byte bitmap.
    EXPECT_TRUE(tags.GetTags()[0].Test(2));
    EXPECT_FALSE(tags.GetTags()[0].Test(1));
}

TEST(Tags, QueriesOverInclusionAndExclusionGroups)
{
    // Entries: 0 windows only, 1 mac only, 2 both (unrestricted), 3 windows + debug symbols.
    InstallManifest m;
    // Windows is 0xB0, entries 0, 2 and 3; OSX is 0x60, entries 1 and 2; Debug is 0x10, entry 3.
    // Group 0x4000 is the first exclusion id.
    const Bytes data = Manifest({{"Windows", 1, {0xB0}}, {"OSX", 1, {0x60}}, {"Debug", 0x4000, {0x10}}},
                                {{"win.exe", 1}, {"mac.app", 1}, {"readme", 1}, {"win.pdb", 1}});
    ASSERT_NE(m.Parse(data.data(), data.size()), 0u);
    // "Windows" matches entries 0, 2 and 3, but 3 also carries the exclusion tag Debug and drops
    // out until the query names it. Entry 2 has every tag of the platform group, so it is selected
    // even by an empty query. A colon accepts either tag; a question mark takes the first tag that
    // exists, so Linux gives way to Windows.
    const struct {
        std::string query;
        std::vector<uint32_t> selected;
    } rows[] = {
        {"Windows", {0, 2}},
        {"OSX", {1, 2}},
        {"", {2}},
        {" , ", {2}},
        {"Windows Debug", {0, 2, 3}},
        {"Windows:OSX", {0, 1, 2}},
        {"Linux?Windows", {0, 2}},
        {"OSX?Windows", {1, 2}},
    };
    for (const auto& r : rows) {
        std::vector<uint8_t> bits;
        ASSERT_TRUE(m.QueryEntries(bits, r.query)) << r.query;
        EXPECT_EQ(Selected(bits, 4), r.selected) << r.query;
    }
    LogCapture log;
    std::vector<uint8_t> bits;
    // Tag names are case-sensitive, and an unknown tag with no alternative after it fails the
    // whole query.
    EXPECT_FALSE(m.QueryEntries(bits, "windows"));
    EXPECT_TRUE(log.Has("Tags: unrecognized tag 'windows'"));
    EXPECT_TRUE(log.Has("InstallManifest: invalid tag in tag query 'windows'"));
}

TEST(InstallManifest, RefusedData)
{
    const Bytes good = Manifest({{"All", 1, {0xE0}}}, {{"a", 1}, {"b", 2}, {"c", 3}});
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    // Only the last byte of the last entry's size is lost, so everything before it still parses.
    const Bytes cut(good.begin(), good.end() - 1);
    // Byte 6 is the top byte of the entry count, which turns 3 into 0x7F000003.
    Bytes hugeCount = good;
    hugeCount[6] = 0x7F;  // far more entries than the data holds
    // The rows cover a 9-byte header, a wrong signature, version 2, no entries, a key size of 24,
    // no tags, group id 0, and cut or overstated data. A repeated tag name is refused within one
    // group and also across two.
    const Bytes rows[] = {
        Bytes(good.begin(), good.begin() + 9),
        with(0, 'N'),
        with(2, 2),
        Manifest({{"All", 1, {}}}, {}),
        Manifest({{"All", 1, {0xE0}}}, {{"a", 1}, {"b", 2}, {"c", 3}}, 24),
        Manifest({}, {{"a", 1}}),  // a tag section of 0 bytes
        Manifest({{"All", 0, {0x80}}}, {{"a", 1}}),
        Manifest({{"x", 1, {0x80}}, {"x", 1, {0x80}}}, {{"a", 1}}),
        Manifest({{"x", 1, {0x80}}, {"x", 2, {0x80}}}, {{"a", 1}}),
        cut,
        hugeCount,
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        InstallManifest m;
        EXPECT_EQ(m.Parse(rows[i].data(), rows[i].size()), 0u) << i;
    }
}

TEST(InstallManifest, PSVFormWithTagDirectives)
{
    const std::string text =
        "CKey!HEX:16|CSize!DEC:8|Tags!STRING:0|Install!STRING:0\n"
        "## tag-group-Platform = Windows OSX\n"
        "## tag-exclude-Extra = Debug\n"
        "## num-entries = 3\n"
        "00112233|10|Windows|win.exe\n"
        "44556677|20||readme\n"
        "8899aabb|30|Windows Debug|win.pdb\n";
    InstallManifest m;
    std::istringstream in(text);
    LogCapture first;
    ASSERT_TRUE(m.LoadPSV(in)) << first.All();
    ASSERT_EQ(m.Entries().size(), 3u);
    EXPECT_EQ(m.Entries()[1].name, "readme");
    // A row naming no platform carries both (unrestricted), and its text leaves the group out.
    EXPECT_EQ(m.GetEntryTagsText(m.Entries()[1]), "");
    // Entry 0 has one of the two platforms, so the tag is listed.
    EXPECT_EQ(m.GetEntryTagsText(m.Entries()[0]), "Windows");
    // Debug is listed although it is its group's only tag, so a complete group is left out of the
    // text only when it is an inclusion group.
    EXPECT_EQ(m.GetEntryTagsText(m.Entries()[2]), "Windows Debug");
    std::vector<uint8_t> bits;
    ASSERT_TRUE(m.QueryEntries(bits, "OSX"));
    EXPECT_EQ(Selected(bits, 3), (std::vector<uint32_t>{1}));

    // Several captures live in this scope, and each one sets the observer anew when it is made.
    // Every check therefore asks the capture created just before its own load.
    LogCapture log;
    InstallManifest tooMany;
    // One entry is declared, so the second row is the one too many.
    std::istringstream in2("CKey!HEX:16|CSize!DEC:8|Tags!STRING:0|Install!STRING:0\n"
                           "## tag-group-P = A\n## num-entries = 1\n00|1|A|x\n01|1|A|y\n");
    EXPECT_FALSE(tooMany.LoadPSV(in2));
    EXPECT_TRUE(log.Has("TaggedManifest: too many entries in PSV manifest (declared size is 1)"));

    LogCapture log2;
    InstallManifest badTag;
    // The header defines only A, so the row's tag B has no definition to match.
    std::istringstream in3("CKey!HEX:16|CSize!DEC:8|Tags!STRING:0|Install!STRING:0\n"
                           "## tag-group-P = A\n## num-entries = 1\n00|1|B|x\n");
    EXPECT_FALSE(badTag.LoadPSV(in3));
    EXPECT_TRUE(log2.Has("TaggedManifest: invalid tag 'B' in tagged manifest"));

    // With no rows the header's tag lines are still checked at the end of input.
    LogCapture log3;
    InstallManifest noRows;
    std::istringstream in4("CKey!HEX:16|CSize!DEC:8|Tags!STRING:0|Install!STRING:0\n"
                           "## tag-bogus-P = A\n## num-entries = 0\n");
    EXPECT_FALSE(noRows.LoadPSV(in4));
    EXPECT_TRUE(log3.Has("Tags: unrecognized tag group type 'bogus'")) << log3.All();
    EXPECT_TRUE(log3.Has("TaggedManifest: invalid tag definitions in PSV Header"));
}

TEST(Tags, DirectiveDefinitions)
{
    // Feeds the lines to the parser one at a time and ignores what it returns, so the verdict on
    // the tag lines is left to InitFromPSVHeader.
    auto header = [](const std::string& text) {
        PSVHeader h;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            h.ParseLine(line);
        return h;
    };
    TagSet set;
    // Both directives name the group Kind and are merged into one inclusion group with id 1.
    // Identifiers follow the alphabet across the whole set, so gamma gets 2 although it is written
    // first.
    ASSERT_TRUE(set.InitFromPSVHeader(header("## tag-group-Kind = gamma alpha\n## tag-include-Kind = beta\n")));
    EXPECT_EQ(set.FindTag("alpha"), 0);
    EXPECT_EQ(set.FindTag("beta"), 1);
    EXPECT_EQ(set.FindTag("gamma"), 2);
    ASSERT_EQ(set.GetGroups().size(), 1u);
    EXPECT_EQ(set.GetGroups()[0].GetId(), 1u);

    // In the last row the tag a is defined in two groups, so the failure comes when identifiers
    // are handed out and not while the lines are read.
    const struct {
        std::string text;
        std::string line;
    } rows[] = {
        {"## tag-group = a\n", "Tags: missing tag group name in tag definition 'tag-group'"},
        {"## tag-bogus-K = a\n", "Tags: unrecognized tag group type 'bogus'"},
        {"## tag-group-9K = a\n", "Tags: invalid tag group name '9K'"},
        {"## tag-group-K = 1a\n", "Tags: invalid tags specified for tag group 'K'"},
        {"## tag-group-K = a\n## tag-xgroup-L = a\n", "Tags: error allocating tag IDs"},
    };
    for (const auto& r : rows) {
        LogCapture log;
        TagSet s;
        EXPECT_FALSE(s.InitFromPSVHeader(header(r.text))) << r.text;
        EXPECT_TRUE(log.Has(r.line)) << r.text << "\n" << log.All();
    }
    LogCapture log;
    TagSet zero;
    // A count of 0 is logged and then treated as if none had been given, so the definitions still
    // load.
    EXPECT_TRUE(zero.InitFromPSVHeader(header("## tag-group-K = a\n## num-entries = 0\n")));
    EXPECT_FALSE(zero.HasNumEntries());
    EXPECT_TRUE(log.Has("Tags: value 0 for 'num-entries' in manifest header"));
    // An entry count no bitmap could hold is refused rather than allocated.
    TagSet huge;
    // At one bit per entry this count would need 512 MiB for each tag.
    EXPECT_FALSE(huge.InitFromPSVHeader(header("## tag-group-K = a\n## num-entries = 4294967295\n")));
}
