/*
 * Tests the drawing layer on small in-memory surfaces: comparing and blending pixels, text and its
 * layout flags, key tables, and the font, image and JSON resources. Most pixel tests paint onto a
 * surface and read single pixels back through At, or find the strongest one through Darkest. Tests
 * that draw text or look up fonts register the embedded fonts first. Modifier keys and registered
 * resources are shared by the whole process, so the tests that change them put them back.
 */
#include <gtest/gtest.h>

#include "platform/resources.h"
#include "platform/window.h"
#include "screen_fixture.h"
#include "ui/drawing.h"

namespace {

// Pixels take four bytes in the order blue, green, red, alpha, and the parameters follow that
// order.
platform::Surface Solid(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) {
    platform::Surface s(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = s.Row(y) + x * 4;
            p[0] = b, p[1] = g, p[2] = r, p[3] = a;
        }
    return s;
}

// Returns ints, so a failed comparison prints as numbers.
std::vector<int> At(const platform::Surface& s, int x, int y) {
    const std::uint8_t* p = s.Row(y) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(ChangedArea, SmallestRectangleAroundEveryDifferingPixel) {
    // The expected rectangle spans from the smallest to the largest changed coordinate, both
    // included: (1, 0) and (4, 2) give x 1, y 0, width 4 and height 3.
    struct Case {
        std::vector<std::pair<int, int>> changed;  // pixels of b that differ from a (6 x 4)
        bool differs;
        int x, y, w, h;
    } cases[] = {
        {{}, false, 0, 0, 0, 0},
        {{{3, 1}}, true, 3, 1, 1, 1},
        {{{1, 0}, {4, 2}}, true, 1, 0, 4, 3},
        {{{5, 3}, {0, 3}}, true, 0, 3, 6, 1},  // first and last column of the last row
        {{{4, 0}, {2, 3}}, true, 2, 0, 3, 4},
    };
    const platform::Surface a = Solid(6, 4, 10, 20, 30, 255);
    for (const auto& c : cases) {
        platform::Surface b = a;
        for (auto [x, y] : c.changed) b.Row(y)[x * 4 + 3] = 254;  // alpha alone
        platform::Area area;
        EXPECT_EQ(platform::ChangedArea(a, b, area), c.differs) << c.changed.size();
        // Without a difference, nothing is expected of the area.
        if (!c.differs) continue;
        EXPECT_EQ(std::vector<int>({area.x, area.y, area.width, area.height}), std::vector<int>({c.x, c.y, c.w, c.h}));
    }
    // Only what lies within the given area is looked at.
    platform::Surface b = a;
    // The two changes are at (0, 0) and (4, 2). The first area covers columns 2 to 5 and rows 1 to
    // 3, so it sees only the second change; the next one covers columns 1 and 2 and sees neither.
    b.Row(0)[0] = 1, b.Row(2)[4 * 4] = 1;
    platform::Area within;
    ASSERT_TRUE(platform::ChangedArea(a, b, {2, 1, 4, 3}, within));
    EXPECT_EQ(std::vector<int>({within.x, within.y, within.width, within.height}), std::vector<int>({4, 2, 1, 1}));
    EXPECT_FALSE(platform::ChangedArea(a, b, {1, 1, 2, 3}, within));
    // Another size differs everywhere.
    platform::Area area;
    ASSERT_TRUE(platform::ChangedArea(platform::Surface(2, 2), a, area));
    // The result takes the size of the second surface.
    EXPECT_EQ(std::vector<int>({area.x, area.y, area.width, area.height}), std::vector<int>({0, 0, 6, 4}));
}

TEST(AlphaBlend, OverWithPerPixelAndConstantAlpha) {
    // The constant scales the premultiplied source, and what is left of its alpha decides how much
    // of the target stays. Blue 100 at constant 128 gives about 50 with alpha 50, so red 200 keeps
    // 205/255 of itself, about 161.
    struct Case {
        std::vector<int> src;  // premultiplied B, G, R, A
        int constant;
        std::vector<int> dst, expected;
    } cases[] = {
        {{200, 100, 50, 255}, 255, {1, 2, 3, 255}, {200, 100, 50, 255}},  // opaque replaces
        {{0, 0, 0, 0}, 255, {10, 20, 30, 255}, {10, 20, 30, 255}},        // transparent keeps
        {{128, 128, 128, 128}, 255, {0, 0, 0, 255}, {128, 128, 128, 255}},
        {{128, 128, 128, 128}, 255, {255, 255, 255, 255}, {255, 255, 255, 255}},
        {{255, 255, 255, 255}, 127, {0, 0, 0, 255}, {127, 127, 127, 255}},  // constant alpha 127
        {{100, 0, 0, 100}, 128, {0, 0, 200, 255}, {50, 0, 161, 255}},
        {{255, 255, 255, 255}, 255, {0, 0, 0, 0}, {255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        auto src = Solid(1, 1, c.src[0], c.src[1], c.src[2], c.src[3]);
        auto dst = Solid(1, 1, c.dst[0], c.dst[1], c.dst[2], c.dst[3]);
        platform::AlphaBlend(dst, 0, 0, 1, 1, src, 0, 0, 1, 1, static_cast<std::uint8_t>(c.constant));
        auto got = At(dst, 0, 0);
        // One step of difference is allowed for rounding.
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], c.expected[k], 1) << k;
    }
}

TEST(AlphaBlend, ClipsAndStretches) {
    auto src = Solid(2, 2, 0, 0, 255, 255);
    src.Row(1)[4] = 255;  // bottom-right pixel blue+red
    auto dst = Solid(4, 4, 0, 0, 0, 255);
    // Partly off every edge: nothing outside is touched, no fault.
    platform::AlphaBlend(dst, -1, -1, 2, 2, src, 0, 0, 2, 2, 255);
    // Shifted by one up and left, only the source's bottom-right pixel lands on the target, at (0,
    // 0). Its neighbour (1, 1) keeps the black background.
    EXPECT_EQ(At(dst, 0, 0), (std::vector<int>{255, 0, 255, 255}));
    EXPECT_EQ(At(dst, 1, 1), (std::vector<int>{0, 0, 0, 255}));
    // These calls have no expectation of their own; they must merely return. The second rectangle
    // ends exactly at x 0, so all of it lies outside, and its size would be ruinous to walk pixel
    // by pixel.
    platform::AlphaBlend(dst, 3, 3, 1000000, 1000000, src, 0, 0, 2, 2, 255);
    platform::AlphaBlend(dst, -2000000000, 0, 2000000000, 4, src, 0, 0, 2, 2, 255);
    // 2x2 stretched to 4x4: each source pixel covers 2x2.
    auto big = Solid(4, 4, 0, 0, 0, 255);
    platform::AlphaBlend(big, 0, 0, 4, 4, src, 0, 0, 2, 2, 255);
    EXPECT_EQ(At(big, 3, 3), (std::vector<int>{255, 0, 255, 255}));
    EXPECT_EQ(At(big, 2, 2), (std::vector<int>{255, 0, 255, 255}));
    EXPECT_EQ(At(big, 1, 1), (std::vector<int>{0, 0, 255, 255}));
}

TEST(Drawing, LayoutFlagsFromTheLayoutList) {
    // Each position in the list adds its own bit to the base 0x110: 0x20, 0x01, 0x04 and 0x4000 in
    // turn. A missing entry counts as false, and entries past the fourth add nothing, so six times
    // true gives 0x4135.
    struct Case {
        std::vector<bool> layout;
        unsigned flags;
    } cases[] = {
        {{}, 0x110},
        {{true}, 0x130},
        {{true, true}, 0x131},
        {{false, false, true}, 0x114},
        {{false, false, false, true}, 0x4110},
        {{true, true, true, true, true, true}, 0x4135},
    };
    for (const auto& c : cases) EXPECT_EQ(ui::GetTextLayoutFlags(c.layout, ui::kDrawBaseFlags), c.flags);
    // The first entry adds the same 0x20 to the base used for measuring.
    EXPECT_EQ(ui::GetTextLayoutFlags({true}, ui::kMeasureBaseFlags), 0x430u);
}

TEST(Drawing, KeyAndModifierTables) {
    // Keys without an entry give -1, since 0 is already a valid result.
    struct Case {
        int vk, key;
    } keys[] = {{0x1B, 0}, {0x09, 1}, {0x0D, 2}, {0x20, 3}, {0x26, 4}, {0x25, 5}, {0x28, 6}, {0x27, 7},
                {0x41, -1}, {0x10, -1}, {0, -1}};
    for (const auto& c : keys) EXPECT_EQ(ui::TranslateVirtualKey(c.vk), c.key) << c.vk;
    platform::SetModifierKeyState(platform::vk::kMenu, true);
    platform::SetModifierKeyState(platform::vk::kShift, true);
    // The modifiers combine as bits, so two held keys give one sum.
    EXPECT_EQ(ui::GetKeyModifiers(), 5);
    platform::SetModifierKeyState(platform::vk::kMenu, false);
    platform::SetModifierKeyState(platform::vk::kShift, false);
    platform::SetModifierKeyState(platform::vk::kRWin, true);
    EXPECT_EQ(ui::GetKeyModifiers(), 8);
    platform::SetModifierKeyState(platform::vk::kRWin, false);
    // Also shows that nothing stays held for later tests.
    EXPECT_EQ(ui::GetKeyModifiers(), 0);
}

TEST(Drawing, FontCacheSharesOneFontPerFaceSizeAndWeight) {
    ui::RegisterEmbeddedFonts();
    ui::FontHandle a = ui::GetCachedFont("Noto Sans", 400, 14);
    // The sign of the size makes no difference, while another weight or a fraction of a size gives
    // a font of its own.
    EXPECT_EQ(ui::GetCachedFont("Noto Sans", 400, -14), a);
    EXPECT_NE(ui::GetCachedFont("Noto Sans", 700, 14), a);
    EXPECT_NE(ui::GetCachedFont("Noto Sans", 400, 14.5f), a);
    EXPECT_TRUE(ui::IsFontInstalled("Noto Sans"));
    EXPECT_TRUE(ui::IsFontInstalled("Object Sans"));
    EXPECT_FALSE(ui::IsFontInstalled("Meiryo"));
}

// The drawn text's colour at its most covered pixel, and its coverage.
std::pair<std::vector<int>, int> Darkest(const platform::Surface& s) {
    std::vector<int> best{0, 0, 0, 0};
    for (int y = 0; y < s.Height(); ++y)
        for (int x = 0; x < s.Width(); ++x) {
            auto p = At(s, x, y);
            if (p[3] > best[3]) best = p;
        }
    return {best, best[3]};
}

TEST(Drawing, TextIsTintedAndBlendedAtTheColoursAlpha) {
    ui::RegisterEmbeddedFonts();
    platform::Surface canvas(200, 40);
    ui::DrawText(canvas, "Install", "Noto Sans", 700, 20, ui::Colour{1, 0, 0, 1}, ui::Rect{0, 0, 200, 40}, {});
    auto [full, coverage] = Darkest(canvas);
    EXPECT_EQ(coverage, 255);
    // Colours are premultiplied, so red reaches its full value only where coverage does, which is
    // why the most covered pixel is checked.
    EXPECT_GE(full[2], 254);  // red, premultiplied by a full coverage
    EXPECT_EQ(full[0], 0);

    platform::Surface half(200, 40);
    ui::DrawText(half, "Install", "Noto Sans", 700, 20, ui::Colour{1, 1, 1, 0.5f}, ui::Rect{0, 0, 200, 40}, {});
    // Half of 255 is 127.5, and the expected value is the truncated one.
    EXPECT_EQ(Darkest(half).second, 127);

    // A box of no size draws nothing; neither does text off the canvas.
    platform::Surface none(50, 50);
    ui::DrawText(none, "x", "Noto Sans", 400, 14, ui::Colour{1, 1, 1, 1}, ui::Rect{0, 0, 0, 20}, {});
    ui::DrawText(none, "x", "Noto Sans", 400, 14, ui::Colour{1, 1, 1, 1}, ui::Rect{0, 0, 20, -5}, {});
    ui::DrawText(none, "x", "Noto Sans", 400, 14, ui::Colour{1, 1, 1, 1}, ui::Rect{900, 0, 20, 20}, {});
    EXPECT_EQ(Darkest(none).second, 0);
}

TEST(Drawing, TextInAHugeBoxStillDrawsItsVisiblePart) {
    ui::RegisterEmbeddedFonts();
    platform::Surface canvas(100, 30);
    // 3e9 is beyond the range of a 32-bit int, so the box has to be limited before it becomes
    // pixel coordinates.
    ui::DrawText(canvas, "Huge", "Noto Sans", 400, 14, ui::Colour{1, 1, 1, 1}, ui::Rect{0, 0, 3e9f, 3e9f}, {});
    EXPECT_EQ(Darkest(canvas).second, 255);
}

TEST(Drawing, LinkDecorationsFollowTheTextsEnd) {
    ui::RegisterEmbeddedFonts();
    auto icon = Solid(4, 4, 0, 255, 0, 255);
    const std::vector<bool> layout{true};
    float w = 300, h = 30;
    // The width measured here places the icon below, so face, weight, size and layout must match
    // those of the drawing call.
    ui::MeasureText("More help", "Noto Sans", 400, 13, layout, w, h);
    platform::Surface canvas(300, 60);
    ui::Colour colour{1, 1, 1, 1}, border{0, 0, 1, 1};
    ui::DrawTextAlpha(canvas, "More help", ui::GetCachedFont("Noto Sans", 400, 13), colour, ui::Rect{20, 20, 250, 20},
                      layout, &icon, ui::Rect{6, 4, 4, 4}, &border);
    // The icon right after the text's end, the border 6 left of and 2 above the box.
    int iconX = 20 + 6 + static_cast<int>(w);
    // The icon starts at y 24, from the box's 20 plus its own 4, so this point is one pixel inside
    // its left and top edges.
    EXPECT_EQ(At(canvas, iconX + 1, 25), (std::vector<int>{0, 255, 0, 255}));
    // Tinting scales by 256, so full blue is 254.
    EXPECT_EQ(At(canvas, 14, 25)[0], 254);  // left edge of the border
    EXPECT_EQ(At(canvas, 30, 18)[0], 254);  // top edge
    // One pixel further left is outside the border and still untouched.
    EXPECT_EQ(At(canvas, 13, 25)[3], 0);
}

TEST(ImageCache, MissingIsRetriedBrokenIsRemembered) {
    EXPECT_EQ(ui::GetImage("no_such_image.png"), nullptr);
    static const std::uint8_t kBroken[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0};
    static const std::uint8_t kGood[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
        0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05,
        0x00, 0x01, 0xFF, 0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42,
        0x60, 0x82};
    static const platform::ResourceEntry kBrokenTable[] = {{"PNG", "late_image.png", kBroken, sizeof kBroken}};
    static const platform::ResourceEntry kGoodTable[] = {{"PNG", "late_image.png", kGood, sizeof kGood}};
    // Missing: not remembered, so a resource that appears later is found.
    EXPECT_EQ(ui::GetImage("late_image.png"), nullptr);
    platform::RegisterResources(kBrokenTable, 1);
    // This lookup finds the broken entry and fails to decode it, and that failure is what gets
    // remembered under the name.
    EXPECT_EQ(ui::GetImage("late_image.png"), nullptr);
    // Broken: remembered as null even once a good one is registered.
    platform::RegisterResources(kGoodTable, 1);
    EXPECT_EQ(ui::GetImage("late_image.png"), nullptr);
    // Resources are found whatever the case of the name, but the cache tells the two spellings
    // apart. The table registered last wins, as the broken one is still registered too.
    ASSERT_NE(ui::GetImage("LATE_IMAGE.PNG"), nullptr);  // another name, decoded now
    // The tables go away again, but the cache still remembers both spellings.
    platform::UnregisterResources(kGoodTable);
    platform::UnregisterResources(kBrokenTable);
    ASSERT_NE(ui::GetImage("btn_primary_normal.png"), nullptr);
    // Asking twice gives the same pointer, so the image is not decoded again for each call.
    EXPECT_EQ(ui::GetImage("btn_primary_normal.png"), ui::GetImage("btn_primary_normal.png"));
    EXPECT_EQ(ui::GetImage("btn_primary_normal.png")->Width(), 180);
}

TEST(Resources, JsonScreensAndInterstitial) {
    EXPECT_FALSE(ui::LoadJsonResource("screen.bootstrap").empty());
    // An unknown name gives an empty result, not an error.
    EXPECT_TRUE(ui::LoadJsonResource("screen.nothing").empty());
    EXPECT_FALSE(ui::HasInterstitialScreen());
}

}  // namespace
