// Salsa20/20 keystream XOR of 256 MiB (16 passes over a 16 MiB buffer, each at
// its own stream position) against libsodium's crypto_stream_salsa20_xor_ic
// doing the same passes. Before anything is timed both sides must produce the
// same bytes: for the timed calls themselves and for starts inside a block,
// short tails and a block counter crossing 2^32. Prints the ratio last.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "game/vaxo/ciphers.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kBuffer = 16u << 20;
constexpr size_t kPasses = 16;

const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kNonce[8] = {8, 7, 6, 5, 4, 3, 2, 1};

Bytes Data(size_t size)
{
    Bytes d(size);
    std::mt19937_64 rng(9);
    for (auto& b : d)
        b = static_cast<uint8_t>(rng());
    return d;
}

void OursPass(uint8_t* data, size_t size, uint64_t position)
{
    vaxo::Salsa20Crypt(kKey, sizeof kKey, kNonce, position, data, size);
}

// libsodium starts at whole blocks only: position must be a multiple of 64.
void SodiumPass(uint8_t* data, size_t size, uint64_t position)
{
    crypto_stream_salsa20_xor_ic(data, data, size, kNonce, position / 64, kKey);
}

// Our keystream from any byte position against the same bytes cut out of
// libsodium's keystream from the start of that block.
bool SameKeystream(uint64_t position, size_t size)
{
    const size_t skip = static_cast<size_t>(position % 64);
    Bytes ours(size, 0), theirs(skip + size, 0);
    OursPass(ours.data(), ours.size(), position);
    SodiumPass(theirs.data(), theirs.size(), position - skip);
    return std::equal(ours.begin(), ours.end(), theirs.begin() + static_cast<std::ptrdiff_t>(skip));
}

bool CheckBothSidesAgree()
{
    struct Case {
        uint64_t position;
        size_t size;
    };
    // Lengths around the one-, four- and eight-block steps; starts inside a
    // block; the 64-bit block counter carrying from its low word.
    const Case cases[] = {
        {0, 1},        {0, 63},       {0, 64},     {0, 65},           {0, 255},
        {0, 256},      {0, 511},      {0, 512},    {0, 4096 + 5},     {7, 1},
        {7, 57},       {7, 58},       {7, 600},    {63, 4096},        {64 * 1000 + 13, 1000},
        {(uint64_t{1} << 32) * 64 - 3 * 64 - 5, 2048},
    };
    for (const Case& c : cases) {
        if (!SameKeystream(c.position, c.size)) {
            std::fprintf(stderr, "keystream differs from libsodium at position %llu, %zu bytes\n",
                         static_cast<unsigned long long>(c.position), c.size);
            return false;
        }
    }
    // The timed calls themselves, once each on equal buffers.
    Bytes ours = Data(kBuffer), theirs = ours;
    for (size_t r = 0; r < kPasses; ++r) {
        OursPass(ours.data(), ours.size(), r * kBuffer);
        SodiumPass(theirs.data(), theirs.size(), r * kBuffer);
    }
    if (ours != theirs) {
        std::fprintf(stderr, "the timed passes differ from libsodium's\n");
        return false;
    }
    return true;
}

std::map<std::string, double> g_best;

template <typename Pass>
void Timed(benchmark::State& state, const char* name, Pass pass)
{
    Bytes data = Data(kBuffer);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t r = 0; r < kPasses; ++r)
            pass(data.data(), data.size(), r * kBuffer);
        benchmark::DoNotOptimize(data.data());
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        auto [it, fresh] = g_best.emplace(name, s);
        if (!fresh)
            it->second = std::min(it->second, s);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBuffer * kPasses));
}

void BM_Salsa20(benchmark::State& state) { Timed(state, "ours", OursPass); }
void BM_SodiumSalsa20(benchmark::State& state) { Timed(state, "libsodium", SodiumPass); }

BENCHMARK(BM_Salsa20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SodiumSalsa20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (sodium_init() < 0) {
        std::fprintf(stderr, "libsodium did not initialise\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!CheckBothSidesAgree())
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto ours = g_best.find("ours"), theirs = g_best.find("libsodium");
    if (ours != g_best.end() && theirs != g_best.end())
        std::printf("Salsa20: %.2f of libsodium's throughput (best of each)\n", theirs->second / ours->second);
    return 0;
}
