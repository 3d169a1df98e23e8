/*
 * Feeds pipe-separated tables from memory to the PSV reader, first with a local row type and then
 * through the CDN, version and installation tables built for real use. Column names in the header
 * are matched to struct members registered with AddField, and Load turns each data line into one
 * row. Failures are checked by the false result and mostly also by the exact log text, which is
 * why a LogCapture is created before the load it watches. The last tests leave parsing aside and
 * check how entries are looked up, updated and turned into server addresses.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "game/vaxo/info.h"
#include "game/vaxo/psvreaderwriter.h"
#include "log_capture.h"

using namespace vaxo;

namespace {

// Has a member for each value type the tests bind: text, word list, flag, key and both integer
// widths. The initializers give the plain values a defined start when a cell is empty or its
// column is absent.
struct Row {
    std::string text;
    std::vector<std::string> words;
    bool flag = false;
    Key key;
    uint32_t n32 = 0;
    uint64_t n64 = 0;
    std::string optional;
};

class RowTable {
public:
    RowTable()
    {
        // Three strengths of binding are in use. Text needs its column and a value in every row,
        // Optional needs the column but accepts empty cells, and fields with 0 may lack both, so a
        // header with only Text and Optional still loads.
        reader.AddField("Text", &Row::text, PSV_FIELD_REQUIRED);
        reader.AddField("Words", &Row::words, 0);
        reader.AddField("Flag", &Row::flag, 0);
        reader.AddField("Key", &Row::key, 0);
        reader.AddField("N32", &Row::n32, 0);
        reader.AddField("N64", &Row::n64, 0);
        reader.AddField("Optional", &Row::optional, PSV_FIELD_REQUIRED_COLUMN);
    }
    bool Load(const std::string& text)
    {
        std::istringstream in(text);
        return reader.Load(in, rows);
    }
    PSVReaderWriter<Row> reader;
    std::vector<Row> rows;
};

// The column order matters to the error tests, since messages carry the zero-based index: Flag is
// index 2, Key 3, N32 4 and N64 5. The number after the colon bounds the hex cells in bytes, so
// Key takes at most 32 digits and N64 at most 16.
const char kHeader[] = "Text!STRING:0|Words!STRING:0|Flag!STRING:0|Key!HEX:16|N32!DEC:4|N64!HEX:8|Optional!STRING:0\n";

}  // namespace

TEST(PSV, RowsAndCellForms)
{
    RowTable t;
    // Comment and blank lines yield no row, and CRLF and LF endings both work. Blanks around a
    // cell are trimmed and runs of blanks split Words, so "  x  y " gives x and y. The hex cell
    // 0001e240 is read with the highest byte first, giving 123456, and 4294967295 is the largest
    // value N32 can hold.
    const std::string text = std::string(kHeader) +
                             "# a comment\r\n"
                             "\n"
                             "  a  |  x  y |YES|0011aabb|4294967295|0001e240|\r\n"
                             "b|||||| o \n"
                             "c|w|off|00|0|ff|last";
    ASSERT_TRUE(t.Load(text));
    ASSERT_EQ(t.rows.size(), 3u);
    EXPECT_EQ(t.rows[0].text, "a");
    EXPECT_EQ(t.rows[0].words, (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(t.rows[0].flag);
    EXPECT_EQ(t.rows[0].key.ToString(), "0011aabb");
    EXPECT_EQ(t.rows[0].n32, 4294967295u);
    EXPECT_EQ(t.rows[0].n64, 123456u);
    EXPECT_EQ(t.rows[0].optional, "");
    EXPECT_TRUE(t.rows[1].words.empty());
    EXPECT_EQ(t.rows[1].optional, "o");
    EXPECT_FALSE(t.rows[2].flag);
    EXPECT_EQ(t.rows[2].optional, "last");
}

TEST(PSV, BadCellsAndShapes)
{
    // The first two rows have 3 and 8 cells against 7 columns. The hex cells fail on an odd digit
    // count (31 digits, or 000) or on length: 34 digits are 17 bytes for a 16-byte Key, and 18
    // zeros are 9 bytes for the 8-byte N64, although their value is 0. 4294967296 is 2^32, one
    // more than N32 can hold.
    const struct {
        std::string row;
        std::string line;
    } rows[] = {
        {"a|b|", "PSVReaderWriter: missing columns in PSV file '(unknown)', line 2"},
        {"a|b|1|00|1|00|x|y", "PSVReaderWriter: too many columns in PSV file '(unknown)', line 2"},
        {"|b|1|00|1|00|x", "PSVReaderWriter: in PSV file '(unknown)', line 2: missing data for column 'Text' (index 0)"},
        {"a|b|ye|00|1|00|x", "PSVReaderWriter: in PSV file '(unknown)', line 2: bad data for column 'Flag' (index 2)"},
        {"a|b|yess|00|1|00|x", "PSVReaderWriter: in PSV file '(unknown)', line 2: bad data for column 'Flag' (index 2)"},
        {"a|b|1|" + std::string(31, 'a') + "|1|00|x",
         "PSVReaderWriter: in PSV file '(unknown)', line 2: bad data for column 'Key' (index 3)"},
        {"a|b|1|" + std::string(34, 'a') + "|1|00|x",
         "PSVReaderWriter: in PSV file '(unknown)', line 2: bad data for column 'Key' (index 3)"},
        {"a|b|1|00|4294967296|00|x",
         "PSVReaderWriter: in PSV file '(unknown)', line 2: bad data for column 'N32' (index 4)"},
        {"a|b|1|00|1|000|x", "PSVReaderWriter: in PSV file '(unknown)', line 2: bad data for column 'N64' (index 5)"},
        {"a|b|1|00|1|" + std::string(18, '0') + "|x",
         "PSVReaderWriter: in PSV file '(unknown)', line 2: bad data for column 'N64' (index 5)"},
    };
    for (const auto& r : rows) {
        LogCapture log;
        RowTable t;
        EXPECT_FALSE(t.Load(std::string(kHeader) + "ok|||||00|\n" + r.row + "\n")) << r.row;
        EXPECT_EQ(t.rows.size(), 1u) << r.row;  // rows before the failure stay
        // The good row is line 2 here; the failing one is line 3.
        std::string expected = r.line;
        expected.replace(expected.find("line 2"), 6, "line 3");
        EXPECT_TRUE(log.Has(expected)) << r.row << "\n" << log.All();
    }
}

TEST(PSV, HeaderForms)
{
    // Type names match in any letter case. Blanks are accepted around a whole column and before
    // the "!", but not right after the "!" or the ":". The width must be present and fit 32 bits,
    // the name must not be empty, and nothing may follow the width. Entries that give no row of
    // their own use the two-cell default.
    const struct {
        std::string header;
        bool ok;
        std::string row = "row|x";
    } rows[] = {
        {"Text!string:0|Optional!Hex:0|N32!dec:4", false, "row|x|1"},  // not a text column
        {"Text!string:0|Optional!STRING:0|N32!dec:4", true, "row|x|1"},
        {"  Text !STRING:0 | Optional!STRING:12  ", true},
        {"Text! STRING:0|Optional!STRING:0", false},
        {"Text!STRING: 0|Optional!STRING:0", false},
        {"Text!STRING:|Optional!STRING:0", false},
        {"Text!STRING:4294967296|Optional!STRING:0", false},
        {"Text!BYTES:0|Optional!STRING:0", false},
        {"!STRING:0|Optional!STRING:0", false},
        {"Text!STRING:0 x|Optional!STRING:0", false},
    };
    for (const auto& r : rows) {
        RowTable t;
        EXPECT_EQ(t.Load(r.header + "\n" + r.row + "\n"), r.ok) << r.header;
    }
    LogCapture log;
    RowTable t;
    EXPECT_FALSE(t.Load("Text!STRING:0\nrow\n"));
    EXPECT_TRUE(log.Has("PSVReaderWriter: in PSV file '(unknown)': missing required column 'Optional'"));
    LogCapture log2;
    // Here the column exists but is declared as text while the member is a uint32_t, so the load
    // fails on the declaration, even though the cell "1" would read as a number.
    RowTable wrongType;
    EXPECT_FALSE(wrongType.Load("Text!STRING:0|Optional!STRING:0|N32!STRING:0\nrow||1\n"));
    EXPECT_TRUE(log2.Has("PSVReaderWriter: in PSV file '(unknown)': incorrect type for column 'N32'"));
}

TEST(PSV, DirectivesCommentsAndHooks)
{
    struct Entry {
        std::string name;
    };
    PSVReaderWriter<Entry> reader;
    reader.AddField("Name", &Entry::name, 0);
    int hookRuns = 0;
    // The hook must run once and see both tag directives, including tag-x-y, which stands after
    // the column line. So hooks wait until the directives following the header have been read, not
    // just the column line itself.
    reader.AddPostHeaderHook([&](const PSVHeader& h) {
        ++hookRuns;
        const PSVHeader::Directive* d = h.FindDirective("tag-group-Kind");
        EXPECT_NE(d, nullptr);
        if (d) {
            EXPECT_EQ(d->values, (std::vector<std::string>{"alpha", "beta"}));
        }
        const PSVHeader::Directive* e = h.FindDirective("empty");
        EXPECT_TRUE(e && e->values.empty());
        // The array has room for 4 names and the call is told so; the result 2 counts
        // tag-group-Kind and tag-x-y but not the directive "empty".
        const char* names[4];
        EXPECT_EQ(h.GetTagDirectiveNames(names, 4), 2u);
        return true;
    });
    std::vector<Entry> rows;
    // A bare "##" is accepted, and "empty =" gives a directive without values. The last line
    // begins with a blank, so it is data and not a comment, and trimming then leaves "# not a
    // comment" as the name.
    std::istringstream in("## tag-group-Kind = alpha  beta\n##\n## empty =\nName!STRING:0\n## tag-x-y = z\n"
                          " # not a comment\n");
    ASSERT_TRUE(reader.Load(in, rows));
    EXPECT_EQ(hookRuns, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "# not a comment");

    PSVReaderWriter<Entry> bad;
    bad.AddField("Name", &Entry::name, 0);
    std::istringstream badIn("Name!STRING:0\n## no equals sign\nx\n");
    EXPECT_FALSE(bad.Load(badIn, rows));

    // A table with a header and no rows still runs its hooks.
    PSVReaderWriter<Entry> empty;
    empty.AddField("Name", &Entry::name, 0);
    empty.AddPostHeaderHook([](const PSVHeader&) { return false; });
    std::istringstream emptyIn("Name!STRING:0\n# only a comment\n");
    LogCapture log;
    EXPECT_FALSE(empty.Load(emptyIn, rows));
    EXPECT_TRUE(log.Has("PSVReaderWriter: post header hook failed"));
}

TEST(PSV, CommentBeforeHeaderBindsWithoutColumns)
{
    // With a comment ahead of the header, a table that has required columns must fail, although
    // the same header and row shape load when the header comes first. The table below has only an
    // optional column, so it loads and still reads its value.
    RowTable required;
    EXPECT_FALSE(required.Load(std::string("# comment\n") + kHeader + "a||||||\n"));
    struct Entry {
        std::string name;
    };
    PSVReaderWriter<Entry> optional;
    optional.AddField("Name", &Entry::name, 0);
    std::vector<Entry> rows;
    std::istringstream in("# comment\nName!STRING:0\nvalue\n");
    ASSERT_TRUE(optional.Load(in, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "value");
}

TEST(InfoTables, CdnAndVersionTables)
{
    CDNInfo cdns;
    std::istringstream in("Name!STRING:0|Path!STRING:0|Hosts!STRING:0\n"
                          "us|tpr/agent|a.example b.example\n"
                          "us|other|c\n");
    ASSERT_TRUE(cdns.Load(in));
    // Two rows are named "us" and the first one wins, hence tpr/agent and two hosts. Lookup is
    // case-sensitive, and a missing Servers column leaves the list empty, while a missing Hosts
    // column fails the load below.
    const CDNInfoEntry* us = cdns.Find("us");
    ASSERT_NE(us, nullptr);
    EXPECT_EQ(us->path, "tpr/agent");
    EXPECT_EQ(us->hosts.size(), 2u);
    EXPECT_TRUE(us->servers.empty());
    EXPECT_EQ(cdns.Find("US"), nullptr);

    LogCapture log;
    CDNInfo noHosts;
    std::istringstream in2("Name!STRING:0|Path!STRING:0\nus|p\n");
    EXPECT_FALSE(noHosts.Load(in2));
    EXPECT_TRUE(log.Has("PSVReaderWriter: in PSV file '(unknown)': missing required column 'Hosts'"));

    VersionInfo versions;
    std::istringstream v("Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|KeyRing!HEX:16|BuildId!DEC:4|"
                         "VersionsName!String:0\n"
                         "eu|00112233445566778899aabbccddeeff|ffeeddccbbaa99887766554433221100||12345|1.2.3\n");
    ASSERT_TRUE(versions.Load(v));
    const VersionInfoEntry* eu = versions.Find("eu");
    ASSERT_NE(eu, nullptr);
    EXPECT_EQ(eu->buildId, 12345u);
    EXPECT_TRUE(eu->keyRing.empty());
    EXPECT_EQ(eu->buildConfig.ToString(), "00112233445566778899aabbccddeeff");
    VersionInfo missing;
    std::istringstream m("Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16\neu||00\n");
    EXPECT_FALSE(missing.Load(m));
}

TEST(InfoTables, InstallationTable)
{
    const std::string header =
        "Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|CDN Key!HEX:16|Install Key!HEX:16|Keyring!HEX:16|"
        "CDN Path!STRING:0|Tags!STRING:0|Kestrel!STRING:0|Last Activated!STRING:0|Version!STRING:0|"
        "KeyService!STRING:0\n";
    InstallationInfo info;
    std::istringstream in(header + "main|0|00|11||||Windows||||\nptr|1|22|33||||Windows x86||||\n");
    ASSERT_TRUE(info.Load(in));
    EXPECT_EQ(info.FindActive()->branch, "ptr");
    // An empty branch name stands for the active entry, here ptr, whose Active cell is 1.
    EXPECT_EQ(info.Find("")->branch, "ptr");
    EXPECT_EQ(info.Find("main")->buildKey.ToString(), "00");
    // A fixed clock makes the stamp predictable: 1766016000 seconds are 20440 whole days after
    // 1970-01-01, which is midnight UTC on 2025-12-18.
    info.SetClock([] { return time_t{1766016000}; });
    // Activation moves the flag from ptr to main and stamps only main. An unknown name, as in the
    // later call with "none", clears the flag everywhere, so FindActive then returns null.
    info.MarkBranchActive("main");
    EXPECT_EQ(info.FindActive()->branch, "main");
    EXPECT_EQ(info.FindActive()->lastActivated, "2025-12-18T00:00:00Z");
    EXPECT_EQ(info.Find("ptr")->lastActivated, "");
    info.MarkBranchActive("none");
    EXPECT_EQ(info.FindActive(), nullptr);
    InstallInfoEntry e;
    e.active = true;
    // Entries without a branch name are not matched with each other, so two calls take the table
    // from 2 to 4 entries. With the name main the existing entry is replaced and the size stays 4.
    info.SetEntry(e);
    info.SetEntry(e);
    EXPECT_EQ(info.size(), 4u);
    e.branch = "main";
    e.tags = "changed";
    info.SetEntry(e);
    EXPECT_EQ(info.size(), 4u);
    EXPECT_EQ(info.Find("main")->tags, "changed");

    InstallationInfo lacking;
    std::istringstream in2("Branch!STRING:0|Build Key!HEX:16|CDN Key!HEX:16\nmain|00|11\n");
    EXPECT_FALSE(lacking.Load(in2));
}

TEST(InfoTables, ServerURLs)
{
    CDNInfoEntry e;
    e.name = "us";
    // One usable server is enough to leave the hosts out, so h.example does not appear. The bad
    // server is logged and skipped without losing the others, and the port, path and query of a
    // good one are kept.
    e.servers = {"http://a.example:8080/path?x=1", "not a url", "https://b.example"};
    e.hosts = {"h.example"};
    LogCapture log;
    EXPECT_EQ(e.GetServerURLs(), (std::vector<std::string>{"http://a.example:8080/path?x=1", "https://b.example"}));
    EXPECT_TRUE(log.Has("CDNInfo: invalid CDN server 'not a url' in CDN info entry for branch 'us'")) << log.All();
    e.servers = {"::"};
    e.hosts = {"h1.example", "bad host", "h2.example"};
    LogCapture log2;
    EXPECT_EQ(e.GetServerURLs(), (std::vector<std::string>{"http://h1.example", "http://h2.example"}));
    EXPECT_TRUE(log2.Has("CDNInfo: invalid CDN host 'bad host' in CDN info entry for branch 'us'")) << log2.All();
    InstallInfoEntry i;
    i.branch = "main";
    i.cdnHosts = {"127.0.0.1"};
    EXPECT_EQ(i.GetServerURLs(), (std::vector<std::string>{"http://127.0.0.1"}));
    i.cdnHosts.clear();
    EXPECT_TRUE(i.GetServerURLs().empty());
}
