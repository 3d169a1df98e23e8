// Table headers that state counts and sizes their small archive cannot hold:
// loading must refuse them with memory bounded by the file, not by the claim.

#include <gtest/gtest.h>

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
};

// Opens the archive and loads its tables in a child process.
LoadResult LoadInChild(const std::filesystem::path& path, std::uint32_t openFlags)
{
    return InChild(
        [&] {
            const long start = StatusKiB("VmRSS:");
            LoadResult r;
            std::uint64_t handle = 0;
            if (OpenArchive(path.c_str(), openFlags, &handle) == OpenResult::kOk) {
                Archive* a = GetArchivePtr(false, handle);
                r.loaded = InitializeTables(a) && BlockCount(a) > 0;
                Close(handle);
            }
            r.peakGrowthKiB = StatusKiB("VmHWM:") - start;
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
