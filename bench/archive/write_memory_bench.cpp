// Writing one 1 GiB file into an archive, in sectored (zlib) and plain form,
// against references doing the same work in the same run: compress2() over
// the same sectors, and write() of the same bytes to a loose file. Each write
// runs in a child process that reports the growth of its peak resident size
// ("peak_MiB"), so the figure is the write's alone; the child also checks
// the file it wrote against the MD5 of the content.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/file_api.h"
#include "base/hash/md5.h"
#include "child_peak.h"

using namespace Corvane::Rikkal;

namespace {

constexpr std::uint32_t kPiece = 1u << 20;
constexpr std::uint32_t kPieces = 1024;
constexpr std::uint32_t kSector = 4096;

using archive_test::StatusKiB;

// Eight distinct pieces, made before anything is timed or measured, cycled
// through the file: making text costs more than compressing it.
const std::vector<std::uint8_t>& Piece(std::uint32_t i)
{
    static const std::vector<std::vector<std::uint8_t>> pieces = [] {
        std::vector<std::vector<std::uint8_t>> p(8);
        for (std::uint32_t k = 0; k < p.size(); ++k) archive_test::TextPiece(k, kPiece, &p[k]);
        return p;
    }();
    return pieces[i % pieces.size()];
}

std::filesystem::path Dir()
{
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("rkl_write_bench_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

struct Result {
    double seconds = -1;
    long peakKiB = -1;
};

enum class Work { kSectors, kPlain, kCompressReference, kWriteReference };

// One run of the work, timed and measured.
Result DoWork(Work work)
{
    GetGlobalConfig().repairOnDemandOff = true;
    Piece(0);
    std::vector<std::uint8_t> piece(kPiece);
    std::vector<std::uint8_t> coded(compressBound(kSector));
    const auto path = Dir() / "big.rkl";
    std::filesystem::remove(path);
    Corvane::MD5 md5;
    Corvane::MD5::Init(md5);
    const long start = StatusKiB("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    std::uint64_t handle = 0;
    FileRef* f = nullptr;
    int fd = -1;
    if (work == Work::kSectors || work == Work::kPlain) {
        CreateOptions options;
        if (work == Work::kPlain) options.pairs.clear();
        ok = CreateArchive(path.c_str(), 3, kSector, 0, 0, &handle) &&
             RklFileCreateFileEx("big", kPiece * kPieces, handle, options, &f);
    } else if (work == Work::kWriteReference) {
        fd = ::open((Dir() / "loose.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ok = fd >= 0;
    }
    for (std::uint32_t i = 0; i < kPieces && ok; ++i) {
        const std::vector<std::uint8_t>& content = Piece(i);
        Corvane::MD5::Update(md5, content.data(), content.size());
        switch (work) {
        case Work::kSectors:
        case Work::kPlain: ok = RklFileWriteFile(f, content.data(), kPiece); break;
        case Work::kCompressReference:
            for (std::uint32_t at = 0; at < kPiece && ok; at += kSector) {
                uLongf n = coded.size();
                ok = compress2(coded.data(), &n, content.data() + at, kSector, Z_DEFAULT_COMPRESSION) == Z_OK;
            }
            break;
        case Work::kWriteReference: ok = ::write(fd, content.data(), kPiece) == static_cast<ssize_t>(kPiece); break;
        }
    }
    if (f) ok = RklFileCloseFile(f) && ok;
    if (handle) ok = ReleaseArchive(GetArchivePtr(false, handle)) && ok;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    Result r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peakKiB = StatusKiB("VmHWM:") - start;
    if (handle && ok) {
        // The file reads back as the content (outside the timed and measured part).
        std::uint8_t want[16], got[16];
        Corvane::MD5::Final(md5, want);
        Corvane::MD5 back;
        Corvane::MD5::Init(back);
        ok = OpenArchive(path.c_str(), 0, &handle) == OpenResult::kOk &&
             RklFileOpenFile("big", handle, 0, &f) == 1;
        std::uint32_t n = 0;
        while (ok && RklFileReadFile(f, piece.data(), kPiece, &n) && n > 0) Corvane::MD5::Update(back, piece.data(), n);
        Corvane::MD5::Final(back, got);
        ok = ok && std::memcmp(want, got, 16) == 0;
        if (f) RklFileCloseFile(f);
        ReleaseArchive(GetArchivePtr(false, handle));
    }
    std::filesystem::remove(path);
    std::filesystem::remove(Dir() / "loose.bin");
    if (!ok) r.seconds = -1;
    return r;
}

// The work, in a child; the parent gets its time and peak growth.
Result RunInChild(Work work)
{
    return archive_test::InChild([work] { return DoWork(work); }, Result{});
}

void Report(benchmark::State& state, Work work)
{
    for (auto _ : state) {
        const Result r = RunInChild(work);
        if (r.seconds < 0) {
            state.SkipWithError("the write failed or read back wrong");
            break;
        }
        state.SetIterationTime(r.seconds);
        state.counters["peak_MiB"] = static_cast<double>(r.peakKiB) / 1024.0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPiece * kPieces);
}

void BM_WriteGiBSectors(benchmark::State& state) { Report(state, Work::kSectors); }
void BM_Compress2GiBReference(benchmark::State& state) { Report(state, Work::kCompressReference); }
void BM_WriteGiBPlain(benchmark::State& state) { Report(state, Work::kPlain); }
void BM_WriteLooseGiBReference(benchmark::State& state) { Report(state, Work::kWriteReference); }

}  // namespace

BENCHMARK(BM_WriteGiBSectors)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compress2GiBReference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteGiBPlain)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLooseGiBReference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(Dir());
    return 0;
}
