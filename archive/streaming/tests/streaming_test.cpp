// The streaming storage end to end: nginx serves block-format copies made by
// an independent script, the streaming provider answers reads of manifest
// paths through the file API, and the partial cache file keeps what arrived.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/error/error_record.h"
#include "base/file/file.h"
#include "crv_testing/peers.h"
#include "crv_testing/scripted_server.h"
#include "streaming/manifest_info.h"
#include "streaming/streaming_provider.h"
#include "streaming/transport.h"
#include "streaming_fixture.h"

namespace {

using namespace Corvane;
using crv_testing::NginxServer;
using crv_testing::TempDir;
using streaming_test::FileSpec;
using streaming_test::ServerSpec;

// Drives the streaming provider through the public file API against local servers, after checking
// piece splitting, block checks and the manifest on their own. The fixture serves random content
// in block format. A case starts its servers first, since their ports go into the manifest, then
// loads the manifest, installs the provider, and opens and reads the local path. Reads fetch
// missing blocks from a chosen server, and a storage thread writes them to the cache file, so
// presence is polled for. The manager, the provider and several transport settings are shared by
// the whole process and are reset between cases.
constexpr std::int32_t kBlock = 16384;

// Ends in a slash because the remote name is appended directly to it.
std::string Location(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

int CountRequests(const NginxServer& nginx, const std::string& needle) {
    const std::string log = nginx.AccessLog();
    int n = 0;
    // Counts plain substring matches in the access log, so a needle ending in "data.blk." takes in
    // all pieces, while one ending in "data.blk.0" picks out the first.
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
}

bool WaitPresent(File::StreamRecord* stream, std::uint64_t size) {
    // Gives the storage thread about five seconds: a read may return its bytes before their blocks
    // are written and marked present.
    for (int i = 0; i < 500; ++i) {
        if (Streaming::IsRangeLocal(stream, 0, size)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string ReadAll(File::StreamRecord* stream, std::uint64_t offset, std::uint32_t count) {
    std::string out(count, '\0');
    // The count goes in as the wanted length and comes back as the length read, so a read cut off
    // by the end of the file yields a shorter string. A failure gives a marker that the callers
    // can compare with.
    std::uint32_t got = count;
    if (!File::ReadAt(stream, out.data(), offset, &got)) return "<failed>";
    out.resize(got);
    return out;
}

TEST(StreamingPieces, SplitByHand) {
    // Block 16384, piece 32768: a piece file holds 2 records, 32832 bytes.
    // 10 bytes at 100: physical bytes 0..16415 of piece 0, 10 of them wanted.
    auto one = Streaming::Transport::SplitIntoPieces("f", 100, 0, 16415, 32768, kBlock, 10);
    // A single request is enough because physical byte 16415 lies well before the end of piece 0
    // at 32831.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].url, "f.0");
    EXPECT_EQ(one[0].first, 0u);
    EXPECT_EQ(one[0].last, 16415u);
    EXPECT_EQ(one[0].expected, 10);
    // Bytes 32760..32779 cross from block 1 to block 2: blocks 1..2 start at
    // physical 16384 + 32 = 16416 and end at 49151 + 3 x 32 = 49247.
    auto two = Streaming::Transport::SplitIntoPieces("f", 16376, 16416, 49247, 32768, kBlock, 20);
    ASSERT_EQ(two.size(), 2u);
    // The second argument is the offset inside the first fetched block: 32760 - 16384 = 16376.
    EXPECT_EQ(two[0].url, "f.0");
    EXPECT_EQ(two[0].first, 16416u);
    // The last byte of piece 0, which is 32832 bytes long; the rest of the range moves to the next
    // piece and is counted from zero there.
    EXPECT_EQ(two[0].last, 32831u);
    // A record of 16416 bytes less its 32-byte header leaves 16384 data bytes, and the wanted ones
    // start at 16376.
    EXPECT_EQ(two[0].expected, 16416 - 32 - 16376);  // 8 bytes of block 1
    EXPECT_EQ(two[1].url, "f.1");
    EXPECT_EQ(two[1].first, 0u);
    // 49247 - 32832 = 16415, so piece 1 is asked for exactly its first record, header included.
    EXPECT_EQ(two[1].last, 49247u % 32832u);
    // What remains of the 20 wanted bytes after the 8 taken from piece 0.
    EXPECT_EQ(two[1].expected, 12);
}

TEST(StreamingPieces, BlockCheck) {
    // MD5("abc") from RFC 1321, in lower case.
    const std::string record = "900150983cd24fb0d6963f7d28e17f72abc";
    std::size_t plain = 0;
    // Two records of 32 hex digits and 3 data bytes, 70 bytes in all. The check works in place: it
    // removes both headers and reports the 6 data bytes left.
    std::string buffer = record + record;
    EXPECT_TRUE(Streaming::Transport::CheckBlocks(buffer, 3, &plain));
    EXPECT_EQ(buffer, "abcabc");
    EXPECT_EQ(plain, 6u);
    std::string flipped = record;
    // Index 33 is the second data byte, just past the 32-digit header, so the digest no longer
    // matches.
    flipped[33] = 'X';
    EXPECT_FALSE(Streaming::Transport::CheckBlocks(flipped, 3, &plain));
    // A record must carry data: a bare header is refused, and so is an empty buffer, rather than
    // passing as zero good blocks.
    std::string headerOnly = record.substr(0, 32);
    EXPECT_FALSE(Streaming::Transport::CheckBlocks(headerOnly, 3, &plain));
    std::string empty;
    EXPECT_FALSE(Streaming::Transport::CheckBlocks(empty, 3, &plain));
    std::string notHex = "zz0150983cd24fb0d6963f7d28e17f72abc";
    EXPECT_FALSE(Streaming::Transport::CheckBlocks(notHex, 3, &plain));
}

TEST(StreamingManifest, PathsServersAndListings) {
    Lock::RefPtr<Streaming::ManifestInfo> manager(new Streaming::ManifestInfo);
    // Ids are handed out from 0 in order of first use, and a path equal to a known one after
    // normalising gets the known id back.
    EXPECT_EQ(manager->GetPathId("/x/Data/File.bin"), 0);
    EXPECT_EQ(manager->GetPathId("/x/data/file.bin/"), 0) << "case and a trailing separator do not matter";
    EXPECT_EQ(manager->GetPathId("/x/data/other.bin"), 1);

    using Streaming::Manifests::ServerItem;
    manager->servers["A"].location = "http://a.example/";
    manager->servers["B"].location = "http://b.example/";
    manager->servers["B"].canDeactivate = 1;
    // An inactive server drops out of the choice, so all 20 picks must land on A, although picks
    // are otherwise spread over the servers.
    manager->servers["B"].active = 0;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(manager->PickServer({}), "http://a.example/");
    EXPECT_EQ(manager->servers["A"].picks.load(), 20u);
    // A single slot from midnight with weight 0 covers the whole day, so the result does not
    // depend on when the test runs.
    manager->servers["A"].timeSlots = {{Streaming::Manifests::ParseTimeOfDay("0:00"), 0}};
    EXPECT_EQ(manager->PickServer({}), "") << "no server has weight";

    // Entries are put into the map directly under ids of their own. Stored paths use backslashes,
    // while the listings below are asked for with forward slashes.
    auto& file = manager->files[5];
    file.valid = true;
    file.size = 10;
    file.localPath = "\\x\\a\\g.bin";
    auto& deep = manager->files[6];
    deep.valid = true;
    deep.size = 10;
    deep.localPath = "\\x\\a\\b\\f.bin";
    manager->servers["A"].canDeactivate = 0;
    // The server is found by matching its location against the start of the failed URL.
    manager->DeactivateServer("http://a.example/f", 5);
    EXPECT_EQ(manager->servers["A"].active.load(), 1) << "cannot be deactivated";
    // A URL that belongs to no listed server gets the default of 10 tries.
    EXPECT_EQ(manager->GetMaxRetry("http://elsewhere/f", 5), 10);
    manager->servers["A"].maxRetry = 3;
    // Scheme and host in capitals still match the location, so the server's own limit applies.
    EXPECT_EQ(manager->GetMaxRetry("HTTP://A.EXAMPLE/f", 5), 3);

    EXPECT_EQ(manager->ListFiles("/x"), std::vector<std::string>{});
    // Listings go one level deep: both files lie under "a", which appears once, and the deeper "b"
    // shows up only when "a" itself is listed.
    EXPECT_EQ(manager->ListSubdirectories("/x"), std::vector<std::string>{"a\\"});
    EXPECT_EQ(manager->ListFiles("/x/a"), std::vector<std::string>{"g.bin"});
    EXPECT_EQ(manager->ListSubdirectories("/x/a"), std::vector<std::string>{"b\\"});
}

class StreamingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // 3158073 bytes make 193 blocks, the last one short, and four pieces numbered 0 to 3.
        content = streaming_test::RandomBytes(3 * 1048576 + 12345, 7);
        served.Write("plain/data.bin", content);
        ASSERT_TRUE(streaming_test::MakeBlockFormat(served.File("plain/data.bin"), served.File("data.blk"), kBlock,
                                                    1048576));
        // Must lie under the cache directory, because the manifest loader refuses paths outside
        // its root.
        localPath = cache.File("game/data.bin");
        // This budget and the request timeout are process-wide, so the tear-down puts both back
        // for the cases that follow.
        Storage::SetCreateRetryBudgetMs(0);
    }
    void TearDown() override {
        // Runs even when an assertion ended the case early, so the next one starts with no
        // provider and no open units.
        Streaming::ShutdownStreaming();
        Storage::SetCreateRetryBudgetMs(2000);
        Streaming::Transport::SetRequestTimeoutMs(10000);
    }
    // Can be called again after a shut-down, which is how cases imitate a restart. The manager is
    // returned so that a case can adjust or inspect it.
    Streaming::ManifestInfo* Start(const std::vector<ServerSpec>& servers, const std::string& remoteName = "data.blk") {
        Streaming::ManifestInfo* manager = Streaming::GetStreamingManager();
        // The empty server list leaves the file open to any server of the manifest.
        FileSpec file{localPath, "", remoteName, content.size(), 42, "blocks", {}};
        EXPECT_TRUE(streaming_test::LoadManifest(manager, cache.Path(), servers, kBlock, 1048576, {file}));
        Streaming::InstallStreamingProvider();
        return manager;
    }

    TempDir served{"crv-stream-served"};
    TempDir cache{"crv-stream-cache"};
    std::string content;
    std::string localPath;
};

TEST_F(StreamingEndToEnd, ReadsColdWarmAndAfterRestart) {
    // Held by pointer so that the server can be stopped halfway through, before the restart.
    auto nginx = std::make_unique<NginxServer>(NginxServer::Options{served.Path(), "", "", ""});
    ASSERT_TRUE(nginx->Ok()) << nginx->Error();
    Start({{"s1", Location(nginx->Port())}});

    File::FileInfo info;
    ASSERT_TRUE(File::GetFileInfo(localPath.c_str(), &info));
    EXPECT_EQ(info.size, content.size()) << "a manifest file shows before it is on disk";
    EXPECT_EQ(info.attributes, File::kAttributeNormal);

    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(localPath.c_str(), File::kOpenRead, &stream));
    File::StreamRecord* again = nullptr;
    ASSERT_TRUE(File::Open(localPath.c_str(), File::kOpenRead, &again));
    EXPECT_EQ(stream, again) << "one shared record per file";
    EXPECT_TRUE(File::Close(again));

    // Opening fetches nothing; blocks become local only through reads.
    EXPECT_FALSE(Streaming::IsRangeLocal(stream, 0, 1));
    EXPECT_EQ(ReadAll(stream, 100, 10), content.substr(100, 10));          // inside one block
    // Piece 0 ends at 1048576, so 6 bytes come from it and 14 from piece 1.
    EXPECT_EQ(ReadAll(stream, 1048570, 20), content.substr(1048570, 20));  // across two pieces
    EXPECT_EQ(ReadAll(stream, 2 * kBlock, 2 * kBlock), content.substr(2 * kBlock, 2 * kBlock));  // aligned
    const std::uint64_t tail = content.size() - 5;
    EXPECT_EQ(ReadAll(stream, tail, 100), content.substr(tail)) << "shortened at the end";
    EXPECT_EQ(ReadAll(stream, 0, static_cast<std::uint32_t>(content.size())), content);
    // Needed before the requests are counted: a block not yet written could be fetched again and
    // spoil the comparison.
    ASSERT_TRUE(WaitPresent(stream, content.size())) << "the storage thread writes every block";
    const int requests = CountRequests(*nginx, "GET /data.blk.");
    EXPECT_EQ(ReadAll(stream, 0, static_cast<std::uint32_t>(content.size())), content);
    EXPECT_EQ(CountRequests(*nginx, "GET /data.blk."), requests) << "a warm read asks nothing";

    // A range given up for repair is fetched again.
    EXPECT_TRUE(Streaming::InvalidateStreamRange(stream, kBlock, 1));
    // Giving up one byte gives up the whole block around it, because presence is kept per block.
    EXPECT_FALSE(Streaming::IsRangeLocal(stream, kBlock, 1));
    EXPECT_EQ(ReadAll(stream, kBlock, 10), content.substr(kBlock, 10));
    // One more request, for block 1 alone; its neighbours are still served from the cache.
    EXPECT_EQ(CountRequests(*nginx, "GET /data.blk."), requests + 1);
    // The block must be back on disk before the shut-down, as the restart below has no server to
    // fetch it from.
    ASSERT_TRUE(WaitPresent(stream, content.size()));
    EXPECT_TRUE(File::Close(stream));
    Streaming::ShutdownStreaming();
    EXPECT_FALSE(Streaming::IsStreamingActive());

    // The cache file: data, one bit per block, the trailer.
    const std::uint64_t blocks = (content.size() + kBlock - 1) / kBlock;
    struct stat st {};
    ASSERT_EQ(::stat(localPath.c_str(), &st), 0);
    // 193 blocks need 25 bytes of bits, so the file is 3158073 + 25 + 24 = 3158122 bytes long.
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), content.size() + (blocks + 7) / 8 + 24);

