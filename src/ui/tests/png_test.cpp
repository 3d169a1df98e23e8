// Fixtures were written by an independent encoder (python3-pil and a
// hand-built 16-bit file).
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "ui/png.h"

namespace {

std::vector<char> Fixture(const std::string& name) {
    std::ifstream in(std::string(CRV_TEST_SOURCE_DIR) + "/tests/data/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The emptiness check is not fatal, so a missing fixture is reported by name and still goes to the
// loader.
std::unique_ptr<platform::Surface> Load(const std::string& name, std::string* error = nullptr) {
    auto bytes = Fixture(name);
    EXPECT_FALSE(bytes.empty()) << name;
    ui::CReadFromBuffer reader(bytes.data(), bytes.size());
    return ui::LoadPngIntoDib(reader, error);
}

// x and y must lie inside the image, as nothing here checks them.
std::vector<int> Pixel(const platform::Surface& s, int x, int y) {
    const std::uint8_t* p = s.Row(y) + x * 4;
    return {p[0], p[1], p[2], p[3]};  // B, G, R, A
}

// Expected values are in memory order, so {30, 20, 10, 255} is red 10, green 20, blue 30.
// Premultiplied white at alpha 128 is 128 in each channel, and a fully clear pixel is all zero.
TEST(PngLoader, DecodesEveryAcceptedFormatToPremultipliedBgra) {
    struct Case {
        const char* file;
        int w, h;
        std::vector<int> first, second;
    } cases[] = {
        {"palette_trns.png", 2, 1, {0, 0, 255, 255}, {0, 0, 0, 0}},
        {"rgb8.png", 2, 1, {30, 20, 10, 255}, {50, 100, 200, 255}},
        {"rgb16.png", 2, 1, {0, 128, 255, 255}, {0x9A, 0x56, 0x12, 255}},
        {"gray.png", 2, 1, {0, 0, 0, 255}, {200, 200, 200, 255}},
        {"gray16.png", 2, 1, {255, 255, 255, 255}, {128, 128, 128, 255}},
        {"gray_alpha.png", 2, 1, {128, 128, 128, 128}, {0, 0, 0, 0}},
        {"rgba_half.png", 2, 1, {128, 128, 128, 128}, {0, 0, 0, 0}},
        {"gray1.png", 8, 1, {255, 255, 255, 255}, {0, 0, 0, 255}},
        {"interlaced.png", 9, 9, {3, 2, 1, 255}, {3, 2, 1, 255}},
    };
    for (const auto& c : cases) {
        auto image = Load(c.file);
        ASSERT_TRUE(image) << c.file;
        EXPECT_EQ(image->Width(), c.w) << c.file;
        EXPECT_EQ(image->Height(), c.h) << c.file;
        EXPECT_EQ(Pixel(*image, 0, 0), c.first) << c.file;
        // In Adam7 order pixel (0,0) arrives in pass 1 and (1,0) in pass 6, so interlaced.png
        // needs both passes merged to match.
        EXPECT_EQ(Pixel(*image, 1, 0), c.second) << c.file;
    }
}

TEST(PngLoader, BadInputGivesNullWithTheReason) {
    std::string error;
    EXPECT_FALSE(Load("truncated.png", &error));
    EXPECT_EQ(error, "Read Error");
    EXPECT_FALSE(Load("not_png.png", &error));

    // Fewer than eight bytes, a closed reader, nothing at all.
    const std::uint8_t sig[] = {0x89, 'P', 'N', 'G'};
    ui::CReadFromBuffer shortReader(sig, sizeof sig);
    EXPECT_FALSE(ui::LoadPngIntoDib(shortReader));
    auto bytes = Fixture("rgb8.png");
    // The bytes are a valid image, so closing the reader is what makes this load fail.
    ui::CReadFromBuffer closed(bytes.data(), bytes.size());
    closed.Close();
    EXPECT_FALSE(ui::LoadPngIntoDib(closed));

    // A header claiming a huge image is refused before pixels are allocated.
    auto huge = Fixture("rgb8.png");
    // Offset 16 follows the 8-byte signature and the chunk's 4-byte length and 4-byte type. Width
    // is big-endian, so 2 becomes 0x7F000002, over two thousand million.
    huge[16] = 0x7F;  // width's top byte
    ui::CReadFromBuffer hugeReader(huge.data(), huge.size());
    EXPECT_FALSE(ui::LoadPngIntoDib(hugeReader, &error));
}

// A read that asks for more than is left returns the short count, here 2 of 4, and the next one
// returns -1 rather than 0.
TEST(PngLoader, BufferReaderStopsAtTheEnd) {
    const char data[] = "abcdef";
    ui::CReadFromBuffer r(data, 6);
    char out[8];
    EXPECT_EQ(r.Read(out, 4), 4);
    EXPECT_EQ(r.Read(out, 4), 2);
    EXPECT_EQ(r.Read(out, 4), -1);
}

}  // namespace
