/*
 * Turns a file's content into a framed object. Encode cuts the content into blocks, has
 * EncodeBlock compress and optionally encrypt each one, and puts a header with a table of sizes
 * and MD5s in front. The content key is the hash of the input, while the E-key covers only header
 * and table. Salsa20Xor is also callable on its own, for encrypting whole stored objects.
 */
#include "producer/encoder.h"

#include <cstring>
#include <stdexcept>

#include <lz4.h>
#include <zlib.h>

namespace producer {

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the rounds use 7, 9, 13 and 18.
uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// The top byte is cast first because shifting it as a signed int could run into the sign bit.
uint32_t LE32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// Produces 64 bytes of Salsa20 keystream for one counter value. Nothing is carried between calls,
// so blocks can be computed in any order.
void SalsaBlock(const uint8_t key[32], bool key16, const uint8_t nonce[8], uint64_t counter, uint8_t out[64])
{
    static const char sigma[] = "expand 32-byte k";
    static const char tau[] = "expand 16-byte k";
    const char* c = key16 ? tau : sigma;
    // A 16-byte key fills both key halves of the state; the constants differ so that the two key
    // lengths give different streams.
    const uint8_t* k2 = key16 ? key : key + 16;
    uint32_t x[16];
    x[0] = LE32(reinterpret_cast<const uint8_t*>(c));
    x[1] = LE32(key);
    x[2] = LE32(key + 4);
    x[3] = LE32(key + 8);
    x[4] = LE32(key + 12);
    x[5] = LE32(reinterpret_cast<const uint8_t*>(c) + 4);
    x[6] = LE32(nonce);
    x[7] = LE32(nonce + 4);
    x[8] = static_cast<uint32_t>(counter);
    x[9] = static_cast<uint32_t>(counter >> 32);
    x[10] = LE32(reinterpret_cast<const uint8_t*>(c) + 8);
    x[11] = LE32(k2);
    x[12] = LE32(k2 + 4);
    x[13] = LE32(k2 + 8);
    x[14] = LE32(k2 + 12);
    x[15] = LE32(reinterpret_cast<const uint8_t*>(c) + 12);
    uint32_t w[16];
    std::memcpy(w, x, sizeof(w));
    // Ten passes of a column round and a row round make the 20 rounds. The statements depend on
    // each other's results, so their order matters.
    for (int i = 0; i < 10; ++i) {
        w[4] ^= Rotl(w[0] + w[12], 7);   w[8] ^= Rotl(w[4] + w[0], 9);
        w[12] ^= Rotl(w[8] + w[4], 13);  w[0] ^= Rotl(w[12] + w[8], 18);
        w[9] ^= Rotl(w[5] + w[1], 7);    w[13] ^= Rotl(w[9] + w[5], 9);
        w[1] ^= Rotl(w[13] + w[9], 13);  w[5] ^= Rotl(w[1] + w[13], 18);
        w[14] ^= Rotl(w[10] + w[6], 7);  w[2] ^= Rotl(w[14] + w[10], 9);
        w[6] ^= Rotl(w[2] + w[14], 13);  w[10] ^= Rotl(w[6] + w[2], 18);
        w[3] ^= Rotl(w[15] + w[11], 7);  w[7] ^= Rotl(w[3] + w[15], 9);
        w[11] ^= Rotl(w[7] + w[3], 13);  w[15] ^= Rotl(w[11] + w[7], 18);
        w[1] ^= Rotl(w[0] + w[3], 7);    w[2] ^= Rotl(w[1] + w[0], 9);
        w[3] ^= Rotl(w[2] + w[1], 13);   w[0] ^= Rotl(w[3] + w[2], 18);
        w[6] ^= Rotl(w[5] + w[4], 7);    w[7] ^= Rotl(w[6] + w[5], 9);
        w[4] ^= Rotl(w[7] + w[6], 13);   w[5] ^= Rotl(w[4] + w[7], 18);
        w[11] ^= Rotl(w[10] + w[9], 7);  w[8] ^= Rotl(w[11] + w[10], 9);
        w[9] ^= Rotl(w[8] + w[11], 13);  w[10] ^= Rotl(w[9] + w[8], 18);
        w[12] ^= Rotl(w[15] + w[14], 7); w[13] ^= Rotl(w[12] + w[15], 9);
        w[14] ^= Rotl(w[13] + w[12], 13); w[15] ^= Rotl(w[14] + w[13], 18);
    }
    // Adding the initial state keeps the rounds from being run backwards to recover the key.
    for (int i = 0; i < 16; ++i) {
        const uint32_t v = w[i] + x[i];
        out[4 * i] = static_cast<uint8_t>(v);
        out[4 * i + 1] = static_cast<uint8_t>(v >> 8);
        out[4 * i + 2] = static_cast<uint8_t>(v >> 16);
        out[4 * i + 3] = static_cast<uint8_t>(v >> 24);
    }
}

Bytes Zlib(const uint8_t* data, size_t size)
{
    uLongf bound = compressBound(static_cast<uLong>(size));
    Bytes out(bound);
    // On input bound is the room available, on return the compressed length, to which the buffer
    // is then cut.
    if (compress2(out.data(), &bound, data, static_cast<uLong>(size), 6) != Z_OK)
        throw std::runtime_error("zlib compression failed");
    out.resize(bound);
    return out;
}

// The stream: version 1, decoded size (u64), block size shift, then linked LZ4
// blocks without size prefixes, each of min(block size, rest) decoded bytes.
// Each block may refer back only to the block before it.
Bytes Lz4Stream(const uint8_t* data, size_t size, uint32_t shift)
{
    const size_t blockSize = size_t{1} << shift;
    Bytes out;
    out.push_back(1);
    PutBE(out, size, 8);
    out.push_back(static_cast<uint8_t>(shift));
    LZ4_stream_t* stream = LZ4_createStream();
    // LZ4 looks up matches in the previous block where it was, so that block must stay untouched.
    // Alternating between two halves ensures this: with shift 16, 150000 bytes become blocks of
    // 65536, 65536 and 18928 in halves 0, 1, 0.
    Bytes ring(2 * blockSize);
    Bytes compressed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(blockSize))));
    int which = 0;
    for (size_t pos = 0; pos < size; pos += blockSize) {
        const size_t n = std::min(blockSize, size - pos);
        uint8_t* in = ring.data() + which * blockSize;
        std::memcpy(in, data + pos, n);
        const int c = LZ4_compress_fast_continue(stream, reinterpret_cast<const char*>(in),
                                                 reinterpret_cast<char*>(compressed.data()), static_cast<int>(n),
                                                 static_cast<int>(compressed.size()), 1);
        if (c <= 0) {
            LZ4_freeStream(stream);
            throw std::runtime_error("LZ4 compression failed");
        }
        Append(out, compressed.data(), static_cast<size_t>(c));
        which ^= 1;
    }
    LZ4_freeStream(stream);
    return out;
}

