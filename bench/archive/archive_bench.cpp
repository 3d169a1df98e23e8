// Archive reads, writes, table look-ups and checksum reads, each beside a
// reference doing the same work: uncompress() over the same sectors, a plain
// read loop over the same bytes, compress2() over the same sectors,
// std::unordered_map over the same names and MD5 over the same bytes. Before
// timing, each read is checked once against the content it must give; the
// timed calls are checked by their results.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/archive.h"
#include "archive/compact_tables.h"
#include "archive/file_api.h"
#include "archive/scomp.h"
#include "base/hash/hash.h"
#include "base/hash/md5.h"

using namespace Corvane::Rikkal;

namespace {

// 32 MiB, a whole multiple of both the sector (8,192 of them) and the 1 MiB write piece (32 of
// them). The loops that step through the content rely on this: they always take full pieces and
// would otherwise read past its end.
constexpr std::size_t kFileSize = 32u << 20;
constexpr std::uint32_t kSector = 4096;

// A fixture that cannot be built makes every figure meaningless: stop.
void Require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "archive_bench: failed %s\n", what);
        std::exit(1);
    }
}

// Makes compressible content that is the same in every run, thanks to the fixed seed. Repeated
// words compress well, while a random byte after about one word in 16 keeps the data from being
// too regular.
std::vector<std::uint8_t> TextLike(std::size_t n)
{
    std::mt19937 rng(7);
    static const char* words[] = {"archive ", "sector ", "table ", "hash ", "block ", "zlib ", "stream ", "file "};
    std::vector<std::uint8_t> b;
    b.reserve(n);
    while (b.size() < n) {
        const char* w = words[rng() % 8];
        for (const char* p = w; *p && b.size() < n; ++p) b.push_back(static_cast<std::uint8_t>(*p));
        if (rng() % 16 == 0) b.push_back(static_cast<std::uint8_t>(rng()));
    }
    // The random byte is added without a check against n, so the buffer can end one byte too long;
    // this trims it.
    b.resize(n);
    return b;
}

// Everything the 32 MiB benchmarks share: the content in memory, the same bytes as a loose file,
// one archive holding them both compressed and stored, a second archive with chunk digests, and
// the coded sectors for the inflate reference.
struct Fixture {
    std::filesystem::path dir;
    std::filesystem::path archive;
    std::filesystem::path loose;
    std::vector<std::uint8_t> content = TextLike(kFileSize);
    std::vector<std::vector<std::uint8_t>> sectors;  // coded as the archive codes them
    std::uint64_t handle = 0;
    std::filesystem::path digested;  // the same stored file with chunk digests
    std::uint64_t digestedHandle = 0;

