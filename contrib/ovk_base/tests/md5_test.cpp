/*
 * Holds the network library's MD5 to the base library's result, in one call and in pieces.
 */
#include <ovk/base/md5.h>

#include <base/hash/md5.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Digests are compared as text so that a mismatch prints readably; 32 digits and a terminator need
// 33 bytes.
std::string Hex(const std::uint8_t d[16]) {
    char text[33];
    Corvane::MD5::ToHex(d, text);
    return text;
}

// The base library's MD5 is checked against the published suite; this copy must
// agree with it on every length around the block and padding boundaries.
TEST(OvkMd5, AgreesWithTheBaseLibraryOnEveryLength) {
    std::vector<std::uint8_t> data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 17);
    // Padding needs one marker byte and an 8-byte length: 55 bytes still fit one block of 64, 56
    // need a second. Running from 0 to 300 crosses that point in several blocks.
    for (std::size_t length = 0; length <= data.size(); ++length) {
        std::uint8_t ours[16], base[16];
        ovk::Md5Digest(ours, data.data(), length);
        Corvane::MD5::Digest(base, data.data(), length);
        ASSERT_EQ(Hex(ours), Hex(base)) << length;
    }
    std::uint8_t d[16];
    ovk::Md5DigestOfString(d, "message digest");
    EXPECT_EQ(Hex(d), "F96B697D7CB7938D525A2F31AAF161D0");
    ovk::Md5DigestOfString(d, "");
    EXPECT_EQ(Hex(d), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(OvkMd5, PiecesGiveTheSameDigestAsOneCall) {
    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::uint8_t whole[16];
    Corvane::MD5::Digest(whole, data.data(), data.size());
    // The sizes leave the context's block partly filled, just full or overrun between calls; 999
    // ends with a single byte.
    for (std::size_t piece : {1, 55, 56, 63, 64, 65, 128, 999}) {
        ovk::Md5Context c;
        ovk::Md5Init(&c);
        for (std::size_t at = 0; at < data.size(); at += piece)
            ovk::Md5Update(&c, data.data() + at, std::min(piece, data.size() - at));
        std::uint8_t d[16];
        ovk::Md5Final(&c, d);
        EXPECT_EQ(Hex(d), Hex(whole)) << piece;
    }
}

}  // namespace
