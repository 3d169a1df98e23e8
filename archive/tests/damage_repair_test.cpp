// Damaged archives: every reader refuses flipped and truncated bytes with an
// error (never wrong data where digests cover them), and repair on demand
// never writes into an archive on disk.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "archive_test_support.h"
#include "base/error/error_record.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

namespace {

std::vector<std::uint8_t> Content(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = (i / 500) % 2 ? 0 : static_cast<std::uint8_t>('a' + rng() % 8);
    return b;
}

struct Spec {
    const char* name;
    std::size_t size;
    std::vector<System_SComp::MethodPair> pairs;
};

const Spec kFiles[] = {
    {"zlib.bin", 20000, {{System_SComp::SCOMP_ZLIB, 0}}},
    {"sparse.bin", 9000, {{System_SComp::SCOMP_SPARSE, 0}}},
    {"plain.bin", 3000, {}},
    {"one.bin", 700, {{System_SComp::SCOMP_ZLIB, 0}}},
};

void MakeArchive(const std::filesystem::path& path, std::uint16_t version, std::int32_t chunk)
{
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), version, 4096, chunk, 0, &handle));
    for (const Spec& s : kFiles) {
        CreateOptions options;
        options.pairs = s.pairs;
        ASSERT_TRUE(WriteArchiveFile(handle, s.name, Content(s.size, s.size), options));
    }
    Close(handle);
}

// 1 all files read back right, 0 something refused, -1 wrong bytes returned.
int ReadAll(const std::filesystem::path& path, bool verify)
{
    ScopedVerification verification(verify);
    std::uint64_t handle = 0;
    if (OpenArchive(path.c_str(), 0, &handle) != OpenResult::kOk) return 0;
    int result = 1;
    for (const Spec& s : kFiles) {
        std::vector<std::uint8_t> data;
        if (!ReadArchiveFile(handle, s.name, &data)) {
            result = std::min(result, 0);
        } else if (data != Content(s.size, s.size)) {
            result = -1;
        }
    }
    Close(handle);
    return result;
}

class ArchiveDamage : public RepairOffTest {
protected:
    ArchiveDamage() : RepairOffTest("damage") {}
};

}  // namespace

// With a digested header, table digests and chunk digests, any flipped byte
// of the archive is refused or harmless, never read as wrong data.
TEST_F(ArchiveDamage, ByteFlipsOfDigestedArchive)
{
    const auto good = dir_ / "good.rkl";
    MakeArchive(good, 3, 4096);
    const auto bytes = ReadBytes(good);
    const auto bad = dir_ / "bad.rkl";
    int refused = 0;
    for (std::size_t i = 0; i < bytes.size(); i += (i < 208 ? 1 : 29)) {
        auto copy = bytes;
        copy[i] ^= 0x20;
        WriteBytes(bad, copy);
        const int r = ReadAll(bad, true);
        ASSERT_NE(r, -1) << "flip at " << i;
        refused += r == 0;
    }
    EXPECT_GT(refused, 100);
}

// Without digests a flip may go unseen, but never past a buffer (the
// sanitizer build checks) and sector checksums and zlib still refuse most.
TEST_F(ArchiveDamage, ByteFlipsWithoutDigests)
{
    const auto good = dir_ / "good.rkl";
    MakeArchive(good, 1, 0);
    const auto bytes = ReadBytes(good);
    const auto bad = dir_ / "bad.rkl";
    for (std::size_t i = 0; i < bytes.size(); i += 53) {
        auto copy = bytes;
        copy[i] ^= 0xFF;
        WriteBytes(bad, copy);
        ReadAll(bad, false);
    }
}