    Fixture()
    {
        // Tables sets this as well, because with a benchmark filter either of the two may be built
        // without the other.
        GetGlobalConfig().repairOnDemandOff = true;
        // The random suffix keeps runs at the same time out of each other's folder.
        dir = std::filesystem::temp_directory_path() / ("rkl_bench_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
        archive = dir / "a.rkl";
        loose = dir / "loose.bin";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // it is read.
        std::ofstream(loose, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), kFileSize);
        std::uint64_t h = 0;
        CreateOptions plain;
        // With no method pairs the file is kept uncompressed, while a default CreateOptions is
        // used for the compressed one.
        plain.pairs.clear();
        Require(CreateArchive(archive.c_str(), 3, kSector, 0, 0, &h) && Write(h, "zlib", CreateOptions{}) &&
                    Write(h, "stored", plain),
                "writing the archive");
        // The writing handle is let go before the archive is opened by its path, so the benchmarks
        // read what a later user of the file would read.
        ReleaseArchive(GetArchivePtr(false, h));
        Require(OpenArchive(archive.c_str(), 0, &handle) == OpenResult::kOk, "opening the archive");
        digested = dir / "d.rkl";
        // Besides the path, the 16384 is the only argument that differs from the first archive,
        // where it is 0; here it adds the chunk digests.
        Require(CreateArchive(digested.c_str(), 3, kSector, 16384, 0, &h) && Write(h, "stored", plain),
                "writing the digested archive");
        ReleaseArchive(GetArchivePtr(false, h));
        Require(OpenArchive(digested.c_str(), 0, &digestedHandle) == OpenResult::kOk, "opening the digested archive");
        const System_SComp::MethodPair zlib{System_SComp::SCOMP_ZLIB, 0};
        for (std::size_t at = 0; at < kFileSize; at += kSector) {
            // One byte more than a sector, as a coded sector begins with a byte ahead of the zlib
            // stream. Compress takes the room in size and leaves the coded length there.
            std::vector<std::uint8_t> coded(kSector + 1);
            std::uint32_t size = static_cast<std::uint32_t>(coded.size());
            System_SComp::Compress(coded.data(), &size, nullptr, content.data() + at, kSector, 1, &zlib);
            // A coded sector must not be longer than the plain one. A length of exactly 4,096 is
            // what the reference decoder takes as a sector kept uncompressed.
            Require(size > 0 && size <= kSector, "coding a sector");
            coded.resize(size);
            sectors.push_back(std::move(coded));
        }
    }
    // Both archives are released before their files are deleted.
    ~Fixture()
    {
        ReleaseArchive(GetArchivePtr(false, handle));
        ReleaseArchive(GetArchivePtr(false, digestedHandle));
        std::filesystem::remove_all(dir);
    }
    // Writes the whole content under the given name in 1 MiB pieces. The full size is announced at
    // creation, and the loop stops at the first piece that fails.
    bool Write(std::uint64_t h, const char* name, const CreateOptions& options)
    {
        FileRef* f = nullptr;
        if (!RklFileCreateFileEx(name, kFileSize, h, options, &f)) return false;
        bool ok = true;
        for (std::size_t at = 0; at < kFileSize && ok; at += 1 << 20) ok = RklFileWriteFile(f, content.data() + at, 1 << 20);
        // Close stands first in the condition so that it also runs after a failed write; the other
        // way round, the file would stay open.
        return RklFileCloseFile(f) && ok;
    }
};

// MD5 of the content by the md5sum tool, as hex.
std::string Md5sumOf(const std::filesystem::path& file)
{
    // Stays empty when the tool cannot be run or prints too little. That never equals a digest of
    // 32 digits, so the comparison then fails instead of passing unnoticed.
    std::string out;
    if (std::FILE* p = ::popen(("md5sum '" + file.string() + "'").c_str(), "r")) {
        // md5sum prints the digest first and the file name after it; only the 32 digits are read,
        // and the zeroed 33rd byte ends the string.
        char hex[33] = {};
        if (std::fread(hex, 1, 32, p) == 32) out = hex;
        ::pclose(p);
    }
    return out;
}

// High half of each byte first and in lower case, to match md5sum: the byte 0xA5 becomes "a5".
std::string Hex(const std::uint8_t digest[16])
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

Fixture& Shared()
{
    // Built on first use, so a run filtered to the table benchmarks does not pay for it, and
    // destroyed at exit, which removes the folder.
    static Fixture fixture;
    return fixture;
}

