/*
 * Turns plain bytes into encoded blocks, each a tag byte ('N', 'Z', '4' or 'E') followed by its
 * payload, and joins blocks into frames. A test pairs an encoded block with the decoded size the
 * table should state, and Frame puts the table from FrameHeader in front of the same blocks.
 * Encoded sizes and hashes are computed from the bytes given, while the decoded size is taken on
 * the test's word. Bytes changed before framing therefore still match the table, and bytes changed
 * afterwards do not.
 */
#pragma once

// Builds encoded objects for the decoder tests with the real zlib and LZ4
// encoders; MD5 comes from OpenSSL so that the checks do not lean on the
// library's own hashing.
#include <lz4.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "game/vaxo/ciphers.h"

namespace testenc {

using Bytes = std::vector<uint8_t>;

inline Bytes Md5(const Bytes& data)
{
    // EVP_Digest writes through a raw pointer, so the vector must already have the 16 bytes of an
    // MD5.
    Bytes out(16);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes Sample(size_t size, uint32_t seed = 1)
{
    // Compressible but not trivial: words from a small vocabulary plus noise.
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "content ", "archive ", "\n"};
    // The standard fixes the output of mt19937, so a size and seed give the same bytes on each
    // run.
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        if (rng() % 8 == 0) {
            out.push_back(static_cast<uint8_t>(rng()));
            continue;
        }
        // The 7 is the number of entries in words and must change with it.
        const char* w = words[rng() % 7];
        // The last word is cut off where needed, so the result has exactly size bytes.
        for (const char* p = w; *p && out.size() < size; ++p)
            out.push_back(static_cast<uint8_t>(*p));
    }
    return out;
}

// The first argument is a copy, so the caller's bytes stay as they are and out = Cat(out, x)
// works.
inline Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes NBlock(const Bytes& data) { return Cat(Bytes{'N'}, data); }

inline Bytes ZStream(const Bytes& data)
{
    // n starts as the worst-case size, is set by compress2 to the real one, and then trims the
    // buffer.
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    Bytes out(n);
    compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), 6);
    out.resize(n);
    return out;
}

inline Bytes ZBlock(const Bytes& data) { return Cat(Bytes{'Z'}, ZStream(data)); }

// The LZ4 stream: version 1, u64 big-endian size, shift, then linked blocks
// compressed from two alternating input buffers.
inline Bytes LZ4Stream(const Bytes& data, unsigned shift = 16)
{
    // With shift 10, 5000 bytes become four blocks of 1024 and a last one of 904.
    const size_t blockSize = size_t{1} << shift;
    Bytes out{1};
    for (int k = 7; k >= 0; --k)
        out.push_back(static_cast<uint8_t>(uint64_t{data.size()} >> (8 * k)));
    out.push_back(static_cast<uint8_t>(shift));
    LZ4_stream_t* stream = LZ4_createStream();
    // Linked blocks refer back to the previous block's input, which must stay unchanged at its
    // address while the next is compressed. One shared buffer would overwrite it.
    std::vector<char> buffers[2] = {std::vector<char>(blockSize), std::vector<char>(blockSize)};
    std::vector<char> dst(LZ4_compressBound(static_cast<int>(blockSize)));
    int index = 0;
    for (size_t pos = 0; pos < data.size(); pos += blockSize) {
        const size_t n = std::min(blockSize, data.size() - pos);
        std::memcpy(buffers[index].data(), data.data() + pos, n);
        const int c = LZ4_compress_fast_continue(stream, buffers[index].data(), dst.data(), static_cast<int>(n),
                                                 static_cast<int>(dst.size()), 1);
        // No length is stored with a block, so the stream itself does not mark where one ends.
        out.insert(out.end(), dst.begin(), dst.begin() + c);
        index ^= 1;
    }
    LZ4_freeStream(stream);
    return out;
}

inline Bytes LZ4Block(const Bytes& data, unsigned shift = 16) { return Cat(Bytes{'4'}, LZ4Stream(data, shift)); }

