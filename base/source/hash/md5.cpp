/*
 * Wraps the MD5 block routines in a context of state, partial block and bit count, and converts
 * digests to and from hex text. A digest needs Init, then Update as often as wanted, then Final;
 * Digest does all three.
 */
#include <base/hash/md5.h>
#include <base/hash/md5_block.h>

#include <cstring>

namespace Corvane {

namespace {

std::uint64_t BitCount(const MD5& c) { return (static_cast<std::uint64_t>(c.count[1]) << 32) | c.count[0]; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void MD5::Init(MD5& c) {
    c.count[0] = c.count[1] = 0;
    std::memcpy(c.state, Hash::kMd5InitialState, sizeof c.state);
}

void MD5::Update(MD5& c, const void* data, std::size_t length) {
    // Lets an empty update pass with null data.
    if (!length) return;
    const std::uint64_t bits = BitCount(c);
    // Feed needs the byte count from before this data to find its place in the buffer, so the
    // count is advanced afterwards.
    Hash::Md5Feed(c.state, c.buffer, bits >> 3, data, length);
    const std::uint64_t next = bits + (static_cast<std::uint64_t>(length) << 3);
    c.count[0] = static_cast<std::uint32_t>(next);
    c.count[1] = static_cast<std::uint32_t>(next >> 32);
}

// Padding alters the state and buffer, so the context needs Init before it is used again.
void MD5::Final(MD5& c, std::uint8_t digest[16]) { Hash::Md5Finish(c.state, c.buffer, BitCount(c), digest); }

void MD5::Digest(std::uint8_t digest[16], const void* data, std::size_t length) {
    MD5 c;
    Init(c);
    Update(c, data, length);
    Final(c, digest);
}

void MD5::Transform(std::uint32_t state[4], const std::uint8_t block[64]) { Hash::Md5Blocks(state, block, 1); }

bool MD5::ToHex(const std::uint8_t digest[16], char text[33]) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 15];
    }
    text[32] = '\0';
    return true;
}

bool MD5::FromHex(std::uint8_t digest[16], const char* text, std::size_t length) {
    // The length excludes any terminator.
    if (!text || length != 32) return false;
    std::uint8_t out[16];
    for (int i = 0; i < 16; ++i) {
        const int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    // Copied only once all 32 digits have parsed, so a failure leaves the caller's digest
    // untouched.
    std::memcpy(digest, out, 16);
    return true;
}

}  // namespace Corvane
