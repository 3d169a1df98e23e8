// Files rewritten in their old place, files that grow before they are
// written, and archives extended to a preallocated end; every result is read
// back by the library and by the independent reader.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "archive/io_handlers.h"
#include "archive_test_support.h"
#include "base/hash/md5.h"

using namespace Corvane::Rikkal;
using namespace archive_test;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes Text(std::size_t n, unsigned seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('a' + (i / 37 + seed) % 5);
    return b;
}

// The reader's listing holds "name": "md5" for every listed file.
std::string Listed(const std::filesystem::path& path)
{
    return archive_test::Run("python3 " + Fixture() + " list " + path.string());
}

std::string Md5Hex(const std::uint8_t digest[16])
{
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// The MD5 the reader computes for one file of its listing.
std::string ListedMd5(const std::string& listing, const std::string& name)
{
    const std::string key = "\"" + name + "\": \"";
    const auto at = listing.find(key);
    return at == std::string::npos ? "" : listing.substr(at + key.size(), 32);
}

// Both readers give the wanted bytes: the library's read and the
// independent reader's digest.
void ExpectContent(std::uint64_t handle, const std::string& listing, const std::string& name, const Bytes& want,
                   const std::string& what)
{
    Bytes back;
    ASSERT_TRUE(ReadArchiveFile(handle, name, &back)) << what << LastError();
    EXPECT_EQ(back, want) << what;
    std::uint8_t digest[16];
    Corvane::MD5::Digest(digest, want.data(), want.size());
    EXPECT_EQ(ListedMd5(listing, name), Md5Hex(digest)) << what;
}

class Rewrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = TempDir("rewrite");
        GetGlobalConfig().repairOnDemandOff = true;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

}  // namespace

// Each case writes a file, rewrites it in place in a later session and reads
// the result back: the new bytes where they fit the old room, the old bytes
// untouched where they do not.
TEST_F(Rewrite, InPlaceFitsTheOldRoom)
{
    const CreateOptions plain{{}, 0, false};
    const CreateOptions zlib{};
    struct Case {
        const char* what;
        CreateOptions options;
        Bytes before;
        Bytes after;
        bool fits;
    };
    const Case cases[] = {
        {"plain, shorter", plain, Noise(9000, 1), Noise(5000, 2), true},
        {"plain, same size", plain, Noise(9000, 3), Noise(9000, 4), true},
        {"plain, longer", plain, Noise(9000, 5), Noise(9001, 6), false},
        {"sectors, more compressible", zlib, Noise(20000, 7), Text(20000, 1), true},
        // The same bytes code the same: the sectors end exactly at the old
        // stored size. Text needs no checksums, so there is no table behind them.
        {"sectors, same text", zlib, Text(30000, 2), Text(30000, 2), true},
        // Noise is stored plain and checksummed: the checksum table would end
        // exactly at the old stored size, which is refused.
        {"sectors, same noise", zlib, Noise(30000, 8), Noise(30000, 8), false},
        {"sectors, less compressible", zlib, Text(20000, 3), Noise(20000, 9), false},
        {"sectors, now one sector", zlib, Text(20000, 4), Text(3000, 10), true},
        {"one sector", zlib, Text(3000, 5), Text(2000, 6), true},
    };
    for (std::uint16_t version : {1, 3}) {
        const auto path = dir_ / ("inplace" + std::to_string(version) + ".rkl");
        std::uint64_t handle = 0;
        ASSERT_TRUE(CreateArchive(path.c_str(), version, 4096, version == 3 ? 8192 : 0, 0, &handle));
        for (std::size_t i = 0; i < std::size(cases); ++i)
            ASSERT_TRUE(WriteArchiveFile(handle, "f" + std::to_string(i), cases[i].before, cases[i].options));
        Close(handle);
        ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
        std::vector<std::uint64_t> positions;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            const std::string name = "f" + std::to_string(i);
            positions.push_back(EntryOf(handle, name.c_str()).position);
            FileRef* f = nullptr;
            ASSERT_EQ(RklFileOpenFile(name.c_str(), handle, kFileOpenWrite | kFileOpenInPlace, &f), 1) << c.what;
            // Not at the start: refused, whatever fits.
            EXPECT_FALSE((*f)->handler->WriteData(c.after.data(), 1, 1)) << c.what;
            EXPECT_EQ(RklFileWriteFile(f, c.after.data(), static_cast<std::uint32_t>(c.after.size())), c.fits)
                << c.what << " v" << version;
            EXPECT_TRUE(RklFileCloseFile(f)) << c.what;
        }
        Close(handle);
        ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_KEEP_MD5, &handle), OpenResult::kOk);
        const std::string listing = Listed(path);
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            const std::string name = "f" + std::to_string(i);
            ExpectContent(handle, listing, name, c.fits ? c.after : c.before, c.what + (" v" + std::to_string(version)));
            const BlockEntry e = EntryOf(handle, name.c_str());
            EXPECT_EQ(e.position, positions[i]) << c.what;
            // The reader's digest of the stored bytes is also the one kept for the file.
            EXPECT_EQ(ListedMd5(listing, name), Md5Hex(e.md5)) << c.what << " v" << version;
        }
        Close(handle);
    }
}