// "E", name, IV, cipher, then the payload encrypted as the decoder expects it.
inline Bytes EBlock(const Bytes& name, const Bytes& iv, char cipher, const Bytes& key, uint32_t blockIndex,
                    const Bytes& payload)
{
    // The name and IV lengths take one byte each, so neither may exceed 255 bytes.
    Bytes out{'E', static_cast<uint8_t>(name.size())};
    out = Cat(out, name);
    out.push_back(static_cast<uint8_t>(iv.size()));
    out = Cat(out, iv);
    out.push_back(static_cast<uint8_t>(cipher));
    Bytes body = payload;
    // 'S' selects Salsa20; every other cipher value takes the ARC4 path.
    if (cipher == 'S') {
        // A key shorter than 16 bytes is padded with zeros and a longer one is cut; the nonce
        // below is treated the same way at 8 bytes.
        uint8_t k[16] = {};
        std::memcpy(k, key.data(), std::min<size_t>(16, key.size()));
        uint8_t nonce[8] = {};
        if (!iv.empty())
            std::memcpy(nonce, iv.data(), std::min<size_t>(8, iv.size()));
        // The block index is mixed in low byte first, so blocks sharing a key and IV get different
        // key streams. Index 0x0102 changes nonce[0] by 2 and nonce[1] by 1.
        for (int b = 0; b < 4; ++b)
            nonce[b] ^= static_cast<uint8_t>(blockIndex >> (8 * b));
        vaxo::Salsa20Crypt(k, 16, nonce, 0, body.data(), body.size());
    } else {
        // The 28 bytes are 8 of block index, 4 of IV and 16 of key; unused places stay zero.
        Bytes material(28, 0);
        // High byte first here, unlike the Salsa20 nonce: index 1 ends up in material[7].
        for (int b = 0; b < 8; ++b)
            material[b] = static_cast<uint8_t>(uint64_t{blockIndex} >> (56 - 8 * b));
        if (!iv.empty())
            std::memcpy(material.data() + 8, iv.data(), std::min<size_t>(4, iv.size()));
        std::memcpy(material.data() + 12, key.data(), std::min<size_t>(16, key.size()));
        const Bytes rc4key = Md5(material);
        vaxo::ARC4 arc4;
        arc4.Init(rc4key.data(), rc4key.size());
        // The payload starts at key stream byte 768, so a reader must drop the same number.
        arc4.Skip(768);
        arc4.Crypt(body.data(), body.size());
    }
    return Cat(out, body);
}

// decodedSize excludes the tag byte and goes into the table unchecked, which lets a test state a
// wrong one.
struct Block {
    Bytes encoded;
    size_t decodedSize;
};

inline Bytes FrameHeader(const std::vector<Block>& blocks)
{
    Bytes out = Text("QRFM");
    // 12 is the magic, the size, one byte and a 3-byte count (4 + 4 + 1 + 3); 24 is two 4-byte
    // sizes and an MD5. Two blocks give 60.
    const uint32_t size = static_cast<uint32_t>(12 + 24 * blocks.size());
    for (int k = 3; k >= 0; --k)
        out.push_back(static_cast<uint8_t>(size >> (8 * k)));
    out.push_back(0x0F);
    // Only the low 24 bits are written, so the count must stay below 2^24.
    const uint32_t count = static_cast<uint32_t>(blocks.size());
    out.push_back(static_cast<uint8_t>(count >> 16));
    out.push_back(static_cast<uint8_t>(count >> 8));
    out.push_back(static_cast<uint8_t>(count));
    for (const Block& b : blocks) {
        const uint32_t e = static_cast<uint32_t>(b.encoded.size());
        const uint32_t d = static_cast<uint32_t>(b.decodedSize);
        for (int k = 3; k >= 0; --k)
            out.push_back(static_cast<uint8_t>(e >> (8 * k)));
        for (int k = 3; k >= 0; --k)
            out.push_back(static_cast<uint8_t>(d >> (8 * k)));
        // The hash covers the encoded bytes with their tag, not the decoded content.
        out = Cat(out, Md5(b.encoded));
    }
    return out;
}

inline Bytes Frame(const std::vector<Block>& blocks)
{
    Bytes out = FrameHeader(blocks);
    for (const Block& b : blocks)
        out = Cat(out, b.encoded);
    return out;
}

// A frame without a block table: one block of unknown size.
inline Bytes UntabledFrame(const Bytes& block) { return Cat(Bytes{'Q', 'R', 'F', 'M', 0, 0, 0, 0}, block); }

}  // namespace testenc