// Returns a mode byte followed by the payload. With encryption this whole body, mode byte
// included, is wrapped in an 'E' block, so decrypting yields an ordinary block again.
Bytes EncodeBlock(const uint8_t* data, size_t size, const EncodeSpec& spec, uint32_t blockIndex)
{
    Bytes body;
    body.push_back(static_cast<uint8_t>(spec.mode));
    if (spec.mode == 'Z')
        Append(body, Zlib(data, size));
    else if (spec.mode == '4')
        Append(body, Lz4Stream(data, size, spec.lz4Shift));
    else
        Append(body, data, size);
    if (!spec.encrypt)
        return body;
    Bytes block;
    block.push_back('E');
    block.push_back(static_cast<uint8_t>(spec.keyName.size()));
    Append(block, spec.keyName);
    block.push_back(static_cast<uint8_t>(spec.iv.size()));
    Append(block, spec.iv);
    block.push_back('S');
    uint8_t nonce[8] = {};
    // A shorter IV is padded with zeros. The block index is XORed into the first four bytes,
    // lowest first, giving each block its own keystream: IV 01 02 03.. at index 258 starts the
    // nonce with 03 03 03.
    std::memcpy(nonce, spec.iv.data(), std::min<size_t>(8, spec.iv.size()));
    for (int i = 0; i < 4; ++i)
        nonce[i] ^= static_cast<uint8_t>(blockIndex >> (8 * i));
    Salsa20Xor(body.data(), body.size(), spec.key, nonce, 0);
    Append(block, body);
    return block;
}

}  // namespace

