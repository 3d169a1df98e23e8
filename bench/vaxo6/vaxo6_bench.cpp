// Each measured operation is paired with a reference on the same data:
//   EncodingTableLookup   vs Md5OfOnePage   (the MD5 of one 4 KiB page a look-up must check)
//   GroupMerge            vs SortSameKeys   (std::sort of the same 1,000,000 keys)
//   PatchApply64MiB       vs AddLoopSameTriplets (zlib inflate of the same three streams, then a
//                            plain loop over the triplets doing the same adds and copies)
// Resident memory of the encoding table is reported as a counter: the heap that creating
// the table adds while its bytes are already held by the handler. Each side
// checks what it computed: keys found with the written values, digests equal
// to OpenSSL's, the output equal to the new file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <malloc.h>
#include <zlib.h>

#include <ovk/base/md5.h>

#include "game/vaxo/bspatchfile.h"
#include "game/vaxo/encodingtable.h"
#include "game/vaxo/memorybufferhandler.h"
#include "game/vaxo/staticarchiveindex.h"
#include "game/vaxo/staticarchiveindexgroup.h"
#include "producer/formats.h"

namespace {

// Heap bytes in use; freed memory that malloc reuses would hide a resident-set delta.
long HeapKiB()
{
    // Whole KiB, rounded down by the integer division.
    return static_cast<long>(mallinfo2().uordblks / 1024);
}

// Finds the "VmRSS:" line that Linux writes for the process. The label is 6 characters long, so
// substr(6) starts at the padding, which stol skips before stopping at the unit: "VmRSS:   2048
// kB" gives 2048. The result is 0 when the line is absent.
long ResidentKiB()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Gives a repeatable, well scattered key: KeyN("c", 12) is the MD5 of the text "c12". The same
// arguments give the same key, so a check can rebuild it, and different kinds keep their keys
// apart.
producer::Md5Key KeyN(const char* kind, uint32_t n)
{
    char text[32];
    // kind must be short enough for text: snprintf returns the untruncated length, and Md5 reads
    // that many bytes. A one-letter kind needs at most 11 characters.
    const int len = std::snprintf(text, sizeof(text), "%s%u", kind, n);
    return producer::Md5(text, static_cast<size_t>(len));
}

// Copies data into a heap buffer of its own and returns the handler with one reference taken,
// which the caller must Release. A nonzero room sets the buffer size instead of data.size() and
// must not be smaller than it; the patch output uses this with empty data.
vaxo::IQueryHandler* Handler(const producer::Bytes& data, size_t room = 0)
{
    const size_t size = room ? room : data.size();
    auto* copy = new uint8_t[size];
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!data.empty())
        std::memcpy(copy, data.data(), data.size());
    vaxo::IQueryHandler* h = new vaxo::MemoryBufferHandler(copy, size);
    h->AddRef();
    return h;
}

constexpr uint32_t kEntries = 1000000;

// The library may call a benchmark function several times while it settles the iteration count, so
// the table is built anew for each call, outside the timed loop.
void EncodingTableLookup(benchmark::State& state)
{
    std::vector<producer::EncodingRecord> records;
    records.reserve(kEntries);
    // Record i pairs the key of "c<i>" with the key of "e<i>", so the expected answer of a look-up
    // can be read back from records[i].
    for (uint32_t i = 0; i < kEntries; ++i)
        records.push_back({KeyN("c", i), 1000 + i, {KeyN("e", i)}, {500 + i}, {"z"}});
    const producer::Bytes table = producer::WriteEncodingTable(records, 4, 4, "");
    vaxo::IQueryHandler* handler = Handler(table);
    const long before = HeapKiB();
    vaxo::EncodingTable* t = nullptr;
    const producer::Md5Key own = producer::Md5(table);
    if (vaxo::EncodingTable::Create(&t, handler, vaxo::Key(own.data(), 16), vaxo::Key()) != vaxo::E_SUCCESS) {
        state.SkipWithError("table refused");
        handler->Release();
        return;
    }
    // Taken before the first look-up, so nothing a look-up allocates is counted.
    const long after = HeapKiB();
    // Checks the returned values outside the timing, on a sample: steps of 997 visit 1004 records,
    // from 0 to 999991. The timed loop below checks only the status.
    for (uint32_t i = 0; i < kEntries; i += 997) {
        vaxo::Key eKey;
        if (t->GetEKey(vaxo::Key(records[i].cKey.data(), 16), &eKey) != vaxo::E_SUCCESS
            || !(eKey == vaxo::Key(records[i].eKeys[0].data(), 16)))
            state.SkipWithError("look-up gives another key");
    }
    // The fixed seed repeats the same sequence of records in each run. Drawing the number and
    // building the key are timed together with the look-up.
    std::mt19937 rng(1);
    for (auto _ : state) {
        const uint32_t i = rng() % kEntries;
        vaxo::Key eKey;
        if (t->GetEKey(vaxo::Key(records[i].cKey.data(), 16), &eKey) != vaxo::E_SUCCESS)
            state.SkipWithError("key not found");
    }
    state.counters["table_MiB"] = static_cast<double>(table.size()) / (1 << 20);
    // What the table itself keeps resident: header, both page indexes, E-spec texts.
    state.counters["table_resident_KiB"] = static_cast<double>(after - before);
    state.counters["process_resident_MiB"] = static_cast<double>(ResidentKiB()) / 1024;
    // The table goes first, while this function still holds its reference to the handler the table
    // was created on.
    delete t;
    handler->Release();
}
BENCHMARK(EncodingTableLookup)->Unit(benchmark::kMicrosecond);

