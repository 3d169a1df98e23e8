// Streamed reads of one file from nginx on loopback against the same work done
// by standard tools in the same run:
//   cold sequential read (download, per-block MD5, copy, queue) against
//     curl of the block-format file piped into md5sum;
//   warm read from the cache file against dd of that file;
//   16 KiB ranged reads of missing blocks against curl fetching the same
//     ranges over one kept-alive connection.
// Prints the ratios (> 1 means ours is faster) and the peak RSS. Every side
// is checked: the commands succeed, curl's digest is the file's, the cache
// file equals the served content and the ranged reads give its bytes; any
// failure makes the exit status 1.
//   stream_read [size in MiB, default 256]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "base/file/file.h"
#include "crv_testing/peers.h"
#include "streaming/manifest_info.h"
#include "streaming/partial_file.h"
#include "streaming/streaming_provider.h"

using namespace Corvane;

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool g_failed = false;

void Fail(const std::string& what) {
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    g_failed = true;
}

double TimeCommand(const std::string& command) {
    const double start = Now();
    if (std::system(command.c_str()) != 0) Fail(command);
    return Now() - start;
}

// The first word of a file (a digest that md5sum printed).
std::string FirstWord(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

bool Load(const std::string& root, const std::string& local, std::uint64_t size, std::uint16_t port) {
    Streaming::ManifestInfo* manager = Streaming::GetStreamingManager();
    auto& server = manager->servers["s"];
    server.name = "s";
    server.location = "http://127.0.0.1:" + std::to_string(port) + "/";
    manager->GetServerList()->AddServer(server.location);
    auto& layout = manager->blockLayouts["blocks"];
    layout.blockSize = 16384;
    auto& entry = manager->files[manager->GetPathId(local.c_str())];
    entry.localPath = local;
    for (char& c : entry.localPath) c = c == '/' ? '\\' : c;
    entry.remoteName = "f.blk";
    entry.size = size;
    entry.contentTag = 1;
    entry.blockLayout = &layout;
    entry.valid = true;
    Streaming::InstallStreamingProvider();
    return local.compare(0, root.size(), root) == 0;
}

// Reads the whole file in 1 MiB steps. The references hash (md5sum) or only
// read (dd); ours checks every block's digest on the way in, so it hashes
// nothing more here.
bool ReadSequential(File::StreamRecord* stream, std::uint64_t size) {
    std::string buffer(1 << 20, '\0');
    for (std::uint64_t offset = 0; offset < size;) {
        std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
        if (!File::ReadAt(stream, buffer.data(), offset, &count) || count == 0) return false;
        offset += count;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::uint64_t size = mib << 20;
    crv_testing::TempDir served("crv-bench-served"), cache("crv-bench-cache");
    {
        std::ofstream out(served.File("plain.bin"), std::ios::binary);
        std::mt19937_64 random(1);
        std::string chunk(1 << 20, '\0');
        for (std::uint64_t i = 0; i < mib; ++i) {
            for (std::size_t j = 0; j < chunk.size(); j += 8) {
                const std::uint64_t v = random();
                std::memcpy(&chunk[j], &v, 8);
            }
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }
    if (!crv_testing::RunProgram({"python3", std::string(CRV_REPO_ROOT) + "/archive/streaming/tests/make_block_format.py",
                                  served.File("plain.bin"), served.File("f.blk"), "16384", "0"})) {
        std::fprintf(stderr, "block format failed\n");
        return 1;
    }
    crv_testing::NginxServer nginx({served.Path(), "", "", ""});
    if (!nginx.Ok()) {
        std::fprintf(stderr, "nginx: %s\n", nginx.Error().c_str());
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/f.blk";
    TimeCommand("curl -sf -o /dev/null " + url);  // warm the page cache of the served file
    const std::string curlDigest = served.File("curl.md5"), fileDigest = served.File("file.md5");
    const double curlCold = TimeCommand("curl -sf " + url + " | md5sum > " + curlDigest);
    TimeCommand("md5sum " + served.File("f.blk") + " > " + fileDigest);
    if (FirstWord(curlDigest).empty() || FirstWord(curlDigest) != FirstWord(fileDigest)) Fail("curl's digest of the served file");

    const std::string local = cache.File("f.bin");
    Load(cache.Path(), local, size, nginx.Port());
    File::StreamRecord* stream = nullptr;
    if (!File::Open(local.c_str(), File::kOpenRead, &stream)) return 1;
    double start = Now();
    const bool coldOk = ReadSequential(stream, size);
    const double oursCold = Now() - start;
    while (!Streaming::IsRangeLocal(stream, 0, size)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    start = Now();
    const bool warmOk = ReadSequential(stream, size);
    const double oursWarm = Now() - start;
    File::Close(stream);
    Streaming::ShutdownStreaming();
    const double ddWarm = TimeCommand("dd if=" + local + " of=/dev/null bs=1M status=none");
    if (!coldOk || !warmOk) Fail("sequential reads");
    // The data part of the cache file (its bit set and trailer may follow).
    if (std::system(("cmp -s -n " + std::to_string(size) + " " + local + " " + served.File("plain.bin")).c_str()) != 0)
        Fail("the cache file differs from the served content");

    // Ranged reads of missing blocks: a fresh cache, 2000 random blocks.
    const int reads = 2000;
    std::mt19937 pick(5);
    std::vector<std::uint64_t> blocks(reads);
    for (auto& b : blocks) b = pick() % (size / 16384);
    {
        std::ofstream config(served.File("ranges.cfg"));
        for (std::uint64_t b : blocks) {
            const std::uint64_t first = b * (16384 + 32);
            config << "url = \"" << url << "\"\nrange = " << first << "-" << first + 16384 + 31
                   << "\noutput = \"/dev/null\"\n";
        }
    }
    const double curlRanges = TimeCommand("curl -sf -K " + served.File("ranges.cfg"));
    const std::string local2 = cache.File("g.bin");
    Load(cache.Path(), local2, size, nginx.Port());
    if (!File::Open(local2.c_str(), File::kOpenRead, &stream)) return 1;
    std::string block(16384, '\0');
    start = Now();
    int failed = 0;
    for (std::uint64_t b : blocks) {
        std::uint32_t count = 16384;
        if (!File::ReadAt(stream, block.data(), b * 16384, &count) || count != 16384) ++failed;
    }
    const double oursRanges = Now() - start;
    // The blocks read again (now from the cache) against the served content.
    {
        std::ifstream plain(served.File("plain.bin"), std::ios::binary);
        std::string expected(16384, '\0');
        for (std::uint64_t b : blocks) {
            std::uint32_t count = 16384;
            plain.seekg(static_cast<std::streamoff>(b * 16384));
            plain.read(expected.data(), 16384);
            if (!File::ReadAt(stream, block.data(), b * 16384, &count) || count != 16384 || block != expected) {
                Fail("a ranged read gave other bytes");
                break;
            }
        }
    }
    if (failed != 0) Fail("ranged reads");
    File::Close(stream);
    Streaming::ShutdownStreaming();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("size %llu MiB, cold ok %d, warm ok %d, ranged failures %d\n", static_cast<unsigned long long>(mib),
                coldOk, warmOk, failed);
    std::printf("cold sequential: ours %.3f s, curl|md5sum %.3f s, ratio %.2f\n", oursCold, curlCold,
                curlCold / oursCold);
    std::printf("warm sequential: ours %.3f s, dd %.3f s, ratio %.2f\n", oursWarm, ddWarm, ddWarm / oursWarm);
    std::printf("16 KiB ranged reads: ours %.0f/s, curl keep-alive %.0f/s, ratio %.2f\n", reads / oursRanges,
                reads / curlRanges, curlRanges / oursRanges);
    std::printf("peak RSS %ld KiB\n", usage.ru_maxrss);
    return g_failed ? 1 : 0;
}
