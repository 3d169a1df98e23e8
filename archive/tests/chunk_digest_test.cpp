// Archives that keep chunk digests: what the library writes is checked by
// the independent reader, every read is checked chunk by chunk, and damage to
// a chunk, a chunk digest or a table is refused, or mended from a local copy.

#include <gtest/gtest.h>

#include <string>

#include "archive/io_handlers.h"
#include "archive_test_support.h"
#include "patch_test_writer.h"

using namespace Corvane::Rikkal;
using namespace archive_test;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::int32_t kChunk = 1024;

Bytes Content(std::size_t n, unsigned seed)
{
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = (i / 700) % 2 ? static_cast<std::uint8_t>('a' + (x >> 16) % 6) : static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

struct File {
    std::string name;
    Bytes data;
    std::vector<System_SComp::MethodPair> pairs;
    bool patch = false;
};

// Plain files around the chunk size, sector files whose stored bytes cross
// chunks, and a patch file (its record is written last, over a zero-filled gap).
std::vector<File> Files()
{
    const Bytes base = Content(6000, 99);
    Bytes next = base;
    for (std::size_t i = 0; i < next.size(); i += 97) next[i] ^= 0x5A;
    const auto common = static_cast<std::int64_t>(base.size());
    const Bytes patch =
        patch_writer::V2("BSDP", base, next, patch_writer::Bsdiff(base, next, {{common, 0, 0}}));
    const std::vector<System_SComp::MethodPair> zlib{{System_SComp::SCOMP_ZLIB, 0}};
    const std::vector<System_SComp::MethodPair> sparse{{System_SComp::SCOMP_SPARSE, 0}};
    std::vector<File> files;
    for (std::size_t n : {1, 1023, 1024, 1025, 5000}) files.push_back({"plain" + std::to_string(n), Content(n, n), {}});
    files.push_back({"empty", {}, {}});
    files.push_back({"zlib", Content(20000, 7), zlib});
    files.push_back({"sparse", Content(9000, 8), sparse});
    files.push_back({"patched", patch, {}, true});
    return files;
}

void Write(const std::filesystem::path& path)
{
    std::uint64_t handle = 0;
    ASSERT_TRUE(CreateArchive(path.c_str(), 3, 4096, kChunk, 0, &handle));
    for (const File& f : Files()) {
        CreateOptions options;
        options.pairs = f.pairs;
        options.patch = f.patch;
        ASSERT_TRUE(WriteArchiveFile(handle, f.name, f.data, options)) << f.name << LastError();
    }
    Close(handle);
}

BlockEntry EntryOf(const std::filesystem::path& path, const char* name, RklHeader* header = nullptr)
{
    std::uint64_t handle = 0;
    EXPECT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    Archive* a = GetArchivePtr(false, handle);
    EXPECT_TRUE(InitializeTables(a));
    BlockEntry e;
    EXPECT_TRUE(GetBlockEntry(a, FindBlockIndex(a, name), &e));
    if (header) *header = a->header;
    Close(handle);
    return e;
}

class ChunkDigests : public RepairOffTest {
protected:
    ChunkDigests() : RepairOffTest("chunks") {}
};

}  // namespace