// The page content does not matter to the timing, because MD5 does the same work for any 4096
// bytes. The digest is compared once, after the loop, so the comparison is not timed.
void Md5OfOnePage(benchmark::State& state)
{
    std::vector<uint8_t> page(4096, 7);
    uint8_t digest[16];
    for (auto _ : state) {
        ovk::Md5Digest(digest, page.data(), page.size());
        benchmark::DoNotOptimize(digest);
    }
    const producer::Md5Key expected = producer::Md5(page.data(), page.size());
    if (std::memcmp(digest, expected.data(), 16) != 0)
        state.SkipWithError("digest differs from OpenSSL's");
}
BENCHMARK(Md5OfOnePage)->Unit(benchmark::kMicrosecond);

// Holds 100 archives of 10000 entries each. keys, loaded and raw run in step by archive number,
// and allKeys[n] is entry n % 10000 of archive n / 10000. The pointers in raw are borrowed from
// loaded, so both must live equally long.
struct MergeFixture {
    std::vector<producer::Bytes> indexes;
    std::vector<vaxo::Key> keys;
    std::vector<vaxo::StaticArchiveIndexPtr> loaded;
    std::vector<vaxo::StaticArchiveIndex*> raw;
    std::vector<producer::Md5Key> allKeys;
    vaxo::Key groupKey;
    MergeFixture()
    {
        std::vector<producer::ArchiveContents> contents(100);
        for (uint32_t a = 0; a < 100; ++a) {
            for (uint32_t i = 0; i < 10000; ++i) {
                // The key number is unique over all archives: entry 7 of archive 3 gets the key of
                // "m30007", size 100 and offset 7000.
                contents[a].entries.push_back({KeyN("m", a * 10000 + i), 100, 1000ull * i});
                allKeys.push_back(contents[a].entries.back().key);
            }
            indexes.push_back(producer::WriteArchiveIndex(contents[a].entries, {}));
            const producer::Md5Key k = producer::IndexKey(indexes.back(), 8);
            keys.emplace_back(k.data(), 16);
            loaded.emplace_back(new vaxo::StaticArchiveIndex());
            loaded.back()->OpenFromMemory(std::make_shared<std::vector<uint8_t>>(indexes.back()), keys.back());
            raw.push_back(loaded.back().get());
        }
        // The group index is written only to derive the key that the merge is given; its bytes are
        // then dropped.
        const producer::Md5Key g = producer::IndexKey(producer::WriteGroupIndex(contents), 8);
        groupKey = vaxo::Key(g.data(), 16);
    }
};

// Built on the first call and kept until the program ends, so repeated calls and both benchmarks
// share one set of keys. Callers fetch it before their timed loop to keep the building out of the
// measurement.
MergeFixture& Merge()
{
    static MergeFixture f;
    return f;
}

