// Table headers that state counts and sizes their small archive cannot hold:
// loading must refuse them with memory bounded by the file, not by the claim.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "archive_test_support.h"
#include "child_peak.h"
#include "base/hash/md5.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

namespace {

struct LoadResult {
    bool loaded = false;
    long peakGrowthKiB = -1;
    long keptKiB = -1;  // resident growth left after the close
};

// Opens the archive and loads its tables in a child process. Outside the
// sanitizers the child may not take more than 1 GiB of address space beyond
// its start, so a load sized by a false claim fails there (bad_alloc ends the
// child without a result) instead of filling the shared machine's memory.
LoadResult LoadInChild(const std::filesystem::path& path, std::uint32_t openFlags)
{
    return InChild(
        [&] {
            if (kPeakIsMeaningful) {
                const rlim_t limit = static_cast<rlim_t>(StatusKiB("VmSize:") + (1l << 20)) << 10;
                const rlimit r{limit, limit};
                setrlimit(RLIMIT_AS, &r);
            }
            const long start = StatusKiB("VmRSS:");
            LoadResult r;
            std::uint64_t handle = 0;
            if (OpenArchive(path.c_str(), openFlags, &handle) == OpenResult::kOk) {
                Archive* a = GetArchivePtr(false, handle);
                r.loaded = InitializeTables(a) && BlockCount(a) > 0;
                Close(handle);
            }
            r.peakGrowthKiB = StatusKiB("VmHWM:") - start;
            r.keptKiB = StatusKiB("VmRSS:") - start;
            return r;
        },
        LoadResult{});
}

std::vector<std::uint8_t> Content(int i)
{
    std::vector<std::uint8_t> b(2500 + 97 * i);
    std::mt19937 rng(static_cast<unsigned>(i));
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    return b;
}

std::filesystem::path WriteArchive(const std::filesystem::path& dir, std::uint16_t version)
{
    const auto path = dir / ("v" + std::to_string(version) + ".rkl");
    std::uint64_t handle = 0;
    EXPECT_TRUE(CreateArchive(path.c_str(), version, 4096, 0, 0, &handle));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(WriteArchiveFile(handle, "f" + std::to_string(i), Content(i), CreateOptions{}));
    Close(handle);
    return path;
}

void Put32At(std::vector<std::uint8_t>& d, std::uint64_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t Get32At(const std::vector<std::uint8_t>& d, std::uint64_t at)
{
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | std::uint32_t{d[at + 3]} << 24;
}

// Version 3: bytes 192-207 are the MD5 of bytes 0-191.
void ResealHeader(std::vector<std::uint8_t>& d) { Corvane::MD5::Digest(d.data() + 192, d.data(), 192); }

RklHeader HeaderOf(const std::vector<std::uint8_t>& d)
{
    RklHeader h;
    EXPECT_EQ(ParseHeader(d.data(), d.size(), &h), HeaderError::kNone);
    return h;
}

// Changes a field of the hash entry table's enciphered data in place.
void PatchHashEntryData(std::vector<std::uint8_t>& d, std::uint32_t offset, std::uint32_t value)
{
    const RklHeader h = HeaderOf(d);
    const std::uint64_t at = h.hashEntryTablePos;
    const std::uint64_t size = h.hashEntryTableSize;
    ASSERT_EQ(Get32At(d, at + 8), size - 12) << "the fixture's hash entry table is stored plain";
    RklDecryptBlock(d.data() + at + 12, size - 12, kHashTableKey);
    Put32At(d, at + 12 + offset, value);
    RklEncryptBlock(d.data() + at + 12, size - 12, kHashTableKey);
}

}  // namespace

TEST(HostileTables, StatedSizesBeyondTheFileCostNoMemory)
{
    GetGlobalConfig().repairOnDemandOff = true;
    GetGlobalConfig().skipAttributes = true;
    const auto dir = TempDir("hostile_tables");
    const auto classic = ReadBytes(WriteArchive(dir, 1));
    const auto compact = ReadBytes(WriteArchive(dir, 3));
    ASSERT_LT(classic.size(), 64u << 10);
    ASSERT_LT(compact.size(), 64u << 10);
    ASSERT_NE(HeaderOf(compact).hashEntryTablePos, 0u);

    struct Case {
        const char* what;
        const std::vector<std::uint8_t>* intact;
        std::uint32_t openFlags;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    const Case cases[] = {
        // 2^24 slots of 16 bytes would be 256 MiB, from a few hundred stored bytes.
        {"classic hash table of 2^24 slots", &classic, 0, [](auto& d) { Put32At(d, 24, 1u << 24); }},
        // The same count with the block table moved so the stored size matches the claim.
        {"classic hash table of 2^24 slots stored plain past the file", &compact, 0,
         [](auto& d) {
             Put32At(d, 24, 1u << 24);
             Put32At(d, 20, Get32At(d, 16) + (1u << 28));
         }},
        {"hash entry table of 0xFFFFFFFF entries", &compact, RKLFILE_OPEN_COMPACT_TABLES,
         [](auto& d) { PatchHashEntryData(d, 4, 0xFFFFFFFFu); }},
        // The head claims 1 GiB of compressed data behind a few hundred bytes.
        {"hash entry table data of 1 GiB", &compact, RKLFILE_OPEN_COMPACT_TABLES,
         [](auto& d) { Put32At(d, HeaderOf(d).hashEntryTablePos + 8, 1u << 30); }},
        {"hash entry table of 4 GiB stated size", &compact, RKLFILE_OPEN_COMPACT_TABLES,
         [](auto& d) { Put32At(d, 92, 0xFFFFFFF0u); }},
    };
    for (const Case& c : cases) {
        const auto intactPath = dir / "intact.rkl";
        WriteBytes(intactPath, *c.intact);
        const LoadResult intact = LoadInChild(intactPath, c.openFlags);
        ASSERT_TRUE(intact.loaded) << c.what;

        auto bytes = *c.intact;
        c.damage(bytes);
        if (HeaderOf(*c.intact).version >= 3) ResealHeader(bytes);
        const auto path = dir / "damaged.rkl";
        WriteBytes(path, bytes);
        const LoadResult damaged = LoadInChild(path, c.openFlags);
        // Compact tables that fail fall back to the classic ones, which are intact.
        if (c.openFlags & RKLFILE_OPEN_COMPACT_TABLES) {
            EXPECT_TRUE(damaged.loaded) << c.what;
        } else {
            EXPECT_FALSE(damaged.loaded) << c.what;
        }
        ASSERT_GE(damaged.peakGrowthKiB, 0) << c.what;
        std::printf("%s: peak growth %ld KiB, intact %ld KiB\n", c.what, damaged.peakGrowthKiB, intact.peakGrowthKiB);
        if (kPeakIsMeaningful) {
            EXPECT_LT(damaged.peakGrowthKiB, intact.peakGrowthKiB + 8 * 1024) << c.what;
        }
    }
    GetGlobalConfig().skipAttributes = false;
    std::filesystem::remove_all(dir);
}

namespace {

// zlib of what a writer of the zero-run form codes `total` zero bytes as: its
// 4-byte big-endian size, then one code of 130 zeros per 130 bytes. Coded
// here with zlib itself, never by the code under test.
std::vector<std::uint8_t> ZlibOfZeroRuns(std::uint32_t total)
{
    std::vector<std::uint8_t> out;
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    auto feed = [&](const std::uint8_t* p, std::size_t n, int flush) {
        z.next_in = const_cast<Bytef*>(p);
        z.avail_in = static_cast<uInt>(n);
        int rc = Z_OK;
        do {
            std::uint8_t buffer[1 << 16];
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            rc = deflate(&z, flush);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    };
    const std::uint8_t head[4] = {static_cast<std::uint8_t>(total >> 24), static_cast<std::uint8_t>(total >> 16),
                                  static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)};
    feed(head, 4, Z_NO_FLUSH);
    const std::vector<std::uint8_t> codes(1 << 16, 0x7F);
    for (std::uint64_t left = (std::uint64_t{total} + 129) / 130; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, codes.size()));
        left -= n;
        feed(codes.data(), n, left ? Z_NO_FLUSH : Z_FINISH);
    }
    deflateEnd(&z);
    return out;
}

// A zlib stream of `plain` bytes of `value`, then noise up to `padded` bytes.
std::vector<std::uint8_t> ShortZlibStream(std::size_t plain, std::uint8_t value, std::size_t padded)
{
    const std::vector<std::uint8_t> data(plain, value);
    uLongf size = compressBound(static_cast<uLong>(plain));
    std::vector<std::uint8_t> out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(plain), 9), Z_OK);
    out.resize(size);
    const auto noise = Noise(padded > size ? padded - size : 0, 7);
    out.insert(out.end(), noise.begin(), noise.end());
    return out;
}

