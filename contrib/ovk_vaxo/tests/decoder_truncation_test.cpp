// Input that ends early, or blocks that decode to more than the table says,
// never decode as success.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encode_helpers.h"
#include "game/vaxo/decoder.h"
#include "log_capture.h"

using namespace vaxo;
using namespace testenc;

namespace {

// Feeds everything (the last call with DECODE_FINAL) in pieces of inPiece with
// outPiece bytes of room; returns the first error, or E_SUCCESS.
Error Feed(Decoder& d, const Bytes& data, size_t inPiece, size_t outPiece, Bytes* out = nullptr)
{
    // The loop advances pos only by what the decoder consumed, so bytes it left over are offered
    // again on the next call.
    size_t pos = 0;
    std::vector<uint8_t> room(outPiece);
    // The bound turns a decoder that stops making progress into E_FAILURE, which matches neither
    // result the tests expect, instead of a hang.
    for (int guard = 0; guard < 1000000; ++guard) {
        size_t in = std::min(inPiece, data.size() - pos);
        size_t n = room.size();
        // DECODE_FINAL goes with the piece that reaches the end of the data and with each later
        // call that only drains output.
        const uint32_t f = pos + in == data.size() ? uint32_t{DECODE_FINAL} : 0u;
        // in and n hold the bytes offered and the room on entry, and the bytes consumed and
        // produced on return.
        const Error e = d.Process(data.data() + pos, &in, room.data(), &n, f);
        pos += in;
        if (out)
            out->insert(out->end(), room.begin(), room.begin() + long(n));
        if (e != E_SUCCESS)
            return e;
        // E_SUCCESS from one call is not the end: with 7 bytes of room, output can still be
        // waiting after the last input byte is taken. Only a call that moves nothing ends the
        // feed.
        if (in == 0 && n == 0 && pos == data.size())
            return E_SUCCESS;
    }
    return E_FAILURE;
}

// keep must not exceed b.size(), or the end iterator runs past the data.
Bytes Cut(const Bytes& b, size_t keep)
{
    return Bytes(b.begin(), b.begin() + long(keep));
}

// Pairs of input piece and output room. The 1 MiB pair offers a whole body in one call, while {1,
// 7} makes the decoder stop and resume after every input byte.
const size_t kPatterns[][2] = {{1u << 20, 1u << 20}, {1, 7}, {13, 1u << 20}, {4096, 4096}};

}  // namespace

TEST(DecoderTruncation, NestedBodiesCutShort)
{
    const Bytes data = Sample(5000, 41);
    const Bytes z = ZBlock(data);
    // The LZ4 stream of the first two 1 KiB blocks is a prefix of the whole
    // stream's bytes: cutting there ends the body at a block boundary.
    const Bytes l = LZ4Block(data, 10);
    // Shift 10 makes 1024-byte blocks, so 2048 bytes are exactly two. The size field has a fixed
    // width, so this length also fits the longer stream, whose header still announces 5000 bytes.
    const size_t boundary = LZ4Block(Cut(data, 2048), 10).size();
    // A zlib stream ends with a 4-byte checksum: cutting 1 or 3 bytes leaves part of it, cutting 4
    // leaves none, though the compressed data is complete. The 11 bytes of the last row are the
    // tag, the version, 8 size bytes and the shift.
    const struct {
        const char* name;
        Bytes body;
    } rows[] = {
        {"Z mid-stream", Cut(z, z.size() / 2)},
        {"Z inside the checksum, 1 byte short", Cut(z, z.size() - 1)},
        {"Z inside the checksum, 3 bytes short", Cut(z, z.size() - 3)},
        {"Z before the checksum", Cut(z, z.size() - 4)},
        {"4 at a block boundary", Cut(l, boundary)},
        {"4 mid-block", Cut(l, boundary + 5)},
        {"4 header only", Cut(l, 11)},
    };
    for (const auto& row : rows) {
        for (const auto& p : kPatterns) {
            std::unique_ptr<Decoder> d = Decoder::CreateNested(nullptr, 0);
            EXPECT_EQ(Feed(*d, row.body, p[0], p[1]), E_DATA_ERROR) << row.name << " in " << p[0] << "/" << p[1];
            // The same at the top level, in a frame without a table.
            Decoder top(nullptr, 0);
            EXPECT_EQ(Feed(top, UntabledFrame(row.body), p[0], p[1]), E_DATA_ERROR) << row.name << " untabled";
        }
    }
    // The whole bodies decode.
    for (const Bytes& body : {z, l}) {
        // Shows that the errors above come from the cuts and not from the bodies themselves.
        std::unique_ptr<Decoder> d = Decoder::CreateNested(nullptr, 0);
        Bytes out;
        EXPECT_EQ(Feed(*d, body, 333, 100, &out), E_SUCCESS);
        EXPECT_TRUE(out == data);
    }
}

