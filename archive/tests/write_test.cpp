// Archives written by the library: read back after reopening, by the library
// and by the independent reader; space reuse after deletes.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "archive/io_handlers.h"
#include "archive_test_support.h"
#include "base/hash/md5.h"

using namespace Corvane::Rikkal;
using namespace archive_test;
using System_SComp::MethodPair;

namespace {

// The same size and seed give the same bytes, so tests rebuild the expected content instead of
// storing it.
std::vector<std::uint8_t> Content(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> b(n);
    // Runs of zeros, text-like bytes and noise, so every coder wins somewhere.
    for (std::size_t i = 0; i < n; ++i) {
        // Regions are 700 bytes long and the seed shifts which kind comes first. With seed 0,
        // bytes 0 to 699 are zeros, 700 to 1399 letters and 1400 to 2099 noise; with seed 1 the
        // file starts with letters. A 4096-byte sector therefore mixes the three kinds.
        const std::size_t region = (i / 700 + seed) % 3;
        b[i] = region == 0 ? 0 : region == 1 ? static_cast<std::uint8_t>('a' + rng() % 4) : static_cast<std::uint8_t>(rng());
    }
    return b;
}

std::string Md5Hex(const std::vector<std::uint8_t>& data)
{
    std::uint8_t digest[16];
    Corvane::MD5::Digest(digest, data.data(), data.size());
    char hex[33];
    // The limit of 3 covers two digits and the terminator, which the next round overwrites; the
    // last one lands in hex[32].
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// Tests pick from this table by index, and ClosedShortEndsWithTheBytesWritten relies on 0 being
// plain, 1 zlib and 2 sparse, so new modes belong at the end.
const std::vector<std::vector<MethodPair>> kModes = {
    {},                                                       // one plain run
    {{System_SComp::SCOMP_ZLIB, 0}},
    {{System_SComp::SCOMP_SPARSE, 0}},
    {{System_SComp::SCOMP_SPARSE_ZLIB, 0}},
    {{System_SComp::SCOMP_ZLIB, 1}, {System_SComp::SCOMP_SPARSE, 0}},
    {{System_SComp::SCOMP_IMPLODE, 0}},                       // sectors stored plain
};

// Gives a test its own directory, removed afterwards, so archives of one test cannot meet those of
// another.
class ArchiveWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = TempDir("write");
        GetGlobalConfig().repairOnDemandOff = true;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

}  // namespace

// Writes files of mixed modes and sizes, closes the archive, and compares the bytes after
// reopening, first through the library and then through digests listed by the independent reader.
TEST_F(ArchiveWrite, ThousandsOfMixedFilesRoundTrip)
{
    // The sizes sit on and around the edges of a 4096-byte sector, and up to two bytes are added
    // below. Modes repeat every 6 files and sizes every 7, so 42 files in a row pair every mode
    // with every size.
    const std::size_t kSizes[] = {0, 1, 4095, 4096, 4097, 12288, 40000};
    struct Version {
        std::uint16_t version;
        std::int32_t chunk;
    };
    for (Version v : {Version{1, 0}, Version{3, 16384}}) {
        const auto path = dir_ / ("many" + std::to_string(v.version) + ".rkl");
        std::uint64_t handle = 0;
        ASSERT_TRUE(CreateArchive(path.c_str(), v.version, 4096, v.chunk, 0, &handle));
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
        // The two counts are chosen to need hash tables of different sizes, which the header check
        // below tells apart.
        const std::size_t count = v.version == 1 ? 2100 : 300;
        for (std::size_t i = 0; i < count; ++i) {
            CreateOptions options;
            options.pairs = kModes[i % kModes.size()];
            // One file in five gets a time of its own, file 10 for example 1010; the others pass
            // 0.
            options.fileTime = i % 5 ? 0 : 1000 + i;
            std::string name = "dir" + std::to_string(i % 13) + "/file" + std::to_string(i) + ".bin";
            files.emplace_back(name, Content(kSizes[i % 7] + (i % 3), static_cast<unsigned>(i)));
            ASSERT_TRUE(WriteArchiveFile(handle, name, files.back().second, options)) << name << LastError();
        }
        Close(handle);
        // A clean close must leave no backup file beside the archive.
        ASSERT_FALSE(std::filesystem::exists(path.string() + ".writeCacheBackup"));
        ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
        for (const auto& [name, data] : files) {
            std::vector<std::uint8_t> back;
            ScopedVerification verification;
            ASSERT_TRUE(ReadArchiveFile(handle, name, &back)) << name << LastError();
            ASSERT_EQ(back, data) << name;
        }
        Archive* a = GetArchivePtr(false, handle);
        EXPECT_TRUE(AcquireListfile(a));
        ReleaseListfile(a);
        // For 2100 files 4n/3 is 2800, which rounds up to 4096; for 300 it is 400, which rounds up
        // to 512. The few special files do not reach the next power.
        EXPECT_EQ(a->header.hashTableCount, count == 2100 ? 4096u : 512u);  // power of two >= 4n/3, n with specials
        Close(handle);
        // The independent reader finds the same names and bytes.
        const std::string listed = archive_test::Run("python3 " + Fixture() + " list " + path.string());
        // Every 97th file is enough here, as the library has already compared them all. The reader
        // lists names with a backslash, doubled by its JSON quoting, so the slash of
        // "dir0/file0.bin" is replaced by two backslash characters before the search.
        for (std::size_t i = 0; i < files.size(); i += 97)
            EXPECT_NE(listed.find("\"" + std::string(files[i].first).replace(files[i].first.find('/'), 1, "\\\\") +
                                  "\": \"" + Md5Hex(files[i].second) + "\""),
                      std::string::npos)
                << files[i].first << listed.substr(0, 200);
    }
}

// Deletes and rewrites the even files three times over; the archive must hardly grow and the odd
// files must keep their bytes.
TEST_F(ArchiveWrite, DeleteAndRewriteReuseSpace)
{
    const auto path = dir_ / "reuse.rkl";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 2, 4096, 0, 0, &handle));
    CreateOptions plain;
    plain.pairs.clear();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteArchiveFile(handle, "f" + std::to_string(i), Content(50000, i), plain));
    Close(handle);
    // Taken after the close, so the stored tables are counted. Ten rewritten files of 50000 bytes
    // would add 500000 if they were appended, far beyond the 60000 allowed below.
    const auto size = std::filesystem::file_size(path);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
        for (int i = 0; i < 20; i += 2) ASSERT_EQ(RklFileDeleteFile(("f" + std::to_string(i)).c_str(), handle), 1);
        Close(handle);
        // Writing happens in a session of its own, so the free space has to be found from the
        // tables as they were stored.
        ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
        for (int i = 0; i < 20; i += 2)
            ASSERT_TRUE(WriteArchiveFile(handle, "f" + std::to_string(i), Content(50000, i + 100 * round), plain));
        Close(handle);
        // Rewritten files land in the gaps of the deleted ones.
        EXPECT_LT(std::filesystem::file_size(path), size + 60000) << round;
        ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
        for (int i = 0; i < 20; ++i) {
            std::vector<std::uint8_t> back;
            ASSERT_TRUE(ReadArchiveFile(handle, "f" + std::to_string(i), &back)) << i;
            // Odd files still have their first seed, even ones that of the current round: in round
            // 2, f4 must match seed 204 and f5 still seed 5.
            EXPECT_EQ(back, Content(50000, i % 2 ? i : i + 100 * round)) << i;
        }
        Close(handle);
    }
}

