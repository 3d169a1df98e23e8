// Each measured path next to its plain reference on the same data:
//   ReadAt4K (file API chain) vs RawPread4K
//   VerifySignature32M vs Sha256Of32M (the digest work the check cannot avoid)
//   ApplyBsdiff16M vs AddLoop16M (the same byte-wise adds of the difference block)
// Each checks the result of what it timed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/patch/patch.h"
#include "base/process/process.h"
#include "crv_testing/code_signing.h"
#include "signtool/signtool.h"

namespace {

// Input files shared by the file and signature benchmarks, in a temporary directory that goes with
// the object. The signed file starts as the first 32 MiB of the same random bytes.
struct Fixture {
    crv_testing::CodeSigningCa ca;
    std::string dir;
    std::string data;      // 64 MiB of random bytes
    std::string signedExe; // 32 MiB, signed
    Fixture() {
        char pattern[] = "/tmp/crvbench.XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
        dir = ::mkdtemp(pattern);
        std::vector<char> bytes(64u << 20);
        std::mt19937_64 rng(7);
        for (auto& b : bytes) b = static_cast<char>(rng());
        data = dir + "/data.bin";
        std::ofstream(data, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        signedExe = dir + "/agent.exe";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before SignFile opens it by path.
        std::ofstream(signedExe, std::ios::binary).write(bytes.data(), 32 << 20);
        if (!ca.Ok()) std::abort();
        std::string error;
        signtool::SignOptions options{ca.LeafCert(), ca.LeafKey(), ""};
        if (!signtool::SignFile(signedExe, options, &error)) std::abort();
        // Makes the root of the CA that signed the file the trusted one; VerifySignature32M relies
        // on this to get status 0.
        Corvane::Process::SetTrustStore(ca.RootFile(), "");
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& F() {
    // Built on the first call and kept until the program exits, when the destructor removes the
    // directory.
    static Fixture f;
    return f;
}

void ReadAt4K(benchmark::State& state) {
    Corvane::File::StreamRecord* s = nullptr;
    Corvane::File::Open(F().data.c_str(), Corvane::File::kOpenRead | Corvane::File::kOpenExisting, &s);
    char buffer[4096];
    std::uint64_t offset = 0;
    for (auto _ : state) {
        // Set again for each read, since ReadAt takes the count by pointer and the check below
        // reads back how much arrived.
        std::uint32_t count = sizeof buffer;
        if (!Corvane::File::ReadAt(s, buffer, offset, &count) || count != sizeof buffer) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer);
        // Walks the file in order and wraps after 16384 reads (64 MiB / 4096). The file size is a
        // multiple of 4096, so no read crosses the end.
        offset = (offset + 4096) % (64u << 20);
    }
    Corvane::File::Close(s);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}

void RawPread4K(benchmark::State& state) {
    int fd = ::open(F().data.c_str(), O_RDONLY);
    char buffer[4096];
    off_t offset = 0;
    for (auto _ : state) {
        // pread takes its offset as an argument, as ReadAt does, so neither side needs a seek.
        if (::pread(fd, buffer, sizeof buffer, offset) != static_cast<ssize_t>(sizeof buffer)) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer);
        offset = (offset + 4096) % (64 << 20);
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}

void VerifySignature32M(benchmark::State& state) {
    for (auto _ : state) {
        auto r = Corvane::Process::VerifySignature(F().signedExe.c_str());
        if (r.status != 0) state.SkipWithError("not trusted");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (32 << 20));
}

void Sha256Of32M(benchmark::State& state) {
    std::ifstream in(F().signedExe, std::ios::binary);
    for (auto _ : state) {
        // Read and hash, as the check does.
        std::vector<char> bytes(32u << 20);
        int fd = ::open(F().signedExe.c_str(), O_RDONLY);
        if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) state.SkipWithError("short read");
        ::close(fd);
        unsigned char digest[32];
        unsigned int length = 0;
        // EVP_Digest returns 0 on failure, and a SHA-256 digest is 32 bytes long.
        if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) || length != 32)
            state.SkipWithError("digest failed");
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (32 << 20));
}

