// Repair on demand of an archive that lives in streamed storage: nginx
// serves the good archive, the local cache copy is damaged, and a read gives
// the damaged range up so the storage fetches it again.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "../streaming/tests/streaming_fixture.h"
#include "archive/locality.h"
#include "archive_test_support.h"
#include "repair_log.h"
#include "crv_testing/peers.h"
#include "streaming/storage_tracker.h"

using namespace Corvane::Rikkal;
using namespace archive_test;
using crv_testing::NginxServer;

namespace {

constexpr std::int32_t kBlock = 16384;

std::vector<std::uint8_t> Content(std::size_t n, unsigned seed)
{
    std::vector<std::uint8_t> b(n);
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = (i / 700) % 2 ? static_cast<std::uint8_t>(i) : static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

int CountRequests(const NginxServer& nginx, const std::string& needle)
{
    const std::string log = nginx.AccessLog();
    int n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
}

class StreamedRepair : public ::testing::Test {
protected:
    void SetUp() override
    {
        GetGlobalConfig().repairOnDemandOff = true;
        Serve(1, 0);
        local_ = cache_.Path() + "/game/game.rkl";
        Corvane::Storage::SetCreateRetryBudgetMs(0);
    }
    // The served archive and its block form; a chunk size asks for chunk digests.
    void Serve(std::uint16_t version, std::int32_t chunk)
    {
        const auto archive = served_.Path() + "/game.rkl";
        std::filesystem::remove(archive);
        std::uint64_t handle = 0;
        ASSERT_TRUE(CreateArchive(archive.c_str(), version, 4096, chunk, 0, &handle));
        CreateOptions zlib;
        ASSERT_TRUE(WriteArchiveFile(handle, "zlib.bin", Content(200000, 1), zlib));
        CreateOptions plain;
        plain.pairs.clear();
        ASSERT_TRUE(WriteArchiveFile(handle, "plain.bin", Content(90000, 2), plain));
        // A sector file far from the header, whose table no open fetches.
        ASSERT_TRUE(WriteArchiveFile(handle, "late.bin", Content(60000, 3), zlib));
        Close(handle);
        ASSERT_EQ(OpenArchive(archive.c_str(), 0, &handle), OpenResult::kOk);
        Archive* a = GetArchivePtr(false, handle);
        ASSERT_TRUE(InitializeTables(a));
        zlib_ = a->blockTable[a->hashTable[FindHashEntry(a, "zlib.bin", true)].blockIndex];
        plain_ = a->blockTable[a->hashTable[FindHashEntry(a, "plain.bin", true)].blockIndex];
        Close(handle);
        size_ = std::filesystem::file_size(archive);
        MakeBlockForm();
    }
    void MakeBlockForm()
    {
        ASSERT_TRUE(crv_testing::RunProgram({"python3", std::string(CRV_REPO_ROOT) +
                                             "/archive/streaming/tests/make_block_format.py", served_.Path() + "/game.rkl",
                                             served_.Path() + "/game.blk", std::to_string(kBlock), "1048576"}));
    }
    void TearDown() override
    {
        Corvane::Streaming::ShutdownStreaming();
        Corvane::Storage::SetCreateRetryBudgetMs(2000);
        GetGlobalConfig().repairOnDemandOff = true;
    }
    void Start(std::uint16_t port, int maxRetry = 10)
    {
        streaming_test::FileSpec file{local_, "", "game.blk", size_, 42, "blocks", {}};
        ASSERT_TRUE(streaming_test::LoadManifest(Corvane::Streaming::GetStreamingManager(), cache_.Path(),
                                                 {{"s1", "http://127.0.0.1:" + std::to_string(port) + "/", maxRetry}},
                                                 kBlock, 1048576, {file}));
        Corvane::Streaming::InstallStreamingProvider();
    }
    // 1 right bytes, 0 refused, -1 wrong bytes.
    int Read(const char* name, const std::vector<std::uint8_t>& expected)
    {
        std::uint64_t handle = 0;
        if (OpenArchive(local_.c_str(), 0, &handle) != OpenResult::kOk) return 0;
        std::vector<std::uint8_t> data;
        const bool ok = ReadArchiveFile(handle, name, &data);
        Close(handle);
        return ok ? (data == expected ? 1 : -1) : 0;
    }
    // Whether the cache copy holds the file's stored bytes. Blocks fetched
    // for a read are written by the time the archive is closed.
    bool CacheCopyHolds(const BlockEntry& e)
    {
        const auto served = ReadBytes(served_.Path() + "/game.rkl");
        const auto local = ReadBytes(local_);
        const auto begin = static_cast<std::ptrdiff_t>(e.position);
        const auto end = begin + static_cast<std::ptrdiff_t>(e.storedSize);
        return local.size() >= static_cast<std::size_t>(end) &&
               std::equal(local.begin() + begin, local.begin() + end, served.begin() + begin);
    }
    // Streams the file into the cache copy, then damages it there at the position.
    void CacheThenDamage(std::uint16_t port, const char* name, const std::vector<std::uint8_t>& content,
                         const BlockEntry& e, std::uint64_t at)
    {
        Start(port);
        ASSERT_EQ(Read(name, content), 1) << LastError();
        ASSERT_TRUE(CacheCopyHolds(e));
        Damage(at);
    }
    // Flips a byte of the local cache copy while the storage is down.
    void Damage(std::uint64_t position)
    {
        Corvane::Streaming::ShutdownStreaming();
        auto bytes = ReadBytes(local_);
        bytes[position] ^= 0x08;
        WriteBytes(local_, bytes);
    }

    crv_testing::TempDir served_{"rkl-served"};
    crv_testing::TempDir cache_{"rkl-cache"};
    std::string local_;
    std::uint64_t size_ = 0;
    BlockEntry zlib_, plain_;
};

}  // namespace

TEST_F(StreamedRepair, DamagedSectorIsFetchedAgain)
{
    NginxServer nginx({served_.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    ASSERT_NO_FATAL_FAILURE(
        CacheThenDamage(nginx.Port(), "zlib.bin", Content(200000, 1), zlib_, zlib_.position + zlib_.storedSize / 2));

    Start(nginx.Port());
    EXPECT_EQ(Read("zlib.bin", Content(200000, 1)), 0) << "refused with repair off";
    const int before = CountRequests(nginx, "GET /game.blk");
    GetGlobalConfig().repairOnDemandOff = false;
    EXPECT_EQ(Read("zlib.bin", Content(200000, 1)), 1) << LastError();
    EXPECT_GT(CountRequests(nginx, "GET /game.blk"), before) << "the range came from the server again";
    // The fetched blocks are in the cache copy once the archive is closed.
    Corvane::Streaming::ShutdownStreaming();
    EXPECT_EQ(ReadBytes(local_)[zlib_.position + zlib_.storedSize / 2],
              ReadBytes(served_.Path() + "/game.rkl")[zlib_.position + zlib_.storedSize / 2])
        << "the cache copy holds the good byte";
}

// A plain file only its whole-file digest can check: the failed read is
// repaired through the file's whole stored range.
TEST_F(StreamedRepair, WholeFileMismatchIsFetchedAgain)
{
    NginxServer nginx({served_.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    Start(nginx.Port());
    ASSERT_EQ(Read("plain.bin", Content(90000, 2)), 1) << LastError();
    ASSERT_TRUE(CacheCopyHolds(plain_));
    Damage(plain_.position + 1234);
    Start(nginx.Port());
    ScopedVerification verification;
    EXPECT_EQ(Read("plain.bin", Content(90000, 2)), 0);
    GetGlobalConfig().repairOnDemandOff = false;
    EXPECT_EQ(Read("plain.bin", Content(90000, 2)), 1) << LastError();
}

// With chunk digests a damaged chunk, a damaged digest, and a damaged table
// are given up and fetched again: the chunks by the chunk-digest check, the
// tables by the load. A read whose first and last chunks reach outside it
// mends them as well.
TEST_F(StreamedRepair, DamagedChunkAndTableAreFetchedAgain)
{
    Serve(3, 4096);
    NginxServer nginx({served_.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    ScopedRepairHooks hooks;
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive((served_.Path() + "/game.rkl").c_str(), 0, &handle), OpenResult::kOk);
    const RklHeader header = GetArchivePtr(false, handle)->header;
    Close(handle);
    struct Case {
        const char* what;
        std::uint64_t at;
        const char* kind;
    };
    const Case cases[] = {
        {"chunk 1", plain_.position + 5000, "MD5block_corrupted"},
        {"digest of chunk 2", plain_.position + plain_.storedSize + 2 * 16 + 5, "MD5block_corrupted"},
        {"last chunk", plain_.position + plain_.storedSize - 1, "MD5block_corrupted"},
        {"block table", header.BlockTablePosition() + 5, "Section_corrupted"},
        {"hash table", header.HashTablePosition() + 7, "Section_corrupted"},
    };
    const auto content = Content(90000, 2);
    for (const Case& c : cases) {
        Start(nginx.Port());
        ASSERT_EQ(Read("plain.bin", content), 1) << c.what << LastError();
        Damage(c.at);
        Start(nginx.Port());
        GetGlobalConfig().repairOnDemandOff = true;
        EXPECT_EQ(Read("plain.bin", content), 0) << c.what;
        const int before = CountRequests(nginx, "GET /game.blk");
        GetGlobalConfig().repairOnDemandOff = false;
        HookCalls().clear();
        if (c.at < plain_.position + plain_.storedSize) {
            // 3000 bytes from inside chunk 0 into chunk 1.
            ASSERT_EQ(OpenArchive(local_.c_str(), 0, &handle), OpenResult::kOk);
            std::vector<std::uint8_t> part;
            EXPECT_TRUE(ReadAt(handle, "plain.bin", 3000, 3000, &part)) << c.what << LastError();
            EXPECT_TRUE(std::equal(part.begin(), part.end(), content.begin() + 3000)) << c.what;
            Close(handle);
        }
        EXPECT_EQ(Read("plain.bin", content), 1) << c.what << LastError();
        EXPECT_GT(CountRequests(nginx, "GET /game.blk"), before) << c.what;
        // Mended where the damage was found, not by refetching the whole file.
        ASSERT_FALSE(HookCalls().empty()) << c.what;
        EXPECT_EQ(HookCalls().front(), std::string("D ") + c.kind) << c.what;
        GetGlobalConfig().repairOnDemandOff = true;
    }
}

// A table whose served copy is damaged too keeps its wrong digest: it is
// given up and read again three times, then the load fails.
TEST_F(StreamedRepair, TableThatStaysWrongIsTriedThreeTimes)
{
    Serve(3, 4096);
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive((served_.Path() + "/game.rkl").c_str(), 0, &handle), OpenResult::kOk);
    const std::uint64_t at = GetArchivePtr(false, handle)->header.BlockTablePosition() + 9;
    Close(handle);
    auto bytes = ReadBytes(served_.Path() + "/game.rkl");
    bytes[at] ^= 0x04;
    WriteBytes(served_.Path() + "/game.rkl", bytes);
    ASSERT_NO_FATAL_FAILURE(MakeBlockForm());
    NginxServer nginx({served_.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    Start(nginx.Port());
    GetGlobalConfig().repairOnDemandOff = false;
    ScopedRepairHooks hooks;
    ASSERT_EQ(OpenArchive(local_.c_str(), 0, &handle), OpenResult::kOk);
    Archive* a = GetArchivePtr(false, handle);
    EXPECT_FALSE(InitializeTables(a));
    EXPECT_EQ(std::count(HookCalls().begin(), HookCalls().end(), "D Section_corrupted"), 3) << HookCalls().size();
    EXPECT_TRUE(ErrorChainHas(1006, "HandleLoadAndVerify - fail md5 verification")) << LastError();
    EXPECT_EQ(BlockCount(a), 0u);
    Close(handle);
}

// A sector table that does not validate, in an archive without chunk
// digests: the section is given up and read again from the server. With the
// server gone, three reads fail and the repair gives up.
TEST_F(StreamedRepair, DamagedSectorTableIsReadAgain)
{
    NginxServer nginx({served_.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    // The top byte of the table's first entry: the table no longer validates.
    ASSERT_NO_FATAL_FAILURE(CacheThenDamage(nginx.Port(), "zlib.bin", Content(200000, 1), zlib_, zlib_.position + 3));
    ScopedRepairLog log(cache_.Path());
    ASSERT_TRUE(log.Ok());
    ScopedRepairHooks hooks;
    const std::uint32_t count = (200000 - 1) / 4096 + 1;
    const std::string length = std::to_string(count * 4 + 8);
    const std::string file = local_ + " # zlib.bin";
    const std::string key = "S-A-" + local_ + ";F-zlib.bin;";
    GetGlobalConfig().repairOnDemandOff = false;

    Start(nginx.Port());
    EXPECT_EQ(Read("zlib.bin", Content(200000, 1)), 1) << LastError();
    std::string text = log.Text();
    for (const std::string& line :
         {"Detected RKL sector table error: file = " + file + ", offset = 0, length = " + length + "\n",
          "Detected corruption of " + file + " in section: offset = 0, length = " + length + "\n",
          "Successfully made remote the section: file = " + file + ", offset = 0, length = " + length + "\n",
          "Successfully re-read the bad section: file = " + file + ", offset = 0, length = " + length + "\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(HookCalls(), (std::vector<std::string>{"D Section_corrupted", "R " + key}));

    Damage(zlib_.position + 3);
    HookCalls().clear();
    Start(crv_testing::FreePort(), 1);
    EXPECT_EQ(Read("zlib.bin", Content(200000, 1)), 0);
    text = log.Text();
    const std::string failed = "Failed to re-read the bad section: file = " + file + ", offset = 0, length = " + length;
    std::size_t failures = 0;
    for (std::size_t p = text.find(failed); p != std::string::npos; p = text.find(failed, p + 1)) ++failures;
    EXPECT_GE(failures, 3u) << text;
    EXPECT_NE(std::find(HookCalls().begin(), HookCalls().end(), "F " + key + " read_error"), HookCalls().end());
    EXPECT_TRUE(ErrorChainHas(1006, "RepairFile - Failed to re-read the bad section: file = " + file)) << LastError();
}

// Reads whose blocks the storage cannot fetch fail as streamed reads: the
// error names the streaming storage, and no file is purged from the archive
// as if it were a cache on disk.
TEST_F(StreamedRepair, UnfetchableReadsStayStreamed)
{
    NginxServer nginx({served_.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    Start(nginx.Port());
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(local_.c_str(), 0, &handle), OpenResult::kOk);
    ASSERT_TRUE(InitializeTables(GetArchivePtr(false, handle))) << LastError();
    Close(handle);
    Corvane::Streaming::ShutdownStreaming();
    ScopedRepairLog log(cache_.Path());
    ASSERT_TRUE(log.Ok());
    ScopedRepairHooks hooks;
    GetGlobalConfig().repairOnDemandOff = false;

    Start(crv_testing::FreePort(), 1);
    EXPECT_EQ(Read("plain.bin", Content(90000, 2)), 0);
    EXPECT_EQ(Read("late.bin", Content(60000, 3)), 0);
    const std::uint32_t count = (60000 - 1) / 4096 + 1;
    EXPECT_TRUE(ErrorChainHas(104, "System_Rikkal::SectorReadHandler::InitializeSectorTable - fail to read sector "
                                   "table of size:" +
                                       std::to_string(count * 4 + 8) + ", streaming:1"))
        << LastError();
    for (const std::string& call : HookCalls()) EXPECT_EQ(call.find("F A-"), std::string::npos) << call;
    EXPECT_EQ(log.Text().find("Failed to delete"), std::string::npos) << log.Text();
}

// The locality queries ask the streaming storage that holds the archive: a
// file is local once its blocks are on disk, and an open that checks
// locality refuses tables whose bytes are still remote.
TEST_F(StreamedRepair, LocalityFollowsTheStreamingStorage)
{
    NginxServer nginx({served_.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    Start(nginx.Port());
    std::uint64_t handle = 0;
    // Only the header's block is fetched by the open; the tables lie at the end.
    ASSERT_EQ(OpenArchive(local_.c_str(), RKLFILE_OPEN_CHECK_LOCAL, &handle), OpenResult::kOk);
    EXPECT_FALSE(InitializeTables(GetArchivePtr(false, handle)));
    EXPECT_NE(LastError().find("InitializeTables - not local"), std::string::npos) << LastError();
    Close(handle);
    const int tableReads = CountRequests(nginx, "GET /game.blk");

    ASSERT_EQ(OpenArchive(local_.c_str(), 0, &handle), OpenResult::kOk);
    ASSERT_TRUE(InitializeTables(GetArchivePtr(false, handle))) << LastError();
    EXPECT_GT(CountRequests(nginx, "GET /game.blk"), tableReads) << "an ordinary open fetches the tables";
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("zlib.bin", handle, 0, &f), 1);
    EXPECT_EQ(IsFileLocal(f), 0u) << "its blocks are still remote";
    EXPECT_TRUE(IsLogicalLocal(f, 0, 100)) << "the header's block holds its start";
    std::vector<std::uint8_t> data(RklFileGetFileSize(f));
    std::uint32_t got = 0;
    ASSERT_TRUE(RklFileReadFile(f, data.data(), static_cast<std::uint32_t>(data.size()), &got));
    EXPECT_EQ(data, Content(200000, 1));
    // The storage thread writes the fetched blocks into the cache copy.
    for (int i = 0; i < 500 && IsFileLocal(f) != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(IsFileLocal(f), 1u);
    EXPECT_TRUE(IsLogicalLocal(f, 150000, 1000));
    RklFileCloseFile(f);

    // A query about a sector file whose table is still remote answers "not
    // local" without fetching the table to find out.
    ASSERT_EQ(RklFileOpenFile("late.bin", handle, 0, &f), 1);
    const int before = CountRequests(nginx, "GET /game.blk");
    EXPECT_FALSE(IsLogicalLocal(f, 30000, 100));
    EXPECT_EQ(CountRequests(nginx, "GET /game.blk"), before) << "the query fetched something";
    data.assign(RklFileGetFileSize(f), 0);
    ASSERT_TRUE(RklFileReadFile(f, data.data(), static_cast<std::uint32_t>(data.size()), &got));
    EXPECT_EQ(data, Content(60000, 3));
    for (int i = 0; i < 500 && !IsLogicalLocal(f, 30000, 100); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(IsLogicalLocal(f, 30000, 100));
    RklFileCloseFile(f);
    Close(handle);

    // Now the tables are on disk: the checking open reads them.
    ASSERT_EQ(OpenArchive(local_.c_str(), RKLFILE_OPEN_CHECK_LOCAL, &handle), OpenResult::kOk);
    EXPECT_TRUE(InitializeTables(GetArchivePtr(false, handle))) << LastError();
    Close(handle);
}

// An archive opened from disk before streaming started reads its file
// outside the storage: that storage is not streamed, so repair on demand
// cannot fetch a damaged range again and never writes the good bytes into
// the archive itself, though the storage streams the same file.
TEST_F(StreamedRepair, ArchiveOpenedBeforeStreamingIsNotWrittenTo)
{
    NginxServer nginx({served_.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    const std::uint64_t at = zlib_.position + zlib_.storedSize / 2;
    ASSERT_NO_FATAL_FAILURE(CacheThenDamage(nginx.Port(), "zlib.bin", Content(200000, 1), zlib_, at));
    const auto damaged = ReadBytes(local_);
    archive_test::ScopedRepairLog log(cache_.Path());
    ASSERT_TRUE(log.Ok());

    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(local_.c_str(), 0, &handle), OpenResult::kOk);
    ASSERT_FALSE(Corvane::Streaming::StorageUnitForStream(GetArchivePtr(false, handle)->stream))
        << "the archive reads its file from disk";
    Start(nginx.Port());
    GetGlobalConfig().repairOnDemandOff = false;
    std::vector<std::uint8_t> data;
    EXPECT_FALSE(ReadArchiveFile(handle, "zlib.bin", &data));
    Close(handle);
    EXPECT_NE(log.Text().find("Repair of zlib.bin: failed, " + std::to_string(zlib_.position)), std::string::npos)
        << log.Text();
    Corvane::Streaming::ShutdownStreaming();
    EXPECT_EQ(ReadBytes(local_), damaged) << "nothing was written into the archive";
}

// The streaming storage may shut down while an archive in it is open: the
// archive's close afterwards lets go of a record already freed, harmlessly.
TEST_F(StreamedRepair, ArchiveClosedAfterTheStorageShutDown)
{
    NginxServer nginx({served_.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    Start(nginx.Port());
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(local_.c_str(), 0, &handle), OpenResult::kOk);
    std::vector<std::uint8_t> data;
    ASSERT_TRUE(ReadArchiveFile(handle, "plain.bin", &data)) << LastError();
    EXPECT_EQ(data, Content(90000, 2));
    Corvane::Streaming::ShutdownStreaming();
    Close(handle);
    // The storage starts again and serves the archive as before.
    Start(nginx.Port());
    EXPECT_EQ(Read("plain.bin", Content(90000, 2)), 1) << LastError();
}

// The streamed archive file opened as a loose file: its own stream, a
// streaming record, answers which of its bytes are on disk.
TEST_F(StreamedRepair, LooseStreamedFileAnswersFromItsStream)
{
    NginxServer nginx({served_.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    Start(nginx.Port());
    FileRef* f = nullptr;
    ASSERT_TRUE(OpenDiskFile("game.rkl", local_.c_str(), 0, &f)) << LastError();
    EXPECT_FALSE(IsLogicalLocal(f, 0, size_));
    EXPECT_FALSE(IsLogicalLocal(f, 100, 10));
    EXPECT_EQ(IsFileLocal(f), 0u);
    std::vector<std::uint8_t> head(100);
    std::uint32_t got = 0;
    ASSERT_TRUE(RklFileReadFile(f, head.data(), 100, &got)) << LastError();
    for (int i = 0; i < 500 && !IsLogicalLocal(f, 100, 10); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(IsLogicalLocal(f, 100, 10)) << "the block read is on disk";
    EXPECT_FALSE(IsLogicalLocal(f, size_ - 10, 10)) << "the last block was never asked for";
    EXPECT_FALSE(IsLogicalLocal(f, 0, size_));
    RklFileCloseFile(f);
}