// An archive not open for writing gives no in-place writer, nor does a
// special file; opening a file in place and closing it unwritten leaves it
// as it was.
TEST_F(Rewrite, InPlaceWithoutWriting)
{
    const auto path = dir_ / "untouched.rkl";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 1, 4096, 0, 0, &handle));
    const Bytes data = Text(10000, 7);
    ASSERT_TRUE(WriteArchiveFile(handle, "a", data, CreateOptions{}));
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    FileRef* f = nullptr;
    EXPECT_EQ(RklFileOpenFile("a", handle, kFileOpenWrite | kFileOpenInPlace, &f), 0);
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
    // The listfile goes when the archive is prepared for writing (by this
    // very open) and is made anew at the close.
    EXPECT_EQ(RklFileOpenFile("(listfile)", handle, kFileOpenWrite | kFileOpenInPlace, &f), 0);
    ASSERT_EQ(RklFileOpenFile("a", handle, kFileOpenWrite | kFileOpenInPlace, &f), 1);
    EXPECT_TRUE(RklFileCloseFile(f));
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    Bytes back;
    ASSERT_TRUE(ReadArchiveFile(handle, "a", &back));
    EXPECT_EQ(back, data);
    Close(handle);
}

// A file made larger before its first byte takes the larger size; once
// writing has begun the size can no longer grow.
TEST_F(Rewrite, GrowingBeforeWriting)
{
    const auto path = dir_ / "grow.rkl";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 3, 4096, 16384, 0, &handle));
    const Bytes big = Text(50000, 8);
    for (const auto& options : {CreateOptions{{}, 0, false}, CreateOptions{}}) {
        const std::string name = options.pairs.empty() ? "plain" : "sectors";
        FileRef* f = nullptr;
        // Created for 3000 bytes, grown to 50000: a single unit becomes a sectored file.
        ASSERT_TRUE(RklFileCreateFileEx((name + "-grown").c_str(), 3000, handle, options, &f));
        ASSERT_TRUE(f->SetSize(big.size()));
        EXPECT_EQ(RklFileGetFileSize(f), big.size());
        for (std::size_t at = 0; at < big.size(); at += 7000)
            ASSERT_TRUE(RklFileWriteFile(f, big.data() + at, static_cast<std::uint32_t>(std::min<std::size_t>(7000, big.size() - at))));
        ASSERT_TRUE(RklFileCloseFile(f)) << name << LastError();
        // Grown after the first write: refused, and the old size stands.
        ASSERT_TRUE(RklFileCreateFileEx((name + "-late").c_str(), 20000, handle, options, &f));
        ASSERT_TRUE(RklFileWriteFile(f, big.data(), 10000));
        EXPECT_FALSE(f->SetSize(big.size())) << name;
        EXPECT_EQ(RklFileGetFileSize(f), 20000u);
        ASSERT_TRUE(RklFileWriteFile(f, big.data() + 10000, 10000));
        ASSERT_TRUE(RklFileCloseFile(f)) << name << LastError();
    }
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    const std::string listing = Listed(path);
    const Bytes late(big.begin(), big.begin() + 20000);
    for (const char* name : {"plain-grown", "sectors-grown", "plain-late", "sectors-late"}) {
        const bool grown = std::string(name).find("grown") != std::string::npos;
        ExpectContent(handle, listing, name, grown ? big : late, name);
    }
    Close(handle);
}

