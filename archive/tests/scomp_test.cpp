/*
 * Checks the block coders at three depths: the zero-run coder called directly, the Compress and
 * Decompress dispatch over the method pairs, and the explode decoder with its callbacks. A
 * compressed block starts with a method byte, while a block as long as its source is plain data
 * without one, so Decompress tells the two apart by comparing source size with capacity. Size
 * arguments passed by pointer hold the capacity on entry and the result's length on return. The
 * helpers wrap this protocol, and one test measures memory in a child process.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/scomp.h"
#include "child_peak.h"
#include "base/error/error_record.h"
#include "base/file/file.h"

using namespace System_SComp;
using Corvane::Rikkal::DclExplode;
using Corvane::Rikkal::ExplodeBuffer;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes Compressed(const Bytes& in, std::vector<MethodPair> pairs, std::uint32_t* needsChecksum = nullptr)
{
    // The extra byte leaves room for the method byte in front of the data; the buffer is then cut
    // to the length Compress reports.
    Bytes out(in.size() + 1);
    std::uint32_t size = static_cast<std::uint32_t>(out.size());
    // Neither 0 nor 1, the two answers the tests expect, so a flag that Compress leaves unset
    // shows up.
    std::uint32_t sum = 9;
    EXPECT_TRUE(Compress(out.data(), &size, &sum, in.data(), static_cast<std::uint32_t>(in.size()),
                         static_cast<std::uint32_t>(pairs.size()), pairs.data()));
    if (needsChecksum) *needsChecksum = sum;
    out.resize(size);
    return out;
}

// Returns size bytes even when decoding fails or comes up short, so only ok tells whether the
// whole block was produced.
Bytes Decompressed(const Bytes& in, std::uint32_t size, bool* ok)
{
    Bytes out(size);
    std::uint32_t produced = size;
    *ok = Decompress(out.data(), &produced, in.data(), static_cast<std::uint32_t>(in.size())) && produced == size;
    return out;
}

Bytes Mixed(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    // Cycles of 900 bytes: 300 zeros, then 600 random values from 0 to 15. The zeros give the
    // zero-run coder work, and the narrow value range gives zlib some.
    for (std::size_t i = 0; i < n; ++i) b[i] = (i / 300) % 3 == 0 ? 0 : static_cast<std::uint8_t>(rng() % 16);
    return b;
}

}  // namespace

// Expected codes written out by hand from the zero-run format.
TEST(ArchiveZeroRun, KnownEncodings)
{
    struct Case {
        const char* what;
        Bytes input;
        Bytes expected;
    };
    Bytes literals129(129, 7);
    // After the method byte come four size bytes, high byte first, then the codes. A code with the
    // top bit set announces its low seven bits plus one literals: 0x80 is 1 and 0xFF is 128,
    // together 129.
    Bytes expected129 = {0x20, 0, 0, 0, 129, 0x80, 7, 0xFF};
    expected129.insert(expected129.end(), 128, 7);
    Bytes zeros4096Expected = {0x20, 0, 0, 0x10, 0x00};
    zeros4096Expected.insert(zeros4096Expected.end(), 31, 0x7F);
    zeros4096Expected.push_back(0x3F);  // 4096 - 31 x 130 = 66 zeros
    // A code below 0x80 stands for that many zeros plus 3, so 0x7F is 130, the longest run. 131
    // zeros cannot be 130 and 1, since 3 is the shortest run; they become 0x00 (3) and 0x7D (128).
    // In the tail case 0xFF announces 128 literals with two left, and the stated size of 12 ends
    // the copy.
    const Case cases[] = {
        {"131 zeros", Bytes(131, 0), {0x20, 0, 0, 0, 0x83, 0x00, 0x7D}},
        {"129 literals", literals129, expected129},
        {"4096 zeros", Bytes(4096, 0), zeros4096Expected},
        {"zeros then two-byte tail", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6}, {0x20, 0, 0, 0, 12, 0x07, 0xFF, 5, 6}},
    };
    for (const Case& c : cases) {
        // The spare 64 bytes let a coding grow: 129 literals take 136 bytes with the method byte.
        // SparseEncode does not write that byte, so it is set here.
        Bytes coded(c.input.size() + 64);
        coded[0] = SCOMP_SPARSE;
        coded.resize(1 + SparseEncode(coded.data() + 1, static_cast<std::uint32_t>(coded.size() - 1), c.input.data(),
                                      static_cast<std::uint32_t>(c.input.size())));
        EXPECT_EQ(coded, c.expected) << c.what;
        Bytes back(c.input.size());
        std::uint32_t capacity = static_cast<std::uint32_t>(back.size());
        // Decodes the handwritten bytes rather than the encoder's output, so a mistake shared by
        // both coders cannot cancel out.
        EXPECT_TRUE(SparseDecode(back.data(), &capacity, c.expected.data() + 1,
                                 static_cast<std::uint32_t>(c.expected.size() - 1)))
            << c.what;
        EXPECT_EQ(back, c.input) << c.what;
    }
    // Through the dispatch a coding that does not shrink is stored plain.
    EXPECT_EQ(Compressed(literals129, {{SCOMP_SPARSE, 0}}), literals129);
    EXPECT_EQ(Compressed(Bytes(131, 0), {{SCOMP_SPARSE, 0}}), cases[0].expected);
}

TEST(ArchiveZeroRun, DecoderRefusesShortAndOverlongStreams)
{
    Bytes out(64);
    struct Case {
        const char* what;
        Bytes stream;
        std::uint32_t capacity;
    };
    // In order: 0x05 yields 8 of 40 bytes, 0x8F wants 16 literals where two follow, the stated 256
    // exceeds 64, and four bytes hold a size but no code.
    const Case cases[] = {
        {"ends before the size", {0, 0, 0, 40, 0x05}, 64},
        {"literals past the data", {0, 0, 0, 20, 0x8F, 1, 2}, 64},
        {"size above capacity", {0, 0, 1, 0, 0x7F}, 64},
        {"too short for a size", {0, 0, 0, 1}, 64},
    };
    for (const Case& c : cases) {
        std::uint32_t capacity = c.capacity;
        EXPECT_FALSE(SparseDecode(out.data(), &capacity, c.stream.data(), static_cast<std::uint32_t>(c.stream.size())))
            << c.what;
    }
}

// zlib headers as the system zlib writes them for each window size and level.
TEST(ArchiveCompress, ZlibHeadersFollowSizeAndLevel)
{
    struct Case {
        std::size_t size;
        std::uint8_t level;
        std::uint8_t b1, b2;
    };
    // The first byte's high digit plus 8 is the window's power of two: 4 gives 4096, 1 gives 512,
    // 7 gives 32768, the smallest that holds 20000. The second byte's top two bits carry zlib's
    // level class: 2 for level 0, 3 for level 1, 0 for level 2. Its low bits make the pair a
    // multiple of 31, as in 0x4889 = 31 x 599.
    const Case cases[] = {{4096, 0, 0x48, 0x89}, {4096, 1, 0x48, 0xC7}, {4096, 2, 0x48, 0x0D},
                          {512, 0, 0x18, 0x95}, {20000, 0, 0x78, 0x9C}};
    for (const Case& c : cases) {
        Bytes in = Mixed(c.size, 1);
        const Bytes out = Compressed(in, {{SCOMP_ZLIB, c.level}});
        ASSERT_GE(out.size(), 3u);
        EXPECT_EQ(out[0], 0x02);
        EXPECT_EQ(out[1], c.b1) << c.size;
        EXPECT_EQ(out[2], c.b2) << c.size;
        // The system zlib reads what we wrote.
        Bytes back(c.size);
        uLongf n = back.size();
        EXPECT_EQ(uncompress(back.data(), &n, out.data() + 1, out.size() - 1), Z_OK);
        EXPECT_EQ(back, in);
    }
}

TEST(ArchiveCompress, PicksSmallestAndRoundTripsEveryMethod)
{
    const Bytes in = Mixed(5000, 3);
    for (auto pairs : std::vector<std::vector<MethodPair>>{{{SCOMP_ZLIB, 0}},
                                                           {{SCOMP_SPARSE, 0}},
                                                           {{SCOMP_SPARSE_ZLIB, 0}},
                                                           {{SCOMP_ZLIB, 0}, {SCOMP_SPARSE, 0}, {SCOMP_SPARSE_ZLIB, 1}}}) {
        std::uint32_t sum = 0;
        const Bytes out = Compressed(in, pairs, &sum);
        // Must hold for the next check to make sense: only a block that shrank has a method byte
        // in out[0].
        EXPECT_LT(out.size(), in.size());
        // Zlib alone reports 0; the zero-run coding reports 1 even when zlib follows it.
        EXPECT_EQ(sum, out[0] == SCOMP_ZLIB ? 0u : 1u);
        bool ok = false;
        EXPECT_EQ(Decompressed(out, 5000, &ok), in);
        EXPECT_TRUE(ok);
    }
    // Implode never compresses: plain storage, which needs a checksum.
    std::uint32_t sum = 0;
    EXPECT_EQ(Compressed(in, {{SCOMP_IMPLODE, 0}}, &sum), in);
    EXPECT_EQ(sum, 1u);
    // In place: the same buffer as source and destination.
    Bytes buffer = in;
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    const MethodPair zlib{SCOMP_ZLIB, 0};
    // The capacity here is the source size itself, without the extra byte the helper gives. The
    // checksum flag may be null.
    ASSERT_TRUE(Compress(buffer.data(), &size, nullptr, buffer.data(), size, 1, &zlib));
    buffer.resize(size);
    bool ok = false;
    EXPECT_EQ(Decompressed(buffer, 5000, &ok), in);
}

TEST(ArchiveCompress, RefusedAndUnknownMethods)
{
    Bytes in(100, 1), out(100);
    std::uint32_t size = 100;
    const MethodPair lzma{SCOMP_LZMA, 0};
    EXPECT_FALSE(Compress(out.data(), &size, nullptr, in.data(), 100, 1, &lzma));
    EXPECT_STREQ(Corvane::File::GetLastErrorMessage(), "System_SComp::Compress - Lzma compression isn't enabled");
    const MethodPair unknown{0x10, 0};
    EXPECT_FALSE(Compress(out.data(), &size, nullptr, in.data(), 100, 1, &unknown));
    Bytes block = {0x12, 1, 2, 3};
    // Differs from the source size of 4, so the first byte is read as a method.
    std::uint32_t capacity = 100;
    EXPECT_FALSE(Decompress(out.data(), &capacity, block.data(), 4));
    EXPECT_EQ(Corvane::File::GetLastErrorRecord()->code, 0x12);
    // Source size equal to capacity copies without reading a method byte.
    capacity = 4;
    EXPECT_TRUE(Decompress(out.data(), &capacity, block.data(), 4));
    EXPECT_EQ(out[0], 0x12);
    capacity = 3;
    EXPECT_FALSE(Decompress(out.data(), &capacity, block.data(), 4));
    EXPECT_EQ(Corvane::File::GetLastErrorRecord()->code, 87);
}

// The published known stream of the format, and hand-assembled faults.
// A block far larger than a sector is coded and decoded once, in a child:
// the scratch it took goes back at the end of each call instead of staying
// resident in the thread for good.
TEST(ArchiveCompress, ScratchOfALargeBlockGoesBack)
{
    if (!archive_test::kPeakIsMeaningful) GTEST_SKIP() << "resident sizes mean nothing under the address sanitizer";
    struct Result {
        bool roundTrip = false;
        long keptKiB = -1;
    };
    // A default Result would pass the memory limit with its -1, so roundTrip is what fails the
    // test when the child delivers nothing.
    const Result r = archive_test::InChild(
        [] {
            Result out;
            const long start = archive_test::StatusKiB("VmRSS:");
            {
                // Zero runs between literals, so both stages of 0x22 have work.
                constexpr std::uint32_t kSize = 40u << 20;
                Bytes block(kSize, 0);
                // Without the low bit set, the byte would be 0 whenever the block index is a
                // multiple of 256, and two zero runs would merge.
                for (std::uint32_t i = 0; i < kSize; i += 4096) block[i] = static_cast<std::uint8_t>(i >> 12 | 1);
                const Bytes coded = Compressed(block, {{SCOMP_SPARSE_ZLIB, 0}});
                bool ok = false;
                // The order matters: Decompressed fills ok before the last operand reads it.
                out.roundTrip = coded[0] == SCOMP_SPARSE_ZLIB && Decompressed(coded, kSize, &ok) == block && ok;
            }
            // Read after the inner scope has freed both buffers, so what remains above start was
            // kept by the calls.
            out.keptKiB = archive_test::StatusKiB("VmRSS:") - start;
            return out;
        },
        Result{});
    EXPECT_TRUE(r.roundTrip);
    EXPECT_LT(r.keptKiB, 8 * 1024) << "KiB still resident after the calls";
}

TEST(ArchiveExplode, KnownAnswerAndFaults)
{
    const Bytes known = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
    Bytes out(64);
    std::uint32_t capacity = 64;
    ASSERT_TRUE(ExplodeBuffer(out.data(), &capacity, known.data(), 8));
    EXPECT_EQ(std::string(out.begin(), out.begin() + capacity), "AIAIAIAIAIAIA");
    // Through the dispatch as method 0x08.
    Bytes tagged = {0x08};
    tagged.insert(tagged.end(), known.begin(), known.end());
    // Exactly the output's length, and unlike the 9 source bytes, which would otherwise be copied
    // as plain data.
    capacity = 13;
    ASSERT_TRUE(Decompress(out.data(), &capacity, tagged.data(), 9));
    EXPECT_EQ(capacity, 13u);

    struct Case {
        const char* what;
        Bytes stream;
        // What DclExplode returns: 2 when the input runs out before the end code, a negative
        // number for each kind of bad stream.
        int expected;
    };
    const Case cases[] = {
        {"literal mode 2", {0x02, 0x04, 0x82, 0x24}, -1},
        {"dictionary 7", {0x00, 0x07, 0x82, 0x24}, -2},
        {"no end code", {0x00, 0x04, 0x82, 0x24, 0x25}, 2},
        {"empty", {}, 2},
        // Flag 1, length symbol 0 (code 00, stored 11), distance symbol 0 (stored 11),
        // four zero bits: length 3 at distance 1 before any output, bits 0x1F.
        {"distance before start", {0x00, 0x04, 0x1F, 0x00, 0x00}, -3},
    };
    struct In {
        const Bytes* data;
        bool given;
    };
    for (const Case& c : cases) {
        In in{&c.stream, false};
        Bytes sink;
        // Hands over the whole stream once, then answers 0 for the end of input. Its state travels
        // through ctx because the lambda captures nothing.
        auto input = [](void* ctx, const std::uint8_t** data) -> std::uint32_t {
            auto* i = static_cast<In*>(ctx);
            if (i->given) return 0;
            i->given = true;
            *data = i->data->data();
            return static_cast<std::uint32_t>(i->data->size());
        };
        auto output = [](void* ctx, const std::uint8_t* data, std::uint32_t n) -> int {
            static_cast<Bytes*>(ctx)->insert(static_cast<Bytes*>(ctx)->end(), data, data + n);
            return 0;
        };
        EXPECT_EQ(DclExplode(input, &in, output, &sink), c.expected) << c.what;
    }
    // Output refused: the known stream into 5 bytes.
    capacity = 5;
    EXPECT_FALSE(ExplodeBuffer(out.data(), &capacity, known.data(), 8));
}
