// Partial cache files on real files in a temporary folder. Expected lengths
// are worked out from the layouts: data, then (blocks + 7) / 8 bit-set bytes,
// then the 24-byte trailer (or a 24-byte ".meta" header before the bits).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file/file.h"
#include "crv_testing/peers.h"
#include "streaming/partial_file.h"

namespace Corvane::Storage {
namespace {

using crv_testing::ReadFile;
using crv_testing::TempDir;

// The block size the tests expect of every new file. A file of 40000 bytes has two full blocks and
// a last one of 7232 bytes.
constexpr std::uint64_t kBlock = 16384;

// A missing file gives 0 just as an empty one does, so tests that care about the difference also
// call access.
std::uint64_t FileLength(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Builds the 24 bytes by hand, independently of the code under test: mark at 0, version at 4, tag
// at 8, size at 12, block size at 20. The 8-byte size does not start at a multiple of 8, which is
// why the fields are copied with memcpy.
std::string Trailer(std::uint32_t version, std::int32_t tag, std::uint64_t size, std::int32_t blockSize) {
    std::string t(24, '\0');
    std::memcpy(&t[0], "ptv3", 4);
    std::memcpy(&t[4], &version, 4);  // the test machine is little-endian, as the format
    std::memcpy(&t[8], &tag, 4);
    std::memcpy(&t[12], &size, 8);
    std::memcpy(&t[20], &blockSize, 4);
    return t;
}

// Byte i is seed + 7 * i, modulo 256, so seed 3 gives 3, 10, 17 and so on. Two different seeds
// differ at every position, which lets a test tell two contents apart by any single byte.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

class PartialFileTest : public ::testing::Test {
protected:
    // The budget is not part of the fixture object and outlives it, so TearDown has to put 2000
    // back for whatever runs next.
    void SetUp() override { SetCreateRetryBudgetMs(0); }
    void TearDown() override { SetCreateRetryBudgetMs(2000); }
    // The default tag 7 is the one the hand-made trailers in TrailerChecks are compared with;
    // change both together.
    std::unique_ptr<PartialFile> Make(const std::string& path, std::uint64_t size, std::int32_t tag = 7) {
        return PartialFile::Create(File::GetProvidersBelowStreaming(), path, size, tag, nullptr);
    }
    TempDir dir{"crv-partial"};
};

TEST_F(PartialFileTest, NewFileHasTrailerAndNoBlocks) {
    const std::string path = dir.File("a.bin");
    auto file = Make(path, 40000);
    ASSERT_TRUE(file);
    // 40000 bytes = 3 blocks -> 1 bit-set byte; 40000 + 1 + 24.
    EXPECT_EQ(FileLength(path), 40025u);
    EXPECT_FALSE(file->IsComplete());
    EXPECT_EQ(file->GetPresentBytes(), 0u);
    EXPECT_FALSE(file->LacksLock());
    EXPECT_EQ(FileLength(path + ".lock"), 0u);
    std::string bytes = ReadFile(path);
    // Data fills offsets 0 to 39999 and the single bit-set byte is at 40000, so the trailer starts
    // at 40001.
    EXPECT_EQ(bytes.substr(40001), Trailer(3, 7, 40000, 16384));
    // Destroying the file releases the lock. A length of 0 would also fit an empty lock file left
    // behind, so the access check settles that it is gone.
    file.reset();
    EXPECT_EQ(FileLength(path + ".lock"), 0u) << "the lock file goes with its holder";
    EXPECT_NE(::access((path + ".lock").c_str(), F_OK), 0);
}

TEST_F(PartialFileTest, BlocksSurviveReopen) {
    const std::string path = dir.File("b.bin");
    // 32773 bytes: two full blocks and a last block of 5 bytes.
    const auto data = Pattern(2 * kBlock + 5, 3);
    {
        auto file = Make(path, data.size());
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->WriteBlocks(data.data(), 0, kBlock));
        ASSERT_TRUE(file->WriteBlocks(data.data() + 2 * kBlock, 2 * kBlock, 5)) << "short last block at the end";
        std::vector<std::uint8_t> out(kBlock);
        EXPECT_TRUE(file->Read(out.data(), 0, kBlock));
        EXPECT_EQ(out, std::vector<std::uint8_t>(data.begin(), data.begin() + kBlock));
        // Asks for bytes 16374 to 16393. The first ten are in block 0, which is present, but the
        // rest are in block 1, so the whole read is refused.
        EXPECT_FALSE(file->Read(out.data(), kBlock - 10, 20)) << "crosses into a missing block";
    }
    // The first object is gone by now, so the bits checked below can only have come from what it
    // left behind.
    auto file = Make(path, data.size());
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->BlockPresent(0));
    EXPECT_FALSE(file->BlockPresent(1));
    EXPECT_TRUE(file->BlockPresent(2));
    // Blocks 0 and 2 set: bits 0b101 in the one bit-set byte at offset 32773.
    EXPECT_EQ(static_cast<std::uint8_t>(ReadFile(path)[data.size()]), 0x05);
    std::vector<std::uint8_t> tail(5);
    EXPECT_TRUE(file->Read(tail.data(), 2 * kBlock, 5));
    EXPECT_EQ(tail, std::vector<std::uint8_t>(data.end() - 5, data.end()));
}

// A file of exactly the expected size, with no trailer, counts as a finished download: all its
// blocks are taken as present.
TEST_F(PartialFileTest, ExactSizeFileIsFinished) {
    const std::string path = dir.File("c.bin");
    const auto data = Pattern(kBlock + 100, 9);
    dir.Write("c.bin", std::string(data.begin(), data.end()));
    auto file = Make(path, data.size());
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->IsComplete());
    EXPECT_EQ(file->GetPresentBytes(), data.size());
    // The header is rebuilt behind the data: 2 blocks -> 1 byte (0b11), then 24.
    EXPECT_EQ(FileLength(path), data.size() + 1 + 24);
    EXPECT_EQ(static_cast<std::uint8_t>(ReadFile(path)[data.size()]), 0x03);
}

