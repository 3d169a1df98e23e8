/*
 * Checks Salsa20Crypt and ARC4 against published keystream rows, and Salsa20Crypt also against
 * itself when the data is cut up differently. The table tests encrypt zeroed buffers, so the
 * output is the bare keystream and can be compared directly with the published bytes. Comparison
 * is by text: ToHex writes lowercase digits, so expected rows must be lowercase too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/vaxo/ciphers.h"

using namespace vaxo;

namespace {

// Takes two digits per byte, so "0102030405" gives five bytes. The bound i + 1 < size leaves out
// an unpaired last digit, and an empty string gives an empty vector.
std::vector<uint8_t> Hex(const std::string& s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const uint8_t* p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

}  // namespace

// eSTREAM Salsa20/20 test vectors, Set 1, vector 0 (key 80 00 .., IV 0).
TEST(Salsa20, PublishedVectors)
{
    // Each stream is 128 digits, one 64-byte block. The offsets are byte positions on block
    // borders: 192 is block 3 and 448 is block 7, counting from 0.
    const struct {
        size_t keySize;
        size_t offset;
        const char* stream;
    } rows[] = {
        {16, 0,
         "4dfa5e481da23ea09a31022050859936da52fcee218005164f267cb65f5cfd7f"
         "2b4f97e0ff16924a52df269515110a07f9e460bc65ef95da58f740b7d1dbb0aa"},
        {16, 192,
         "da9c1581f429e0a00f7d67e23b730676783b262e8eb43a25f55fb90b3e753aef"
         "8c6713ec66c51881111593ccb3e8cb8f8de124080501eeeb389c4bcb6977cf95"},
        {16, 448,
         "b375703739daced4dd4059fd71c3c47fc2f9939670fad4a46066adcc6a564578"
         "3308b90ffb72be04a6b147cbe38cc0c3b9267c296a92a7c69873f9f263be9703"},
        {32, 0,
         "e3be8fdd8beca2e3ea8ef9475b29a6e7003951e1097a5c38d23b7a5fad9f6844"
         "b22c97559e2723c7cbbd3fe4fc8d9a0744652a83e72a9c461876af4d7ef1a117"},
    };
    for (const auto& r : rows) {
        // The bytes after 0x80 are zero-filled. Both key sizes share this array, and keySize
        // decides how much of it counts.
        uint8_t key[32] = {0x80};
        const uint8_t nonce[8] = {};
        std::vector<uint8_t> data(64, 0);
        Salsa20Crypt(key, r.keySize, nonce, r.offset, data.data(), data.size());
        EXPECT_EQ(ToHex(data.data(), 64), r.stream) << r.keySize << "/" << r.offset;
        // The same rows from one long pass, which runs four blocks at a time.
        std::vector<uint8_t> whole(512, 0);
        Salsa20Crypt(key, r.keySize, nonce, 0, whole.data(), whole.size());
        EXPECT_EQ(ToHex(whole.data() + r.offset, 64), r.stream) << r.keySize << "/" << r.offset;
    }
}

TEST(Salsa20, AnyStartPositionMatchesOneLongPass)
{
    uint8_t key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<uint8_t>(i * 7 + 1);
    const uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // 1000 is 15 * 64 + 40, so the long pass ends inside a block.
    std::vector<uint8_t> whole(1000, 0x5a);
    Salsa20Crypt(key, 16, nonce, 0, whole.data(), whole.size());
    // Pieces of 64 stay on block borders, while 63 and 65 shift the start within the block by one
    // byte per call, and 1 starts at every byte.
    for (size_t piece : {1u, 63u, 64u, 65u}) {
        std::vector<uint8_t> parts(1000, 0x5a);
        for (size_t pos = 0; pos < parts.size(); pos += piece) {
            // The last piece is cut to what remains: with 63, fifteen pieces cover 945 bytes and
            // the last has 55.
            const size_t n = std::min(piece, parts.size() - pos);
            Salsa20Crypt(key, 16, nonce, pos, parts.data() + pos, n);
        }
        EXPECT_EQ(parts, whole) << piece;
    }
}

// RFC 6229 keystream rows, including those past the 768-byte drop.
TEST(ARC4, Rfc6229Rows)
{
    const struct {
        const char* key;
        size_t offset;
        const char* stream;
    } rows[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {"0102030405", 768, "eb62638d4f0ba1fe9fca20e05bf8ff2b"},
        {"0102030405", 1024, "30abbcc7c20b01609f23ee2d5f6bb7df"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
        {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
        {"0102030405060708090a0b0c0d0e0f10", 768, "eccbe13de1fcc91c11a0b26c0bc8fa4d"},
        {"0102030405060708090a0b0c0d0e0f10", 1024, "bdf0324e6083dcc6d3cedd3ca8c53c16"},
    };
    for (const auto& r : rows) {
        const std::vector<uint8_t> key = Hex(r.key);
        // A new cipher for each row, because Skip and Crypt both advance its state. The rows at
        // offset 0 match only if Init itself discards no keystream.
        ARC4 arc4;
        arc4.Init(key.data(), key.size());
        arc4.Skip(r.offset);
        uint8_t out[16] = {};
        arc4.Crypt(out, sizeof(out));
        EXPECT_EQ(ToHex(out, 16), r.stream) << r.key << "@" << r.offset;
    }
}