// The file ends at the larger of the archive's end and the preallocated end;
// the archive reads the same either way.
TEST_F(Rewrite, PreallocatedEnd)
{
    const auto path = dir_ / "prealloc.rkl";
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 3, 4096, 0, 0, &handle));
    const Bytes data = Noise(100000, 11);
    ASSERT_TRUE(WriteArchiveFile(handle, "a", data, CreateOptions{}));
    struct Step {
        std::uint64_t end;  // 0: no preallocation
        const char* what;
    };
    for (const Step step : {Step{8u << 20, "extended"}, Step{4u << 20, "cut back to a lower end"},
                            Step{1000, "below the archive's end"}, Step{0, "not preallocated"}}) {
        if (step.what != std::string("extended")) {
            ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
            ASSERT_TRUE(WriteArchiveFile(handle, std::string("b") + step.what, Text(5000, 1), CreateOptions{}));
        }
        Archive* a = GetArchivePtr(false, handle);
        a->preallocate = step.end != 0;
        a->preallocatedEnd = step.end;
        const auto before = std::filesystem::file_size(path);
        Close(handle);
        // The 64-bit archive size of a version-3 header is at offset 44.
        const Bytes bytes = ReadBytes(path);
        std::uint64_t archiveEnd = 0;
        for (int i = 7; i >= 0; --i) archiveEnd = archiveEnd << 8 | bytes[44 + i];
        const std::uint64_t want =
            step.end == 0 ? std::max<std::uint64_t>(before, archiveEnd) : std::max(archiveEnd, step.end);
        EXPECT_EQ(bytes.size(), want) << step.what;
        if (step.end == (8u << 20)) {
            Corvane::File::FileInfo info;
            ASSERT_TRUE(Corvane::File::GetFileInfo(path.c_str(), &info));
            EXPECT_GE(info.sizeOnDisk, want) << "the space is taken, not a hole";
        }
        ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
        ExpectContent(handle, Listed(path), "a", data, step.what);
        Close(handle);
    }
}

// Files the independent builder made enciphered, with sector checksums or as
// one unit, rewritten in place: the writer stores plain coded sectors, so the
// rewritten entries no longer claim encipherment and both readers agree.
TEST_F(Rewrite, InPlaceOverBuiltFiles)
{
    ASSERT_TRUE(BuildFixture(dir_, R"({"version": 1, "files": [
        {"name": "secret.bin", "text": ")" + std::string(20000, 'q') + R"(", "mode": "zlib", "encrypt": true},
        {"name": "keyed.bin", "text": ")" + std::string(9000, 'r') + R"(", "mode": "zlib", "encrypt": true,
         "adjust_key": true, "checksums": true},
        {"name": "one.bin", "text": ")" + std::string(3000, 's') + R"(", "mode": "zlib", "encrypt": true},
        {"name": "plain.bin", "text": "plain bytes of a stored file"}]})",
                             "built.rkl"));
    const auto path = dir_ / "built.rkl";
    const std::pair<const char*, Bytes> rewrites[] = {
        {"secret.bin", Bytes(20000, 0)}, {"keyed.bin", Bytes(8000, 1)}, {"one.bin", Bytes(2500, 2)},
        {"plain.bin", Bytes{'n', 'e', 'w'}}};
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
    for (const auto& [name, data] : rewrites) {
        FileRef* f = nullptr;
        ASSERT_EQ(RklFileOpenFile(name, handle, kFileOpenWrite | kFileOpenInPlace, &f), 1) << name;
        EXPECT_TRUE(RklFileWriteFile(f, data.data(), static_cast<std::uint32_t>(data.size()))) << name << LastError();
        // Read back through the same handle: the new bytes, by the new layout.
        Bytes back(data.size() + 1, 0xEE);
        std::uint32_t got = 0;
        EXPECT_EQ(RklFileSetFilePointer(f, 0), 0) << name;
        EXPECT_TRUE(RklFileReadFile(f, back.data(), static_cast<std::uint32_t>(back.size()), &got)) << name << LastError();
        back.resize(got);
        EXPECT_EQ(back, data) << name;
        EXPECT_TRUE(RklFileCloseFile(f));
    }
    Close(handle);
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    const std::string listing = Listed(path);
    for (const auto& [name, data] : rewrites) {
        ExpectContent(handle, listing, name, data, name);
        EXPECT_EQ(EntryOf(handle, name).flags & kBlockEncryptionMask, 0u) << name;
    }
    Close(handle);
}