// Builds a patch stream that ApplyBinaryDifference accepts: magic, three 64-bit sizes, one control
// triple of 32-bit values, then size difference bytes, each 1.
std::vector<std::uint8_t> MakeBsdiff(std::size_t size) {
    // One triple: the whole target as a difference against the source.
    std::vector<std::uint8_t> out = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    // Least significant byte first: 12 becomes 0x0C followed by seven zero bytes.
    auto put64 = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // The control block is 12 bytes, three 32-bit values. The difference block and the target are
    // both size bytes long, so the same number follows twice.
    put64(12);
    put64(size);
    put64(size);
    // Add size bytes of difference to the source, copy no extra bytes, move the source by nothing.
    // The fields are 32 bits wide, so size must fit in them.
    for (std::uint32_t v : {static_cast<std::uint32_t>(size), 0u, 0u}) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // Keeps the header and appends size bytes of value 1, the difference block.
    out.resize(out.size() + size, 1);
    return out;
}

// Every byte of the target: source 3 plus difference 1.
bool AllFours(const std::vector<std::uint8_t>& target) {
    return std::all_of(target.begin(), target.end(), [](std::uint8_t b) { return b == 4; });
}

constexpr std::size_t kPatchSize = 16u << 20;
// Comes to 44 bytes, the offset of the difference block. It must change together with the layout
// MakeBsdiff writes, or AddLoop16M would add header bytes.
constexpr std::size_t kBsdiffHeader = 8 + 3 * 8 + 3 * 4;  // magic, three sizes, one control triple

void ApplyBsdiff16M(benchmark::State& state) {
    // Static because the library may call this function several times while it settles the
    // iteration count; the stream is built once.
    static const std::vector<std::uint8_t> stream = MakeBsdiff(kPatchSize);
    // The target starts as zeros, so the AllFours check cannot pass unless the patch wrote every
    // byte.
    std::vector<std::uint8_t> source(kPatchSize, 3), target(kPatchSize);
    for (auto _ : state) {
        if (!Corvane::Patch::ApplyBinaryDifference(stream.data(), stream.size(), target.data(), kPatchSize,
                                                   source.data(), kPatchSize))
            state.SkipWithError("patch refused");
        benchmark::DoNotOptimize(target.data());
    }
    // Checked after the loop, so the scan of 16 MiB is not part of the measured time.
    if (!AllFours(target)) state.SkipWithError("wrong target");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPatchSize));
}

// What the patch's difference block asks for, as a plain loop over the same
// bytes: target = source + difference.
void AddLoop16M(benchmark::State& state) {
    static const std::vector<std::uint8_t> stream = MakeBsdiff(kPatchSize);
    // Skips the header, leaving kPatchSize bytes of value 1 to add.
    const std::uint8_t* difference = stream.data() + kBsdiffHeader;
    std::vector<std::uint8_t> source(kPatchSize, 3), target(kPatchSize);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kPatchSize; ++i)
            target[i] = static_cast<std::uint8_t>(source[i] + difference[i]);
        // Makes the compiler treat the target as used, so it cannot drop the stores of a pass.
        benchmark::DoNotOptimize(target.data());
    }
    if (!AllFours(target)) state.SkipWithError("wrong target");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPatchSize));
}

}  // namespace

BENCHMARK(ReadAt4K);
BENCHMARK(RawPread4K);
// These four handle 16 or 32 MiB per iteration, so they report in milliseconds; the 4 KiB reads
// keep the default nanoseconds.
BENCHMARK(VerifySignature32M)->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256Of32M)->Unit(benchmark::kMillisecond);
BENCHMARK(ApplyBsdiff16M)->Unit(benchmark::kMillisecond);
BENCHMARK(AddLoop16M)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