// The stored bytes of one table of an archive made by the project's writer.
struct Tables {
    std::vector<std::uint8_t> hash, block, het, bet;
};

Tables TablesOf(const std::vector<std::uint8_t>& d)
{
    const RklHeader h = HeaderOf(d);
    auto bytes = [&](std::uint64_t at, std::uint64_t size) {
        return std::vector<std::uint8_t>(d.begin() + static_cast<std::ptrdiff_t>(at),
                                         d.begin() + static_cast<std::ptrdiff_t>(at + size));
    };
    Tables t;
    t.hash = bytes(h.HashTablePosition(), h.BlockTablePosition() - h.HashTablePosition());
    t.block = bytes(h.BlockTablePosition(), h.ArchiveSize() - h.BlockTablePosition());
    if (h.version >= 2) {
        t.het = bytes(h.hashEntryTablePos, h.hashEntryTableSize);
        t.bet = bytes(h.packedBlockTablePos, h.packedBlockTableSize);
    }
    return t;
}

// The archive with its tables laid out again behind its data: the compact
// ones first, the classic ones last, as the writer orders them (the block
// table's stored size runs to the archive's end).
std::vector<std::uint8_t> WithTables(std::vector<std::uint8_t> d, const Tables& t, std::uint32_t hashCount,
                                     std::uint32_t blockCount)
{
    RklHeader h = HeaderOf(d);
    auto append = [&](const std::vector<std::uint8_t>& table) {
        const std::uint64_t at = d.size();
        d.insert(d.end(), table.begin(), table.end());
        return at;
    };
    if (h.version >= 2) {
        h.hashEntryTablePos = append(t.het);
        h.hashEntryTableSize = t.het.size();
        h.packedBlockTablePos = append(t.bet);
        h.packedBlockTableSize = t.bet.size();
    }
    const std::uint64_t hashAt = append(t.hash);
    const std::uint64_t blockAt = append(t.block);
    h.hashTablePos = static_cast<std::uint32_t>(hashAt);
    h.blockTablePos = static_cast<std::uint32_t>(blockAt);
    h.hashTableSize = t.hash.size();
    h.blockTableSize = t.block.size();
    h.hashTableCount = hashCount;
    h.blockTableCount = blockCount;
    h.archiveSize64 = d.size();
    h.archiveSize32 = static_cast<std::uint32_t>(d.size());
    const std::vector<std::uint8_t> header = SerializeHeader(h);
    std::copy(header.begin(), header.end(), d.begin());
    return d;
}