TEST_F(ChunkDigests, WrittenDigestsCheckOutWithTheIndependentReader)
{
    const auto path = dir_ / "written.rkl";
    Write(path);
    const std::string checked = archive_test::Run("python3 " + Fixture() + " chunks " + path.string() + " 2>&1");
    // One digest per started chunk of 1024 stored bytes.
    for (const char* want : {"\"plain1\": 1,", "\"plain1023\": 1,", "\"plain1024\": 1,", "\"plain1025\": 2,",
                             "\"plain5000\": 5,", "\"zlib\": ", "\"sparse\": ", "\"patched\": "})
        EXPECT_NE(checked.find(want), std::string::npos) << want << "\n" << checked;
    EXPECT_EQ(checked.find("\"empty\""), std::string::npos) << checked;
    const BlockEntry patched = EntryOf(path, "patched");
    EXPECT_NE(checked.find("\"patched\": " + std::to_string((patched.storedSize + 1023) / 1024)), std::string::npos);

    // The independent reader does check: a digest flipped on disk fails it.
    const BlockEntry e = EntryOf(path, "plain5000");
    auto bytes = ReadBytes(path);
    bytes[e.position + e.storedSize + 16 * 4] ^= 0x01;
    WriteBytes(dir_ / "flipped.rkl", bytes);
    EXPECT_NE(archive_test::Run("python3 " + Fixture() + " chunks " + (dir_ / "flipped.rkl").string() + " 2>&1")
                  .find("chunk digest of plain5000"),
              std::string::npos);

    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    for (const File& f : Files()) {
        if (f.patch) continue;
        Bytes back;
        ASSERT_TRUE(ReadArchiveFile(handle, f.name, &back)) << f.name << LastError();
        EXPECT_EQ(back, f.data) << f.name;
    }
    // The patch data lies 28 bytes into its chunks, behind the record.
    std::uint64_t raw = 0;
    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_RAW_PATCHES, &raw), OpenResult::kOk);
    Bytes patch;
    ASSERT_TRUE(ReadArchiveFile(raw, "patched", &patch)) << LastError();
    EXPECT_EQ(patch, Files().back().data);
    Bytes middle;
    ASSERT_TRUE(ReadAt(raw, "patched", 990, 60, &middle)) << LastError();
    EXPECT_TRUE(std::equal(middle.begin(), middle.end(), patch.begin() + 990));
    Close(raw);
    // Reads inside one chunk, across chunk boundaries and of whole chunks.
    const Bytes data = Content(5000, 5000);
    struct Range {
        std::uint64_t at;
        std::uint32_t count;
    };
    for (Range r : {Range{1500, 1}, Range{1000, 100}, Range{1024, 2048}, Range{10, 4900}, Range{4999, 1}}) {
        Bytes part;
        ASSERT_TRUE(ReadAt(handle, "plain5000", r.at, r.count, &part)) << r.at << LastError();
        EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + static_cast<std::ptrdiff_t>(r.at))) << r.at;
    }
    Close(handle);
}

// Files rewritten in their old place get digests of their new stored bytes,
// also when a read through the same handle loaded the old digests first; a
// flipped byte in a rewritten file is then caught by both readers.
TEST_F(ChunkDigests, InPlaceRewriteKeepsDigestsOfTheNewBytes)
{
    const auto path = dir_ / "inplace.rkl";
    Write(path);
    // Shorter than before, ending inside one of the old file's chunks.
    const Bytes plain = Content(3100, 31);
    Bytes text(20000);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>('a' + (i / 37) % 5);
    struct Case {
        const char* name;
        const Bytes& after;
        bool readFirst;
    };
    const Case cases[] = {{"plain5000", plain, true}, {"plain1025", Content(900, 32), false}, {"zlib", text, true}};
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(path.c_str(), RKLFILE_OPEN_WRITE, &handle), OpenResult::kOk);
    for (const Case& c : cases) {
        FileRef* f = nullptr;
        ASSERT_EQ(RklFileOpenFile(c.name, handle, kFileOpenWrite | kFileOpenInPlace, &f), 1) << c.name;
        if (c.readFirst) {
            Bytes head(700);
            std::uint32_t got = 0;
            ASSERT_TRUE(RklFileReadFile(f, head.data(), 700, &got) && got == 700) << c.name << LastError();
            RklFileSetFilePointer(f, 0);
        }
        EXPECT_TRUE(RklFileWriteFile(f, c.after.data(), static_cast<std::uint32_t>(c.after.size()))) << c.name;
        EXPECT_TRUE(RklFileCloseFile(f)) << c.name;
    }
    Close(handle);

    const std::string checked = archive_test::Run("python3 " + Fixture() + " chunks " + path.string() + " 2>&1");
    const BlockEntry zlib = EntryOf(path, "zlib");
    EXPECT_LT(zlib.storedSize, 20000u);
    // One digest per started chunk of 1024 stored bytes: 3100 -> 4, 900 -> 1.
    for (const std::string& want : {std::string("\"plain5000\": 4,"), std::string("\"plain1025\": 1,"),
                                    "\"zlib\": " + std::to_string((zlib.storedSize + 1023) / 1024)})
        EXPECT_NE(checked.find(want), std::string::npos) << want << "\n" << checked;
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    for (const Case& c : cases) {
        Bytes back;
        ASSERT_TRUE(ReadArchiveFile(handle, c.name, &back)) << c.name << LastError();
        EXPECT_EQ(back, c.after) << c.name;
    }
    Close(handle);

    // A byte of the rewritten file's last (partial) chunk flipped on disk.
    const BlockEntry e = EntryOf(path, "plain5000");
    ASSERT_EQ(e.storedSize, 3100u);
    auto bytes = ReadBytes(path);
    bytes[e.position + 3099] ^= 0x01;
    const auto flipped = dir_ / "flipped.rkl";
    WriteBytes(flipped, bytes);
    EXPECT_NE(archive_test::Run("python3 " + Fixture() + " chunks " + flipped.string() + " 2>&1")
                  .find("chunk digest of plain5000"),
              std::string::npos);
    ASSERT_EQ(OpenArchive(flipped.c_str(), 0, &handle), OpenResult::kOk);
    Bytes back;
    EXPECT_FALSE(ReadArchiveFile(handle, "plain5000", &back));
    EXPECT_TRUE(ReadArchiveFile(handle, "zlib", &back)) << LastError();
    Close(handle);
}

