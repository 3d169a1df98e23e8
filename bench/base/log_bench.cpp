// Platform log lines written and flushed to a file, from 1 and 8 threads,
// against std::ofstream writing lines of the same size with a flush each.
#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>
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

void PlatformLog(benchmark::State& state) {
  if (state.thread_index() == 0) ostr::log::InitializeFileLog(Folder().string(), "bench.log");
  for (auto _ : state) OSTR_LOG(kMain, ostr::log::kInfo) << "progress " << 42 << ' ' << kPayload;
  if (state.thread_index() == 0) {
    state.SetItemsProcessed(state.iterations() * state.threads());
    ostr::log::Shutdown();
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
  }
}

BENCHMARK(PlatformLog)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(OfstreamFlushEachLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