// A compact table: its plain head, then data enciphered with the table's key.
std::vector<std::uint8_t> CompactTable(const char* signature, std::uint32_t dataSize, std::vector<std::uint8_t> data,
                                       std::uint32_t key)
{
    std::vector<std::uint8_t> t(12);
    std::memcpy(t.data(), signature, 4);
    Put32At(t, 4, 1);
    Put32At(t, 8, dataSize);
    RklEncryptBlock(data.data(), data.size(), key);
    t.insert(t.end(), data.begin(), data.end());
    return t;
}

std::vector<std::uint8_t> Enciphered(std::vector<std::uint8_t> data, std::uint32_t key)
{
    RklEncryptBlock(data.data(), data.size(), key);
    return data;
}

std::vector<std::uint8_t> Method(std::uint8_t method, const std::vector<std::uint8_t>& coded)
{
    std::vector<std::uint8_t> b{method};
    b.insert(b.end(), coded.begin(), coded.end());
    return b;
}

std::filesystem::path WriteArchiveOf(const std::filesystem::path& dir, std::uint16_t version, int files)
{
    const auto path = dir / ("v" + std::to_string(version) + "_" + std::to_string(files) + ".rkl");
    std::uint64_t handle = 0;
    EXPECT_TRUE(CreateArchive(path.c_str(), version, 4096, 0, 0, &handle));
    CreateOptions plain;
    plain.pairs.clear();
    for (int i = 0; i < files; ++i) EXPECT_TRUE(WriteArchiveFile(handle, "f" + std::to_string(i), Content(i), plain));
    Close(handle);
    return path;
}

}  // namespace