TEST_F(PartialFileTest, ExactSizeFileWithMetaBesideIsNotFinished) {
    const std::string path = dir.File("d.bin");
    dir.Write("d.bin", std::string(kBlock, 'x'));
    // Only the first eight bytes of a meta file, too short for its header. Even so, its presence
    // keeps the data file from being taken as finished.
    dir.Write("d.bin.meta", "PARTIAL1");
    auto file = Make(path, kBlock);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->IsComplete()) << "a split-form data file is not a finished file";
}

// Each case changes one thing in a good trailer. A refused trailer does not make Create fail: the
// file opens with no blocks present and is brought back to the normal length.
TEST_F(PartialFileTest, TrailerChecks) {
    struct Case {
        const char* name;
        std::string trailer;
        std::uint64_t extraBytes;  // bit-set bytes actually written
        bool keepsBits;
    };
    const std::uint64_t size = 3 * kBlock;  // 3 blocks -> 1 bit-set byte
    const std::vector<Case> cases = {
        {"good", Trailer(3, 7, size, 16384), 1, true},
        {"negated tag", Trailer(3, -7, size, 16384), 1, true},
        {"other tag", Trailer(3, 8, size, 16384), 1, false},
        {"version 2", Trailer(2, 7, size, 16384), 1, false},
        {"block size 0", Trailer(3, 7, size, 0), 1, false},
        {"negative block size", Trailer(3, 7, size, -16384), 1, false},
        {"other size", Trailer(3, 7, size + 1, 16384), 1, false},
        {"length off by one", Trailer(3, 7, size, 16384), 2, false},
    };
    for (const Case& c : cases) {
        const std::string name = std::string("t-") + std::to_string(&c - cases.data()) + ".bin";
        std::string bytes(size, 'd');
        // The value 0x05 marks blocks 0 and 2. In the last case two such bytes are written where
        // three blocks call for one, so the file has 49178 bytes instead of 49177 and the trailer
        // is refused although its fields are right.
        bytes.append(std::string(c.extraBytes, '\x05'));
        bytes += c.trailer;
        dir.Write(name, bytes);
        auto file = Make(dir.File(name), size);
        ASSERT_TRUE(file) << c.name;
        EXPECT_EQ(file->BlockPresent(0), c.keepsBits) << c.name;
        EXPECT_EQ(file->BlockPresent(2), c.keepsBits) << c.name;
        EXPECT_FALSE(file->BlockPresent(1)) << c.name;
        EXPECT_EQ(FileLength(dir.File(name)), size + 1 + 24) << c.name;
    }
}

