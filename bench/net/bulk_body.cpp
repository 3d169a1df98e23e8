// A large body from nginx on loopback into a sink, through a plain and a TLS
// connection of the network library, timed against curl fetching the same
// file from the same server in the same run. Prints the ratios.
//   net_bulk_body [size in MiB, default 1024]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "crv_testing/peers.h"
#include "fetcher/http.h"
#include "net/tls.h"

using namespace ovk;

namespace {

// Steady time never steps back when the system clock is set; its zero is arbitrary, so only the
// difference of two calls means anything.
double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs one action of the loop at a time until a completion sets done. It is taken by reference so
// that a change made inside RunOne is seen here. False means the loop had nothing more to run
// first.
bool RunUntil(Network& network, const bool& done)
{
    while (!done)
        if (!network.GetDispatcher()->RunOne())
            return false;
    return true;
}

// Fetches the whole file; returns body bytes counted by the sink, 0 on failure.
uint64_t Fetch(Network& loop, Network& net, uint16_t port, const std::string& path)
{
    std::shared_ptr<NetworkConnection> c;
    if (net.NewConnection(&c, NetworkAddress::IPv4(127, 0, 0, 1, port), "localhost") != NET_OK)
        return 0;
    // The completions below write these two locals, so each operation is run to its end before the
    // next one reuses them.
    NetError result = NET_ERR_FAILURE;
    bool done = false;
    c->Connect(&result, Action([&] { done = true; }));
    if (!RunUntil(loop, done) || result != NET_OK)
        return 0;
    HTTPRequestHeader request;
    request.Start("GET", URL(("http://localhost" + path).c_str()), false);
    request.AddField("Connection", "close");
    request.Close();
    // Goes in as the length to send and comes back as the length sent, so a short send fails the
    // check below.
    uint32_t n = request.Size();
    done = false;
    c->Send(request.Data(), &n, &result, Action([&] { done = true; }));
    if (!RunUntil(loop, done) || result != NET_OK || n != request.Size())
        return 0;

    // Static, so 256 KiB stay off the stack, and shared by all calls: two fetches must not
    // overlap.
    static char buffer[256 * 1024];
    std::string header;
    // All ones in expected means that the response header is still incomplete.
    uint64_t body = 0, expected = ~uint64_t(0);
    uint64_t checksum = 0;
    for (;;) {
        // Reset each turn, because Recv replaces the capacity with the count received.
        uint32_t got = sizeof buffer;
        done = false;
        c->Recv(buffer, &got, &result, Action([&] { done = true; }));
        if (!RunUntil(loop, done) || result != NET_OK || got == 0)
            break;
        if (expected == ~uint64_t(0)) {
            header.append(buffer, got);
            // A result of zero or less means read on. Otherwise it is the header's length, and
            // what follows is body: 1000 bytes received with a header of 250 count as 750.
            int64_t end = FindHTTPHeaderEnd(header.data(), header.size());
            if (end <= 0)
                continue;
            HTTPResponseHeader parsed(header.data(), size_t(end));
            if (parsed.StatusCode() != 200)
                return 0;
            expected = parsed.contentLength;
            body = header.size() - size_t(end);
        } else {
            body += got;
            checksum += static_cast<unsigned char>(buffer[got - 1]);
        }
        // Stops on the count, without waiting for the server to close.
        if (body >= expected)
            break;
    }
    c->Close();
    if (checksum == 12345678)
        fprintf(stderr, " ");
    // A short or overlong body gives 0, and so does a header that never completed.
    return body == expected ? body : 0;
}

// Wall time with the start of the process included; -1 on failure, which the callers' t > 0 test
// drops.
double TimeCurl(const std::vector<std::string>& args)
{
    double start = Now();
    if (!crv_testing::RunProgram(args))
        return -1;
    return Now() - start;
}

} // namespace

int main(int argc, char** argv)
{
    uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
    crv_testing::TempDir dir("crv-bulk");
    crv_testing::TestCa ca(dir.Path());
    auto leaf = ca.Issue("localhost", {"localhost"});
    std::string www = dir.Path() + "/www";
    mkdir(www.c_str(), 0755);
    {
        // Real bytes, so both clients move the same data out of the page cache.
        std::ofstream out(www + "/body.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        // Multiplication comes before the shift: i = 1 gives 324027, whose low byte is 187.
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 2654435761u >> 13);
        for (uint64_t i = 0; i < mib; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    crv_testing::NginxServer nginx({www, leaf.cert, leaf.key, ""});
    if (!nginx.Ok()) {
        fprintf(stderr, "nginx: %s\n", nginx.Error().c_str());
        return 1;
    }
    SetTlsTrustFile(ca.CertFile());
    std::shared_ptr<Network> network, tls;
    CreateStandardNetwork(&network);
    // The TLS network sits on the plain one, whose dispatcher drives both; hence Fetch takes the
    // loop and the network separately.
    CreateTLSNetwork(&tls, network.get());

    std::string plainUrl = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/body.bin";
    std::string tlsUrl = "https://localhost:" + std::to_string(nginx.TlsPort()) + "/body.bin";
    // Warm the page cache and both paths once.
    TimeCurl({"curl", "-s", "-o", "/dev/null", plainUrl});

    const int rounds = 3;
    // Slots are curl plain, library plain, curl TLS, library TLS.
    double best[4] = {1e9, 1e9, 1e9, 1e9};
    for (int r = 0; r < rounds; ++r) {
        double t = TimeCurl({"curl", "-s", "-o", "/dev/null", plainUrl});
        if (t > 0)
            best[0] = std::min(best[0], t);
        // Taken before connecting, so the library pays for its connection as curl does.
        double start = Now();
        uint64_t got = Fetch(*network, *network, nginx.Port(), "/body.bin");
        if (got != mib << 20) {
            fprintf(stderr, "plain fetch failed (%llu bytes)\n", static_cast<unsigned long long>(got));
            return 1;
        }
        best[1] = std::min(best[1], Now() - start);
        t = TimeCurl({"curl", "-s", "--cacert", ca.CertFile(), "-o", "/dev/null", tlsUrl});
        if (t > 0)
            best[2] = std::min(best[2], t);
        start = Now();
        got = Fetch(*network, *tls, nginx.TlsPort(), "/body.bin");
        if (got != mib << 20) {
            fprintf(stderr, "TLS fetch failed (%llu bytes)\n", static_cast<unsigned long long>(got));
            return 1;
        }
        best[3] = std::min(best[3], Now() - start);
    }
    double bytes = double(mib << 20);
    auto rate = [&](double s) { return bytes / s / (1 << 20); };
    printf("body %llu MiB, best of %d\n", static_cast<unsigned long long>(mib), rounds);
    // Both move the same bytes, so curl's time over the library's is the throughput ratio: 0.6 s
    // against 0.5 s prints 1.20.
    printf("plain: curl %.0f MiB/s, library %.0f MiB/s, ratio %.2f\n", rate(best[0]), rate(best[1]),
           best[0] / best[1]);
    printf("tls:   curl %.0f MiB/s, library %.0f MiB/s, ratio %.2f\n", rate(best[2]), rate(best[3]),
           best[2] / best[3]);
    return 0;
}
