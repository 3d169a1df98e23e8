/*
 * Checks MD5 three ways: one-shot digests against known answers, the Init, Update and Final
 * sequence against the one-shot result, and the parsing of hex text. Digests are mostly compared
 * as upper-case text made by Hex, so a failure prints something readable.
 */
#include <base/hash/md5.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Needs 33 characters: two digits for each of the 16 bytes, plus the terminator.
std::string Hex(const std::uint8_t d[16]) {
    char text[33];
    EXPECT_TRUE(Corvane::MD5::ToHex(d, text));
    return text;
}

TEST(HashMd5, RfcSuiteInUpperCaseHex) {
    const struct {
        const char* input;
        const char* digest;
    } suite[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& c : suite) {
        std::uint8_t d[16];
        Corvane::MD5::Digest(d, c.input, std::strlen(c.input));
        EXPECT_EQ(Hex(d), c.digest) << c.input;
    }
}

// MD5 consumes 64-byte blocks, so pieces of 63, 64 and 65 bytes fall just under, on and over a
// block. The first 10 bytes are still waiting in the context when it is copied, so the copy must
// carry them along. With 64-byte pieces the remaining 290 bytes go in as four full pieces and one
// of 34.
TEST(HashMd5, ContextCopiesAndPiecesAgree) {
    std::string data(300, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
    std::uint8_t whole[16];
    Corvane::MD5::Digest(whole, data.data(), data.size());
    for (std::size_t piece : {1, 63, 64, 65}) {
        Corvane::MD5 c;
        Corvane::MD5::Init(c);
        Corvane::MD5::Update(c, data.data(), 10);
        Corvane::MD5 copy = c;  // a plain value: the copy carries on alone
        for (std::size_t at = 10; at < data.size(); at += piece)
            Corvane::MD5::Update(copy, data.data() + at, std::min(piece, data.size() - at));
        std::uint8_t d[16];
        Corvane::MD5::Final(copy, d);
        EXPECT_EQ(Hex(d), Hex(whole)) << piece;
    }
}

TEST(HashMd5, FromHexReadsEitherCaseAndRefusesBadText) {
    const std::uint8_t expected[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                       0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    std::uint8_t d[16];
    ASSERT_TRUE(Corvane::MD5::FromHex(d, "d41d8cd98f00b204e9800998ecf8427e", 32));
    EXPECT_EQ(std::memcmp(d, expected, 16), 0);
    ASSERT_TRUE(Corvane::MD5::FromHex(d, "D41D8CD98F00B204E9800998ECF8427E", 32));
    EXPECT_EQ(std::memcmp(d, expected, 16), 0);

    // In turn: one digit short, a non-hex last digit, one digit too many, and a space in the
    // middle.
    const char* bad[] = {"d41d8cd98f00b204e9800998ecf8427", "d41d8cd98f00b204e9800998ecf8427g",
                         "d41d8cd98f00b204e9800998ecf8427e0", "d41d8cd9 f00b204e9800998ecf8427e"};
    for (const char* text : bad) {
        // A refusal must leave the output alone. In the second text 15 good bytes come before the
        // bad digit, so a parser that stored bytes as it went would have replaced the 1 in front.
        std::uint8_t untouched[16] = {1, 2, 3};
        EXPECT_FALSE(Corvane::MD5::FromHex(untouched, text, std::strlen(text))) << text;
        EXPECT_EQ(untouched[0], 1);
    }
    EXPECT_FALSE(Corvane::MD5::FromHex(d, nullptr, 32));
}

}  // namespace