TEST(DecoderTruncation, FramesShorterThanTheirTable)
{
    const Bytes a = Sample(3000, 42), b = Sample(2000, 43);
    const std::vector<Block> blocks = {{ZBlock(a), a.size()}, {NBlock(b), b.size()}};
    const Bytes frame = Frame(blocks);
    const size_t header = FrameHeader(blocks).size();
    // In order: no block bytes, part of the first block, the whole first block, the second block's
    // tag alone, and all but the last byte. At the third cut the first block is intact, so only
    // the table tells that more is due.
    const size_t cuts[] = {header, header + 10, header + blocks[0].encoded.size(),
                           header + blocks[0].encoded.size() + 1, frame.size() - 1};
    for (size_t cut : cuts) {
        for (const auto& p : kPatterns) {
            Decoder d(nullptr, 0);
            EXPECT_EQ(Feed(d, Cut(frame, cut), p[0], p[1]), E_DATA_ERROR) << "cut at " << cut;
        }
    }
    Decoder d(nullptr, 0);
    Bytes out;
    EXPECT_EQ(Feed(d, frame, 100, 77, &out), E_SUCCESS);
    EXPECT_TRUE(out == Cat(a, b));
}

TEST(DecoderTruncation, BlocksThatDecodeToMoreThanTheTableSays)
{
    const Bytes a = Sample(5000, 44), b = Sample(700, 45);
    const struct {
        const char* name;
        Bytes encoded;
    } rows[] = {{"4", LZ4Block(a, 10)}, {"Z", ZBlock(a)}};
    for (const auto& row : rows) {
        for (bool last : {true, false}) {
            // The table says 4990 bytes for a block that decodes to 5000. Its encoded size and MD5
            // are right, so the decoded size is the only mismatch.
            std::vector<Block> blocks = {{row.encoded, a.size() - 10}};
            if (!last)
                blocks.push_back({NBlock(b), b.size()});
            const Bytes frame = Frame(blocks);
            for (const auto& p : kPatterns) {
                Decoder d(nullptr, 0);
                EXPECT_EQ(Feed(d, frame, p[0], p[1]), E_DATA_ERROR)
                    << row.name << (last ? " last" : " first") << " in " << p[0] << "/" << p[1];
            }
        }
    }
}

TEST(DecoderTruncation, LastBlockHashIsAlwaysChecked)
{
    const Bytes a = Sample(2000, 46), b = Sample(1500, 47);
    for (const Bytes& lastBlock : {NBlock(b), ZBlock(b), LZ4Block(b, 10)}) {
        std::vector<Block> blocks = {{NBlock(a), a.size()}, {lastBlock, b.size()}};
        Bytes frame = Frame(blocks);
        // For 'N' and '4' blocks nothing but the MD5 can notice this: neither carries a checksum,
        // and an LZ4 block ends in literals, so the decoded length stays the same.
        frame.back() ^= 0x01;  // inside the last block; its table MD5 no longer matches
        for (const auto& p : kPatterns) {
            Decoder d(nullptr, 0);
            EXPECT_EQ(Feed(d, frame, p[0], p[1]), E_DATA_ERROR) << char(lastBlock[0]) << " " << p[0] << "/" << p[1];
        }
    }
}

TEST(DecoderTruncation, SkippingOverAnEmptyBlock)
{
    const Bytes a = Sample(1000, 48), b = Sample(1000, 49);
    // Both blocks take up encoded bytes, a lone tag for 'N' and a tag plus an empty zlib stream
    // for 'Z', yet add nothing to the output.
    for (const Bytes& empty : {NBlock({}), ZBlock({})}) {
        const std::vector<Block> blocks = {{NBlock(a), a.size()}, {empty, 0}, {ZBlock(b), b.size()}};
        const Bytes frame = Frame(blocks);
        const Bytes all = Cat(a, b);
        // Block a decodes to offsets 0 to 999 and b to 1000 to 1999, so 999 and 1000 lie on either
        // side of the empty block.
        for (uint64_t target : {uint64_t{0}, uint64_t{999}, uint64_t{1000}, uint64_t{1001}, uint64_t{1999}}) {
            Decoder d(nullptr, 0);
            uint64_t enc = 0;
            // Seek comes before any input and sets enc to the frame offset from which the feed
            // below must start.
            ASSERT_EQ(d.Seek(&enc, target, 0), E_SUCCESS);
            Bytes out;
            LogCapture log;
            EXPECT_EQ(Feed(d, Bytes(frame.begin() + long(enc), frame.end()), 64, 50, &out), E_SUCCESS)
                << char(empty[0]) << " @" << target << " enc " << enc << "\n" << log.All();
            EXPECT_TRUE(out == Bytes(all.begin() + long(target), all.end())) << char(empty[0]) << " @" << target;
        }
    }
}