// XORs data with the keystream from the given byte position, so the same call encrypts and
// decrypts. Position 130 starts in block 2 at offset 2; later blocks start at offset 0.
void Salsa20Xor(uint8_t* data, size_t size, const Bytes& key, const uint8_t nonce[8], uint64_t position)
{
    uint8_t k[32] = {};
    std::memcpy(k, key.data(), std::min<size_t>(32, key.size()));
    const bool key16 = key.size() == 16;
    uint8_t stream[64];
    uint64_t block = position / 64;
    size_t offset = position % 64;
    for (size_t i = 0; i < size;) {
        SalsaBlock(k, key16, nonce, block, stream);
        for (; offset < 64 && i < size; ++offset, ++i)
            data[i] ^= stream[offset];
        offset = 0;
        ++block;
    }
}

Encoded Encode(const Bytes& content, const EncodeSpec& spec)
{
    Encoded result;
    result.cKey = Md5(content);
    std::vector<Bytes> blocks;
    std::vector<uint32_t> decodedSizes;
    // Block size 0 puts the content in a single block. For empty content the step would be 0 too,
    // but the loop below then never runs.
    const size_t blockSize = spec.blockSize ? spec.blockSize : content.size();
    // An empty file is one empty "N" block: every block needs a mode byte.
    if (content.empty()) {
        EncodeSpec plain = spec;
        plain.mode = 'N';
        blocks.push_back(EncodeBlock(nullptr, 0, plain, 0));
        decodedSizes.push_back(0);
    }
    for (size_t pos = 0; pos < content.size(); pos += blockSize) {
        // The last block takes what is left: 600 KiB in blocks of 256 KiB gives 256, 256 and 88.
        const size_t n = std::min(blockSize, content.size() - pos);
        blocks.push_back(EncodeBlock(content.data() + pos, n, spec, static_cast<uint32_t>(blocks.size())));
        decodedSizes.push_back(static_cast<uint32_t>(n));
    }
    Bytes& out = result.data;
    Append(out, "QRFM", 4);
    // The header size is 12 fixed bytes (4 magic, 4 size, 1 flag, 3 count) plus 24 per block (two
    // sizes of 4 and a 16-byte MD5), so 60 for two blocks.
    PutBE(out, 12 + 24 * blocks.size(), 4);
    out.push_back(0x0F);
    PutBE(out, blocks.size(), 3);
    for (size_t i = 0; i < blocks.size(); ++i) {
        PutBE(out, blocks[i].size(), 4);
        PutBE(out, decodedSizes[i], 4);
        const Md5Key sum = Md5(blocks[i]);
        Append(out, sum.data(), sum.size());
    }
    // The E-key of a framed object with a block table is the MD5 of its header
    // (header and table); the table holds every block's MD5.
    result.eKey = Md5(out);
    // Blocks may be appended only now, as the E-key above must not include them.
    for (const Bytes& b : blocks)
        Append(out, b);
    // Adding 32 turns 'Z' into "z" and 'N' into "n". For '4' it would give 'T', so that mode is
    // named separately below.
    result.eSpec = spec.encrypt ? std::string("e:") + spec.mode : std::string(1, static_cast<char>(spec.mode + 32));
    if (spec.mode == '4')
        result.eSpec = spec.encrypt ? "e:4" : "lz4";
    return result;
}

}  // namespace producer
