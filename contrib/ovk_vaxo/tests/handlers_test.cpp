/*
 * Drives the memory and file buffer handlers through their query interface, with real memory and
 * with real files in a fresh temporary folder. Requests with a span go through Query, so a test
 * can check the error, the transferred count and the total size of one result. The file tests then
 * look at the disk with the filesystem library instead of trusting the handler's answer. Inner
 * scopes end a handler's life before the checks that need it gone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <sys/stat.h>

#include "game/vaxo/filebufferhandler.h"
#include "game/vaxo/memorybufferhandler.h"
#include "log_capture.h"

using namespace vaxo;
namespace fs = std::filesystem;

namespace {

// The random number keeps runs apart that share the system's temporary folder. The caller removes
// the folder as its last step, so a failed ASSERT leaves it on disk.
fs::path TempFolder()
{
    std::random_device rd;
    const fs::path p = fs::temp_directory_path() / ("vaxo-handlers-" + std::to_string(rd()));
    fs::create_directories(p);
    return p;
}

// A file that cannot be opened reads as an empty string, so absence has to be checked with
// fs::exists.
std::string ReadText(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Leaves maxSize at its default, which is why the QUERY_MAXSIZE requests are built by hand.
QueryResult Query(IQueryHandler& h, uint32_t kind, uint64_t offset, uint64_t size, void* data)
{
    QueryParams p;
    p.kind = kind;
    p.span = {offset, size};
    p.data = data;
    return h.Execute(p);
}

TEST(MemoryBufferHandler, ReadsAreCutAtTheEndAndWritesReportWhatWasStored)
{
    auto* buffer = new uint8_t[100];
    // Each byte holds its own index, so a value read back tells which offset it came from.
    for (int i = 0; i < 100; ++i)
        buffer[i] = static_cast<uint8_t>(i);
    MemoryBufferHandler h(buffer, 100);
    uint8_t out[32] = {};
    // 90 + 20 passes the end at 100, so 10 bytes arrive and out[9] is byte 99. A short read is
    // told by the transferred count.
    QueryResult r = Query(h, QUERY_READ, 90, 20, out);
    EXPECT_EQ(r.transferred, 10u);
    EXPECT_EQ(r.totalSize, 100u);
    EXPECT_EQ(out[9], 99);
    r = Query(h, QUERY_READ, 100, 5, out);
    EXPECT_EQ(r.transferred, 0u);
    EXPECT_EQ(Query(h, QUERY_SIZE, 0, 0, nullptr).totalSize, 0u);

    // A write past the end stores only what fits and says so.
    LogCapture log;
    const uint8_t src[20] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // From offset 95 only 5 of the 20 bytes fit. Byte 99 turning from 99 into 1 shows that the
    // fitting part is stored even though the call returns an error.
    r = Query(h, QUERY_WRITE, 95, 20, const_cast<uint8_t*>(src));
    EXPECT_EQ(r.error, E_INSUFFICIENT_CAPACITY);
    EXPECT_EQ(r.transferred, 5u);
    EXPECT_EQ(h.Buffer()[99], 1);
    EXPECT_TRUE(log.Has("MemoryBufferHandler: Exceeded memory boundary: (95, 20)")) << log.All();

    // The capacity is fixed by the buffer: one byte more is refused, exactly 100 is accepted.
    QueryParams reserve;
    reserve.kind = QUERY_MAXSIZE;
    reserve.maxSize = 101;
    EXPECT_EQ(h.Execute(reserve).error, E_INSUFFICIENT_CAPACITY);
    reserve.maxSize = 100;
    EXPECT_EQ(h.Execute(reserve).error, E_SUCCESS);
}

TEST(FileBufferHandler, NewFilesArePrivateAndExclusiveAndOffsetsAre64Bit)
{
    const fs::path dir = TempFolder();
    const std::string path = (dir / "obj").string();
    {
        FileBufferHandler h(path, false, false);
        const char text[] = "hello";
        ASSERT_EQ(Query(h, QUERY_WRITE, 0, 5, const_cast<char*>(text)).error, E_SUCCESS);
        EXPECT_EQ(Query(h, QUERY_SIZE, 0, 0, nullptr).totalSize, 0u) << "the size is taken when the file opens or closes";
        // Far beyond 4 GiB: written sparse, read back at the same offset.
        const uint64_t far = (uint64_t{5} << 30) + 3;
        // The offset is 5368709123; cut to 32 bits it would become 1073741827, and the file size
        // checked below would be wrong.
        ASSERT_EQ(Query(h, QUERY_WRITE, far, 5, const_cast<char*>(text)).error, E_SUCCESS);
        // The size is settled here, and the read below must still work after the close.
        h.Close(false);
        EXPECT_EQ(h.FileSize(), far + 5);
        char back[6] = {};
        QueryResult r = Query(h, QUERY_READ, far, 5, back);
        EXPECT_EQ(r.error, E_SUCCESS);
        EXPECT_EQ(r.transferred, 5u);
        EXPECT_STREQ(back, "hello");
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted at a handler's name is never written through.
    const fs::path victim = dir / "victim";
    { std::ofstream(victim) << "keep"; }
    const fs::path planted = dir / "planted";
    // This link has no target, so following it would create a file; planted2 covers the other
    // case, where following it would overwrite one.
    fs::create_symlink(dir / "missing-target", planted);
    {
        LogCapture log;
        FileBufferHandler h(planted.string(), false, false);
        EXPECT_EQ(Query(h, QUERY_WRITE, 0, 1, const_cast<char*>("x")).error, E_IO_ERROR);
    }
    EXPECT_FALSE(fs::exists(dir / "missing-target"));
    const fs::path planted2 = dir / "planted2";
    fs::create_symlink(victim, planted2);
    {
        LogCapture log;
        FileBufferHandler h(planted2.string(), false, false);
        EXPECT_EQ(Query(h, QUERY_WRITE, 0, 1, const_cast<char*>("x")).error, E_IO_ERROR);
    }
    EXPECT_EQ(ReadText(victim), "keep");
    fs::remove_all(dir);
}

TEST(FileBufferHandler, DiskFullIsReportedAsSuch)
{
    // Writes to this Linux device fail with "no space left", which gives the error without filling
    // a disk.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    LogCapture log;
    FileBufferHandler h("/dev/full", false, false);
    char data[4096] = {};
    const QueryResult r = Query(h, QUERY_WRITE, 0, sizeof(data), data);
    EXPECT_EQ(r.error, E_DISK_FULL);
    EXPECT_EQ(r.transferred, 0u);
}

TEST(FileBufferHandler, SwapRenameCopyAndDeleteOnDestroy)
{
    const fs::path dir = TempFolder();
    { std::ofstream(dir / "a") << "AAA"; }
    { std::ofstream(dir / "b") << "B"; }
    {
        FileBufferHandler a((dir / "a").string(), false, false);
        FileBufferHandler b((dir / "b").string(), false, false);
        // The contents trade places while each handler keeps its path: a now reads "B" at the name
        // a, and b reads "AAA", as the copy and the rename below confirm.
        ASSERT_TRUE(a.SwapName(b));
        EXPECT_EQ(ReadText(dir / "a"), "B");
        EXPECT_EQ(ReadText(dir / "b"), "AAA");
        EXPECT_FALSE(fs::exists(dir / "a.temp"));

        ASSERT_TRUE(a.WriteToFile((dir / "copy").string()));
        EXPECT_EQ(ReadText(dir / "copy"), "B");
        ASSERT_TRUE(b.Rename((dir / "c").string()));
        EXPECT_EQ(ReadText(dir / "c"), "AAA");
        EXPECT_FALSE(fs::exists(dir / "b"));
    }
    {
        // With the path alone given, the file lasts only as long as the handler. Copying it while
        // empty must still create the target, with 0 bytes.
        FileBufferHandler empty((dir / "empty").string());
        ASSERT_TRUE(empty.Open());
        ASSERT_TRUE(empty.WriteToFile((dir / "empty-copy").string()));
        EXPECT_TRUE(fs::exists(dir / "empty"));
    }
    EXPECT_FALSE(fs::exists(dir / "empty")) << "delete on destroy";
    EXPECT_EQ(fs::file_size(dir / "empty-copy"), 0u);
    fs::remove_all(dir);
}

}  // namespace
