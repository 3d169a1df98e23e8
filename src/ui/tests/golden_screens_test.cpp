// Each shipped screen, drawn off-screen with fixture texts, must match its
// committed image. CRV_UPDATE_GOLDEN=1 rewrites the images instead.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/window.h"
#include "screen_render.h"
#include "ui/png.h"

namespace {

// A missing file and an empty one both read as no bytes and give null, which the test reports
// through its own assertions. The bytes stay in scope until the decoder returns.
std::unique_ptr<platform::Surface> ReadPng(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return nullptr;
    ui::CReadFromBuffer reader(bytes.data(), bytes.size());
    return ui::LoadPngIntoDib(reader);
}

struct Case {
    const char* screen;
    const char* locale;
};

class GoldenScreen : public ::testing::TestWithParam<Case> {};

TEST_P(GoldenScreen, MatchesCommittedImage) {
    const Case c = GetParam();
    platform::Surface frame = golden::Render(c.screen, c.locale);
    ASSERT_FALSE(frame.Empty()) << "screen " << c.screen << " has no widgets";

    // Through the headless host, as the window would show it.
    platform::HeadlessWindowHost host;
    ASSERT_TRUE(host.Create(frame.Width(), frame.Height(), "golden", nullptr));
    host.Present(frame);
    std::string file = std::string(c.screen) + "_" + c.locale + ".png";
    std::string goldenPath = std::string(CRV_TEST_SOURCE_DIR) + "/tests/golden/" + file;
    // Any value of the variable counts, even 0. The skip leaves the test body here, so a rewritten
    // image is not compared with itself.
    if (std::getenv("CRV_UPDATE_GOLDEN")) {
        std::string why;
        ASSERT_TRUE(host.WriteLastFrame(goldenPath, &why)) << why;
        GTEST_SKIP() << "rewrote " << goldenPath;
    }
    // Written out and read back, so both images have gone through the PNG loader before they are
    // compared.
    std::string actualPath = ::testing::TempDir() + "actual_" + file;
    ASSERT_TRUE(host.WriteLastFrame(actualPath));
    auto actual = ReadPng(actualPath);
    auto expected = ReadPng(goldenPath);
    ASSERT_TRUE(actual);
    ASSERT_TRUE(expected) << "missing " << goldenPath;
    // The size checks must be fatal: the loop below indexes the expected bytes with the actual
    // image's length.
    ASSERT_EQ(actual->Width(), expected->Width());
    ASSERT_EQ(actual->Height(), expected->Height());
    // Small differences in glyph rasterising are tolerated, changed content is not.
    std::size_t far = 0;
    double total = 0;
    const auto& a = actual->Bytes();
    const auto& e = expected->Bytes();
    for (std::size_t i = 0; i < a.size(); i += 4) {
        int worst = 0;
        for (int k = 0; k < 4; ++k) {
            int d = std::abs(int(a[i + k]) - int(e[i + k]));
            total += d;
            worst = std::max(worst, d);
        }
        // One pixel counts once, by its worst channel: differences of 10, 41, 0 and 0 make it far,
        // while 40 in all four do not.
        if (worst > 40) ++far;
    }
    std::size_t pixels = a.size() / 4;
    // Integer division sets the limit: a 408 by 108 frame has 44064 pixels, so up to 88 may be far
    // off.
    EXPECT_LE(far, pixels / 500) << "see " << actualPath;
    // The mean catches a faint change spread over the whole frame. If each byte is off by 1, far
    // stays 0 but the mean is 1.0 and fails.
    EXPECT_LT(total / static_cast<double>(a.size()), 0.5) << "see " << actualPath;
}

INSTANTIATE_TEST_SUITE_P(Shipped, GoldenScreen,
                         ::testing::Values(Case{"bootstrap", "enUS"}, Case{"bootstrap", "jaJP"},
                                           Case{"language", "enUS"}, Case{"language", "jaJP"},
                                           Case{"splash", "enUS"}, Case{"splash", "jaJP"},
                                           Case{"install", "enUS"}, Case{"install", "jaJP"},
                                           Case{"error", "enUS"}, Case{"error", "jaJP"}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.screen) + "_" + info.param.locale;
                         });

}  // namespace