// A flipped byte in a chunk, in a chunk digest, or in either table: refused
// with repair off (a 1-byte read elsewhere in a damaged chunk too: the whole
// chunk is checked), and with it on as well, the archive on disk untouched.
TEST_F(ChunkDigests, DamageIsRefusedAndTheDiskCopyLeftAlone)
{
    const auto good = dir_ / "good.rkl";
    Write(good);
    RklHeader header;
    const BlockEntry e = EntryOf(good, "plain5000", &header);
    const Bytes pristine = ReadBytes(good);
    struct Case {
        const char* what;
        std::uint64_t at;
        std::uint64_t probe;  // a 1-byte read of plain5000 that must fail, or ~0
    };
    const Case cases[] = {
        {"chunk 0", e.position + 100, 900},
        {"chunk 2", e.position + 2100, 2900},
        {"digest of chunk 1", e.position + e.storedSize + 16 + 5, 1100},
        {"last chunk", e.position + 4999, 4096},
        {"hash table", header.HashTablePosition() + 7, ~0ull},
        {"block table", header.BlockTablePosition() + 3, ~0ull},
    };
    for (const Case& c : cases) {
        auto bytes = pristine;
        bytes[c.at] ^= 0x10;
        const auto bad = dir_ / "bad.rkl";
        WriteBytes(bad, bytes);

        GetGlobalConfig().repairOnDemandOff = true;
        std::uint64_t handle = 0;
        ASSERT_EQ(OpenArchive(bad.c_str(), 0, &handle), OpenResult::kOk) << c.what;
        Bytes back;
        EXPECT_FALSE(ReadArchiveFile(handle, "plain5000", &back)) << c.what;
        if (c.probe != ~0ull) {
            EXPECT_FALSE(ReadAt(handle, "plain5000", c.probe, 1, &back)) << c.what;
        }
        Close(handle);
        EXPECT_EQ(ReadBytes(bad), bytes) << c.what;

        // An archive on disk cannot be fetched again: repair on demand
        // refuses it too, and never writes into it.
        GetGlobalConfig().repairOnDemandOff = false;
        ASSERT_EQ(OpenArchive(bad.c_str(), 0, &handle), OpenResult::kOk) << c.what;
        EXPECT_FALSE(ReadArchiveFile(handle, "plain5000", &back)) << c.what;
        Close(handle);
        EXPECT_EQ(ReadBytes(bad), bytes) << c.what;
    }
}

// A range of the stored bytes widens to the whole chunks that guard it.
TEST_F(ChunkDigests, SpanRoundsOutToWholeChunks)
{
    const auto path = dir_ / "span.rkl";
    Write(path);
    std::uint64_t handle = 0;
    ASSERT_EQ(OpenArchive(path.c_str(), 0, &handle), OpenResult::kOk);
    FileRef* f = nullptr;
    ASSERT_EQ(RklFileOpenFile("plain5000", handle, 0, &f), 1);
    const FileRef& companion = (*f)->handler->Companion();
    ASSERT_TRUE(companion);
    struct Case {
        std::uint64_t position;
        std::uint32_t length;
        std::uint64_t start;
        std::uint32_t rounded;
    };
    // 5000 bytes: chunks at 0, 1024, 2048, 3072 and 4096 (904 bytes).
    for (Case c : {Case{1500, 1, 1024, 1024}, Case{1000, 100, 0, 2048}, Case{4500, 400, 4096, 904},
                   Case{0, 5000, 0, 5000}, Case{2048, 1024, 2048, 1024}}) {
        std::uint64_t position = c.position;
        std::uint32_t length = c.length;
        ASSERT_TRUE(companion.GetPhysicalAddressSpan(&position, &length, false));
        EXPECT_EQ(position, c.start) << c.position;
        EXPECT_EQ(length, c.rounded) << c.position;
    }
    RklFileCloseFile(f);
    Close(handle);
}
