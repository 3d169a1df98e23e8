// Text layout as the widgets use it: wrapping, one line, centring, path
// ellipsis and measuring, with the embedded body face.
#include <gtest/gtest.h>

#include "platform/font.h"
#include "ui/drawing.h"

namespace {

using namespace platform::text_flags;

// Each call registers the fonts before the lookup, so a test that uses this face does not depend
// on another one having run first. The caller gets a reference into the font cache and must not
// free it.
platform::Font& Body() {
    ui::RegisterEmbeddedFonts();
    return *ui::GetCachedFont("Noto Sans", 400, 14);
}

TEST(TextLayout, WrapsAtSpacesAndKeepsLongWordsWhole) {
    platform::Font& f = Body();
    // The width of one "Install" in this face. The cases are built from it, so they depend on the
    // font's own measure instead of fixed pixel counts.
    int word = 0;
    {
        // With kCalcRect nothing is drawn, which is why the surface may be null; the measured
        // extent comes back in r. The 1000 pixels only keep the word on one line.
        platform::TextRect r{0, 0, 1000, 100};
        platform::DrawText(nullptr, "Install", f, r, kCalcRect | kWordBreak);
        word = r.right;
    }
    // Two words need their widths plus a space, so word * 2 + 2 leaves one word per line, while
    // word * 3 holds two words but not three with their spaces. Spaces at a break belong to
    // neither line, even a run of three. kSingleLine overrides kWordBreak and removes line ends
    // without putting a space there. Empty text still gives one empty line, not an empty list.
    struct Case {
        const char* text;
        int width;
        unsigned flags;
        std::vector<std::string> lines;
    } cases[] = {
        {"Install Install Install", word * 2 + 2, kWordBreak, {"Install", "Install", "Install"}},
        {"Install Install Install", word * 3, kWordBreak, {"Install Install", "Install"}},
        {"Install Install Install", 10, kWordBreak | kSingleLine, {"Install Install Install"}},
        {"Install   Install", word + 1, kWordBreak, {"Install", "Install"}},
        {"Installation", 5, kWordBreak, {"Installation"}},
        {"one\ntwo", 1000, kWordBreak, {"one", "two"}},
        {"one\r\ntwo", 1000, kWordBreak | kSingleLine, {"onetwo"}},
        {"", 100, kWordBreak, {""}},
        // Ideographs wrap between any two characters.
        {"日本語日本語", 1, kWordBreak, {"日", "本", "語", "日", "本", "語"}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::LayoutLines(c.text, f, c.width, c.flags), c.lines) << c.text;
}

TEST(TextLayout, PathEllipsisKeepsTheLastFolder) {
    platform::Font& f = Body();
    const char* path = "/home/player/Games/Some/Very/Deep/Folder/Ostrana";
    // At 160 pixels the path is too long, so the dots have to replace folders in the middle: the
    // checks below want both the start and the last folder kept.
    auto lines = platform::LayoutLines(path, f, 160, kSingleLine | kPathEllipsis);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& shown = lines[0];
    EXPECT_NE(shown, path);
    EXPECT_NE(shown.find("..."), std::string::npos);
    // "/Ostrana" is 8 characters long, slash included, so this compares the whole last component.
    EXPECT_EQ(shown.substr(shown.size() - 8), "/Ostrana");
    // A reverse search from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(shown.rfind("/home", 0), 0u);
    platform::TextRect r{0, 0, 160, 20};
    // Measuring must apply the same shortening as the layout; the full path's width would go past
    // 160.
    platform::DrawText(nullptr, path, f, r, kSingleLine | kPathEllipsis | kCalcRect);
    EXPECT_LE(r.right, 160);
    // A path that fits stays as it is.
    EXPECT_EQ(platform::LayoutLines("/opt/Ostrana", f, 400, kSingleLine | kPathEllipsis),
              std::vector<std::string>{"/opt/Ostrana"});
}

// Rows and columns that hold any coverage.
void Extent(const platform::Surface& s, int& top, int& bottom, int& left, int& right) {
    // The start values lie outside any surface, so the first inked pixel sets all four. On a blank
    // surface they stay as they are, and right - left is then a large negative number. Only the
    // first byte of each 4-byte pixel counts as ink.
    top = left = 1 << 30;
    bottom = right = -1;
    for (int y = 0; y < s.Height(); ++y)
        for (int x = 0; x < s.Width(); ++x)
            if (s.Row(y)[x * 4]) {
                top = std::min(top, y), bottom = std::max(bottom, y);
                left = std::min(left, x), right = std::max(right, x);
            }
}

TEST(TextLayout, VerticalCentringOnlyWithSingleLine) {
    platform::Font& f = Body();
    int top, bottom, left, right;
    platform::Surface a(200, 100);
    platform::TextRect r{0, 0, 200, 100};
    platform::DrawText(&a, "Cancel", f, r, kWordBreak | kSingleLine | kVCenter | kCenter);
    Extent(a, top, bottom, left, right);
    // The ink is not exactly symmetric within the line's box, so the midpoints get a few pixels of
    // tolerance.
    EXPECT_NEAR((top + bottom) / 2.0, 50, 4);
    EXPECT_NEAR((left + right) / 2.0, 100, 3);

    // A fresh surface, since ink left from the first draw would count in Extent.
    platform::Surface b(200, 100);
    r = {0, 0, 200, 100};
    // Without kSingleLine the kVCenter flag has no effect: the ink starts in the top 10 rows,
    // where a centred line would start near the middle. Without kCenter it also starts at the left
    // edge.
    platform::DrawText(&b, "Cancel", f, r, kWordBreak | kVCenter);
    Extent(b, top, bottom, left, right);
    EXPECT_LT(top, 10);
    EXPECT_LT(left, 3);
}

TEST(TextLayout, MeasureGivesTheWrappedExtent) {
    ui::RegisterEmbeddedFonts();
    // Width and height go in as limits and come back as the measured extent. 1000 is wide enough
    // for one line, so h1 becomes the height of a single line.
    float w1 = 1000, h1 = 100;
    ui::MeasureText("Launch Ostrana when you start your computer", "Noto Sans", 400, 14, {}, w1, h1);
    // Half of the one-line width forces a wrap. The height must then be a whole multiple of h1, as
    // each line adds the same amount.
    float w2 = w1 / 2, h2 = 100;
    ui::MeasureText("Launch Ostrana when you start your computer", "Noto Sans", 400, 14, {}, w2, h2);
    EXPECT_GT(w1, 200);
    EXPECT_LE(w2, w1 / 2);
    EXPECT_GT(h2, h1);
    EXPECT_EQ(static_cast<int>(h2) % static_cast<int>(h1), 0);
    // The same narrow limit, but with the first layout flag set the text stays on one line: the
    // result is the full one-line extent, not clipped to the limit.
    float w3 = w1 / 2, h3 = 100;
    ui::MeasureText("Launch Ostrana when you start your computer", "Noto Sans", 400, 14, {true}, w3, h3);
    EXPECT_EQ(w3, w1);
    EXPECT_EQ(h3, h1);
}

TEST(TextLayout, MissingGlyphsComeFromAFallbackFont) {
    platform::Font& f = Body();
    for (const char* text : {"日本語", "한국어", "简体中文", "繁體中文", "ภาษาไทย", "Русский"}) {
        platform::Surface s(200, 40);
        platform::TextRect r{0, 0, 200, 40};
        platform::DrawText(&s, text, f, r, kSingleLine);
        int top, bottom, left, right;
        Extent(s, top, bottom, left, right);
        // A blank surface gives a negative difference here, so this fails when nothing was drawn
        // as well as when the ink is too narrow.
        EXPECT_GE(right - left, 20) << text;
        // Measuring is checked apart from drawing, because layout depends on the widths of the
        // fallback glyphs too.
        platform::TextRect m{0, 0, 200, 40};
        platform::DrawText(nullptr, text, f, m, kSingleLine | kCalcRect);
        EXPECT_GT(m.right, 20) << text;
    }
}

// The language the text engine breaks and shapes for, for one test.
struct Language {
    // The setting belongs to the text engine and not to a font, so it affects all text until it is
    // changed. The destructor runs even when a failed ASSERT leaves the test early, so the tag
    // does not carry over into the next test.
    explicit Language(const char* tag) { platform::SetFallbackLanguage(tag); }
    ~Language() { platform::SetFallbackLanguage(""); }
};

// Rows count downwards, so a smaller result means that the ink reaches higher.
int InkTop(const std::string& text, platform::Font& f) {
    platform::Surface s(120, 60);
    platform::TextRect r{0, 0, 120, 60};
    platform::DrawText(&s, text, f, r, kSingleLine);
    int top, bottom, left, right;
    Extent(s, top, bottom, left, right);
    return top;
}

TEST(TextShaping, ThaiMarksStackAboveTheirVowels) {
    Language thai("th");
    platform::Font& f = *ui::GetCachedFont("Noto Sans", 400, 24);
    // A tone mark over an upper vowel sits above it, not on top of it, so
    // each mark adds height: base < base + vowel < base + vowel + tone.
    const int base = InkTop("ท", f), vowel = InkTop("ที", f), both = InkTop("ที่", f);
    EXPECT_LT(vowel, base);
    EXPECT_LT(both, vowel);
    // The same comparison inside whole words: each pair differs only in the tone mark.
    EXPECT_LT(InkTop("ปิ่น", f), InkTop("ปิน", f));
    EXPECT_LT(InkTop("ตั้ง", f), InkTop("ตัง", f));
    // The marks take no width of their own.
    platform::TextRect a{0, 0, 500, 40}, b{0, 0, 500, 40};
    platform::DrawText(nullptr, "ท", f, a, kSingleLine | kCalcRect);
    platform::DrawText(nullptr, "ที่", f, b, kSingleLine | kCalcRect);
    EXPECT_EQ(a.right, b.right);
}

TEST(TextShaping, LatinPairsAreKerned) {
    platform::Font& f = *ui::GetCachedFont("Noto Sans", 400, 40);
    // A letter measured alone has no neighbour to be kerned with, so the sum of two such widths is
    // the pair's unkerned width.
    auto width = [&](const char* text) {
        platform::TextRect r{0, 0, 1000, 100};
        platform::DrawText(nullptr, text, f, r, kSingleLine | kCalcRect);
        return r.right;
    };
    EXPECT_LT(width("AV"), width("A") + width("V"));
    EXPECT_LT(width("To"), width("T") + width("o"));
}

TEST(TextBreaking, EachScriptBreaksWhereItsRulesAllow) {
    platform::Font& f = *ui::GetCachedFont("Noto Sans", 400, 14);
    {
        // Thai has no spaces: the breaks fall between words, never inside one.
        Language thai("th");
        EXPECT_EQ(platform::LayoutLines("กำลังติดตั้ง", f, 40, kWordBreak),
                  (std::vector<std::string>{"กำลัง", "ติดตั้ง"}));
    }
    {
        // Korean is written with spaces and breaks between its words.
        Language korean("ko");
        // The spaces at the breaks are dropped, and no word is split to fit the 30 pixels.
        EXPECT_EQ(platform::LayoutLines("업데이트 에이전트를 설치하는 중", f, 30, kWordBreak),
                  (std::vector<std::string>{"업데이트", "에이전트를", "설치하는", "중"}));
    }
    {
        // Japanese breaks between characters, but a line never starts with the
        // long-vowel mark or closing punctuation.
        Language japanese("ja");
        // Each width moves the breaks to other places, so the forbidden characters come up against
        // a line start in different ways.
        for (int width : {14, 20, 30, 45, 60}) {
            for (const std::string& line :
                 platform::LayoutLines("アップデートエージェントを更新しています。（ー）", f, width, kWordBreak)) {
                for (const char* never : {"ー", "。", "）", "ッ"})
                    EXPECT_NE(line.rfind(never, 0), 0u) << width << ": " << line << " starts with " << never;
            }
        }
    }
}

}  // namespace