// Positions past 4 GiB go through the extended block table; the archive file
// stays sparse.
TEST_F(ArchiveWrite, OffsetsPastFourGiB)
{
    const auto path = dir_ / "big.rkl";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 1, 4096, 0, 0, &handle));
    ASSERT_TRUE(WriteArchiveFile(handle, "low", Content(10000, 1), CreateOptions{}));
    // This pointer takes no reference of its own, so it is good only until the Close below and is
    // fetched again after reopening.
    Archive* a = GetArchivePtr(false, handle);
    // The next sector file starts at the data end, so moving it puts "high" past the 32-bit range
    // without writing gigabytes. The extra 123 makes the position an uneven one.
    a->space.dataEnd = (5ull << 30) + 123;  // the hole between stays unwritten
    ASSERT_TRUE(WriteArchiveFile(handle, "high", Content(30000, 2), CreateOptions{}));
    CreateOptions plain;
    plain.pairs.clear();
    ASSERT_TRUE(WriteArchiveFile(handle, "high-plain", Content(3000, 3), plain));
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    a = GetArchivePtr(false, handle);
    // The tables have to be loaded before the header check below and before any direct look into
    // them.
    ASSERT_TRUE(InitializeTables(a));
    EXPECT_NE(a->header.extBlockTablePos, 0u);
    // Only the first entry names std::tuple; the braced ones after it take their type from it, so
    // it cannot be shortened like them.
    for (auto [name, seed, n] : {std::tuple{"low", 1, 10000}, {"high", 2, 30000}, {"high-plain", 3, 3000}}) {
        std::vector<std::uint8_t> back;
        ASSERT_TRUE(ReadArchiveFile(handle, name, &back)) << name << LastError();
        EXPECT_EQ(back, Content(n, seed)) << name;
    }
    Close(handle);
    EXPECT_NE(archive_test::Run("python3 " + Fixture() + " list " + path.string()).find("\"high\""), std::string::npos);
    // A version-0 archive cannot hold such a position: the write fails.
    const auto path0 = dir_ / "v0.rkl";
    ASSERT_TRUE(CreateArchive(path0.c_str(), 0, 4096, 0, 0, &handle));
    // This write succeeds at a low position, so the failure below comes from the moved data end
    // and not from the archive itself.
    ASSERT_TRUE(WriteArchiveFile(handle, "first", Content(100, 1), CreateOptions{}));
    GetArchivePtr(false, handle)->space.dataEnd = 5ull << 30;
    EXPECT_FALSE(WriteArchiveFile(handle, "x", Content(100, 1), CreateOptions{}));
    Close(handle);
}

