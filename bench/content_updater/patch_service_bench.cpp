// Per-request time of the content updater's patch-service transfers against
// `curl -w '%{time_total}'` fetching the same table from the same nginx.
// Two figures: a request on a product whose network and connection exist
// (each sync after the first), and a fresh product per request (its network,
// downloader and connection made anew, as curl makes its connection).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bootstrapper/vaxo_product.h"
#include "crv_testing/patch_service.h"
#include "crv_testing/peers.h"

using namespace Bootstrapper;
using Clock = std::chrono::steady_clock;

namespace {

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

VaxoProduct::TransferSettings Settings()
{
    VaxoProduct::TransferSettings s;
    s.patchDomain = "localhost";
    s.downloader.disableProxy = true;
    s.downloader.statFile = nullptr;
    s.downloader.fetcherParams.statFile = nullptr;
    return s;
}

double TimeOne(VaxoProduct& product)
{
    std::string text;
    const auto start = Clock::now();
    const VaxoProduct::ErrorCode r = product.FetchPatchServiceTable("versions", text);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (r != VaxoProduct::ErrorCode::None || text.empty()) {
        std::fprintf(stderr, "transfer failed: %d\n", static_cast<int>(r));
        std::exit(1);
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    crv_testing::TempDir dir("crv-bench-ps");
    std::string table = "Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|BuildId!DEC:4\n## seqn = 1\n";
    for (const char* region : {"us", "eu", "kr", "cn", "tw"}) {
        table += std::string(region) + "|00112233445566778899aabbccddeeff|ffeeddccbbaa99887766554433221100|1234\n";
    }
    dir.Write("agent/versions", table);
    crv_testing::PatchService service(dir.Path());
    if (!service.Ok()) {
        std::fprintf(stderr, "patch service: %s\n", service.Error().c_str());
        return 1;
    }
    const std::string url = "http://us.localhost:1119/agent/versions";
    VaxoProduct::Parameters p("agent");
    p.branch = "us";

    std::vector<double> ours, fresh, curl;
    VaxoProduct warm(p, nullptr, [](VaxoProduct::ErrorCode, const std::string&) {}, Settings());
    TimeOne(warm);
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(TimeOne(warm));
        {
            // Construction and the shut-down at the end are not the request.
            VaxoProduct product(p, nullptr, [](VaxoProduct::ErrorCode, const std::string&) {}, Settings());
            fresh.push_back(TimeOne(product));
        }
        std::string out;
        if (!crv_testing::RunProgram({"curl", "-s", "-o", "/dev/null", "--noproxy", "*", "--resolve",
                                      "us.localhost:1119:127.0.0.1", "-w", "%{time_total}", url},
                                     &out)) {
            std::fprintf(stderr, "curl failed: %s\n", out.c_str());
            return 1;
        }
        curl.push_back(std::strtod(out.c_str(), nullptr) * 1000.0);
    }
    const double c = Median(curl), o = Median(ours), f = Median(fresh);
    std::printf("patch-service round trip, median of %d (%zu-byte table from nginx on 127.0.0.1:1119)\n", rounds,
                table.size());
    std::printf("  curl time_total (new connection)  %.3f ms\n", c);
    std::printf("  product, connection kept          %.3f ms  (%.2fx curl, %+.3f ms)\n", o, o / c, o - c);
    std::printf("  fresh product per request         %.3f ms  (%.2fx curl, %+.3f ms)\n", f, f / c, f - c);
    return 0;
}
