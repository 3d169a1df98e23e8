// Cost of building one network-library log record with four arguments (no
// header, no dispatch) against snprintf of the same text into a 512-byte
// buffer, and of the whole log site (header and dispatch to one sink).

#include <ovk/base/log.h>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

void BM_LogRecord(benchmark::State& state) {
    char buffer[512];
    for (auto _ : state) {
        ovk::LogMessage m(ovk::LOG_LEVEL_INFO, "Downloader", "fetch %s from %s: %d bytes at %x", buffer, sizeof buffer);
        m.AppendString("data/ab/cd/abcdef0123456789");
        m.AppendString("cdn.example.test");
        m.AppendInt(65536);
        m.AppendUInt64(0xdeadbeefull);
        benchmark::DoNotOptimize(m.Finish());
    }
}

void BM_Snprintf(benchmark::State& state) {
    char buffer[512];
    for (auto _ : state) {
        std::snprintf(buffer, sizeof buffer, "fetch %s from %s: %d bytes at %llx", "data/ab/cd/abcdef0123456789",
                      "cdn.example.test", 65536, 0xdeadbeefull);
        benchmark::DoNotOptimize(buffer);
    }
}

void Sink(void*, std::uint32_t, const char*, const char* text) { benchmark::DoNotOptimize(text); }

void BM_LogSite(benchmark::State& state) {
    static int cookie;
    ovk::RegisterLogSink(&cookie, "Downloader", &Sink);
    for (auto _ : state) {
        ovk::LogMessage m(ovk::LOG_LEVEL_INFO, "Downloader", __FILE__, __LINE__, "fetch %s from %s: %d bytes at %x");
        m.AppendString("data/ab/cd/abcdef0123456789");
        m.AppendString("cdn.example.test");
        m.AppendInt(65536);
        m.AppendUInt64(0xdeadbeefull);
        m.Send();
    }
    ovk::UnregisterLogSink(&cookie, nullptr);
}

BENCHMARK(BM_LogRecord);
BENCHMARK(BM_Snprintf);
BENCHMARK(BM_LogSite);

}  // namespace

BENCHMARK_MAIN();