    // Restart with no server at all: every block comes from the cache.
    nginx.reset();
    // A free port has no listener, so a read that needed the network would fail.
    Start({{"s1", Location(crv_testing::FreePort())}});
    ASSERT_TRUE(File::Open(localPath.c_str(), File::kOpenRead, &stream));
    // Presence is read back from the cache file itself, not carried over in memory.
    EXPECT_TRUE(Streaming::IsRangeLocal(stream, 0, content.size()));
    EXPECT_EQ(ReadAll(stream, 0, static_cast<std::uint32_t>(content.size())), content);
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(StreamingEndToEnd, CorruptBlocksAreRefusedAndFetchedElsewhere) {
    TempDir bad("crv-stream-bad");
    std::string damaged = crv_testing::ReadFile(served.File("data.blk.0"));
    // Index 5032 is past the 32-byte header and is data byte 5000. The header keeps the old
    // digest, so the block check must fail.
    damaged[32 + 5000] ^= 0x40;  // a data byte of block 0
    bad.Write("data.blk.0", damaged);
    // The other pieces are copied unchanged, so block 0 is the only thing that sets the two
    // servers apart.
    for (int i = 1; i < 4; ++i) {
        bad.Write("data.blk." + std::to_string(i), crv_testing::ReadFile(served.File("data.blk." + std::to_string(i))));
    }
    NginxServer good({served.Path(), "", "", ""});
    NginxServer corrupt({bad.Path(), "", "", ""});
    ASSERT_TRUE(good.Ok() && corrupt.Ok());
    Start({{"bad", Location(corrupt.Port())}, {"good", Location(good.Port())}});
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(localPath.c_str(), File::kOpenRead, &stream));
    // Reads of block 0 until the damaged server has been asked at least once.
    for (int i = 0; i < 20 && CountRequests(corrupt, "GET /data.blk.0") == 0; ++i) {
        // Bytes 4990 to 5009 include the damaged one. The result must be right whichever server is
        // picked first.
        EXPECT_EQ(ReadAll(stream, 4990, 20), content.substr(4990, 20));
        // Drops block 0 again, or the next read would come from the cache and ask no server.
        Streaming::InvalidateStreamRange(stream, 0, 1);
    }
    // Without this the case could pass with the good server alone and show nothing about refusal.
    EXPECT_GT(CountRequests(corrupt, "GET /data.blk.0"), 0);
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(StreamingEndToEnd, StalledServerIsLeftForTheNext) {
    crv_testing::ScriptedServer silent({}, crv_testing::ScriptedServer::SILENT);
    NginxServer good({served.Path(), "", "", ""});
    ASSERT_TRUE(good.Ok());
    Streaming::ManifestInfo* manager =
        Start({{"stall", "http://127.0.0.1:" + std::to_string(silent.Port()) + "/"}, {"good", Location(good.Port())}});
    // Both values are lowered so that giving up on the silent server fits within the 3 seconds
    // allowed per read; the usual timeout of 10000 ms would not.
    manager->GetServerList()->SetSwitchDelayMs(300);
    Streaming::Transport::SetRequestTimeoutMs(1500);
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(localPath.c_str(), File::kOpenRead, &stream));
    for (int block = 0; block < 6; ++block) {
        const auto started = std::chrono::steady_clock::now();
        // The offsets fall in blocks 0, 12, 24, 36, 48 and 61, so no read finds its block in the
        // cache from an earlier one.
        EXPECT_EQ(ReadAll(stream, static_cast<std::uint64_t>(block) * 200000, 10),
                  content.substr(static_cast<std::size_t>(block) * 200000, 10));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    }
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(StreamingEndToEnd, MissingRemoteCopyFailsWithItsMessage) {
    NginxServer nginx({served.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok());
    // At most two tries, and the server may be deactivated; both are checked below.
    Streaming::ManifestInfo* manager = Start({{"s1", Location(nginx.Port()), 2, 1}}, "gone.blk");
    File::StreamRecord* stream = nullptr;
    // Opening succeeds because the manifest alone says the file exists; the missing copy shows up
    // at the first read.
    ASSERT_TRUE(File::Open(localPath.c_str(), File::kOpenRead, &stream));
    EXPECT_EQ(ReadAll(stream, 0, 10), "<failed>");
    bool found = false;
    // Errors form a chain, and the transport's message may sit beneath those added by its callers,
    // so the whole chain is searched.
    for (const Debug::ErrorRecord* r = File::GetLastErrorRecord(); r; r = r->next) {
        if (r->text && std::strstr(r->text, "DownloadURL failed - File not found")) found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(CountRequests(nginx, "GET /gone.blk.0"), 2) << "max retry of the server";
    EXPECT_EQ(manager->servers["s1"].active.load(), 0) << "a server that may be deactivated is";
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(StreamingEndToEnd, LocalCopiesOnlyWhenAllowed) {
    // The plain copy read through a "file://" location: offsets map one to one.
    Start({{"disk", "file://" + served.Path() + "/plain/"}}, "data.bin");
    // The loader gave the entry a block layout, but the plain copy has no headers to strip or
    // check. It is cleared before the file is opened.
    Streaming::GetStreamingManager()->files.begin()->second.blockLayout = nullptr;
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(localPath.c_str(), File::kOpenRead, &stream));
    EXPECT_EQ(ReadAll(stream, 5000, 30), "<failed>") << "refused by default";
    // The switch takes effect on a stream that is already open, and the earlier refusal does not
    // stop the same range from being read now.
    Streaming::Transport::SetAllowFileUrls(true);
    EXPECT_EQ(ReadAll(stream, 5000, 30), content.substr(5000, 30));
    // Process-wide and not reset by the tear-down, so it is put back here.
    Streaming::Transport::SetAllowFileUrls(false);
    EXPECT_TRUE(File::Close(stream));
}

TEST_F(StreamingEndToEnd, DirectoryListingsAndDeletesShowManifestFiles) {
    NginxServer nginx({served.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok());
    Start({{"s1", Location(nginx.Port())}});
    // A real file beside the manifest one, which has not been opened and so exists only in the
    // manifest.
    cache.Write("game/zeta.txt", "on disk");
    struct Seen {
        std::vector<std::pair<std::string, bool>> entries;
    } seen;
    ASSERT_TRUE(File::ForEachFile(cache.File("game").c_str(), &seen,
                                  [](const File::ForEachEntry& e) {
                                      // The callback captures nothing; the list reaches it through
                                      // the context pointer, and returning true continues the
                                      // walk.
                                      static_cast<Seen*>(e.context)->entries.emplace_back(e.name, e.isDirectory);
                                      return true;
                                  },
                                  0));
    const std::vector<std::pair<std::string, bool>> expected = {{"data.bin", false}, {"zeta.txt", false}};
    // The order counts too: the manifest file and the one on disk come out as one list, each once.
    EXPECT_EQ(seen.entries, expected);
    EXPECT_TRUE(File::Delete(localPath.c_str())) << "nothing of the caller's to delete";
    // The deletion reports success yet leaves the manifest entry alone, so the path still shows as
    // a file.
    EXPECT_EQ(File::Exists(localPath.c_str()), File::kKindFile);
}

}  // namespace

// A counted unit reference kept past the shut-down keeps its unit: the cache
// file it holds still answers, and letting it go later frees it once.
TEST_F(StreamingEndToEnd, UnitReferenceOutlivesShutdown) {
    auto nginx = std::make_unique<NginxServer>(NginxServer::Options{served.Path(), "", "", ""});
    ASSERT_TRUE(nginx->Ok()) << nginx->Error();
    Start({{"s1", Location(nginx->Port())}});
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(localPath.c_str(), File::kOpenRead, &stream));
    EXPECT_EQ(ReadAll(stream, 0, 2 * kBlock), content.substr(0, 2 * kBlock));
    // The read after the shut-down must find both blocks in the cache file, so they have to be
    // written by now.
    ASSERT_TRUE(WaitPresent(stream, 2 * kBlock));
    Storage::StorageUnitRef kept = Streaming::StorageUnitForStream(stream);
    ASSERT_TRUE(kept);
    Storage::StorageUnitRef copy = kept;
    EXPECT_TRUE(File::Close(stream));
    Streaming::ShutdownStreaming();
    EXPECT_FALSE(Streaming::IsStreamingActive());

    EXPECT_TRUE(kept->IsRangePresent(0, 2 * kBlock));
    std::string bytes(100, '\0');
    std::uint64_t count = bytes.size();
    // Bytes 16334 to 16433 take 50 from block 0 and 50 from block 1. Both are present, so the unit
    // needs no transfer.
    ASSERT_TRUE(kept->FetchData(kBlock - 50, &count, bytes.data()));
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(bytes, content.substr(kBlock - 50, 100));
    // Drops one of the two references; the unit must survive until the other goes at the end of
    // the case.
    copy = Storage::StorageUnitRef();
    EXPECT_EQ(kept->Size(), content.size());
}

// A server that keeps trickling bytes is never idle, so only the low-speed
// rule ends its transfer; the read then fails over to the next server.
TEST_F(StreamingEndToEnd, TricklingServerFailsOverToTheNext) {
    crv_testing::ScriptedServer::Reply drip;
    drip.segments.push_back("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nConnection: close\r\n\r\n");
    // 2000 segments of 100 bytes add up to the announced 200000, so the reply is valid and merely
    // slow.
    drip.segments.insert(drip.segments.end(), 2000, std::string(100, 'x'));
    drip.pauseMs = 250;  // 400 bytes a second, for more than eight minutes
    drip.closeAfter = true;
    // Twenty replies, one for each possible turn of the loop below.
    crv_testing::ScriptedServer trickle(std::vector<crv_testing::ScriptedServer::Reply>(20, drip));
    NginxServer good({served.Path(), "", "", ""});
    ASSERT_TRUE(good.Ok()) << good.Error();
    // 400 bytes a second is under the 1024 limit, so the rule ends the transfer long before the
    // reply would finish.
    URL::SetLowSpeedRule(1024, 2);
    Start({{"a-trickle", Location(trickle.Port())}, {"b-good", Location(good.Port())}});
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(localPath.c_str(), File::kOpenRead, &stream));
    // Reads of block 0 until the trickling server has been asked at least once.
    for (int i = 0; i < 20 && trickle.Requests().empty(); ++i) {
        EXPECT_EQ(ReadAll(stream, 100, 10), content.substr(100, 10));
        Streaming::InvalidateStreamRange(stream, 0, 1);
    }
    // Makes sure the slow server really took part, as the reads would also succeed from the good
    // one alone.
    EXPECT_FALSE(trickle.Requests().empty());
    EXPECT_EQ(ReadAll(stream, 100, 10), content.substr(100, 10));
    EXPECT_TRUE(File::Close(stream));
    // The rule is process-wide and the tear-down does not touch it.
    URL::SetLowSpeedRule(1024, 20);
}

// The shut-down frees the records still open; a close that comes later, with
// the provider gone or installed anew, touches nothing of them.
TEST_F(StreamingEndToEnd, CloseAfterShutdownIsHarmless) {
    // Nothing is read in this case, so a port without a server will do.
    Start({{"s1", Location(crv_testing::FreePort())}});
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(localPath.c_str(), File::kOpenRead, &stream));
    // The same shared record opened twice, so two closes are still owed when the storage goes
    // away.
    File::StreamRecord* again = nullptr;
    ASSERT_TRUE(File::Open(localPath.c_str(), File::kOpenRead, &again));
    Streaming::ShutdownStreaming();
    // The record is already freed, so the close must not look inside it; both late closes still
    // report success.
    EXPECT_TRUE(File::Close(stream));
    EXPECT_TRUE(File::Close(again));

    Start({{"s1", Location(crv_testing::FreePort())}});
    File::StreamRecord* other = nullptr;
    ASSERT_TRUE(File::Open(localPath.c_str(), File::kOpenRead, &other));
    Streaming::ShutdownStreaming();
    Start({{"s1", Location(crv_testing::FreePort())}});
    // The provider now installed never issued this record and must not take it for one of its own.
    EXPECT_TRUE(File::Close(other)) << "a record of the storage before";
    File::StreamRecord* fresh = nullptr;
    ASSERT_TRUE(File::Open(localPath.c_str(), File::kOpenRead, &fresh));
    // The late close has left the new storage working: a fresh open still leads to a unit.
    EXPECT_TRUE(Streaming::StorageUnitForStream(fresh));
    EXPECT_TRUE(File::Close(fresh));
}
