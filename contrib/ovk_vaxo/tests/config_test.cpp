/*
 * Feeds small configuration texts to the static lookups of Config and to the Parse methods of
 * BuildConfig and CdnConfig. Successful texts are checked field by field. Failing ones sit in
 * tables that pair a text with the log line it must produce, since Parse itself returns only
 * false. The key passed to Parse stands for the configuration's own name and turns up in most of
 * those lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "game/vaxo/config.h"
#include "log_capture.h"

using namespace vaxo;

namespace {

// Two valid 16-byte keys that differ in every byte, so a test notices when keys are swapped or the
// wrong line is read.
const std::string K1 = "00112233445566778899aabbccddeeff";
const std::string K2 = "ffeeddccbbaa99887766554433221100";
// ParseHex fills an existing key, so a lambda is needed to make the constant in one step.
const Key kConfigKey = [] {
    Key k;
    k.ParseHex("0123456789abcdef0123456789abcdef", 32);
    return k;
}();

bool ParseBuild(const std::string& text, BuildConfig& out)
{
    return out.Parse(text.data(), text.size(), kConfigKey);
}

}  // namespace

TEST(ConfigParser, LinesAndValues)
{
    // Covers a comment, a blank line, an indented name, trailing blanks before CR LF, a name with
    // an empty value and a repeated name. The first root line must win, with the blanks around its
    // value removed.
    const std::string text = "# comment\n\n  root = " + K1 + " " + K2 +
                             "  \r\nempty =\nsizes = 1 22 333\nroot = " + K2 + "\n";
    const char* v = nullptr;
    size_t n = 0;
    // FindValue answers 1 for found, 0 for not found and -1 for a malformed line. The value comes
    // back as a pointer and a length, so it is read with both.
    EXPECT_EQ(Config::FindValue(text.data(), text.size(), "root", &v, &n), 1);
    EXPECT_EQ(std::string(v, n), K1 + " " + K2);
    EXPECT_EQ(Config::FindValue(text.data(), text.size(), "empty", &v, &n), 1);
    EXPECT_EQ(n, 0u);
    // Names are compared whole: "roo" does not match "root".
    EXPECT_EQ(Config::FindValue(text.data(), text.size(), "roo", &v, &n), 0);
    // A null name matches no line, so the scan runs to the end and the result tells whether the
    // whole text is well formed. The malformed texts below are checked the same way.
    EXPECT_EQ(Config::FindValue(text.data(), text.size(), nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Config::CountValues(text.data(), text.size(), "sizes"), 3u);
    std::vector<uint64_t> numbers;
    EXPECT_TRUE(Config::GetUInt64List(text.data(), text.size(), "sizes", numbers));
    EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 22, 333}));
    Key keys[2];
    EXPECT_EQ(Config::GetKeys(text.data(), text.size(), "root", keys, 2), 1);
    EXPECT_EQ(keys[1].ToString(), K2);
    EXPECT_EQ(Config::GetKeys(text.data(), text.size(), "sizes", keys, 3), -1);

    // In order: a name without "=", a bad line after a good one, an empty name, and a name with a
    // blank inside.
    const std::string malformed[] = {"name\n= value\n", "root = 00\nno equals sign\n", "=x\n", "na me = 1\n"};
    for (const auto& m : malformed)
        EXPECT_EQ(Config::FindValue(m.data(), m.size(), nullptr, nullptr, nullptr), -1) << m;
    // A malformed line after the match is not looked at.
    EXPECT_EQ(Config::FindValue(malformed[1].data(), malformed[1].size(), "root", &v, &n), 1);

    // Twenty-digit numbers share the 20-bytes-per-word buffer.
    const std::string big = "s = 18446744073709551615 1\n";
    // Two words give a 40-byte buffer, and this value needs only 20 + 1 + 1 = 22 characters. The
    // first number is the largest a uint64_t holds.
    EXPECT_TRUE(Config::GetUInt64List(big.data(), big.size(), "s", numbers));
    EXPECT_EQ(numbers[0], 18446744073709551615ull);
    const std::string tooBig = "s = 18446744073709551615 18446744073709551615\n";
    // Each number would fit a uint64_t, but the value is 20 + 1 + 20 = 41 characters, over the 40
    // bytes for two words.
    EXPECT_FALSE(Config::GetUInt64List(tooBig.data(), tooBig.size(), "s", numbers));
}

TEST(BuildConfig, MainFields)
{
    BuildConfig c;
    // The second root line must be ignored, a third encoding key and size are accepted, and
    // download has no size line.
    const std::string text = "root = " + K1 + " " + K2 + "\ninstall = " + K1 + " " + K2 + "\ninstall-size = 10 20\n" +
                             "encoding = " + K2 + " " + K1 + " " + K1 + "\nencoding-size = 300 400 500\nroot = " + K2 +
                             "\ndownload = " + K1 + " " + K2 + "\n";
    ASSERT_TRUE(ParseBuild(text, c));
    EXPECT_EQ(c.root.ToString(), K1);
    EXPECT_EQ(c.install[1].ToString(), K2);
    EXPECT_EQ(c.installSize[0], 10u);
    EXPECT_EQ(c.encoding[0].ToString(), K2);
    EXPECT_EQ(c.encodingSize[1], 400u);
    // A missing download-size is no error and leaves the sizes at 0, unlike patch, whose missing
    // size fails in the table below.
    EXPECT_EQ(c.downloadSize[0], 0u);
    EXPECT_FALSE(c.plainData);
    EXPECT_EQ(c.key, kConfigKey);

    BuildConfig plain;
    // Without an encoding line the build counts as plain data, and Parse succeeds despite the
    // unusable encoding-size and vfs-root values.
    ASSERT_TRUE(ParseBuild("root = " + K1 + "\nencoding-size = x\nvfs-root = zz\n", plain));
    EXPECT_TRUE(plain.plainData);
}

TEST(BuildConfig, Failures)
{
    const std::string key = kConfigKey.ToString();
    // Apart from the first and the "root = 123" rows, each text has a valid root and then breaks
    // one other rule. The sizes "5 0" and "5" differ: a zero second size is logged as a wrong
    // number of fields, a single size as a mismatch with the keys.
    const struct {
        std::string text;
        std::string line;
    } rows[] = {
        {"install = " + K1 + "\n", "BuildConfig: missing 'root' key in build configuration '" + key + "'"},
        {"root = " + K1 + "\nbroken line\n", "BuildConfig: invalid build configuration '" + key + "'"},
        {"root = " + K1 + "\nencoding = " + K1 + "\n",
         "BuildConfig: unexpected number of 'encoding' keys in build configuration '" + key +
             "' (should be exactly 2)"},
        {"root = " + K1 + "\nencoding = " + K1 + " " + K2 + "\nencoding-size = 5 0\n",
         "BuildConfig: unexpected number of fields in 'encoding-size' in build configuration '" + key +
             "' (should be exactly 2)"},
        {"root = " + K1 + "\nencoding = " + K1 + " " + K2 + "\nencoding-size = 5\n",
         "BuildConfig: 'encoding' and 'encoding-size' are mismatched in build configuration '" + key + "'"},
        {"root = " + K1 + "\npatch = " + K1 + " " + K2 + "\n",
         "BuildConfig: missing 'patch-size' in build configuration '" + key + "'"},
        {"root = " + K1 + "\ninstall = " + K1 + " " + K2 + "\ninstall-size = 1\n",
         "BuildConfig: invalid combination with 'install' and 'install-size' in build configuration '" + key + "'"},
        {"root = 123\n", "Config: bad 'root' keys in build configuration"},
        {"root = " + K1 + "\ndownload = " + K1 + "\ndownload-size = x\n",
         "Config: invalid field 'download-size' in build configuration"},
        {"root = " + K1 + "\nencoding = " + K1 + " " + K2 + "\nencoding-size = 1 2\nvfs-root = " + K1 + "\n",
         "BuildConfig: invalid 'vfs-root'"},
    };
    for (const auto& r : rows) {
        // The capture must exist before Parse logs, and a new one per row keeps an earlier row's
        // line from satisfying the check.
        LogCapture log;
        BuildConfig c;
        EXPECT_FALSE(ParseBuild(r.text, c)) << r.text;
        EXPECT_TRUE(log.Has(r.line)) << r.text << "\n" << log.All();
    }
}

TEST(CdnConfig, FieldsAndFailures)
{
    CdnConfig c;
    const std::string text = "archives = " + K1 + " " + K2 + "\narchives-index-size = 100 200\narchive-group = " + K1 +
                             "\npatch-archives = " + K2 + "\nfile-index = " + K2 + "\nfile-index-size = 7\n";
    ASSERT_TRUE(c.Parse(text.data(), text.size(), kConfigKey));
    EXPECT_EQ(c.ArchiveCount(), 2u);
    EXPECT_EQ(c.archiveIndexSizes, (std::vector<uint64_t>{100, 200}));
    EXPECT_EQ(c.archiveGroup.ToString(), K1);
    EXPECT_EQ(c.patchArchives.size(), 1u);
    // Index sizes are optional: patch-archives without them parses and leaves the list empty, as
    // archives does in noSizes below.
    EXPECT_TRUE(c.patchArchiveIndexSizes.empty());
    EXPECT_EQ(c.fileIndexSize, 7u);

    CdnConfig noSizes;
    const std::string t2 = "archives = " + K1 + "\n";
    ASSERT_TRUE(noSizes.Parse(t2.data(), t2.size(), kConfigKey));
    EXPECT_TRUE(noSizes.archiveIndexSizes.empty());

    const std::string key = kConfigKey.ToString();
    // When sizes are given, their count must match: three archives with two sizes fail. A group
    // key of 48 digits (24 bytes) and one of three digits are logged with the same line. A
    // file-index-size that is present but empty is an error.
    const struct {
        std::string text;
        std::string line;
    } rows[] = {
        {"archive-group = " + K1 + "\n", "CdnConfig: no archives in CDN configuration '" + key + "'"},
        {"archives = " + K1 + " " + K2 + " " + K1 + "\narchives-index-size = 1 2\n",
         "CdnConfig: archive keys and sizes are mismatched in CDN configuration '" + key + "'"},
        {"archives = " + K1 + "\narchive-group = " + std::string(48, 'a') + "\n",
         "CdnConfig: 'archive-group' key too long in CDN configuration '" + key + "'"},
        {"archives = " + K1 + "\narchive-group = abc\n",
         "CdnConfig: 'archive-group' key too long in CDN configuration '" + key + "'"},
        {"archives = " + K1 + "\nfile-index = " + K1 + "\nfile-index-size =\n",
         "CdnConfig: 'file-index-size' invalid in CDN configuration '" + key + "'"},
    };
    for (const auto& r : rows) {
        LogCapture log;
        CdnConfig bad;
        EXPECT_FALSE(bad.Parse(r.text.data(), r.text.size(), kConfigKey)) << r.text;
        EXPECT_TRUE(log.Has(r.line)) << r.text << "\n" << log.All();
    }
}