TEST_F(ArchiveDamage, Truncations)
{
    for (std::uint16_t version : {1, 3}) {
        const auto good = dir_ / "good.rkl";
        std::filesystem::remove(good);
        MakeArchive(good, version, version == 3 ? 4096 : 0);
        const auto bytes = ReadBytes(good);
        const auto bad = dir_ / "bad.rkl";
        for (std::size_t length : {std::size_t{0}, std::size_t{3}, std::size_t{31}, std::size_t{44}, std::size_t{207},
                                   bytes.size() / 2, bytes.size() - 40, bytes.size() - 1}) {
            WriteBytes(bad, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)));
            EXPECT_EQ(ReadAll(bad, false), 0) << "version " << version << " length " << length;
        }
    }
}

// A flipped byte in a sector, in a chunk digest and in a plain file checked
// whole of an archive on disk: refused with repair on demand off and on.
TEST_F(ArchiveDamage, RepairOnDemandLeavesADiskArchiveAlone)
{
    struct Case {
        const char* what;
        std::uint16_t version;
        std::int32_t chunk;
        const char* file;
        int where;  // 0 first stored byte after the sector table, 1 first chunk digest, 2 middle of a plain file
    };
    const Case cases[] = {
        {"zlib sector", 1, 0, "zlib.bin", 0},
        {"sparse sector with checksum", 1, 0, "sparse.bin", 0},
        {"chunk digest", 3, 4096, "zlib.bin", 1},
        {"chunk data", 3, 4096, "plain.bin", 2},
        {"plain file, whole-file check", 1, 0, "plain.bin", 2},
    };
    for (const Case& c : cases) {
        const auto good = dir_ / "good.rkl";
        std::filesystem::remove(good);
        MakeArchive(good, c.version, c.chunk);
        std::uint64_t handle = 0;
        ASSERT_EQ(OpenArchive(good.c_str(), 0, &handle), OpenResult::kOk);
        Archive* a = GetArchivePtr(false, handle);
        ASSERT_TRUE(InitializeTables(a));
        const BlockEntry e = a->blockTable[a->hashTable[FindHashEntry(a, c.file, true)].blockIndex];
        Close(handle);
        std::uint64_t at = e.position + (c.where == 0 ? 20 : c.where == 1 ? e.storedSize : e.storedSize / 2);
        auto bytes = ReadBytes(good);
        bytes[at] ^= 0x01;
        const auto bad = dir_ / "bad.rkl";
        WriteBytes(bad, bytes);

        GetGlobalConfig().repairOnDemandOff = true;
        EXPECT_EQ(ReadAll(bad, true), 0) << c.what;

        // Its storage is not streamed: nothing can be fetched again, and
        // nothing is written into the archive.
        GetGlobalConfig().repairOnDemandOff = false;
        EXPECT_EQ(ReadAll(bad, true), 0) << c.what;
        EXPECT_EQ(ReadBytes(bad), bytes) << c.what;
    }
}

TEST_F(ArchiveDamage, DisabledHandlerNamesTheFile)
{
    const auto good = dir_ / "good.rkl";
    MakeArchive(good, 1, 0);
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(good.c_str(), 0, &handle), OpenResult::kOk);
    Archive* a = GetArchivePtr(false, handle);
    ASSERT_TRUE(InitializeTables(a));
    const BlockEntry e = a->blockTable[a->hashTable[FindHashEntry(a, "zlib.bin", true)].blockIndex];
    Close(handle);
    auto bytes = ReadBytes(good);
    bytes[e.position + 40] ^= 0x55;
    WriteBytes(good, bytes);
    ASSERT_EQ(OpenArchive(good.c_str(), 0, &handle), OpenResult::kOk);
    std::vector<std::uint8_t> data;
    EXPECT_FALSE(ReadArchiveFile(handle, "zlib.bin", &data));
    bool found = false;
    for (const auto* r = Corvane::File::GetLastErrorRecord(); r; r = r->next)
        found |= std::string(r->text ? r->text : "") ==
                 "'Corvane::Rikkal::RklErrorHandler::HandleReadRKLFileError' error handler disabled for '" +
                     good.string() + " # zlib.bin'.";
    EXPECT_TRUE(found) << LastError();
    Close(handle);
}
