// Cost of building one network-library log record with four arguments (no
// header, no dispatch) against snprintf of the same text into a 512-byte
// buffer, and of the whole log site (header and dispatch to one sink). Each
// side checks the text it made: the record and snprintf write the same text,
// and the sink receives one line per call ending in it.

#include <ovk/base/log.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

const char kExpected[] = "fetch data/ab/cd/abcdef0123456789 from cdn.example.test: 65536 bytes at deadbeef";

void BM_LogRecord(benchmark::State& state) {
    char buffer[512];
    const char* text = "";
    for (auto _ : state) {
        ovk::LogMessage m(ovk::LOG_LEVEL_INFO, "Downloader", "fetch %s from %s: %d bytes at %x", buffer, sizeof buffer);
        m.AppendString("data/ab/cd/abcdef0123456789");
        m.AppendString("cdn.example.test");
        m.AppendInt(65536);
        m.AppendUInt64(0xdeadbeefull);
        text = m.Finish();
        benchmark::DoNotOptimize(text);
    }
    if (std::strcmp(text, kExpected) != 0) state.SkipWithError("the record holds another text");
}

void BM_Snprintf(benchmark::State& state) {
    char buffer[512];
    for (auto _ : state) {
        std::snprintf(buffer, sizeof buffer, "fetch %s from %s: %d bytes at %llx", "data/ab/cd/abcdef0123456789",
                      "cdn.example.test", 65536, 0xdeadbeefull);
        benchmark::DoNotOptimize(buffer);
    }
    if (std::strcmp(buffer, kExpected) != 0) state.SkipWithError("snprintf wrote another text");
}

// Counts the lines that end in the expected text.
std::int64_t g_received = 0;
void Sink(void*, std::uint32_t, const char*, const char* text) {
    const std::size_t n = std::strlen(text), want = sizeof kExpected - 1;
    std::size_t end = n;
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    g_received += end >= want && std::memcmp(text + end - want, kExpected, want) == 0;
}

void BM_LogSite(benchmark::State& state) {
    static int cookie;
    g_received = 0;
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
    if (g_received != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("lines missing at the sink");
}

BENCHMARK(BM_LogRecord);
BENCHMARK(BM_Snprintf);
BENCHMARK(BM_LogSite);

}  // namespace

BENCHMARK_MAIN();