void GroupMerge(benchmark::State& state)
{
    MergeFixture& f = Merge();
    vaxo::StaticArchiveIndexGroupPtr group;
    for (auto _ : state) {
        // Dropping the group of the previous pass is part of the measured time.
        group.reset();
        if (vaxo::StaticArchiveIndexGroup::Create(&group, f.groupKey, f.keys.data(), f.keys.size(), f.raw.data())
            != vaxo::E_SUCCESS)
            state.SkipWithError("merge failed");
    }
    // Entry i of archive a was written with size 100 at offset 1000 * i.
    for (uint32_t n = 0; group && n < f.allKeys.size(); n += 991) {
        vaxo::Span span;
        vaxo::Key archive;
        // For n = 12883 the expected archive is 1 and the entry 2883, so the offset must be
        // 2883000. The loop is skipped when no group was made.
        if (group->Find(&span, &archive, vaxo::Key(f.allKeys[n].data(), 16)) != vaxo::E_SUCCESS
            || span.offset != 1000ull * (n % 10000) || span.size != 100 || !(archive == f.keys[n / 10000]))
            state.SkipWithError("merged group finds another span");
    }
    // A fixed number, 100 archives times 10000 entries; it must change together with the fixture.
    state.counters["entries"] = 1e6;
}
BENCHMARK(GroupMerge)->Unit(benchmark::kMillisecond);

void SortSameKeys(benchmark::State& state)
{
    MergeFixture& f = Merge();
    std::vector<producer::Md5Key> keys;
    for (auto _ : state) {
        // Restores the unsorted order; without it every pass after the first would sort sorted
        // keys. The copy is therefore timed too.
        keys = f.allKeys;
        std::sort(keys.begin(), keys.end());
        benchmark::DoNotOptimize(keys.data());
    }
    if (keys.size() != f.allKeys.size() || !std::is_sorted(keys.begin(), keys.end()))
        state.SkipWithError("not sorted");
}
BENCHMARK(SortSameKeys)->Unit(benchmark::kMillisecond);

constexpr size_t kPatchFile = 64u << 20;

struct PatchFixture {
    producer::Bytes oldData;
    producer::Bytes newData;
    producer::Bytes patch;
    PatchFixture()
    {
        std::mt19937 rng(9);
        oldData.resize(kPatchFile);
        // About one byte in five takes any value and the rest are letters from "a" to "h".
        for (auto& b : oldData)
            b = static_cast<uint8_t>(rng() % 5 == 0 ? rng() : 'a' + rng() % 8);
        newData = oldData;
        for (int i = 0; i < 2000; ++i) {
            // The margin of 64 keeps all 16 bytes of the run inside the file. Runs overwrite bytes
            // in place, so the new file keeps the old size.
            const size_t at = rng() % (newData.size() - 64);
            for (int k = 0; k < 16; ++k)
                newData[at + k] = static_cast<uint8_t>(rng());
        }
        patch = producer::MakePatch(oldData, newData);
    }
};

// Built once, like the merge fixture, so both patch benchmarks apply the same patch to the same
// old data.
PatchFixture& Patch()
{
    static PatchFixture f;
    return f;
}