// A second writer shares the archive with nobody, and no reader shares it with a writer.
TEST_F(ArchiveWrite, SecondWriterIsRefused)
{
    const auto path = dir_ / "locked.rkl";
    std::uint64_t writer = 0, other = 0, reader = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 1, 4096, 0, 0, &writer));
    EXPECT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &other), OpenResult::kLocked);
    // Readers and the writer are kept apart too, both ways.
    EXPECT_EQ(OpenArchive(path.c_str(), 0, &reader), OpenResult::kLocked);
    Close(writer);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &reader), OpenResult::kOk);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &other), OpenResult::kOk);
    // One of two readers leaves, and the other must still keep a writer out; only after the last
    // reader closes does the write open succeed.
    Close(other);
    EXPECT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &other), OpenResult::kLocked);
    Close(reader);
    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &other), OpenResult::kOk);
    Close(other);
}

// A file closed after fewer bytes than it was created for ends with the bytes
// written, a partly filled last sector included; a plain one at the data end
// gives the rest of its room back, so the next file follows its last byte.
TEST_F(ArchiveWrite, ClosedShortEndsWithTheBytesWritten)
{
    const auto path = dir_ / "short.rkl";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 1, 4096, 0, 0, &handle));
    struct Case {
        const char* name;
        std::size_t pairs;  // index into kModes
        std::size_t written;
    };
    // The written sizes cover nothing, half a sector, exactly one sector, and three sectors plus 5
    // bytes (12293). "plain-some" must stay last, because the position check at the end expects
    // "after" to follow it directly.
    const Case cases[] = {
        {"zlib-none", 1, 0},  {"zlib-half", 1, 2048},   {"zlib-many", 1, 3 * 4096 + 5},
        {"sparse-one", 2, 4096}, {"plain-none", 0, 0}, {"plain-some", 0, 10},  // the last before "after"
    };
    const std::vector<std::uint8_t> data = Content(20000, 5);
    for (const Case& c : cases) {
        CreateOptions options;
        options.pairs = kModes[c.pairs];
        FileRef* f = nullptr;
        ASSERT_TRUE(RklFileCreateFileEx(c.name, 20000, handle, options, &f));
        // With nothing to write the call is left out altogether, so the file is closed without
        // ever having seen a write.
        if (c.written) {
            ASSERT_TRUE(RklFileWriteFile(f, data.data(), static_cast<std::uint32_t>(c.written)));
        }
        EXPECT_TRUE(RklFileCloseFile(f)) << c.name << LastError();
    }
    CreateOptions plain;
    plain.pairs.clear();
    ASSERT_TRUE(WriteArchiveFile(handle, "after", Content(100, 6), plain));
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    const std::string listed = archive_test::Run("python3 " + Fixture() + " list " + path.string());
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> want(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.written));
        std::vector<std::uint8_t> back;
        ASSERT_TRUE(ReadArchiveFile(handle, c.name, &back)) << c.name << LastError();
        EXPECT_EQ(back, want) << c.name;
        EXPECT_NE(listed.find("\"" + std::string(c.name) + "\": \"" + Md5Hex(want) + "\""), std::string::npos) << c.name;
    }
    BlockEntry some, after;
    Archive* owner = nullptr;
    ASSERT_TRUE(GetFileBlockInfo("plain-some", nullptr, handle, 0, nullptr, &owner, &some));
    // The lookup hands back the owning archive with a reference, which has to be dropped or the
    // archive would stay open past the Close below.
    ReleaseArchive(owner);
    ASSERT_TRUE(GetFileBlockInfo("after", nullptr, handle, 0, nullptr, &owner, &after));
    ReleaseArchive(owner);
    // The file was created for 20000 bytes but only 10 were written, so the next one starts 10
    // bytes on, not 20000.
    EXPECT_EQ(after.position, some.position + 10);
    Close(handle);
}

