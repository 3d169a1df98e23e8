// The base library's CRC-32 is zlib's; this shows the wrapper adds nothing.
// Both sides must give the standard check value of "123456789" and the same
// CRC of the timed data.

#include <base/hash/hash.h>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

namespace {

const std::vector<unsigned char>& Data() {
    static const std::vector<unsigned char> data(64u << 20, 0x5a);
    return data;
}

constexpr char kCheckInput[] = "123456789";
constexpr unsigned long kCheckValue = 0xCBF43926;  // CRC-32 (ISO-HDLC) of kCheckInput

unsigned long Base(const unsigned char* data, std::size_t size) { return Corvane::Hash::CRC32(data, size, 0); }
unsigned long Zlib(const unsigned char* data, std::size_t size) { return crc32_z(0, data, size); }

template <unsigned long (*Crc)(const unsigned char*, std::size_t), unsigned long (*Other)(const unsigned char*, std::size_t)>
void Timed(benchmark::State& state) {
    const auto* check = reinterpret_cast<const unsigned char*>(kCheckInput);
    if (Crc(check, sizeof kCheckInput - 1) != kCheckValue) state.SkipWithError("wrong check value");
    unsigned long crc = 0;
    for (auto _ : state) {
        crc = Crc(Data().data(), Data().size());
        benchmark::DoNotOptimize(crc);
    }
    if (crc != Other(Data().data(), Data().size())) state.SkipWithError("differs from the other side");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Data().size()));
}

void BM_BaseCrc32(benchmark::State& state) { Timed<Base, Zlib>(state); }
void BM_ZlibCrc32(benchmark::State& state) { Timed<Zlib, Base>(state); }

BENCHMARK(BM_BaseCrc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
