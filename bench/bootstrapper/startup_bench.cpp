// Start-up work of the setup program (texts, settings, error tables, options)
// against plain references over the same bytes on the same machine:
// a RapidJSON parse of the settings and a byte copy of the text tables.
#include "bootstrapper/command_line.h"
#include "bootstrapper/error_codes.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/string_table.h"
#include "platform/resources.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

namespace {

std::span<const std::uint8_t> Resource(const char* type, const char* name)
{
    return *platform::FindResource(type, name);
}

void BM_StringTableLoad(benchmark::State& state)
{
    auto bytes = Resource("STRINGS", "STRINGS.BIN");
    for (auto _ : state) {
        Bootstrapper::StringTable table;
        benchmark::DoNotOptimize(table.Load(bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StringTableLoad);

void BM_Reference_CopyStringTable(benchmark::State& state)
{
    auto bytes = Resource("STRINGS", "STRINGS.BIN");
    for (auto _ : state) {
        std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Reference_CopyStringTable);

void BM_ErrorTablesLoad(benchmark::State& state)
{
    for (auto _ : state) {
        Bootstrapper::ErrorCodes::Load();
        Bootstrapper::ErrorCodes::Clear();
    }
}
BENCHMARK(BM_ErrorTablesLoad);

void BM_Reference_CopyErrorTables(benchmark::State& state)
{
    auto agt = Resource("ERRORS", "AGT.BIN");
    auto bts = Resource("ERRORS", "BTS.BIN");
    for (auto _ : state) {
        std::vector<std::uint8_t> a(agt.begin(), agt.end()), b(bts.begin(), bts.end());
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
}
BENCHMARK(BM_Reference_CopyErrorTables);

void BM_SettingsInitialize(benchmark::State& state)
{
    for (auto _ : state) {
        Bootstrapper::SettingsData record;
        Bootstrapper::Settings::Initialize(record);
        benchmark::DoNotOptimize(record.loaded);
    }
}
BENCHMARK(BM_SettingsInitialize);

void BM_Reference_RapidJsonParseSettings(benchmark::State& state)
{
    auto bytes = Resource("JSON", "SETTINGS.JSON");
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        benchmark::DoNotOptimize(document.IsObject());
    }
}
BENCHMARK(BM_Reference_RapidJsonParseSettings);

void BM_CommandLineParse(benchmark::State& state)
{
    const std::vector<std::string> arguments = {"--lang=deDE", "--session=abc", "--cmdver=2", "--elevated",
                                                "--gamepath=C:\\Games\\Varkesh", "--unknown=1", "--mode=setup",
                                                "--processpath=C:\\Users\\a\\setup.exe"};
    for (auto _ : state) {
        Bootstrapper::InstallerCommandLine options;
        options.Parse(arguments);
        benchmark::DoNotOptimize(options.cmdver);
    }
}
BENCHMARK(BM_CommandLineParse);

}  // namespace

BENCHMARK_MAIN();
