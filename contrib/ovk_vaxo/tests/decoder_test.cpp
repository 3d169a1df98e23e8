/*
 * Drives the decoder through encoded blocks and frames built by the helpers and compares output,
 * error codes, consumed counts and log lines. Most tests go through one feeding loop that passes
 * data in chosen piece sizes and gathers the output; the others call Process directly to check
 * single steps. A top-level decoder expects a frame, while one made by CreateNested expects a
 * single block starting with its mode byte. An E-key has to be set before the first input, and a
 * hard error stays in the decoder until Reset.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "encode_helpers.h"
#include "log_capture.h"
#include "game/vaxo/decoder.h"
#include "game/vaxo/keyring.h"
#include "util/vaxo/log.h"

using namespace vaxo;
using namespace testenc;

namespace {

// The error is the first result other than E_SUCCESS, the output includes what that failing call
// delivered, and consumed counts the input bytes taken up to then.
struct Result {
    Error error = E_SUCCESS;
    Bytes output;
    size_t consumed = 0;
};

// Feeds data in pieces of inPiece with outPiece bytes of output room per call
// until the decoder stops making progress. Pieces sizes of 0 mean "all".
Result DecodeAll(Decoder& d, const Bytes& data, size_t inPiece, size_t outPiece, uint32_t flags = 0,
                 uint32_t seed = 0)
{
    Result r;
    std::mt19937 rng(seed);
    size_t pos = 0;
    // An output piece of 0 therefore means 65536 bytes per call, not unlimited room. Larger pieces
    // enlarge the buffer to match.
    std::vector<uint8_t> roomBuffer(std::max<size_t>(outPiece, 1 << 16));
    uint8_t* const room = roomBuffer.data();
    for (int guard = 0; guard < 10000000; ++guard) {
        size_t in = inPiece ? std::min(inPiece, data.size() - pos) : data.size() - pos;
        size_t out = outPiece ? outPiece : roomBuffer.size();
        // A nonzero seed overrides both piece sizes with 1 to 300 bytes in and 1 to 500 out. The
        // generator is seeded explicitly, so a failing pattern can be repeated.
        if (seed) {
            in = std::min<size_t>(data.size() - pos, 1 + rng() % 300);
            out = 1 + rng() % 500;
        }
        // The final flag depends on what is offered, not on what gets consumed, so it is repeated
        // while the decoder works through the last piece.
        const uint32_t f = flags | (pos + in == data.size() ? uint32_t{DECODE_FINAL} : 0u);
        const Error e = d.Process(data.data() + pos, &in, room, &out, f);
        pos += in;
        r.output.insert(r.output.end(), room, room + out);
        if (e != E_SUCCESS) {
            r.error = e;
            break;
        }
        // A call without progress ends the loop once all the data is consumed. When everything was
        // offered at once it also ends it earlier, since repeating the same call would bring
        // nothing new.
        if (in == 0 && out == 0 && (pos == data.size() || (inPiece == 0 && !seed)))
            break;
    }
    r.consumed = pos;
    return r;
}

// Key service backed by a map that each test fills. An unknown name returns 0; otherwise the full
// key length is returned even if the buffer took less.
class TestKeys final : public IKeyService {
public:
    uint32_t GetKey(const uint8_t* name, uint32_t size, uint8_t* buffer, uint32_t bufferSize, uint32_t) override
    {
        auto it = keys.find(std::string(name, name + size));
        if (it == keys.end())
            return 0;
        std::memcpy(buffer, it->second.data(), std::min<size_t>(bufferSize, it->second.size()));
        return static_cast<uint32_t>(it->second.size());
    }
    std::map<std::string, Bytes> keys;
};

}  // namespace

TEST(Decoder, MixedFrameDecodesUnderEveryFeedingPattern)
{
    TestKeys keys;
    const Bytes key = Text("0123456789abcdef");
    keys.keys["keyname1"] = key;
    const Bytes a = Sample(5000, 1), b = Sample(70000, 2), c = Sample(3000, 3), e = Sample(2000, 4),
                f = Sample(1500, 5), g = Sample(100000, 6);
    // The encrypted blocks sit at positions 3 and 4 and are encrypted with those same indexes.
    // Moving a block in this list means changing its index too, or it decodes to garbage.
    const std::vector<Block> blocks = {
        {NBlock(a), a.size()},
        {ZBlock(b), b.size()},
        {LZ4Block(c, 10), c.size()},
        {EBlock(Text("keyname1"), Text("iv!!"), 'S', key, 3, ZBlock(e)), e.size()},
        {EBlock(Text("keyname1"), Text("ivivivivivivivi"), 'A', key, 4, NBlock(f)), f.size()},
        {LZ4Block(g, 16), g.size()},
    };
    const Bytes frame = Frame(blocks);
    const Bytes expected = Cat(Cat(Cat(Cat(Cat(a, b), c), e), f), g);
    // Everything at once, single input bytes, small odd sizes, single output bytes, equal pages,
    // and random pieces from seed 99. One output byte per call takes at least 181500 calls, well
    // below the loop's bound.
    const struct {
        size_t in, out;
        uint32_t seed;
    } patterns[] = {{0, 0, 0}, {1, 0, 0}, {7, 13, 0}, {0, 1, 0}, {4096, 4096, 0}, {0, 0, 99}};
    for (const auto& p : patterns) {
        Decoder d(&keys, 0);
        const Result r = DecodeAll(d, frame, p.in, p.out, 0, p.seed);
        EXPECT_EQ(r.error, E_SUCCESS) << p.in << "/" << p.out << "/" << p.seed;
        EXPECT_EQ(r.consumed, frame.size());
        EXPECT_TRUE(r.output == expected) << p.in << "/" << p.out << "/" << p.seed << " size " << r.output.size();
    }
}

TEST(Decoder, KeyedTopLevelChecksHeaderHashAndSizes)
{
    const Bytes a = Sample(3000, 7);
    const std::vector<Block> blocks = {{ZBlock(a), a.size()}};
    const Bytes frame = Frame(blocks);
    // The key of a tabled frame is the MD5 of its header alone, not of the whole frame.
    const Key eKey(Md5(FrameHeader(blocks)).data(), 16);
    {
        Decoder d(nullptr, 0);
        ASSERT_EQ(d.SetEKey(eKey, frame.size(), a.size()), E_SUCCESS);
        const Result r = DecodeAll(d, frame, 0, 0);
        EXPECT_EQ(r.error, E_SUCCESS);
        EXPECT_TRUE(r.output == a);
    }
    LogCapture log;
    // A hash over the whole frame is a well-formed key but does not match the header, so the
    // decoder must refuse the data and log exactly one line.
    Bytes wrong = Md5(frame);
    Decoder d(nullptr, 0);
    ASSERT_EQ(d.SetEKey(Key(wrong.data(), 16), frame.size()), E_SUCCESS);
    EXPECT_EQ(DecodeAll(d, frame, 0, 0).error, E_DATA_ERROR);
    EXPECT_EQ(log.lines.size(), 1u);
    // Being one byte off in the encoded size is a data error, while one byte off in the decoded
    // size below gives E_INTERNAL_DATA_ERROR.
    Decoder sized(nullptr, 0);
    ASSERT_EQ(sized.SetEKey(eKey, frame.size() + 1), E_SUCCESS);
    EXPECT_EQ(DecodeAll(sized, frame, 0, 0).error, E_DATA_ERROR);
    Decoder decodedSize(nullptr, 0);
    ASSERT_EQ(decodedSize.SetEKey(eKey, frame.size(), a.size() + 1), E_SUCCESS);
    EXPECT_EQ(DecodeAll(decodedSize, frame, 0, 0).error, E_INTERNAL_DATA_ERROR);
}

TEST(Decoder, CorruptBlockIsRefused)
{
    const Bytes a = Sample(20000, 8);
    const std::vector<Block> blocks = {{NBlock(a), a.size()}, {ZBlock(a), a.size()}};
    // Offsets count from the end of the header. 1000 falls in the raw bytes of the first block,
    // which have no check of their own; 20006 lies 5 bytes into the zlib block, as the first block
    // takes 1 + 20000 bytes.
    for (size_t flip : {size_t{1000}, size_t{a.size() + 1 + 5}}) {
        Bytes frame = Frame(blocks);
        frame[FrameHeader(blocks).size() + flip] ^= 0x01;
        LogCapture log;
        Decoder d(nullptr, 0);
        const Result r = DecodeAll(d, frame, 0, 0);
        EXPECT_EQ(r.error, E_DATA_ERROR) << flip;
        // The decoder keeps the error.
        uint64_t enc = 0;
        EXPECT_EQ(d.Seek(&enc, 0, 0), E_DATA_ERROR);
    }
}

TEST(Decoder, SetEKeyRules)
{
    // Only the lengths matter here: 17 and 15 bytes are refused with different messages, and 16 is
    // accepted if the encoded size is not zero.
    const uint8_t k16[16] = {1}, k17[17] = {1}, k15[15] = {1};
    const struct {
        Key key;
        uint64_t eSize;
        const char* line;
    } rows[] = {
        {Key(k17, 17), 10, "Decoder: SetEKey error - size = 17"},
        {Key(k15, 15), 10, "Decoder: SetEKey error - size: 15!=16"},
        {Key(k16, 16), 0, "Decoder: SetEKey error - eSize is zero"},
    };
    for (const auto& r : rows) {
        LogCapture log;
        Decoder d(nullptr, 0);
        EXPECT_EQ(d.SetEKey(r.key, r.eSize), E_INVALID_ARGUMENT);
        EXPECT_TRUE(log.Has(r.line)) << r.line;
    }
    Decoder d(nullptr, 0);
    // Setting the same key and encoded size again is accepted, even without the decoded size, but
    // another encoded size for that key is refused.
    EXPECT_EQ(d.SetEKey(Key(k16, 16), 10, 5), E_SUCCESS);
    EXPECT_EQ(d.SetEKey(Key(k16, 16), 10), E_SUCCESS);
    EXPECT_EQ(d.SetEKey(Key(k16, 16), 11), E_INVALID_ARGUMENT);
    Decoder fed(nullptr, 0);
    // Three bytes are too few for a header, so they stay buffered. From then on a key comes too
    // late, and the log shows the 3 buffered bytes.
    size_t in = 3, out = 10;
    uint8_t buf[10];
    fed.Process("QRF", &in, buf, &out, 0);
    LogCapture log;
    EXPECT_EQ(fed.SetEKey(Key(k16, 16), 10), E_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Has("Decoder: SetEKey error - m_headerBufferSize: 3>0"));
}

TEST(NestedDecoder, PlainBlockOneBytePerCall)
{
    std::unique_ptr<Decoder> d(Decoder::CreateNested(nullptr, 0));
    const Bytes data = NBlock(Text("0123456789"));
    uint8_t out;
    // A call without input is legal: it succeeds and reports that nothing was consumed or
    // produced.
    size_t in = 0, room = 1;
    EXPECT_EQ(d->Process(data.data(), &in, &out, &room, 0), E_SUCCESS);
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(room, 0u);
    std::string got;
    for (size_t pos = 0; pos < data.size(); ++pos) {
        in = 1;
        room = 1;
        EXPECT_EQ(d->Process(data.data() + pos, &in, &out, &room, 0), E_SUCCESS);
        EXPECT_EQ(in, 1u);
        // The first byte is the mode byte and yields nothing; after it, each raw input byte comes
        // straight out in the same call.
        EXPECT_EQ(room, pos == 0 ? 0u : 1u);
        if (room)
            got += static_cast<char>(out);
    }
    EXPECT_EQ(got, "0123456789");
}

TEST(NestedDecoder, KeyedPlainBlockVerifiesAndResets)
{
    const Bytes block = NBlock(Sample(500, 9));
    // A nested block's key is the MD5 of the entire block, mode byte included, unlike the
    // header-only key of a frame.
    const Key good(Md5(block).data(), 16);
    std::unique_ptr<Decoder> d(Decoder::CreateNested(nullptr, 0));
    ASSERT_EQ(d->SetEKey(good, block.size(), 500), E_SUCCESS);
    Result r = DecodeAll(*d, block, 0, 0);
    EXPECT_EQ(r.error, E_SUCCESS);
    EXPECT_EQ(r.output.size(), 500u);
    // Starting at 1 proves that GetPosition really writes the value. The 0 it reports for the
    // input shows that a keyed block returns to its start after verifying.
    uint64_t in = 1, out = 1;
    d->GetPosition(&in, &out);
    EXPECT_EQ(in, 0u);  // reset itself at the end
    Bytes bad = block;
    // Plain blocks pass their bytes through, so the hash at the end is what notices this change.
    // The message must name both the expected and the actual hash.
    bad[100] ^= 0x40;
    LogCapture log;
    std::unique_ptr<Decoder> d2(Decoder::CreateNested(nullptr, 0));
    d2->SetEKey(good, block.size(), 500);
    EXPECT_EQ(DecodeAll(*d2, bad, 0, 0).error, E_DATA_ERROR);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "Decoder: hash verification failed (expected " + good.ToString() + ", actual " +
                                Key(Md5(bad).data(), 16).ToString() + ")");
}

TEST(NestedDecoder, EncryptedHeaderBufferedInPiecesOfSeven)
{
    TestKeys keys;
    const Bytes key = Text("sixteen-byte-key");
    const Bytes name = Text("0123456789abcdefghijklmn");  // 24 bytes: header 24 + 2 + 4 = 30
    keys.keys[std::string(name.begin(), name.end())] = key;
    const Bytes payload = NBlock(Text("hello world!"));
    const Bytes block = EBlock(name, Bytes{}, 'S', key, 0, payload);
    std::unique_ptr<Decoder> d(Decoder::CreateNested(&keys, 0));
    uint8_t out[64];
    size_t pos = 0;
    std::string got;
    // Four calls take 28 bytes of header without any output. Each must report all 7 bytes as
    // consumed, which means the decoder itself keeps the partial header between calls.
    for (int call = 0; call < 4; ++call) {
        size_t in = 7, room = sizeof(out);
        EXPECT_EQ(d->Process(block.data() + pos, &in, out, &room, 0), E_SUCCESS);
        EXPECT_EQ(in, 7u);
        EXPECT_EQ(room, 0u);
        pos += in;
    }
    size_t in = 7, room = sizeof(out);
    EXPECT_EQ(d->Process(block.data() + pos, &in, out, &room, 0), E_SUCCESS);
    EXPECT_EQ(in, 7u);
    // How much the fifth call delivers is left open; just the joined text of both calls is
    // checked.
    got.append(out, out + room);
    pos += in;
    in = block.size() - pos;
    room = sizeof(out);
    EXPECT_EQ(d->Process(block.data() + pos, &in, out, &room, DECODE_FINAL), E_SUCCESS);
    got.append(out, out + room);
    EXPECT_EQ(got, "hello world!");
}

TEST(NestedDecoder, HeaderFailures)
{
    // Rows without a message check the error code alone. They have an empty key name, an IV length
    // of 17, and 'B' in the place where valid blocks have 'S' or 'A'. The first row is an error
    // because the final flag says that no more header bytes will come.
    const struct {
        Bytes data;
        const char* line;
    } rows[] = {
        {Bytes{'E', 5}, "Decoder: truncated header for E-key "},
        {Bytes{'X', 1, 2}, "Decoder: unrecognized encoding type for E-key "},
        {Bytes{'E', 0, 0, 'S'}, nullptr},
        {Cat(Cat(Bytes{'E', 2, 'a', 'b', 17}, Bytes(17, 0)), Bytes{'S'}), nullptr},
        {Bytes{'E', 2, 'a', 'b', 0, 'B', 'N'}, nullptr},
        {Cat(Bytes{'F'}, Text("QRFXxxxx")), "Decoder: frame header mismatch (bad QRFM file)"},
    };
    for (const auto& r : rows) {
        LogCapture log;
        std::unique_ptr<Decoder> d(Decoder::CreateNested(nullptr, 0));
        size_t in = r.data.size(), room = 16;
        uint8_t out[16];
        EXPECT_EQ(d->Process(r.data.data(), &in, out, &room, DECODE_FINAL), E_DATA_ERROR);
        if (r.line) {
            EXPECT_TRUE(log.Has(r.line)) << r.line;
        }
        // The failure also blocks Seek, and Reset is what makes the decoder usable again.
        uint64_t enc;
        EXPECT_EQ(d->Seek(&enc, 0, 0), E_DATA_ERROR);
        d->Reset();
        EXPECT_EQ(d->Seek(&enc, 0, 0), E_SUCCESS);
    }
}

TEST(NestedDecoder, MissingKeyIsSoftAndConsumesNoBody)
{
    TestKeys keys;  // knows nothing
    const Bytes block = EBlock(Text("unknown!"), Text("iv"), 'S', Text("k"), 0, NBlock(Text("secret")));
    std::unique_ptr<Decoder> d(Decoder::CreateNested(&keys, 0));
    uint8_t out[32];
    size_t in = block.size(), room = sizeof(out);
    EXPECT_EQ(d->Process(block.data(), &in, out, &room, DECODE_FINAL), E_MISSING_CRYPTKEY);
    // Only the header is consumed: mode byte, name length, 8 name bytes, IV length, 2 IV bytes and
    // the cipher letter, 14 in all.
    const size_t header = in;
    EXPECT_EQ(header, 2u + 8 + 1 + 2 + 1);
    // Further calls give the same result and take nothing, so the caller still holds the whole
    // body and its position stays right.
    for (int i = 0; i < 3; ++i) {
        in = block.size() - header;
        room = sizeof(out);
        EXPECT_EQ(d->Process(block.data() + header, &in, out, &room, DECODE_FINAL), E_MISSING_CRYPTKEY);
        EXPECT_EQ(in, 0u);
        EXPECT_EQ(room, 0u);
    }
    // Inside a frame the soft result ends the call too, so a caller's loop ends.
    const std::vector<Block> blocks = {{block, 6}};
    Decoder top(&keys, 0);
    const Bytes frame = Frame(blocks);
    in = frame.size();
    room = sizeof(out);
    EXPECT_EQ(top.Process(frame.data(), &in, out, &room, DECODE_FINAL), E_MISSING_CRYPTKEY);
    EXPECT_LT(in, frame.size());
}

TEST(NestedDecoder, ZlibStreamMustEndWithTheBlock)
{
    const Bytes data = Sample(4000, 11);
    // The zlib stream is complete here, but one byte follows it inside the block, and leftover
    // input counts as corruption.
    const Bytes extra = Cat(ZBlock(data), Bytes{0});
    std::unique_ptr<Decoder> d(Decoder::CreateNested(nullptr, 0));
    EXPECT_EQ(DecodeAll(*d, extra, 0, 0).error, E_DATA_ERROR);
    // Stream end in a call without DECODE_FINAL.
    const Bytes z = ZBlock(data);
    std::unique_ptr<Decoder> d2(Decoder::CreateNested(nullptr, 0));
    std::vector<uint8_t> out(8000);
    // All the input and 8000 bytes of room for 4000 let the stream finish in this call. Without
    // the final flag the block claims to go on, so the early end is an error.
    size_t in = z.size(), room = out.size();
    EXPECT_EQ(d2->Process(z.data(), &in, out.data(), &room, 0), E_DATA_ERROR);
    // Corrupt deflate data.
    Bytes bad = z;
    // Byte 0 is the mode and bytes 1 and 2 are the zlib header, so this damages the first deflate
    // byte.
    bad[3] ^= 0xFF;
    std::unique_ptr<Decoder> d3(Decoder::CreateNested(nullptr, 0));
    EXPECT_EQ(DecodeAll(*d3, bad, 0, 0).error, E_DATA_ERROR);
}

TEST(NestedDecoder, LZ4StreamErrors)
{
    const Bytes data = Sample(100000, 12);
    const Bytes good = LZ4Stream(data, 16);
    // Stream layout as used here: version at 0, the decoded size in bytes 1 to 8, the block size
    // shift at 9. The mode byte is put in front afterwards.
    auto withHeader = [&](uint8_t version, uint8_t shift) {
        Bytes s = good;
        s[0] = version;
        s[9] = shift;
        return Cat(Bytes{'4'}, s);
    };
    // With the mode byte in front, index 8 is the second lowest byte of the declared size, so the
    // step adds 256. After one full block of 65536 the last should hold 34464 bytes, but the
    // header now promises 34720.
    Bytes mismatch = Cat(Bytes{'4'}, good);
    mismatch[8] = static_cast<uint8_t>(mismatch[8] + 1);  // declared size one byte longer
    // Shift 9 gives 512-byte blocks, which are too small, while 32 is refused as a shift before
    // any size is computed. The truncated row has 7 of the 10 stream header bytes.
    const struct {
        Bytes block;
        const char* line;
    } rows[] = {
        {withHeader(2, 16), "LZ4: unsupported LZ4 stream version 2"},
        {withHeader(1, 9), "LZ4: invalid LZ4 block size 512"},
        {withHeader(1, 32), "LZ4: invalid LZ4 block size shift value 32"},
        {Bytes{'4', 1, 0, 0, 0, 0, 0, 0}, "LZ4: truncated LZ4 stream"},
        {mismatch, "LZ4: output block size mismatch (expected 34720, actual 34464)"},
    };
    for (const auto& r : rows) {
        LogCapture log;
        std::unique_ptr<Decoder> d(Decoder::CreateNested(nullptr, 0));
        EXPECT_EQ(DecodeAll(*d, r.block, 0, 0).error, E_DATA_ERROR) << r.line;
        EXPECT_TRUE(log.Has(r.line)) << r.line << " got " << (log.lines.empty() ? "" : log.lines.back());
    }
}

TEST(NestedDecoder, LZ4OneBytePerCallAndCorruptInput)
{
    const Bytes data = Sample(100000, 13);
    const Bytes block = LZ4Block(data, 16);
    // Rooms too small for a block go through the stream's own buffers; large
    // ones take blocks directly, and the history must carry over either way.
    for (size_t room : {size_t{1}, size_t{65536}, size_t{65536 + 32}, size_t{200000}, size_t{1} << 20}) {
        // Piece 0 offers the whole block at once; 1000 splits the compressed blocks across calls,
        // so input has to be buffered as well.
        for (size_t piece : {size_t{0}, size_t{1000}}) {
            std::unique_ptr<Decoder> d(Decoder::CreateNested(nullptr, 0));
            const Result r = DecodeAll(*d, block, piece, room);
            EXPECT_EQ(r.error, E_SUCCESS) << room << "/" << piece;
            EXPECT_TRUE(r.output == data) << room << "/" << piece;
        }
    }
    // Any flipped byte of the block body must fail cleanly or decode to some
    // bytes, never read or write out of bounds (the sanitizer build checks).
    std::mt19937 rng(5);
    for (int i = 0; i < 200; ++i) {
        Bytes bad = block;
        // The first 11 bytes, mode byte and stream header, stay intact so that the damage reaches
        // the block data. The XOR value is 1 to 255, never 0, so each round really changes a byte.
        bad[11 + rng() % (bad.size() - 11)] ^= static_cast<uint8_t>(1 + rng() % 255);
        std::unique_ptr<Decoder> b(Decoder::CreateNested(nullptr, 0));
        DecodeAll(*b, bad, 0, 0);
    }
}

TEST(Frame, HeaderFailures)
{
    // Builds a header with freely chosen fields: magic, 4-byte big-endian size, format byte,
    // 3-byte count. The 48 zero bytes after it are space for two 24-byte table entries.
    auto header = [](uint32_t size, uint8_t format, uint32_t count) {
        Bytes h = Text("QRFM");
        for (int k = 3; k >= 0; --k)
            h.push_back(static_cast<uint8_t>(size >> (8 * k)));
        h.push_back(format);
        h.push_back(static_cast<uint8_t>(count >> 16));
        h.push_back(static_cast<uint8_t>(count >> 8));
        h.push_back(static_cast<uint8_t>(count));
        return Cat(h, Bytes(48, 0));
    };
    // For two blocks the right size is 12 + 2 * 24 = 60, so 59 is a mismatch. The other rows have
    // the right size but a bad format or a count of zero, or fail at the magic.
    const struct {
        Bytes data;
        const char* line;
    } rows[] = {
        {header(59, 0x0F, 2), "Decoder: header size mismatch"},
        {header(60, 0x10, 2), "Decoder: bad table format 0x10"},
        {header(12, 0x0F, 0), "Decoder: bad table format 0xf"},
        {Text("QRFX00000000"), "Decoder: frame header mismatch (bad QRFM file)"},
    };
    for (const auto& r : rows) {
        LogCapture log;
        Decoder d(nullptr, 0);
        EXPECT_EQ(DecodeAll(d, r.data, 0, 0).error, E_DATA_ERROR);
        EXPECT_TRUE(log.Has(r.line)) << r.line;
    }
    // A header that claims 2^24-1 blocks but arrives in small pieces never
    // asks for the whole table up front; the sanitizer build would report it.
    Decoder d(nullptr, 0);
    // The size agrees with the count, 12 + 24 * 16777215 = 402653172, so that check passes. Only
    // 60 bytes are present, and the decode must fail because the table is cut off.
    const Bytes big = header(12 + 24 * 0xFFFFFF, 0x0F, 0xFFFFFF);
    EXPECT_EQ(DecodeAll(d, big, 0, 0).error, E_DATA_ERROR);
}

TEST(Frame, ShortAndLongBlocks)
{
    const Bytes a = Text("0123456789");
    // The table claims 3 more encoded bytes than the block uses.
    std::vector<Block> blocks = {{NBlock(a), a.size()}};
    // The table promises 14 encoded bytes and 10 decoded ones. The mode byte and ten raw bytes
    // already complete the output, so the message names offset 11, counted from the start of the
    // block.
    Bytes frame = FrameHeader({{Cat(NBlock(a), Bytes{1, 2, 3}), a.size()}});
    frame = Cat(frame, Cat(NBlock(a), Bytes{1, 2, 3}));
    LogCapture log;
    Decoder d(nullptr, 0);
    EXPECT_EQ(DecodeAll(d, frame, 0, 0).error, E_DATA_ERROR);
    EXPECT_TRUE(log.Has("Decoder: short block at input offset 11")) << (log.lines.empty() ? "" : log.lines[0]);

    LogCapture log2;
    const Bytes z = ZBlock(a);
    // The opposite case: the encoded size is right, but the stream ends after 10 of the 15 decoded
    // bytes that the table claims.
    Bytes longFrame = Cat(FrameHeader({{z, a.size() + 5}}), z);
    Decoder d2(nullptr, 0);
    EXPECT_EQ(DecodeAll(d2, longFrame, 0, 0).error, E_DATA_ERROR);
}

TEST(Frame, UntabledFrameAndSeek)
{
    const Bytes a = Sample(3000, 14);
    const Bytes frame = UntabledFrame(ZBlock(a));
    Decoder d(nullptr, 0);
    // With 17 bytes of room per call, the 3000 decoded bytes are spread over at least 177 calls.
    const Result r = DecodeAll(d, frame, 5, 17);
    EXPECT_EQ(r.error, E_SUCCESS);
    EXPECT_TRUE(r.output == a);
}

TEST(Frame, SeekAcrossBlocks)
{
    const Bytes a = Sample(100, 15), b = Sample(100, 16);
    const std::vector<Block> blocks = {{ZBlock(a), 100}, {NBlock(b), 100}};
    const Bytes frame = Frame(blocks);
    const size_t header = FrameHeader(blocks).size();
    {
        Decoder d(nullptr, 0);
        uint64_t enc = 0;
        // Offset 150 is byte 50 of the second block, but without a table the decoder cannot know
        // that yet. It returns 0, then drops the first 150 decoded bytes itself while being fed
        // from the start.
        ASSERT_EQ(d.Seek(&enc, 150, 0), E_SUCCESS);
        // Before the header is known the decoder asks for the data from the start.
        size_t in = frame.size(), room = 200;
        uint8_t out[200];
        ASSERT_EQ(d.Process(frame.data() + enc, &in, out, &room, DECODE_FINAL), E_SUCCESS);
        ASSERT_EQ(room, 50u);
        EXPECT_TRUE(Bytes(out, out + 50) == Bytes(b.begin() + 50, b.end()));
    }
    {
        Decoder d(nullptr, 0);
        // Feeding exactly the header, with no output room, gives the decoder its table before any
        // block data arrives.
        size_t in = header, room = 0;
        uint8_t out[200];
        d.Process(frame.data(), &in, out, &room, 0);
        uint64_t enc = 0;
        ASSERT_EQ(d.Seek(&enc, 150, 0), E_SUCCESS);
        // Block 1's decoder has not seen its mode byte: feed from the block's start.
        EXPECT_EQ(enc, header + blocks[0].encoded.size());
        in = frame.size() - enc;
        room = sizeof(out);
        ASSERT_EQ(d.Process(frame.data() + enc, &in, out, &room, DECODE_FINAL), E_SUCCESS);
        EXPECT_TRUE(Bytes(out, out + room) == Bytes(b.begin() + 50, b.end()));
        // Back into the zlib block.
        ASSERT_EQ(d.Seek(&enc, 10, 0), E_SUCCESS);
        // The first block was skipped until now, so its mode byte is still unread and feeding
        // starts at the beginning of the block.
        EXPECT_EQ(enc, header);
        in = frame.size() - enc;
        room = 20;
        ASSERT_EQ(d.Process(frame.data() + enc, &in, out, &room, 0), E_SUCCESS);
        EXPECT_TRUE(Bytes(out, out + room) == Bytes(a.begin() + 10, a.begin() + 30));
        ASSERT_EQ(d.Seek(&enc, 200, 0), E_SUCCESS);
        // The end of the content is a valid target and maps to the end of the frame; an empty
        // final call then succeeds without output.
        EXPECT_EQ(enc, frame.size());
        in = 0;
        room = sizeof(out);
        EXPECT_EQ(d.Process(frame.data(), &in, out, &room, DECODE_FINAL), E_SUCCESS);
        EXPECT_EQ(room, 0u);
        // A seek past the end is a hard error that the decoder keeps.
        LogCapture log;
        EXPECT_EQ(d.Seek(&enc, 201, 0), E_INVALID_ARGUMENT);
        EXPECT_TRUE(log.Has("DecoderFrame: Invalid offset: 201>200"));
        EXPECT_EQ(d.Seek(&enc, 0, 0), E_INVALID_ARGUMENT);
    }
}

TEST(NestedDecoder, SeekZlibForwardAndBack)
{
    const Bytes a = Sample(20000, 17);
    const Bytes z = ZBlock(a);
    std::unique_ptr<Decoder> d(Decoder::CreateNested(nullptr, 0));
    uint8_t out[100];
    // Little output room leaves the decoder partway into the stream, so the next seek can go
    // forward.
    size_t in = 200, room = 10;
    ASSERT_EQ(d->Process(z.data(), &in, out, &room, 0), E_SUCCESS);
    uint64_t pos = 0, dec = 0;
    d->GetPosition(&pos, &dec);
    uint64_t enc = 0;
    ASSERT_EQ(d->Seek(&enc, 5000, 0), E_SUCCESS);
    // A forward seek in a zlib stream does not jump: feeding goes on at the current input
    // position, and the bytes before offset 5000 are decoded and dropped.
    EXPECT_EQ(enc, pos);
    in = z.size() - enc;
    room = 100;
    ASSERT_EQ(d->Process(z.data() + enc, &in, out, &room, DECODE_FINAL), E_SUCCESS);
    EXPECT_TRUE(Bytes(out, out + room) == Bytes(a.begin() + 5000, a.begin() + 5000 + room));
    ASSERT_EQ(d->Seek(&enc, 3, 0), E_SUCCESS);
    // Going back restarts the zlib stream from its first byte. That is encoded offset 1, since the
    // mode byte was already read and is remembered.
    EXPECT_EQ(enc, 1u);
    in = z.size() - 1;
    room = 10;
    ASSERT_EQ(d->Process(z.data() + 1, &in, out, &room, 0), E_SUCCESS);
    EXPECT_TRUE(Bytes(out, out + room) == Bytes(a.begin() + 3, a.begin() + 13));
    LogCapture log;
    // Seek refuses DECODE_RESET even though the offset itself is valid.
    EXPECT_EQ(d->Seek(&enc, 5, DECODE_RESET), E_INVALID_ARGUMENT);
    EXPECT_TRUE(log.Has("Decoder: Seek sanity check error - 8"));
}

TEST(NestedDecoder, VerifiedSeekRestartsFromTheFirstByte)
{
    const Bytes a = Sample(5000, 18);
    const Bytes block = ZBlock(a);
    std::unique_ptr<Decoder> d(Decoder::CreateNested(nullptr, 0));
    d->SetEKey(Key(Md5(block).data(), 16), block.size(), a.size());
    uint8_t out[64];
    size_t in = 300, room = 64;
    ASSERT_EQ(d->Process(block.data(), &in, out, &room, DECODE_VERIFY), E_SUCCESS);
    uint64_t enc = 0;
    ASSERT_EQ(d->Seek(&enc, 10, DECODE_VERIFY), E_SUCCESS);
    // The hash covers the whole block, so a verified seek restarts at 0, mode byte included,
    // instead of going on from the current position. The 10 skipped bytes are still decoded and
    // hashed, just not delivered.
    EXPECT_EQ(enc, 0u);
    const Result r = DecodeAll(*d, block, 0, 0, DECODE_VERIFY);
    EXPECT_EQ(r.error, E_SUCCESS);
    EXPECT_TRUE(r.output == Bytes(a.begin() + 10, a.end()));
}

TEST(NestedDecoder, ARC4KeystreamFollowsWhatTheNestedDecoderConsumed)
{
    TestKeys keys;
    const Bytes key = Text("arc4-key-16bytes");
    keys.keys["name"] = key;
    const Bytes plain = Sample(100000, 19);
    const Bytes block = EBlock(Text("name"), Text("abcd"), 'A', key, 0, LZ4Block(plain, 12));
    // Small output rooms make the inner LZ4 decoder take less input than it is offered. The
    // keystream must advance by the consumed bytes alone; otherwise the input offered again would
    // be decrypted with the wrong part of it.
    const struct {
        size_t in, out;
    } pieces[] = {{10, 3}, {100, 7}, {0, 4096}};
    for (const auto& [piece, room] : pieces) {
        std::unique_ptr<Decoder> d(Decoder::CreateNested(&keys, 0));
        d->SetBlockIndex(0);
        const Result r = DecodeAll(*d, block, piece, room);
        EXPECT_EQ(r.error, E_SUCCESS) << piece;
        EXPECT_TRUE(r.output == plain) << piece;
    }
}

TEST(NestedDecoder, BlockIndexChangesTheKeystream)
{
    TestKeys keys;
    const Bytes key = Text("k");
    keys.keys["name"] = key;
    // Both ciphers must mix in the index: equal text, key and IV encode differently for blocks 0
    // and 1.
    for (char cipher : {'S', 'A'}) {
        const Bytes b0 = EBlock(Text("name"), Text("iv"), cipher, key, 0, NBlock(Text("same text")));
        const Bytes b1 = EBlock(Text("name"), Text("iv"), cipher, key, 1, NBlock(Text("same text")));
        EXPECT_NE(b0, b1);
        std::unique_ptr<Decoder> d(Decoder::CreateNested(&keys, 0));
        // The index is not part of the block data, so a standalone decoder has to be told before
        // it is fed.
        d->SetBlockIndex(1);
        const Result r = DecodeAll(*d, b1, 0, 0);
        EXPECT_EQ(r.error, E_SUCCESS);
        EXPECT_TRUE(r.output == Text("same text"));
    }
}

TEST(Decoder, AlignedStopsAtBlockBoundaries)
{
    const Bytes a = Sample(1000, 21), b = Sample(2000, 22);
    const std::vector<Block> blocks = {{NBlock(a), a.size()}, {ZBlock(b), b.size()}};
    const Bytes frame = Frame(blocks);
    const size_t header = FrameHeader(blocks).size();
    Decoder d(nullptr, 0);
    ASSERT_EQ(d.SetEKey(Key(Md5(FrameHeader(blocks)).data(), 16), frame.size(), a.size() + b.size()), E_SUCCESS);
    std::vector<uint8_t> out(4000);
    // The header alone is a boundary of a tabled frame.
    size_t in = header, room = out.size();
    EXPECT_EQ(d.Process(frame.data(), &in, out.data(), &room, DECODE_ALIGNED), E_SUCCESS);
    // Half of the first block is not.
    in = 500;
    room = out.size();
    EXPECT_EQ(d.Process(frame.data() + header, &in, out.data(), &room, DECODE_ALIGNED), E_NOT_ALIGNED);
    // Ending inside a block is a report, not a loss: the 500 input bytes are used up and give 499
    // bytes after the mode byte, and decoding simply goes on with the next call.
    EXPECT_EQ(room, 499u);
    // The rest of the first block is.
    in = blocks[0].encoded.size() - 500;
    room = out.size();
    EXPECT_EQ(d.Process(frame.data() + header + 500, &in, out.data(), &room, DECODE_ALIGNED), E_SUCCESS);
    // The first block has 1001 encoded bytes, so the remaining 501 are all raw content and end
    // exactly on its boundary.
    EXPECT_EQ(room, 501u);
    // A nested keyed block must end at its sizes.
    const Bytes z = ZBlock(b);
    std::unique_ptr<Decoder> n(Decoder::CreateNested(nullptr, 0));
    n->SetEKey(Key(Md5(z).data(), 16), z.size(), b.size());
    in = z.size() / 2;
    room = out.size();
    EXPECT_EQ(n->Process(z.data(), &in, out.data(), &room, DECODE_ALIGNED), E_NOT_ALIGNED);
}