// Common body of the archive read benchmarks. Each pass opens, reads and closes the file, so the
// cost of opening is part of the figure.
void ReadArchiveFile(benchmark::State& state, const char* name, std::uint32_t flags, bool digested = false,
                     bool verify = false)
{
    Fixture& fx = Shared();
    const std::uint64_t handle = digested ? fx.digestedHandle : fx.handle;
    std::vector<std::uint8_t> buffer(1 << 20);
    // Only the address is used here: a non-null hook asks for the whole-file check. It is static
    // so that the pointer in the global configuration stays valid.
    static int hook;
    GetGlobalConfig().checksumHook = verify ? &hook : nullptr;
    // Reads the whole file; with check, compares each piece with the content.
    auto read = [&](bool check) {
        // A verified file is checked once per load: mark it pending again.
        if (verify) SetBlockMarks(GetArchivePtr(false, handle));
        FileRef* f = nullptr;
        if (!RklFileOpenFile(name, handle, flags, &f)) return false;
        std::size_t total = 0;
        bool same = true;
        std::uint32_t got = 0;
        // Ends both at the end of the file and on an error; the test of total below tells the two
        // apart.
        while (RklFileReadFile(f, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &got) && got > 0) {
            // The range test comes before memcmp, so a file that yields too many bytes is reported
            // as different without reading past the content.
            if (check) same = same && total + got <= kFileSize && std::memcmp(buffer.data(), fx.content.data() + total, got) == 0;
            total += got;
        }
        RklFileCloseFile(f);
        return same && total == kFileSize;
    };
    // The comparing pass runs before the clock starts, so memcmp does not count as read time.
    // After an error here the timed loop does not run.
    if (!read(true)) state.SkipWithError("the file reads back other bytes");
    for (auto _ : state) {
        if (!read(false)) state.SkipWithError("short read");
        // Makes the compiler treat the buffer as used, although the timed pass does not look at
        // its bytes.
        benchmark::ClobberMemory();
    }
    // The configuration is global, so a hook left in place would also make the benchmarks that run
    // later verify their reads.
    GetGlobalConfig().checksumHook = nullptr;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_ReadZlibSectors(benchmark::State& state) { ReadArchiveFile(state, "zlib", 0); }
// The inflate work alone: the coded sectors are already in memory, so opening, file reads and
// look-ups are what the archive read has on top.
void BM_UncompressSectorsReference(benchmark::State& state)
{
    Fixture& fx = Shared();
    std::vector<std::uint8_t> out(kSector);
    // Decodes sector i into out as the archive stores it; with check, compares it.
    auto decode = [&](std::size_t i, bool check) {
        const auto& s = fx.sectors[i];
        // In and out: the room on entry, the decoded length afterwards. Every sector must come out
        // at the full 4,096 bytes.
        uLongf n = kSector;
        // A full-length sector was kept as it is and is copied. Any other has one leading byte
        // that is not part of the zlib stream, hence the + 1 and - 1 in the call.
        if (s.size() == kSector) std::memcpy(out.data(), s.data(), kSector);
        else if (uncompress(out.data(), &n, s.data() + 1, s.size() - 1) != Z_OK || n != kSector) return false;
        return !check || std::memcmp(out.data(), fx.content.data() + i * kSector, kSector) == 0;
    };
    for (std::size_t i = 0; i < fx.sectors.size(); ++i)
        if (!decode(i, true)) state.SkipWithError("a sector decodes to other bytes");
    for (auto _ : state) {
        for (std::size_t i = 0; i < fx.sectors.size(); ++i)
            if (!decode(i, false)) state.SkipWithError("inflate failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_ReadStored(benchmark::State& state) { ReadArchiveFile(state, "stored", 0); }
// The plain read loop, with the same 1 MiB buffer as the archive read. If the file cannot be
// opened, total stays 0 and the pass is reported as short.
void BM_CatReference(benchmark::State& state)
{
    Fixture& fx = Shared();
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        std::FILE* f = std::fopen(fx.loose.c_str(), "rb");
        std::size_t total = 0;
        for (std::size_t got; f && (got = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;) total += got;
        if (f) std::fclose(f);
        if (total != kFileSize) state.SkipWithError("short read");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Reads the same stored file as BM_ReadStored, with the block marks set again before each pass;
// without that, only the first pass would verify.
void BM_ReadStoredWholeFileCheck(benchmark::State& state) { ReadArchiveFile(state, "stored", 0, false, true); }
// Reads the copy in the second archive, with no hook set, so the extra cost over BM_ReadStored
// comes from the chunk digests.
void BM_ReadStoredChunkDigests(benchmark::State& state) { ReadArchiveFile(state, "stored", 0, true); }
// Hashes the content in two separate passes, one per algorithm, from memory and without file
// reads.
void BM_Md5Crc32Reference(benchmark::State& state)
{
    Fixture& fx = Shared();
    std::uint8_t digest[16];
    std::uint32_t crc = 0;
    for (auto _ : state) {
        Corvane::MD5::Digest(digest, fx.content.data(), fx.content.size());
        benchmark::DoNotOptimize(digest);
        crc = Corvane::Hash::CRC32(fx.content.data(), fx.content.size(), 0);
        benchmark::DoNotOptimize(crc);
    }
    // The results are compared with independent implementations after the loop, so neither the
    // tool's run nor zlib's pass is timed.
    if (Hex(digest) != Md5sumOf(fx.loose)) state.SkipWithError("MD5 differs from md5sum's");
    if (crc != crc32_z(0, fx.content.data(), fx.content.size())) state.SkipWithError("CRC-32 differs from zlib's");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
void BM_Md5Reference(benchmark::State& state)
{
    Fixture& fx = Shared();
    std::uint8_t digest[16];
    for (auto _ : state) {
        Corvane::MD5::Digest(digest, fx.content.data(), fx.content.size());
        benchmark::DoNotOptimize(digest);
    }
    if (Hex(digest) != Md5sumOf(fx.loose)) state.SkipWithError("MD5 differs from md5sum's");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_WriteZlibSectors(benchmark::State& state)
{
    Fixture& fx = Shared();
    // Starts at 0 again whenever the library calls this function anew. The names can be reused
    // because each archive is deleted at the end of its pass.
    int round = 0;
    for (auto _ : state) {
        const auto path = fx.dir / ("w" + std::to_string(round++) + ".rkl");
        std::uint64_t h = 0;
        if (!CreateArchive(path.c_str(), 1, kSector, 0, 0, &h) || !fx.Write(h, "zlib", CreateOptions{}))
            state.SkipWithError("write failed");
        // Inside the timed part, so whatever work is left until the release counts as writing;
        // only the deletion is excluded.
        ReleaseArchive(GetArchivePtr(false, h));
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
void BM_Compress2Reference(benchmark::State& state)
{
    Fixture& fx = Shared();
    // compressBound gives the worst case, so a sector that does not shrink still fits.
    std::vector<std::uint8_t> out(compressBound(kSector));
    for (auto _ : state) {
        for (std::size_t at = 0; at < kFileSize; at += kSector) {
            // Has to be set anew for each sector, because compress2 overwrites it with the coded
            // length.
            uLongf n = out.size();
            if (compress2(out.data(), &n, fx.content.data() + at, kSector, Z_DEFAULT_COMPRESSION) != Z_OK)
                state.SkipWithError("compress failed");
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Tables of n entries: load time and look-ups per second.
struct Tables {
    std::filesystem::path path;
    // Names in the order they were written. The look-ups pick from this list, and the map
    // references are filled from it.
    std::vector<std::string> names;
    explicit Tables(std::size_t n)
    {
        GetGlobalConfig().repairOnDemandOff = true;
        path = std::filesystem::temp_directory_path() / ("rkl_tables_" + std::to_string(n) + "_" +
                                                         std::to_string(std::random_device{}()) + ".rkl");
        std::uint64_t h = 0;
        Require(CreateArchive(path.c_str(), 3, kSector, 0, 0, &h), "creating the table archive");
        CreateOptions plain;
        plain.pairs.clear();
        for (std::size_t i = 0; i < n; ++i) {
            // The number in the file name makes each name unique, while 97 folders repeat: entry
            // 100 is "data/dir3/file100.dat".
            names.push_back("data/dir" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".dat");
            FileRef* f = nullptr;
            // Each entry holds 4 bytes, the size by which the look-up benchmark recognizes a right
            // answer.
            Require(RklFileCreateFileEx(names.back().c_str(), 4, h, plain, &f) && RklFileWriteFile(f, "abcd", 4) &&
                        RklFileCloseFile(f),
                    "writing a table entry");
        }
        ReleaseArchive(GetArchivePtr(false, h));
    }
    ~Tables() { std::filesystem::remove(path); }
};

// Keeps one set per size, so the load, look-up and map benchmarks share an archive that is slow to
// build. It is made before the timed loop of the first one that asks, and its file is deleted at
// exit.
Tables& TablesOf(std::size_t n)
{
    static std::unordered_map<std::size_t, std::unique_ptr<Tables>> all;
    auto& t = all[n];
    if (!t) t = std::make_unique<Tables>(n);
    return *t;
}

// The first argument is the number of entries, the second chooses the compact tables when it is
// not 0.
void BM_TableLoad(benchmark::State& state)
{
    Tables& t = TablesOf(static_cast<std::size_t>(state.range(0)));
    const std::uint32_t flags = state.range(1) ? std::uint32_t{RKLFILE_OPEN_COMPACT_TABLES} : 0u;
    for (auto _ : state) {
        std::uint64_t h = 0;
        Archive* a = OpenArchive(t.path.c_str(), flags, &h) == OpenResult::kOk ? GetArchivePtr(false, h) : nullptr;
        // An archive may have more blocks than the names written to it, so the count is only a
        // lower bound.
        if (!a || !InitializeTables(a) || BlockCount(a) < t.names.size()) {
            state.SkipWithError("tables not loaded");
            if (a) ReleaseArchive(a);
            break;
        }
        benchmark::DoNotOptimize(a->hashTable.data());
        // Bytes the tables take in memory, in whichever form they were loaded.
        state.counters["table_bytes"] = static_cast<double>(
            a->packedBlockTable ? a->packedBlockTable->SerializedSize() + (a->hashEntryTable ? a->hashEntryTable->SerializedSize() : 0)
                                : a->hashTable.size() * sizeof(RklHashEntry) + a->blockTable.size() * 58);
        // Released in each pass, so that the next one loads the tables from the file again.
        ReleaseArchive(a);
    }
}

// The archive is opened and its tables are loaded once before the loop, so only finding the name
// and reading its entry are timed.
void BM_TableLookup(benchmark::State& state)
{
    Tables& t = TablesOf(static_cast<std::size_t>(state.range(0)));
    std::uint64_t h = 0;
    const std::uint32_t flags = state.range(1) ? std::uint32_t{RKLFILE_OPEN_COMPACT_TABLES} : 0u;
    Archive* a = OpenArchive(t.path.c_str(), flags, &h) == OpenResult::kOk ? GetArchivePtr(false, h) : nullptr;
    if (!a || !InitializeTables(a)) {
        state.SkipWithError("tables not loaded");
        if (a) ReleaseArchive(a);
        return;
    }
    std::size_t i = 0;
    for (auto _ : state) {
        BlockEntry e;
        // Every name was written with 4 bytes.
        if (!GetBlockEntry(a, FindBlockIndex(a, t.names[i].c_str()), &e) || e.fileSize != 4)
            state.SkipWithError("name not found");
        // 7919 is prime and divides neither 100,000 nor 1,000,000, so the walk visits every name
        // once before it repeats. The wide steps keep neighbouring names from following each
        // other: with 100,000 names the 13th step goes from 95,028 to 2,947.
        i = (i + 7919) % t.names.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    ReleaseArchive(a);
}

void BM_UnorderedMapLookupReference(benchmark::State& state)
{
    Tables& t = TablesOf(static_cast<std::size_t>(state.range(0)));
    std::unordered_map<std::string, BlockEntry> map;
    // The values are empty entries, since only finding the key is measured.
    for (const auto& n : t.names) map.emplace(n, BlockEntry{});
    std::size_t i = 0;
    for (auto _ : state) {
        if (map.find(t.names[i]) == map.end()) state.SkipWithError("name not found");
        // The same stride as in BM_TableLookup, so both visit the names in the same order.
        i = (i + 7919) % t.names.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_UnorderedMapLoadReference(benchmark::State& state)
{
    Tables& t = TablesOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::unordered_map<std::string, BlockEntry> map;
        // Room for all names at once, so that rehashing does not count against the map.
        map.reserve(t.names.size());
        for (const auto& n : t.names) map.emplace(n, BlockEntry{});
        if (map.size() != t.names.size()) state.SkipWithError("names lost");
        // Nodes (key, value, hash and link) and the bucket array, roughly.
        state.counters["table_bytes"] = static_cast<double>(map.size() * (sizeof(std::string) + sizeof(BlockEntry) + 16 + 32) +
                                                            map.bucket_count() * sizeof(void*));
    }
}

}  // namespace

BENCHMARK(BM_ReadZlibSectors)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UncompressSectorsReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadStored)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatReference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadStoredWholeFileCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5Crc32Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadStoredChunkDigests)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteZlibSectors)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compress2Reference)->Unit(benchmark::kMillisecond);
// Each pair is the number of entries and the compact flag, so both table forms are measured at
// both sizes.
BENCHMARK(BM_TableLoad)->Args({100000, 0})->Args({100000, 1})->Args({1000000, 0})->Args({1000000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapLoadReference)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
// No unit is set for the look-ups, which leaves them in the library's default of nanoseconds,
// while the loads are in milliseconds.
BENCHMARK(BM_TableLookup)->Args({100000, 0})->Args({100000, 1})->Args({1000000, 0})->Args({1000000, 1});
BENCHMARK(BM_UnorderedMapLookupReference)->Arg(100000)->Arg(1000000);
BENCHMARK_MAIN();
