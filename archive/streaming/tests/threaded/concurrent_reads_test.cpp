// Readers on several threads race the downloads and the storage thread on one
// streamed file; every byte they get must be the file's.
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file/file.h"
#include "crv_testing/peers.h"
#include "streaming/streaming_provider.h"
#include "../streaming_fixture.h"

namespace {

using namespace Corvane;

// The cache folder starts empty, so the reads themselves must bring in the blocks while four
// threads ask for overlapping ones.
TEST(StreamingThreads, ReadersRaceDownloadsAndWrites) {
    crv_testing::TempDir served("crv-stream-threads"), cache("crv-stream-threads-cache");
    // 2097929 bytes make 128 full blocks of 16384 and a last one of 777, so reads also meet a
    // short final block.
    const std::string content = streaming_test::RandomBytes(2 * 1048576 + 777, 11);
    served.Write("plain.bin", content);
    ASSERT_TRUE(streaming_test::MakeBlockFormat(served.File("plain.bin"), served.File("f.blk"), 16384, 0));
    crv_testing::NginxServer nginx({served.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    const std::string local = cache.File("f.bin");
    Streaming::ManifestInfo* manager = Streaming::GetStreamingManager();
    ASSERT_TRUE(streaming_test::LoadManifest(
        manager, cache.Path(), {{"s", "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/"}}, 16384, 0,
        {{local, "", "f.blk", content.size(), 5, "blocks", {}}}));
    Streaming::InstallStreamingProvider();

    std::vector<std::thread> readers;
    // Each thread writes only its own element, which needs no lock because the vector is sized
    // before any thread starts.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            File::StreamRecord* stream = nullptr;
            if (!File::Open(local.c_str(), File::kOpenRead, &stream)) {
                bad[t] = -1;
                return;
            }
            std::mt19937 random(static_cast<unsigned>(t));
            for (int i = 0; i < 40; ++i) {
                const std::uint64_t offset = random() % content.size();
                // Up to 40000 bytes from an unaligned offset can touch four blocks.
                std::uint32_t count = static_cast<std::uint32_t>(1 + random() % 40000);
                std::string out(count, '\0');
                if (!File::ReadAt(stream, out.data(), offset, &count)) {
                    ++bad[t];
                    continue;
                }
                // Near the end, compare clips the expected side, so a read passes only if count
                // came back lowered: with 10 bytes left, a count still at 100 counts as bad.
                if (out.compare(0, count, content, offset, count) != 0) ++bad[t];
            }
            File::Close(stream);
        });
    }
    // Joining first makes the tallies readable here and has the streams closed before the
    // shutdown.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
    Streaming::ShutdownStreaming();
}

}  // namespace