TEST_F(PartialFileTest, BadTrailerWithoutLockFailsToLoad) {
    const std::string path = dir.File("e.bin");
    // 100 bytes are neither a finished file of 16384 nor one with a trailer, so loading would mean
    // rewriting the file, which needs the lock.
    dir.Write("e.bin", std::string(100, 'z'));
    // A folder where the lock file would go: the lock can never be taken.
    ASSERT_EQ(::mkdir((path + ".lock").c_str(), 0700), 0);
    EXPECT_FALSE(Make(path, kBlock));
    EXPECT_EQ(FileLength(path), 100u) << "nothing written without the lock";
}

TEST_F(PartialFileTest, OnlyOneOpenerHoldsTheLock) {
    const std::string path = dir.File("lock.bin");
    auto first = Make(path, 40000);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->LacksLock());
    // A second opener loads the same file but may not write its bit set.
    auto second = Make(path, 40000);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->LacksLock());
    // The second opener stays open here. It does not inherit the lock, so the third opener can
    // take it.
    first.reset();
    auto third = Make(path, 40000);
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->LacksLock()) << "free again once its holder is gone";
}

TEST_F(PartialFileTest, CancelledParametersOpenNothing) {
    File::PreallocateParams params;
    params.status = File::PreallocateParams::kCancelled;
    const std::string path = dir.File("f.bin");
    // The cancelled status is set before the call, so Create must return nothing and leave no file
    // at the path.
    EXPECT_FALSE(PartialFile::Create(File::GetProvidersBelowStreaming(), path, kBlock, 1, &params));
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(PartialFileTest, PiecesCompleteABlockOnlyWhenEveryByteIsCovered) {
    auto file = Make(dir.File("g.bin"), kBlock + 1);
    ASSERT_TRUE(file);
    const auto data = Pattern(kBlock + 1, 1);
    ASSERT_TRUE(file->Write(data.data() + 100, 100, 10));
    EXPECT_FALSE(file->BlockPresent(0)) << "10 bytes in the middle complete nothing";
    // The same 10 bytes again, and bytes up to 16374: by count that would be a
    // whole block, but bytes 16374..16383 were never written.
    ASSERT_TRUE(file->Write(data.data() + 100, 100, 10));
    ASSERT_TRUE(file->Write(data.data(), 0, 100));
    // Writes 16264 bytes, which brings the sum to 10 + 10 + 100 + 16264 = 16384, while only 16374
    // different bytes are covered.
    ASSERT_TRUE(file->Write(data.data() + 110, 110, 16374 - 110));
    EXPECT_FALSE(file->BlockPresent(0));
    ASSERT_TRUE(file->Write(data.data() + 16374, 16374, 10));
    EXPECT_TRUE(file->BlockPresent(0));
    // The last block of a 16385-byte file is one byte long.
    ASSERT_TRUE(file->Write(data.data() + kBlock, static_cast<std::int64_t>(kBlock), 1));
    EXPECT_TRUE(file->BlockPresent(1));
    std::vector<std::uint8_t> out(data.size());
    EXPECT_TRUE(file->Read(out.data(), 0, out.size()));
    EXPECT_EQ(out, data);
    // The file ends at 16385 and this write would end at 16386.
    EXPECT_FALSE(file->Write(data.data(), static_cast<std::int64_t>(kBlock), 2)) << "past the end";
}

TEST_F(PartialFileTest, PiecesOfABlockCarryOverToTheNextOpen) {
    const std::string path = dir.File("h.bin");
    const auto data = Pattern(kBlock, 4);
    {
        auto file = Make(path, kBlock);
        ASSERT_TRUE(file);
        // Leaves the block unfinished when the file object goes away; no bit can record these 8000
        // bytes.
        ASSERT_TRUE(file->Write(data.data(), 0, 8000));
    }
    auto file = Make(path, kBlock);
    ASSERT_TRUE(file);
    // Writes only the other 8384 bytes, so the block becomes present only if the first 8000 were
    // remembered across the two opens.
    ASSERT_TRUE(file->Write(data.data() + 8000, 8000, static_cast<std::int32_t>(kBlock - 8000)));
    EXPECT_TRUE(file->BlockPresent(0));
    // Saved pieces are kept outside the file objects, so they are cleared here to keep them out of
    // later tests.
    PartialBlockTracker::ClearSaved();
}

TEST_F(PartialFileTest, WriteBlocksAlignment) {
    auto file = Make(dir.File("i.bin"), 2 * kBlock + 7);
    ASSERT_TRUE(file);
    const auto data = Pattern(2 * kBlock + 7, 5);
    // A full block's worth of bytes, but offset 100 is not the start of a block.
    EXPECT_FALSE(file->WriteBlocks(data.data(), 100, kBlock));
    EXPECT_FALSE(file->WriteBlocks(data.data(), 0, 100)) << "short count not at the end";
    EXPECT_FALSE(file->WriteBlocks(data.data(), 2 * kBlock, 8)) << "past the end";
    // Refused calls must not set any bit, not even for the part that would have fitted.
    EXPECT_EQ(file->GetPresentBytes(), 0u);
    // Seven bytes are allowed here because they end exactly at the end of the file. The next call
    // shows that one write may cover several blocks.
    EXPECT_TRUE(file->WriteBlocks(data.data() + 2 * kBlock, 2 * kBlock, 7));
    EXPECT_TRUE(file->WriteBlocks(data.data(), 0, 2 * kBlock));
    EXPECT_TRUE(file->IsRangePresent(0, data.size()));
}

TEST_F(PartialFileTest, RangeQueries) {
    auto file = Make(dir.File("j.bin"), 5 * kBlock);
    ASSERT_TRUE(file);
    const auto block = Pattern(kBlock, 2);
    // Present: blocks 0, 1 and 3.
    for (std::uint64_t b : {0u, 1u, 3u}) ASSERT_TRUE(file->WriteBlocks(block.data(), b * kBlock, kBlock));
    EXPECT_EQ(file->CountPresentBytes(0, 32768), 32768u);
    // 100 bytes into block 1, to 50 bytes into block 3: (16384 - 100) + 0 + 50.
    EXPECT_EQ(file->CountPresentBytes(kBlock + 100, 2 * kBlock - 100 + 50), 16284u + 50u);

    // Runs from byte 10 to the end at 81920. Blocks 0 and 1 are skipped, so the offset moves to
    // 32768 and the length shrinks to 49152; the end stays where it was.
    StorageRange r{10, 5 * kBlock - 10};
    EXPECT_TRUE(file->SkipPresent(r));
    EXPECT_EQ(r.offset, 2 * kBlock);
    EXPECT_EQ(r.length, 3 * kBlock);
    // Cuts the range down to the missing run at its start: block 3 is present, so only block 2 is
    // left.
    EXPECT_TRUE(file->MeasureMissingRun(r));
    EXPECT_EQ(r.offset, 2 * kBlock);
    EXPECT_EQ(r.length, kBlock);

    StorageRange all{0, 2 * kBlock};
    EXPECT_FALSE(file->SkipPresent(all)) << "the whole range is present";
    EXPECT_EQ(all.length, 0u);

    // Bytes 16389 to 16398 lie inside block 1, so the range grows to that whole block.
    StorageRange align{kBlock + 5, 10};
    EXPECT_EQ(file->AlignToBlocks(align), 1);
    EXPECT_EQ(align.offset, kBlock);
    EXPECT_EQ(align.length, kBlock);

    StorageRange missing;
    // The result says whether the missing run reaches the end of the range asked for, not whether
    // one was found: here it is false, and the run is filled in all the same.
    EXPECT_FALSE(file->FindMissingRange(0, 5 * kBlock, &missing)) << "stops on block 3";
    EXPECT_EQ(missing.offset, 2 * kBlock);
    EXPECT_EQ(missing.length, kBlock);
    EXPECT_TRUE(file->FindMissingRange(3 * kBlock, 2 * kBlock, &missing)) << "run reaches the end";
    EXPECT_EQ(missing.offset, 4 * kBlock);

    // Invalidating a single byte drops the whole block that holds it, and no neighbour.
    EXPECT_TRUE(file->InvalidateRange(kBlock, 1));
    EXPECT_FALSE(file->BlockPresent(1));
    EXPECT_TRUE(file->BlockPresent(0));
}

TEST_F(PartialFileTest, SparseFileReleasesMissingRuns) {
    const std::string path = dir.File("k.bin");
    const auto block = Pattern(kBlock, 6);
    auto allocated = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // Counts the space really taken on disk, in units of 512 bytes; the file's length would
        // not show holes.
        return static_cast<std::uint64_t>(st.st_blocks) * 512;
    };
    {
        // Not sparse: every block lands on disk, then all but the first and
        // the last are dropped from the bitfield.
        auto file = PartialFile::Create(File::GetProvidersBelowStreaming(), path, 64 * kBlock, 3, nullptr);
        ASSERT_TRUE(file);
        for (std::uint64_t i = 0; i < 64; ++i) ASSERT_TRUE(file->WriteBlocks(block.data(), i * kBlock, kBlock));
        // Clears blocks 1 to 62, leaving only 0 and 63 present.
        ASSERT_TRUE(file->InvalidateRange(kBlock, 62 * kBlock));
    }
    ASSERT_GE(allocated(), 64 * kBlock);
    // Opened again as sparse: the missing run is given back to the file system.
    File::PreallocateParams params;
    params.sparse = true;
    // Size and tag are the same as before, so the stored bits are accepted and tell which blocks
    // may be released.
    auto file = PartialFile::Create(File::GetProvidersBelowStreaming(), path, 64 * kBlock, 3, &params);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->BlockPresent(0));
    EXPECT_FALSE(file->BlockPresent(1));
    // Only two blocks need to stay allocated. The limit of 16 leaves room for the file system's
    // own units and is still far below the 64 blocks from before.
    EXPECT_LT(allocated(), 16 * kBlock) << "holes where blocks are missing";
    std::vector<std::uint8_t> kept(kBlock);
    // The last block lies behind the hole, so this shows that releasing stopped in time and kept
    // its content.
    ASSERT_TRUE(file->Read(kept.data(), 63 * kBlock, kBlock));
    EXPECT_EQ(kept, block);
}

