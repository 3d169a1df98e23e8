#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "log_capture.h"
#include "util/vaxo/taggedmanifest.h"

namespace {

// Found by fuzzing the text form: without a "Tags" column the tag setter runs
// with its default for every row, and refuses it for a row beyond the
// declared entry count. That must end the read, not stop the process.
TEST(TaggedManifestText, RowBeyondTheDeclaredCountWithoutATagsColumnEndsTheRead)
{
    LogCapture log;
    vaxo::InstallManifest manifest;
    std::istringstream in("CKey!HEX:16|CSize!DEC:8|Install!STRING:0\n"
                          "## tag-group-P = A\n## num-entries = 1\n00|1|x\n01|1|y\n");
    EXPECT_FALSE(manifest.LoadPSV(in));
    EXPECT_TRUE(log.Has("TaggedManifest: too many entries in PSV manifest (declared size is 1)"));
    EXPECT_TRUE(log.Has("PSVReaderWriter: default initialization failed for field 'Tags'"));
}

// Found by fuzzing the text form: an empty text is a manifest of no entries,
// and a query over it selects nothing without touching the empty result.
TEST(TaggedManifestText, QueryOverAManifestWithoutEntries)
{
    vaxo::InstallManifest manifest;
    std::istringstream in("");
    ASSERT_TRUE(manifest.LoadPSV(in));
    std::vector<uint8_t> bits{7};
    EXPECT_TRUE(manifest.QueryEntries(bits, ""));
    EXPECT_TRUE(bits.empty());
}

}  // namespace