// Tables that claim far more than their stored bytes decode to, in the coded
// forms a reader might be handed: each is refused, or the intact tables beside
// it load, within a few MiB, and the close leaves nothing resident.
TEST(HostileTables, CompressedTablesCostWhatTheyHold)
{
    GetGlobalConfig().repairOnDemandOff = true;
    GetGlobalConfig().skipAttributes = true;
    const auto dir = TempDir("hostile_compressed");
    // About the sizes of the damaged archives first met: 39 KB, 29 KB and 53 KB.
    const auto classic = ReadBytes(WriteArchiveOf(dir, 1, 14));
    const auto small = ReadBytes(WriteArchiveOf(dir, 3, 10));
    const auto large = ReadBytes(WriteArchiveOf(dir, 3, 18));
    const RklHeader c = HeaderOf(classic), s = HeaderOf(small), l = HeaderOf(large);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::uint32_t openFlags;
        bool loads;  // the intact classic tables beside a refused compact one
    };
    std::vector<Case> cases;
    {
        // 2^24 zero entries of the block table from about 2 KB of zero-run codes under zlib.
        Tables t = TablesOf(classic);
        t.block = Enciphered(Method(0x22, ZlibOfZeroRuns(1u << 28)), kBlockTableKey);
        EXPECT_LT(t.block.size(), 4096u);
        cases.push_back({"block table of 2^24 entries as zero runs under zlib",
                         WithTables(classic, t, c.hashTableCount, 1u << 24), 0, false});
    }
    {
        // A hash entry table stating 1 GiB, and a zero-run stream stating the same.
        Tables t = TablesOf(small);
        t.het = CompactTable("HET\x1A", 1u << 30, Method(0x22, ZlibOfZeroRuns(1u << 30)), kHashTableKey);
        cases.push_back({"hash entry table of 1 GiB as zero runs under zlib",
                         WithTables(small, t, s.hashTableCount, s.blockTableCount), RKLFILE_OPEN_COMPACT_TABLES, true});
    }
    {
        // A packed block table stating almost 4 GiB the same way.
        Tables t = TablesOf(large);
        t.bet = CompactTable("BET\x1A", 0xFFFFFFF0u, Method(0x22, ZlibOfZeroRuns(0xFFFFFFF0u)), kBlockTableKey);
        cases.push_back({"packed block table of 4 GiB as zero runs under zlib",
                         WithTables(large, t, l.hashTableCount, l.blockTableCount), RKLFILE_OPEN_COMPACT_TABLES, true});
    }
    {
        // The zero-run coder alone: 1 GiB of hash entry table in about 8 MB of codes.
        Tables t = TablesOf(small);
        std::vector<std::uint8_t> codes{0x40, 0, 0, 0};
        codes.resize(4 + (1u << 30) / 130 + 1, 0x7F);
        t.het = CompactTable("HET\x1A", 1u << 30, Method(0x20, codes), kHashTableKey);
        cases.push_back({"hash entry table of 1 GiB as zero runs",
                         WithTables(small, t, s.hashTableCount, s.blockTableCount), RKLFILE_OPEN_COMPACT_TABLES, true});
    }
    {
        // zlib, as writers store tables, within its own ratio of the stored
        // size: 2^22 slots stated, but the stream ends after 1 MiB.
        Tables t = TablesOf(classic);
        t.hash = Enciphered(Method(0x02, ShortZlibStream(1u << 20, 0xFF, (64u << 20) / 1000)), kHashTableKey);
        cases.push_back({"hash table of 2^22 slots whose zlib stream ends after 1 MiB",
                         WithTables(classic, t, 1u << 22, c.blockTableCount), 0, false});
    }
    {
        // The same for a hash entry table of 16 MiB.
        Tables t = TablesOf(small);
        t.het = CompactTable("HET\x1A", 16u << 20, Method(0x02, ShortZlibStream(1u << 20, 0, (16u << 20) / 15)),
                             kHashTableKey);
        cases.push_back({"hash entry table of 16 MiB whose zlib stream ends after 1 MiB",
                         WithTables(small, t, s.hashTableCount, s.blockTableCount), RKLFILE_OPEN_COMPACT_TABLES, true});
    }

    for (const Case& k : cases) {
        const auto path = dir / "damaged.rkl";
        WriteBytes(path, k.bytes);
        const LoadResult r = LoadInChild(path, k.openFlags);
        EXPECT_GE(r.peakGrowthKiB, 0) << k.what << ": the load did not come back";
        if (r.peakGrowthKiB < 0) continue;
        EXPECT_EQ(r.loaded, k.loads) << k.what;
        std::printf("%s (%zu bytes): peak growth %ld KiB, %ld KiB kept after the close\n", k.what, k.bytes.size(),
                    r.peakGrowthKiB, r.keptKiB);
        // Reading the stored bytes costs their size; nothing may come from the claim.
        const long fileKiB = static_cast<long>(k.bytes.size() >> 10);
        if (kPeakIsMeaningful) {
            EXPECT_LT(r.peakGrowthKiB, 8 * 1024 + 2 * fileKiB) << k.what;
            EXPECT_LT(r.keptKiB, 4 * 1024 + fileKiB) << k.what;
        }
    }
    GetGlobalConfig().skipAttributes = false;
    std::filesystem::remove_all(dir);
}

