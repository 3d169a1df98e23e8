// The base library's CRC-32 is zlib's; this shows the wrapper adds nothing.

#include <base/hash/hash.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

namespace {

const std::vector<unsigned char>& Data() {
    static const std::vector<unsigned char> data(64u << 20, 0x5a);
    return data;
}

void BM_BaseCrc32(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Corvane::Hash::CRC32(Data().data(), Data().size(), 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data().size()));
}

void BM_ZlibCrc32(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, Data().data(), Data().size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data().size()));
}

BENCHMARK(BM_BaseCrc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
