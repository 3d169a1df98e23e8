// A reader killed at any point leaves a cache whose present blocks are all
// good: the next process reuses them and fetches only the rest. The child is
// this test program run again, reading until it kills itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file/file.h"
#include "crv_testing/peers.h"
#include "streaming/streaming_provider.h"
#include "streaming_fixture.h"

namespace {

using namespace Corvane;
constexpr std::uint32_t kSplitMeta = 0x8000;
constexpr std::size_t kSize = 1048576 + 4321;

std::string Content() { return streaming_test::RandomBytes(kSize, 21); }

void Load(const std::string& root, const std::string& local, std::uint16_t port) {
    ASSERT_TRUE(streaming_test::LoadManifest(Streaming::GetStreamingManager(), root,
                                             {{"s", "http://127.0.0.1:" + std::to_string(port) + "/"}}, 16384, 0,
                                             {{local, "", "k.blk", kSize, 3, "blocks", {}}}));
    Streaming::InstallStreamingProvider();
}

// Run only as the child: reads 16 KiB steps and dies after the given number.
TEST(StreamingKillChild, ReadUntilKilled) {
    const char* spec = std::getenv("CRV_STREAM_KILL");
    if (!spec) GTEST_SKIP() << "runs as the child of StreamingKill";
    char root[512], local[512];
    int port = 0, steps = 0;
    ASSERT_EQ(std::sscanf(spec, "%511s %511s %d %d", root, local, &port, &steps), 4);
    Load(root, local, static_cast<std::uint16_t>(port));
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(local, File::kOpenRead | kSplitMeta, &stream));
    std::string buffer(20000, '\0');
    for (int i = 0;; ++i) {
        if (i == steps) ::kill(::getpid(), SIGKILL);
        std::uint32_t count = static_cast<std::uint32_t>(buffer.size());
        File::ReadAt(stream, buffer.data(), (static_cast<std::uint64_t>(i) * 7919 * 16) % kSize, &count);
    }
}

TEST(StreamingKill, CacheSurvivesKilledReaders) {
    crv_testing::TempDir served("crv-stream-kill"), cache("crv-stream-kill-cache");
    const std::string content = Content();
    served.Write("plain.bin", content);
    ASSERT_TRUE(streaming_test::MakeBlockFormat(served.File("plain.bin"), served.File("k.blk"), 16384, 0));
    crv_testing::NginxServer nginx({served.Path(), "", "", ""});
    ASSERT_TRUE(nginx.Ok()) << nginx.Error();
    const std::string local = cache.File("k.bin");
    for (int steps : {3, 17, 40}) {
        // Everything the child needs is made before the fork: it only executes.
        const std::string entry = "CRV_STREAM_KILL=" + cache.Path() + " " + local + " " +
                                  std::to_string(nginx.Port()) + " " + std::to_string(steps);
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        char name[] = "child", filter[] = "--gtest_filter=StreamingKillChild.ReadUntilKilled";
        char* args[] = {name, filter, nullptr};
        const pid_t child = ::fork();
        if (child == 0) {
            ::execve("/proc/self/exe", args, env.data());
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }
    // Whatever the killed readers left marked present must be the file's bytes.
    Load(cache.Path(), local, nginx.Port());
    File::StreamRecord* stream = nullptr;
    ASSERT_TRUE(File::Open(local.c_str(), File::kOpenRead | kSplitMeta, &stream));
    EXPECT_GT(Streaming::StorageUnitForStream(stream)->BackingStore()->GetPresentBytes(), 0u)
        << "blocks of earlier runs are reused";
    std::string out(kSize, '\0');
    std::uint32_t count = static_cast<std::uint32_t>(kSize);
    ASSERT_TRUE(File::ReadAt(stream, out.data(), 0, &count));
    EXPECT_EQ(count, kSize);
    EXPECT_TRUE(out == content);
    File::Close(stream);
    Streaming::ShutdownStreaming();
}

}  // namespace
