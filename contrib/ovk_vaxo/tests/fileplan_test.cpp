// The file plan's helpers: the case probe of the install folder, the name
// orderings it chooses between, and a hash of a present file that is cancelled.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include "crv_testing/peers.h"
#include "game/containerless/fileplan.h"
#include "log_capture.h"

using namespace vaxo;
namespace fs = std::filesystem;

TEST(CaseProbe, AnswersForTheFolderLeavesNothingAndKeepsTheAnswer)
{
    crv_testing::TempDir dir;
    CaseProbe state;
    {
        // A folder the probe cannot write in gives no answer, and none is kept.
        LogCapture log;
        const std::string missing = dir.File("missing");
        EXPECT_FALSE(IsCaseSensitiveFileSystem(missing, state));
        EXPECT_FALSE(state.made);
        EXPECT_TRUE(log.Has("ContainerlessUpdate: Couldn't create the file system check file - " + missing +
                            "/FSCHECK.temp"))
            << log.All();
    }
    // The test folders live on Linux file systems, which tell "A" from "a".
    EXPECT_TRUE(IsCaseSensitiveFileSystem(dir.Path(), state));
    EXPECT_TRUE(state.made);
    EXPECT_TRUE(fs::is_empty(dir.Path())) << "the probe file was left behind";
    // Kept: the folder is not probed again.
    EXPECT_TRUE(IsCaseSensitiveFileSystem(dir.File("missing"), state));
}

TEST(NameOrdering, CaseSensitiveAndCaseInsensitive)
{
    const struct {
        const char* a;
        const char* b;
        bool lessSensitive;    // a < b byte for byte
        bool lessInsensitive;  // a < b with A-Z taken as a-z
        bool equalInsensitive;
    } rows[] = {
        {"A.txt", "a.txt", true, false, true},
        {"Foo.dll", "foo.dll", true, false, true},
        {"Z", "a", true, false, false},     // 'Z' 0x5a < 'a' 0x61, but z > a
        {"dir/B", "dir/a", true, false, false},
        {"\xc3\x89", "\xc3\xa9", true, true, false},  // only ASCII letters fold
        {"a", "ab", true, true, false},
    };
    const NameLess sensitive = GetNameLess(true);
    const NameLess insensitive = GetNameLess(false);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " / " + row.b);
        EXPECT_EQ(sensitive(row.a, row.b), row.lessSensitive);
        EXPECT_FALSE(sensitive(row.b, row.a) && row.lessSensitive);
        EXPECT_EQ(insensitive(row.a, row.b), row.lessInsensitive);
        const bool equal = !insensitive(row.a, row.b) && !insensitive(row.b, row.a);
        EXPECT_EQ(equal, row.equalInsensitive);
    }
}

// The hash reads a pipe whose writer never ends it: only the cancel flag,
// checked between chunks, can end the hash.
TEST(HashCache, CancelStopsAHashPartWay)
{
    crv_testing::TempDir dir;
    const std::string fifo = dir.File("endless");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader stops part-way through the last write.
    struct IgnorePipe {
        void (*old)(int) = std::signal(SIGPIPE, SIG_IGN);
        ~IgnorePipe() { std::signal(SIGPIPE, old); }
    } ignorePipe;
    std::atomic<bool> cancel{false};
    HashCache cache;
    cache.cancel = &cancel;
    Key digest;
    auto hashing = std::async(std::launch::async, [&] { return cache.HashFile(fifo, &digest); });
    std::ofstream writer(fifo, std::ios::binary);
    const std::vector<char> chunk(65536, 'x');
    for (int i = 0; i < 8; ++i)
        writer.write(chunk.data(), std::streamsize(chunk.size()));
    writer.flush();
    cancel = true;
    // Wakes a read that waits for more bytes.
    writer.write(chunk.data(), std::streamsize(chunk.size()));
    writer.flush();
    ASSERT_EQ(hashing.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the hash did not stop";
    EXPECT_EQ(hashing.get(), E_CANCEL);
    EXPECT_FALSE(cache.IsCached(fifo)) << "a cancelled digest is not kept";
}
