// Bytes the servers send per byte of a build, when the downloader fetches
// the build's objects one after another from three loopback nginx servers:
// a small build (13 objects, 47,796 bytes), a 26 MB build and one 1 GiB
// object, each with the servers at full speed and rate-limited. The
// reference is the build's own size; the servers' access logs give what
// they sent.
// Both with the first attempts asking one server at a time, as the update
// does, and raced.
//   net_served_bytes [1 GiB object's size in MiB, default 1024] [limit_rate, default 20m]
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "loopback_mirrors.h"

using namespace ovk;

namespace {

struct Build {
    const char* name;
    std::vector<uint64_t> sizes;
};

uint64_t Sum(const std::vector<uint64_t>& v)
{
    uint64_t s = 0;
    for (uint64_t x : v)
        s += x;
    return s;
}

// Fetches every object whole, one at a time, as the update does (its first
// attempts ask one server at a time); false on a failed download.
bool FetchAll(const bench_net::LoopbackMirrors& mirrors, const Build& build, uint32_t flags, double* seconds)
{
    bench_net::LoopDownloader loop(mirrors.prefixes);
    if (!loop.downloader)
        return false;
    bool ok = true;
    const double start = bench_net::Now();
    for (size_t i = 0; i < build.sizes.size() && ok; ++i) {
        crv::intrusive_ptr<bench_net::CountingSink> sink(new bench_net::CountingSink);
        loop.Fetch(std::string(build.name) + "/" + std::to_string(i), sink.get(), flags);
        ok = sink->result == DOWNLOAD_OK && sink->bytes == build.sizes[i];
    }
    *seconds = bench_net::Now() - start;
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    const uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
    const std::string limit = argc > 2 ? argv[2] : "20m";
    const std::vector<Build> builds = {
        {"small", {312, 1044, 2210, 3876, 980, 7400, 12288, 4096, 5120, 640, 2500, 3310, 4020}},
        {"medium", std::vector<uint64_t>(26, 1000000)},
        {"large", {mib << 20}},
    };
    crv_testing::TempDir dir("crv-served");
    const std::string www = dir.Path() + "/www";
    const std::string block = bench_net::PatternBlock(1 << 20);
    for (const auto& build : builds) {
        const std::string folder = www + "/" + build.name;
        std::string command = "mkdir -p " + folder;
        if (system(command.c_str()) != 0)
            return 1;
        for (size_t i = 0; i < build.sizes.size(); ++i) {
            std::ofstream out(folder + "/" + std::to_string(i), std::ios::binary);
            for (uint64_t left = build.sizes[i]; left > 0;) {
                const uint64_t n = std::min<uint64_t>(left, block.size());
                out.write(block.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
    }
    printf("bytes served by three loopback nginx servers per byte of the build, objects fetched one at a time\n");
    struct Mode {
        const char* name;
        uint32_t flags;
    };
    for (const Mode mode : {Mode{"one server a time", DOWNLOAD_FLAG_DISABLE_HOST_RACING}, Mode{"raced", 0u}}) {
        printf(" %s:\n", mode.name);
        for (const std::string& extra : {std::string(), "limit_rate " + limit + ";"}) {
            for (const auto& build : builds) {
                bench_net::LoopbackMirrors mirrors;
                if (!mirrors.Start(www, extra))
                    return 1;
                double seconds = 0;
                if (!FetchAll(mirrors, build, mode.flags, &seconds)) {
                    fprintf(stderr, "%s build: a download failed\n", build.name);
                    return 1;
                }
                const uint64_t size = Sum(build.sizes);
                const uint64_t served = bench_net::ServedToDownloader(mirrors);
                printf("  %-6s build, %11llu bytes, %s: served %11llu bytes, ratio %.2f, %.2f s\n", build.name,
                       static_cast<unsigned long long>(size), extra.empty() ? "full speed" : extra.c_str(),
                       static_cast<unsigned long long>(served), static_cast<double>(served) / static_cast<double>(size),
                       seconds);
            }
        }
    }
    return 0;
}
