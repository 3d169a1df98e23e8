// MD5 throughput of the base library's and the network library's MD5 on 256 MiB
// held in memory, against OpenSSL on the same bytes in the same run: its
// command-line digest ("openssl dgst -md5" on a copy in /dev/shm, timed from
// outside, start-up included) and its library call. Prints the ratios last.
// Every side must produce the digest OpenSSL's library call gives.

#include <base/hash/md5.h>
#include <ovk/base/md5.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kSize = 256u << 20;

// Built on the first call and then shared, so every side hashes the same bytes. The seed is fixed,
// which repeats the data from run to run, and must not be zero, since these shifts and XORs would
// then yield only zeros.
const std::vector<unsigned char>& Data() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(kSize);
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (auto& b : d) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            b = static_cast<unsigned char>(x);
        }
        return d;
    }();
    return data;
}

using Digest = std::array<std::uint8_t, 16>;

// Serves both as a timed side and as the source of the expected digest. A failed call or a length
// other than 16 aborts, since no comparison would mean anything after it.
Digest OpenSslDigest(const unsigned char* data, std::size_t size) {
    Digest digest{};
    unsigned int length = 0;
    if (!EVP_Digest(data, size, digest.data(), &length, EVP_md5(), nullptr) || length != digest.size()) std::abort();
    return digest;
}

const Digest& Expected() {
    static const Digest digest = OpenSslDigest(Data().data(), Data().size());
    return digest;
}

std::string Hex(const Digest& digest) {
    std::string out;
    // Two hex digits and the terminating null. The zero padding keeps 0x0a as "0a", so a digest
    // always gives 32 characters.
    char byte[3];
    for (std::uint8_t b : digest) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        out += byte;
    }
    return out;
}

// Shortest time per label. main looks entries up by the same label text, so a label changed in a
// benchmark must change there too.
std::map<std::string, double> g_bestSeconds;

void Record(const char* name, double seconds) {
    // emplace leaves an existing entry alone and returns it, so times of 0.50, 0.45 and 0.48 s end
    // as 0.45.
    auto [it, fresh] = g_bestSeconds.emplace(name, seconds);
    if (!fresh && seconds < it->second) it->second = seconds;
}

// run returns the digest it computed.
template <typename F>
void Timed(benchmark::State& state, const char* name, F&& run) {
    // Data and the expected digest are fetched before the loop, so building them on first use is
    // not timed.
    const auto& data = Data();
    const Digest& expected = Expected();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Digest digest = run(data);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The benchmarks are registered with UseManualTime, so each pass must report its own time;
        // the digest comparison stays outside it.
        state.SetIterationTime(s);
        if (digest != expected) {
            // Leaving here skips Record, so the time of a wrong digest does not enter the ratios.
            state.SkipWithError("wrong digest");
            break;
        }
        Record(name, s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_CorvaneMd5(benchmark::State& state) {
    Timed(state, "base MD5", [](const auto& data) {
        Digest digest{};
        Corvane::MD5::Digest(digest.data(), data.data(), data.size());
        return digest;
    });
}

void BM_OvkMd5(benchmark::State& state) {
    Timed(state, "network library MD5", [](const auto& data) {
        Digest digest{};
        ovk::Md5Digest(digest.data(), data.data(), data.size());
        return digest;
    });
}

void BM_OpenSslLibraryMd5(benchmark::State& state) {
    Timed(state, "OpenSSL library MD5", [](const auto& data) { return OpenSslDigest(data.data(), data.size()); });
}

std::string g_file;

void BM_OpenSslDgst(benchmark::State& state) {
    // The copy is written once, before any timing, and main removes it. The process id in the name
    // keeps simultaneous runs apart.
    if (g_file.empty()) {
        g_file = "/dev/shm/md5_bench_" + std::to_string(getpid()) + ".bin";
        // The temporary stream closes at the end of this statement, so the data is flushed before
        // openssl opens the file.
        std::ofstream(g_file, std::ios::binary).write(reinterpret_cast<const char*>(Data().data()), kSize);
    }
    // The digest it printed is read back after the clock stops: "MD5(<file>)= <hex>".
    const std::string output = g_file + ".out";
    const std::string command = "openssl dgst -md5 " + g_file + " > " + output;
    // Returning the expected digest satisfies the check in Timed; the printed one is compared
    // below. Each pass overwrites the output file, so that comparison sees the last pass.
    Timed(state, "openssl dgst -md5", [&](const auto&) {
        if (std::system(command.c_str()) != 0) std::abort();
        return Expected();
    });
    std::ifstream in(output);
    const std::string printed{std::istreambuf_iterator<char>(in), {}};
    std::remove(output.c_str());
    if (printed.find("= " + Hex(Expected())) == std::string::npos) state.SkipWithError("openssl printed another digest");
}

// The pass count is fixed at five for each side, and the closing ratios use the fastest of them.
BENCHMARK(BM_CorvaneMd5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OvkMd5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenSslLibraryMd5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenSslDgst)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_file.empty()) std::remove(g_file.c_str());

    // A benchmark filter on the command line can leave a side out; its lookup then gives end() and
    // the ratios that need it are not printed.
    const auto reference = g_bestSeconds.find("openssl dgst -md5");
    const auto library = g_bestSeconds.find("OpenSSL library MD5");
    for (const char* ours : {"base MD5", "network library MD5"}) {
        const auto it = g_bestSeconds.find(ours);
        if (it == g_bestSeconds.end()) continue;
        // All sides hash the same number of bytes, so throughput is the inverse ratio of times:
        // 0.50 s for the reference against 0.40 s gives 1.250, and above 1 means faster than
        // OpenSSL.
        if (reference != g_bestSeconds.end())
            std::printf("%s: %.3f of openssl dgst -md5 throughput\n", ours, reference->second / it->second);
        if (library != g_bestSeconds.end())
            std::printf("%s: %.3f of the OpenSSL library's throughput\n", ours, library->second / it->second);
    }
    return 0;
}