// Compact tables that a writer stored with zlib load by themselves (the
// classic ones are broken here), so the ratio a reader allows them is one
// the writer's tables stay within: empty files, and files removed in a later
// session, whose block entries stay behind while the hash entry table is
// left almost all empty slots.
TEST(HostileTables, WrittenCompressedCompactTablesLoad)
{
    GetGlobalConfig().repairOnDemandOff = true;
    const auto dir = TempDir("compressed_compact");
    struct Case {
        const char* what;
        bool empty;   // the 3000 files hold no bytes
        int removed;  // of them, in a second session
    };
    const Case cases[] = {{"3000 empty files", true, 0}, {"2990 of 3000 files removed", false, 2990}};
    for (const Case& c : cases) {
        const auto path = dir / "a.rkl";
        std::filesystem::remove(path);
        std::uint64_t handle = 0;
        ASSERT_TRUE(CreateArchive(path.c_str(), 3, 4096, 0, 0, &handle)) << c.what;
        GetArchivePtr(false, handle)->tablesCompressed = true;
        for (int i = 0; i < 3000; ++i)
            ASSERT_TRUE(WriteArchiveFile(handle, "f/" + std::to_string(i),
                                         c.empty ? std::vector<std::uint8_t>{} : Content(i % 4), CreateOptions{}))
                << c.what;
        ASSERT_TRUE(WriteArchiveFile(handle, "data", Content(3), CreateOptions{})) << c.what;
        Close(handle);
        if (c.removed) {
            ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk) << c.what;
            GetArchivePtr(false, handle)->tablesCompressed = true;
            for (int i = 3000 - c.removed; i < 3000; ++i)
                ASSERT_EQ(RklFileDeleteFile(("f/" + std::to_string(i)).c_str(), handle), 1) << c.what;
            Close(handle);
        }
        auto bytes = ReadBytes(path);
        const RklHeader h = HeaderOf(bytes);
        ASSERT_LT(h.hashEntryTableSize - 12, Get32At(bytes, h.hashEntryTablePos + 8)) << c.what << ": compressed";
        ASSERT_LT(h.packedBlockTableSize - 12, Get32At(bytes, h.packedBlockTablePos + 8)) << c.what << ": compressed";
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(h.HashTablePosition()), 8, std::uint8_t{0x55});
        WriteBytes(path, bytes);
        ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_COMPACT_TABLES, &handle), OpenResult::kOk) << c.what;
        ASSERT_TRUE(InitializeTables(GetArchivePtr(false, handle))) << c.what;
        EXPECT_GE(BlockCount(GetArchivePtr(false, handle)), 3002u) << c.what;
        std::vector<std::uint8_t> data;
        EXPECT_TRUE(ReadArchiveFile(handle, "data", &data)) << c.what;
        EXPECT_EQ(data, Content(3)) << c.what;
        const int kept = 3000 - c.removed;
        EXPECT_TRUE(ReadArchiveFile(handle, "f/" + std::to_string(kept - 1), &data)) << c.what;
        EXPECT_EQ(data, c.empty ? std::vector<std::uint8_t>{} : Content((kept - 1) % 4)) << c.what;
        if (c.removed) {
            EXPECT_FALSE(ReadArchiveFile(handle, "f/" + std::to_string(kept), &data)) << c.what;
        }
        Close(handle);
    }
    std::filesystem::remove_all(dir);
}
