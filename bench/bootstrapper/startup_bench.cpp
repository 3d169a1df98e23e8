// Start-up work of the setup program (texts, settings, error tables, options)
// against plain references over the same bytes on the same machine:
// a RapidJSON parse of the settings and a byte copy of the text tables.
// Each checks what it made: tables loaded, copies equal to their source, the
// settings read, the options parsed.
#include "bootstrapper/command_line.h"
#include "bootstrapper/error_codes.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/string_table.h"
#include "platform/resources.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Gives a view, not a copy, of the resource. The lookup's result is dereferenced at once, so the
// type and name must be ones that can be found. The benchmarks call this before their loops, which
// keeps the lookup out of the time.
std::span<const std::uint8_t> Resource(const char* type, const char* name)
{
    return *platform::FindResource(type, name);
}

void BM_StringTableLoad(benchmark::State& state)
{
    auto bytes = Resource("STRINGS", "STRINGS.BIN");
    for (auto _ : state) {
        // A new table for each pass, so its construction and destruction are timed along with the
        // load.
        Bootstrapper::StringTable table;
        if (!table.Load(bytes) || table.GetDefaultLocale().empty())
            state.SkipWithError("text table not loaded");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_StringTableLoad);

void BM_Reference_CopyStringTable(benchmark::State& state)
{
    auto bytes = Resource("STRINGS", "STRINGS.BIN");
    std::vector<std::uint8_t> copy;
    for (auto _ : state) {
        // The vector outlives the passes, so after the first one assign reuses its storage and the
        // time is that of the copy alone.
        copy.assign(bytes.begin(), bytes.end());
        benchmark::DoNotOptimize(copy.data());
    }
    // With both ends of both ranges given, a difference in length counts as a mismatch too.
    if (!std::equal(copy.begin(), copy.end(), bytes.begin(), bytes.end()))
        state.SkipWithError("the copy differs");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Reference_CopyStringTable);

void BM_ErrorTablesLoad(benchmark::State& state)
{
    for (auto _ : state) {
        // The tables are reached through static calls, not through an object made in the loop.
        // Finding one entry point for each of the two names shows that both tables were loaded.
        Bootstrapper::ErrorCodes::Load();
        if (!Bootstrapper::ErrorCodes::Find("AGT") || !Bootstrapper::ErrorCodes::Find("BTS"))
            state.SkipWithError("error tables not loaded");
        // Part of the timed pass: it drops the tables so that the next Load does not start with
        // those of the last.
        Bootstrapper::ErrorCodes::Clear();
    }
}
BENCHMARK(BM_ErrorTablesLoad);

void BM_Reference_CopyErrorTables(benchmark::State& state)
{
    // The two resources bear the names that the benchmark above looks up, which makes this copy
    // its reference.
    auto agt = Resource("ERRORS", "AGT.BIN");
    auto bts = Resource("ERRORS", "BTS.BIN");
    std::vector<std::uint8_t> a, b;
    for (auto _ : state) {
        a.assign(agt.begin(), agt.end());
        b.assign(bts.begin(), bts.end());
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
    if (!std::equal(a.begin(), a.end(), agt.begin(), agt.end()) || !std::equal(b.begin(), b.end(), bts.begin(), bts.end()))
        state.SkipWithError("the copies differ");
}
BENCHMARK(BM_Reference_CopyErrorTables);

void BM_SettingsInitialize(benchmark::State& state)
{
    for (auto _ : state) {
        // Declared inside the loop, so each pass reads the settings into a record of its own.
        Bootstrapper::SettingsData record;
        Bootstrapper::Settings::Initialize(record);
        if (!record.loaded)
            state.SkipWithError("settings not read");
    }
}
BENCHMARK(BM_SettingsInitialize);

void BM_Reference_RapidJsonParseSettings(benchmark::State& state)
{
    auto bytes = Resource("JSON", "SETTINGS.JSON");
    for (auto _ : state) {
        rapidjson::Document document;
        // The length is passed because a resource view promises no terminator. Only the document
        // tree is built; no setting is taken from it.
        document.Parse(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // An array or a bare number is valid JSON and parses without error, so the top level is
        // checked as well.
        if (document.HasParseError() || !document.IsObject())
            state.SkipWithError("settings not parsed");
    }
}
BENCHMARK(BM_Reference_RapidJsonParseSettings);

void BM_CommandLineParse(benchmark::State& state)
{
    // Made once, outside the time. The unknown option stands before --mode, so the check on mode
    // below also shows that parsing carries on past a name it does not know.
    const std::vector<std::string> arguments = {"--lang=deDE", "--session=abc", "--cmdver=2", "--elevated",
                                                "--gamepath=C:\\Games\\Varkesh", "--unknown=1", "--mode=setup",
                                                "--processpath=C:\\Users\\a\\setup.exe"};
    for (auto _ : state) {
        Bootstrapper::InstallerCommandLine options;
        options.Parse(arguments);
        // cmdver is compared as a number and the paths with their single backslashes, as the
        // literals' doubled ones are only C++ escapes.
        if (options.cmdver != 2 || options.language != "deDE" || !options.elevated || options.mode != "setup"
            || options.gamepath != "C:\\Games\\Varkesh" || options.session != "abc")
            state.SkipWithError("options parsed wrongly");
    }
}
BENCHMARK(BM_CommandLineParse);

}  // namespace

BENCHMARK_MAIN();
