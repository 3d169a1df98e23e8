// Writing a large file costs memory of a few sectors and one scratch run,
// not of the file: sectors go to the archive as they are coded, and nothing
// is read back at the finish. Each write runs in a child process, so the peak
// resident size it reports belongs to that write alone.

#include <gtest/gtest.h>

#include "archive_test_support.h"
#include "child_peak.h"
#include "base/hash/md5.h"

using namespace Corvane::Rikkal;
using namespace archive_test;

namespace {

constexpr std::uint32_t kPiece = 1u << 20;
constexpr std::uint32_t kPieces = 48;

void Piece(std::uint32_t i, std::vector<std::uint8_t>* out) { TextPiece(i, kPiece, out); }

std::string Hex(const std::uint8_t* d)
{
    char s[33];
    for (int i = 0; i < 16; ++i) std::snprintf(s + 2 * i, 3, "%02x", d[i]);
    return s;
}

// Writes the file in the child and returns the growth of its peak resident
// size in KiB, or -1 when the write failed.
long PeakGrowthOfWrite(const std::filesystem::path& path, const CreateOptions& options, std::int32_t rawChunkSize)
{
    return InChild(
        [&] {
            std::vector<std::uint8_t> piece;
            piece.reserve(kPiece);
            const long start = StatusKiB("VmRSS:");
            std::uint64_t handle = 0;
            FileRef* f = nullptr;
            if (!CreateArchive(path.c_str(), 3, 4096, rawChunkSize, 0, &handle) ||
                !RklFileCreateFileEx("big", kPiece * kPieces, handle, options, &f))
                return -1L;
            bool ok = true;
            for (std::uint32_t i = 0; i < kPieces && ok; ++i) {
                Piece(i, &piece);
                ok = RklFileWriteFile(f, piece.data(), kPiece);
            }
            ok = RklFileCloseFile(f) && ok;
            ok = ReleaseArchive(GetArchivePtr(false, handle)) && ok;
            return ok ? StatusKiB("VmHWM:") - start : -1L;
        },
        -1L);
}

}  // namespace

TEST(ArchiveWriteMemory, LargeFileCostsAFewSectorsNotTheFile)
{
    GetGlobalConfig().repairOnDemandOff = true;
    const auto dir = TempDir("write_memory");
    std::vector<std::uint8_t> piece;
    std::uint8_t digest[16];
    Corvane::MD5 md5;
    Corvane::MD5::Init(md5);
    for (std::uint32_t i = 0; i < kPieces; ++i) {
        Piece(i, &piece);
        Corvane::MD5::Update(md5, piece.data(), piece.size());
    }
    Corvane::MD5::Final(md5, digest);

    CreateOptions plain;
    plain.pairs.clear();
    CreateOptions checked;
    checked.pairs = {{System_SComp::SCOMP_SPARSE_ZLIB, 0}};
    struct Case {
        const char* what;
        CreateOptions options;
        std::int32_t rawChunkSize;
    };
    const Case cases[] = {
        {"zlib sectors", CreateOptions{}, 0},
        {"zero-run and zlib sectors with checksums, chunk digests", checked, 16384},
        {"one plain run", plain, 0},
        {"one plain run, chunk digests", plain, 16384},
    };
    for (const Case& c : cases) {
        const auto path = dir / "big.rkl";
        std::filesystem::remove(path);
        const long growth = PeakGrowthOfWrite(path, c.options, c.rawChunkSize);
        ASSERT_GE(growth, 0) << c.what;
        std::printf("%s: peak growth %ld KiB writing %u MiB\n", c.what, growth, kPieces);
        // The file is 48 MiB; a write that held it would grow by that much at least.
        if (kPeakIsMeaningful) {
            EXPECT_LT(growth, 12 * 1024) << c.what;
        }
        // Read back by the independent reader.
        const std::string listed = archive_test::Run("python3 " + Fixture() + " list " + path.string() + " 2>&1");
        EXPECT_NE(listed.find("\"big\": \"" + Hex(digest) + "\""), std::string::npos) << c.what << ": " << listed;
        if (c.rawChunkSize > 0) {
            const std::string chunks = archive_test::Run("python3 " + Fixture() + " chunks " + path.string() + " 2>&1");
            EXPECT_NE(chunks.find("\"big\""), std::string::npos) << c.what << ": " << chunks;
        }
    }
    std::filesystem::remove_all(dir);
}