TEST_F(PartialFileTest, SplitFormKeepsBitsInMeta) {
    const std::string path = dir.File("s.bin");
    const auto data = Pattern(3 * kBlock, 8);
    {
        auto file = SplitPartialFile::Create(File::GetProvidersBelowStreaming(), path, data.size(), 5, nullptr);
        ASSERT_TRUE(file);
        EXPECT_EQ(FileLength(path), data.size());
        // 3 blocks -> 1 byte behind the 24-byte header.
        EXPECT_EQ(FileLength(path + ".meta"), 25u);
        ASSERT_TRUE(file->WriteBlocks(data.data() + kBlock, kBlock, kBlock));
        // Block 1 is bit 1, hence 0x02, at offset 24 just behind the header. The file is still
        // open and unflushed here, so the write itself must have updated the meta file.
        EXPECT_EQ(static_cast<std::uint8_t>(ReadFile(path + ".meta")[24]), 0x02);
        EXPECT_TRUE(file->Close());
        EXPECT_TRUE(file->Close()) << "a second close does nothing";
    }
    const std::string meta = ReadFile(path + ".meta");
    EXPECT_EQ(meta.substr(0, 8), "PARTIAL1");
    auto again = SplitPartialFile::Create(File::GetProvidersBelowStreaming(), path, data.size(), -5, nullptr);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->BlockPresent(1)) << "negated tag names the same content";
    // Closed before the next open, so that the opener with tag 6 does not find the lock taken.
    again.reset();
    auto other = SplitPartialFile::Create(File::GetProvidersBelowStreaming(), path, data.size(), 6, nullptr);
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->BlockPresent(1)) << "another tag starts over";
}

