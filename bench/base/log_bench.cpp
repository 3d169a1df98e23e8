// Platform log lines written and flushed to a file, from 1 and 8 threads,
// against std::ofstream writing lines of the same size with a flush each.
// Both files must hold every line that was timed.
#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

#include "base/log/log.h"
#include "base/log/sinks.h"

namespace fs = boost::filesystem;

namespace {

const ostr::log::Source kMain("Main");
const std::string kPayload(50, 'p');

fs::path Folder() {
  static const fs::path folder = [] {
    fs::path p = fs::temp_directory_path() / fs::unique_path("logbench-%%%%-%%%%");
    fs::create_directories(p);
    return p;
  }();
  return folder;
}

// Lines of the file that hold the timed text.
std::int64_t LinesWithPayload(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::int64_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find("progress 42 " + kPayload) != std::string::npos;
  return count;
}

void PlatformLog(benchmark::State& state) {
  if (state.thread_index() == 0 && !ostr::log::InitializeFileLog(Folder().string(), "bench.log"))
    state.SkipWithError("no log file");
  for (auto _ : state) OSTR_LOG(kMain, ostr::log::kInfo) << "progress " << 42 << ' ' << kPayload;
  if (state.thread_index() == 0) {
    state.SetItemsProcessed(state.iterations() * state.threads());
    const std::string path = ostr::log::GetLogFilePath();
    ostr::log::Shutdown();
    if (LinesWithPayload(path) != state.iterations() * state.threads()) state.SkipWithError("lines missing from the log");
  }
}

std::mutex g_referenceLock;
std::ofstream g_reference;

// One shared stream under one lock, as the log's registry has.
void OfstreamFlushEachLine(benchmark::State& state) {
  if (state.thread_index() == 0) g_reference.open((Folder() / "reference.log").string(), std::ios::binary | std::ios::trunc);
  // Same length as a platform log line: level, 26-byte stamp, source, thread.
  const std::string line = "I 2026-12-18 12:34:56.000042 [Main] {1a2c} progress 42 " + kPayload + "\r\n";
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(g_referenceLock);
    g_reference << line;
    g_reference.flush();
  }
  if (state.thread_index() == 0) {
    state.SetItemsProcessed(state.iterations() * state.threads());
    g_reference.close();
    if (LinesWithPayload((Folder() / "reference.log").string()) != state.iterations() * state.threads())
      state.SkipWithError("lines missing from the file");
  }
}

BENCHMARK(PlatformLog)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(OfstreamFlushEachLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
