// A download with the downloader's default settings against servers that
// never answer, stop after half the body or drip a byte a second: how long
// until it ends with its error when they are the only servers, and how long
// it takes beside a good server, as a ratio to the good server alone in the
// same run.
//   net_bad_servers [object size in KiB, default 4096]
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "crv_testing/scripted_server.h"
#include "loopback_mirrors.h"

using namespace ovk;
using crv_testing::ScriptedServer;

namespace {

// One download of the object from the servers; its result and seconds.
DownloadError Download(const std::vector<std::string>& servers, uint64_t size, double* seconds)
{
    bench_net::LoopDownloader loop(servers);
    if (!loop.downloader)
        return DOWNLOAD_ERR_FAILURE;
    crv::intrusive_ptr<bench_net::CountingSink> sink(new bench_net::CountingSink);
    const double start = bench_net::Now();
    loop.Fetch("object.bin", sink.get());
    *seconds = bench_net::Now() - start;
    return sink->result == DOWNLOAD_OK && sink->bytes != size ? DOWNLOAD_ERR_FAILURE : sink->result;
}

std::string Local(const ScriptedServer& s) { return "http://127.0.0.1:" + std::to_string(s.Port()) + "/"; }

} // namespace

int main(int argc, char** argv)
{
    const uint64_t size = (argc > 1 ? strtoull(argv[1], nullptr, 10) : 4096) << 10;
    crv_testing::TempDir dir("crv-badsrv");
    const std::string www = dir.Path() + "/www";
    mkdir(www.c_str(), 0755);
    const std::string block = bench_net::PatternBlock(size);
    {
        std::ofstream out(www + "/object.bin", std::ios::binary);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    std::vector<ScriptedServer::Reply> half(40, {{header + block.substr(0, size / 2)}});
    ScriptedServer::Reply drip;
    drip.segments.push_back(header);
    for (int i = 0; i < 600; ++i)
        drip.segments.push_back(block.substr(size_t(i), 1));
    drip.pauseMs = 1000;
    ScriptedServer silent({}, ScriptedServer::SILENT);
    ScriptedServer halfBody(half);
    ScriptedServer dripping(std::vector<ScriptedServer::Reply>(40, drip));
    bench_net::LoopbackMirrors good;
    if (!good.Start(www))
        return 1;
    printf("one %llu KiB object, default downloader settings\n", static_cast<unsigned long long>(size >> 10));
    const struct {
        const char* name;
        std::vector<std::string> servers;
    } alone[] = {
        {"silent server alone", {Local(silent)}},
        {"half-body server alone", {Local(halfBody)}},
        {"dripping server alone", {Local(dripping)}},
        {"all three bad servers", {Local(silent), Local(halfBody), Local(dripping)}},
    };
    for (const auto& row : alone) {
        double s = 0;
        const DownloadError r = Download(row.servers, size, &s);
        printf("  %-24s %-28s after %6.1f s\n", row.name, GetDownloadErrorName(r), s);
    }
    double goodAlone = 0, beside = 0;
    const DownloadError a = Download({good.prefixes[0]}, size, &goodAlone);
    const DownloadError b = Download({Local(silent), Local(halfBody), Local(dripping), good.prefixes[0]}, size, &beside);
    printf("  good server alone        %-28s after %6.3f s\n", GetDownloadErrorName(a), goodAlone);
    printf("  good beside the three    %-28s after %6.3f s, ratio to the good one alone %.2f\n",
           GetDownloadErrorName(b), beside, beside / goodAlone);
    return 0;
}