void PatchApply64MiB(benchmark::State& state)
{
    PatchFixture& f = Patch();
    vaxo::IQueryHandler* base = Handler(f.oldData);
    vaxo::IQueryHandler* patch = Handler(f.patch);
    vaxo::IQueryHandler* out = Handler({}, f.newData.size());
    for (auto _ : state) {
        // The file objects are built anew in each pass, while the three handlers and their buffers
        // serve all passes.
        vaxo::BsPatchInputFile b(base, vaxo::Key(), 0);
        vaxo::BsPatchInputFile p(patch, vaxo::Key(), 0);
        vaxo::BsPatchOutputFile o(out, vaxo::Key());
        if (vaxo::BsPatch(b, p, o, 16384, 16384).error != vaxo::E_SUCCESS)
            state.SkipWithError("patch failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.newData.size()));
    state.counters["patch_KiB"] = static_cast<double>(f.patch.size()) / 1024;
    // The cast holds because Handler creates no other type. The comparison must come before out is
    // released.
    if (std::memcmp(static_cast<vaxo::MemoryBufferHandler*>(out)->Buffer(), f.newData.data(), f.newData.size()))
        state.SkipWithError("wrong output");
    base->Release();
    patch->Release();
    out->Release();
}
BENCHMARK(PatchApply64MiB)->Unit(benchmark::kMillisecond);

// The patch applied by the plainest loop: a header of four 8-byte numbers
// (magic, control length, diff length, new size; sign and magnitude,
// little-endian), then the control, diff and extra streams, each zlib data;
// the control stream holds triplets of the same numbers.
int64_t Number(const uint8_t* p)
{
    uint64_t m = 0;
    for (int i = 7; i >= 0; --i)
        m = (m << 8) | p[i];
    // The top bit is the sign and the other 63 bits the magnitude, so this is not two's
    // complement: bytes 05 00 00 00 00 00 00 80 give -5.
    const bool negative = (m >> 63) != 0;
    m &= ~(uint64_t{1} << 63);
    return negative ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
}

bool Inflate(const uint8_t* in, size_t size, producer::Bytes& out)
{
    out.clear();
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = const_cast<uint8_t*>(in);
    z.avail_in = static_cast<uInt>(size);
    int r = Z_OK;
    // Each pass offers 1 MiB of fresh room and cuts off what stayed unused. Input that stops early
    // ends the loop as well: once inflate can make no progress it returns Z_BUF_ERROR, and the
    // result is false.
    while (r == Z_OK) {
        const size_t have = out.size();
        out.resize(have + (1 << 20));
        z.next_out = out.data() + have;
        z.avail_out = 1 << 20;
        r = inflate(&z, Z_NO_FLUSH);
        out.resize(out.size() - z.avail_out);
    }
    inflateEnd(&z);
    return r == Z_STREAM_END;
}

// Expects out to have the size of the new file already and fails otherwise. The inflated streams
// are static so that later passes reuse their memory, which also means that two threads must not
// run this at once.
bool AddLoop(const producer::Bytes& oldData, const producer::Bytes& patch, producer::Bytes& out)
{
    const uint8_t* p = patch.data();
    const int64_t controlLength = Number(p + 8);
    const int64_t diffLength = Number(p + 16);
    const int64_t newSize = Number(p + 24);
    static producer::Bytes control, diff, extra;
    // With a control length of 100 and a diff length of 50, the streams start at 32, 132 and 182;
    // the extra stream takes the rest of the patch.
    if (static_cast<size_t>(newSize) != out.size() || !Inflate(p + 32, size_t(controlLength), control) ||
        !Inflate(p + 32 + controlLength, size_t(diffLength), diff) ||
        !Inflate(p + 32 + controlLength + diffLength, patch.size() - size_t(32 + controlLength + diffLength), extra))
        return false;
    const int64_t oldSize = static_cast<int64_t>(oldData.size());
    size_t c = 0, d = 0, e = 0;
    int64_t newPos = 0;
    int64_t oldPos = 0;
    // A triplet with x and y both 0 does not advance newPos, but it uses up 24 control bytes, so
    // the loop still ends.
    while (newPos < newSize) {
        if (c + 24 > control.size())
            return false;
        const int64_t x = Number(&control[c]);
        const int64_t y = Number(&control[c + 8]);
        const int64_t z = Number(&control[c + 16]);
        c += 24;
        if (x < 0 || y < 0 || newPos + x + y > newSize || d + size_t(x) > diff.size() || e + size_t(y) > extra.size())
            return false;
        for (int64_t i = 0; i < x; ++i) {
            const int64_t at = oldPos + i;
            // Old positions outside the file count as 0. The sum wraps at 256: 250 + 10 is stored
            // as 4.
            out[size_t(newPos + i)] = static_cast<uint8_t>(diff[d++] + (at >= 0 && at < oldSize ? oldData[size_t(at)] : 0));
        }
        newPos += x;
        oldPos += x;
        std::memcpy(out.data() + newPos, extra.data() + e, size_t(y));
        e += size_t(y);
        newPos += y;
        // z moves the old position only after the diff bytes and may be negative: from 0, with x =
        // 100 and z = -30, the next triplet reads from 70.
        oldPos += z;
    }
    return true;
}

void AddLoopSameTriplets(benchmark::State& state)
{
    PatchFixture& f = Patch();
    producer::Bytes out(f.newData.size());
    for (auto _ : state) {
        // Inflating the streams is part of the measured time, as the comparison with the patch
        // benchmark needs.
        if (!AddLoop(f.oldData, f.patch, out))
            state.SkipWithError("bad patch");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.newData.size()));
    if (out != f.newData)
        state.SkipWithError("wrong output");
}
BENCHMARK(AddLoopSameTriplets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
