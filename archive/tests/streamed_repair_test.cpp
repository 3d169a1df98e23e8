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
        ASSERT_TRUE(crv_testing::RunProgram({"python3", std::string(CRV_REPO_ROOT) +
                                             "/archive/streaming/tests/make_block_format.py", archive,
                                             served_.Path() + "/game.blk", std::to_string(kBlock), "1048576"}));
    }
    void TearDown() override
    {
        Corvane::Streaming::ShutdownStreaming();
        Corvane::Storage::SetCreateRetryBudgetMs(2000);
        GetGlobalConfig().repairOnDemandOff = true;
    }
    void Start(std::uint16_t port)
    {
        streaming_test::FileSpec file{local_, "", "game.blk", size_, 42, "blocks", {}};
        ASSERT_TRUE(streaming_test::LoadManifest(Corvane::Streaming::GetStreamingManager(), cache_.Path(),
                                                 {{"s1", "http://127.0.0.1:" + std::to_string(port) + "/"}}, kBlock,
                                                 1048576, {file}));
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

// With chunk digests a damaged chunk, and a damaged table, are given up and
// fetched again: the chunk by the chunk-digest check, the table by the load.
TEST_F(StreamedRepair, DamagedChunkAndTableAreFetchedAgain)
{
    Serve(3, 4096);
    NginxServer nginx({served_.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    static std::vector<std::string> detected;
    RepairHooks hooks;
    hooks.detected = [](const char* kind, std::uint64_t, std::uint32_t) { detected.push_back(kind); };
    SetRepairHooks(hooks);
    for (std::uint64_t at : {plain_.position + 5000, std::uint64_t{0}}) {
        detected.clear();
        Start(nginx.Port());
        ASSERT_EQ(Read("plain.bin", Content(90000, 2)), 1) << LastError();
        std::uint64_t handle = 0;
        ASSERT_EQ(OpenArchive((served_.Path() + "/game.rkl").c_str(), 0, &handle), OpenResult::kOk);
        if (at == 0) at = GetArchivePtr(false, handle)->header.BlockTablePosition() + 5;
        Close(handle);
        Damage(at);
        Start(nginx.Port());
        GetGlobalConfig().repairOnDemandOff = true;
        EXPECT_EQ(Read("plain.bin", Content(90000, 2)), 0) << at;
        const int before = CountRequests(nginx, "GET /game.blk");
        GetGlobalConfig().repairOnDemandOff = false;
        EXPECT_EQ(Read("plain.bin", Content(90000, 2)), 1) << at << LastError();
        EXPECT_GT(CountRequests(nginx, "GET /game.blk"), before) << at;
        // Mended where the damage was found, not by refetching the whole file.
        EXPECT_EQ(detected, std::vector<std::string>{at == plain_.position + 5000 ? "MD5block_corrupted"
                                                                                 : "Section_corrupted"});
        GetGlobalConfig().repairOnDemandOff = true;
    }
    SetRepairHooks(RepairHooks{});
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
// outside the storage; damage found once streaming runs is still mended from
// the server, through the storage, with no repair source set by anyone.
TEST_F(StreamedRepair, ArchiveOpenedBeforeStreamingIsMendedFromTheServer)
{
    NginxServer nginx({served_.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    const std::uint64_t at = zlib_.position + zlib_.storedSize / 2;
    ASSERT_NO_FATAL_FAILURE(CacheThenDamage(nginx.Port(), "zlib.bin", Content(200000, 1), zlib_, at));

    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(local_.c_str(), 0, &handle), OpenResult::kOk);
    ASSERT_FALSE(Corvane::Streaming::StorageUnitForStream(GetArchivePtr(false, handle)->stream))
        << "the archive reads its file from disk";
    Start(nginx.Port());
    std::vector<std::uint8_t> data;
    EXPECT_FALSE(ReadArchiveFile(handle, "zlib.bin", &data)) << "refused with repair off";
    const int before = CountRequests(nginx, "GET /game.blk");
    GetGlobalConfig().repairOnDemandOff = false;
    ASSERT_TRUE(ReadArchiveFile(handle, "zlib.bin", &data)) << LastError();
    EXPECT_EQ(data, Content(200000, 1));
    Close(handle);
    EXPECT_GT(CountRequests(nginx, "GET /game.blk"), before) << "the range came from the server again";
    Corvane::Streaming::ShutdownStreaming();
    EXPECT_EQ(ReadBytes(local_)[at], ReadBytes(served_.Path() + "/game.rkl")[at]) << "the disk copy holds the good byte";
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