// A file closed after fewer bytes than its size: with no expected size it
// ends with the bytes written; with an expected size equal to them it is
// left as it stands (its size unchanged, never made valid); an expected
// size the writes did not reach is no expectation met.
TEST_F(ArchiveWrite, ExpectedSizeAtTheClose)
{
    // An expected size of 0 means none is set; valid tells whether the file must be readable after
    // reopening.
    struct Case {
        const char* what;
        std::vector<MethodPair> pairs;
        std::uint64_t expected;
        bool valid;
    };
    const std::vector<MethodPair> zlib = {{System_SComp::SCOMP_ZLIB, 0}};
    const Case cases[] = {
        {"plain, none", {}, 0, true},         {"plain, met", {}, 9000, false},
        {"plain, not met", {}, 8000, true},   {"sectors, none", zlib, 0, true},
        {"sectors, met", zlib, 9000, false},  {"sectors, not met", zlib, 8000, true},
    };
    // 9000 bytes are two full sectors and 808 bytes of a third, so the sector cases also end
    // inside a sector.
    const auto data = Content(9000, 5);
    for (const Case& c : cases) {
        const auto path = dir_ / "expected.rkl";
        // The cases share one path, so the archive of the case before has to go first.
        std::filesystem::remove(path);
        std::uint64_t handle = 0;
        ASSERT_TRUE(CreateArchive(path.c_str(), 1, 4096, 0, 0, &handle));
        CreateOptions options;
        options.pairs = c.pairs;
        FileRef* f = nullptr;
        ASSERT_TRUE(RklFileCreateFileEx("short.bin", 20000, handle, options, &f)) << c.what;
        // Set before the write, since the close compares it with the bytes written: 9000 is met
        // and leaves the file unfinished, 8000 is not met and the file ends at 9000 bytes.
        if (c.expected) (*f)->handler->SetExpectedSize(c.expected);
        ASSERT_TRUE(RklFileWriteFile(f, data.data(), static_cast<std::uint32_t>(data.size()))) << c.what;
        // The close reports success in the met cases too, so its result does not tell whether the
        // file became valid.
        EXPECT_TRUE(RklFileCloseFile(f)) << c.what;
        // A following file shows that the archive stays usable whichever way the short one ended.
        ASSERT_TRUE(WriteArchiveFile(handle, "after.bin", Content(5000, 6), options)) << c.what;
        Close(handle);

        ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk) << c.what;
        Archive* a = GetArchivePtr(false, handle);
        ASSERT_TRUE(InitializeTables(a)) << c.what;
        const std::uint32_t slot = FindHashEntry(a, "short.bin", true);
        std::vector<std::uint8_t> back;
        if (c.valid) {
            ASSERT_TRUE(ReadArchiveFile(handle, "short.bin", &back)) << c.what << LastError();
            EXPECT_EQ(back, data) << c.what;
        } else {
            EXPECT_FALSE(ReadArchiveFile(handle, "short.bin", &back)) << c.what;
            // The close may drop a name whose file never became valid.
            if (slot != kSlotEmpty) {
                // The entry is reached only through a slot that was found; kSlotEmpty is no index
                // into the hash table. It must still carry the 20000 bytes it was created for and
                // lack the exists flag.
                const BlockEntry& e = a->blockTable[a->hashTable[slot].blockIndex];
                EXPECT_EQ(e.fileSize, 20000u) << c.what;
                EXPECT_EQ(e.flags & RKLFILE_BLOCK_EXISTS, 0u) << c.what;
            }
        }
        ASSERT_TRUE(ReadArchiveFile(handle, "after.bin", &back)) << c.what << LastError();
        EXPECT_EQ(back, Content(5000, 6)) << c.what;
        Close(handle);
    }
}