// The meta file is right in mark, size and tag, and differs only in its block size. Its bits 0x0f
// stand for four blocks of 1024, or 4096 bytes; read with blocks of 16384 they would claim the
// whole 65536-byte file, so they must be dropped.
TEST_F(PartialFileTest, SplitFormRefusesMetaOfAnotherBlockSize) {
    const std::string path = dir.File("m.bin");
    dir.Write("m.bin", std::string(4 * kBlock, 'q'));
    std::string meta(24, '\0');
    std::memcpy(&meta[0], "PARTIAL1", 8);
    const std::uint64_t size = 4 * kBlock;
    const std::int32_t tag = 1, blockSize = 1024;
    std::memcpy(&meta[8], &size, 8);
    std::memcpy(&meta[16], &tag, 4);
    std::memcpy(&meta[20], &blockSize, 4);
    meta.push_back('\x0f');
    dir.Write("m.bin.meta", meta);
    auto file = SplitPartialFile::Create(File::GetProvidersBelowStreaming(), path, size, tag, nullptr);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->BlockPresent(0));
    EXPECT_FALSE(file->IsComplete());
}

}  // namespace
}  // namespace Corvane::Storage

namespace Corvane::Storage {
namespace {

// Another process takes the cache file over for another content version
// while this one reads it without the lock: a read never returns the other
// version's bytes, and this process's late writes never land in its blocks.
class CacheTakeOver : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { SetCreateRetryBudgetMs(0); }
    void TearDown() override { SetCreateRetryBudgetMs(2000); }
    // The test parameter picks the form: true for data and meta in two files, false for one file
    // with a trailer.
    std::unique_ptr<PartialFileBase> Make(std::int32_t tag) {
        if (GetParam()) return SplitPartialFile::Create(File::GetProvidersBelowStreaming(), path, kSize, tag, nullptr);
        return PartialFile::Create(File::GetProvidersBelowStreaming(), path, kSize, tag, nullptr);
    }
    static constexpr std::uint64_t kSize = 8 * kBlock;
    TempDir dir{"crv-takeover"};
    // Initialised from dir, so it must stay declared after it.
    std::string path = dir.File("c.bin");
};

TEST_P(CacheTakeOver, LocklessReaderNeverSeesTheOtherVersion) {
    const auto v1 = Pattern(kSize, 1), v2 = Pattern(kSize, 2);
    auto owner = Make(9);
    ASSERT_TRUE(owner);
    ASSERT_FALSE(owner->LacksLock());
    ASSERT_TRUE(owner->WriteBlocks(v1.data(), 0, kSize));
    ASSERT_TRUE(owner->Flush());
    // Opened while the owner holds the lock: its bits come from the open.
    auto reader = Make(9);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->LacksLock());
    std::vector<std::uint8_t> got(kBlock);
    ASSERT_TRUE(reader->Read(got.data(), 0, kBlock));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), v1.begin()));
    // The owner lets go of the lock before the fork, so that the child can take it. The reader
    // stays open with the bits it loaded.
    owner->Close();
    owner.reset();

    // The next owner, in another process, wants version 10 of the same path.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto next = Make(10);
        const bool ok = next && !next->LacksLock() && next->WriteBlocks(v2.data(), 0, kSize) && next->Flush();
        if (next) next->Close();
        // Leaves the child with _exit, so neither the fixture's destructors nor the test
        // framework's exit work run a second time there. The exit code carries the result, as a
        // failed check in the child would not reach the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The reader loaded its bits while all eight blocks held version 9. They are out of date now,
    // so each block must be refused, both for reading and when asked whether it is present.
    for (std::uint64_t at = 0; at < kSize; at += kBlock) {
        EXPECT_FALSE(reader->Read(got.data(), at, kBlock)) << "block " << at / kBlock << " read as version 9";
        EXPECT_FALSE(reader->IsRangePresent(at, kBlock));
    }
    // Its late write of version 9 must not land over version 10's blocks.
    EXPECT_FALSE(reader->WriteBlocks(v1.data(), 0, kBlock));
    // Closing the reader must not write its old state back either: the file opened next, with tag
    // 10, has to find all of version 2's pattern in place.
    reader->Close();
    reader.reset();
    auto again = Make(10);
    ASSERT_TRUE(again);
    std::vector<std::uint8_t> all(kSize);
    ASSERT_TRUE(again->Read(all.data(), 0, kSize));
    EXPECT_EQ(all, v2);
}

// Runs the take-over test once for each form, named Single and Split in the output.
INSTANTIATE_TEST_SUITE_P(Forms, CacheTakeOver, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Split" : "Single"; });

}  // namespace
}  // namespace Corvane::Storage
