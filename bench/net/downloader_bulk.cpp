// One large object from three loopback nginx servers through the downloader
// into a discarding sink, timed against curl from one of them (and aria2c
// from all three when it is installed) in the same run, raced and asking one
// server at a time (as the update's first attempts do). Prints the ratios
// and the downloader's CPU seconds per GiB.
//   net_downloader_bulk [size in MiB, default 1024]
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "crv_testing/process_stats.h"
#include "loopback_mirrors.h"

using namespace ovk;
using bench_net::Now;

namespace {

// Wall time of the whole process, its start and exit included; -1 when it fails, which the t > 0
// tests below keep out of the best times.
double Time(const std::vector<std::string>& args)
{
    const double start = Now();
    return crv_testing::RunProgram(args) ? Now() - start : -1;
}

} // namespace

int main(int argc, char** argv)
{
    const uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
    crv_testing::TempDir dir("crv-dlbulk");
    const std::string www = dir.Path() + "/www";
    mkdir(www.c_str(), 0755);
    {
        std::ofstream out(www + "/body.bin", std::ios::binary);
        // The same 1 MiB block is written over and over, so memory use does not grow with the
        // object.
        const std::string block = bench_net::PatternBlock(1 << 20);
        for (uint64_t i = 0; i < mib; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    bench_net::LoopbackMirrors mirrors;
    if (!mirrors.Start(www))
        return 1;
    const std::vector<std::string>& urls = mirrors.prefixes;
    // Untimed: it brings the file into the page cache, so the first measured round does not pay
    // for that alone.
    Time({"curl", "-s", "-o", "/dev/null", urls[0] + "body.bin"});

    bench_net::LoopDownloader loop(urls);
    if (!loop.downloader)
        return 1;

    // Slots are the raced downloader, curl and aria2c; 1e9 gives way to the first good time.
    double best[3] = {1e9, 1e9, 1e9};
    double oneServer = 1e9;
    double cpu = 1e9;
    // The shell's exit status tells whether the program is on the path.
    const bool aria = crv_testing::RunProgram({"sh", "-c", "command -v aria2c >/dev/null"});
    for (int round = 0; round < 3; ++round) {
        const double t = Time({"curl", "-s", "-o", "/dev/null", urls[0] + "body.bin"});
        if (t > 0)
            best[1] = std::min(best[1], t);
        if (aria) {
            const double a = Time({"aria2c", "-q", "-x8", "-s8", "--allow-overwrite=true", "--file-allocation=none",
                                   "-d", "/dev/shm", "-o", "crv-aria.bin", urls[0] + "body.bin",
                                   urls[1] + "body.bin", urls[2] + "body.bin"});
            // Removed whether or not the run succeeded, so the next round starts from nothing and
            // the memory behind /dev/shm is given back.
            std::remove("/dev/shm/crv-aria.bin");
            if (a > 0)
                best[2] = std::min(best[2], a);
        }
        // A new sink for each fetch, so its byte count and result start afresh.
        crv::intrusive_ptr<bench_net::CountingSink> single(new bench_net::CountingSink);
        const double singleStart = Now();
        loop.Fetch("body.bin", single.get(), DOWNLOAD_FLAG_DISABLE_HOST_RACING);
        // A good result alone is not enough; the byte count must match too, or a short body would
        // pass as a fast one.
        if (single->result != DOWNLOAD_OK || single->bytes != mib << 20) {
            fprintf(stderr, "download failed: %s\n", GetDownloadErrorName(single->result));
            return 1;
        }
        oneServer = std::min(oneServer, Now() - singleStart);
        crv::intrusive_ptr<bench_net::CountingSink> sink(new bench_net::CountingSink);
        // Read right around the raced fetch, so neither the single-server fetch nor the curl and
        // aria2c processes add to it.
        const double cpuStart = crv_testing::SelfCpuSeconds();
        const double start = Now();
        loop.Fetch("body.bin", sink.get());
        const double elapsed = Now() - start;
        if (sink->result != DOWNLOAD_OK || sink->bytes != mib << 20) {
            fprintf(stderr, "download failed: %s\n", GetDownloadErrorName(sink->result));
            return 1;
        }
        best[0] = std::min(best[0], elapsed);
        // Minimum taken apart from the time's, so the two may come from different rounds.
        cpu = std::min(cpu, crv_testing::SelfCpuSeconds() - cpuStart);
    }
    // Scales CPU time to one GiB: 0.1 s for 256 MiB is 0.1 / 0.25 = 0.4.
    const double gib = static_cast<double>(mib) / 1024.0;
    printf("object: %llu MiB from 3 loopback nginx servers, best of 3\n", static_cast<unsigned long long>(mib));
    printf("downloader: %.3f s (%.1f MiB/s), %.3f CPU s per GiB\n", best[0], mib / best[0], cpu / gib);
    printf("curl -o /dev/null from one server: %.3f s; downloader / curl throughput ratio %.2f\n", best[1],
           best[1] / best[0]);
    if (aria)
        printf("aria2c -x8 -s8 from the three: %.3f s; downloader / aria2c throughput ratio %.2f\n", best[2],
               best[2] / best[0]);
    else
        printf("aria2c not installed: no aria2c reference in this run\n");
    // The line stays open for the aria2c part and is ended below in either case.
    printf("downloader asking one server at a time: %.3f s; against curl %.2f", oneServer, best[1] / oneServer);
    if (aria)
        printf(", against aria2c %.2f", best[2] / oneServer);
    printf("\n");
    return 0;
}
