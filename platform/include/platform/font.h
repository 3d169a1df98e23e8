#pragma once
// Text through FreeType, laid out by the rules of the system's DrawText that
// the user interface relies on: word wrap, single line, horizontal centring,
// vertical centring (single line only), path ellipsis and measuring.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/draw.h"

namespace platform {

namespace text_flags {
inline constexpr unsigned kCenter = 0x1;
inline constexpr unsigned kVCenter = 0x4;
inline constexpr unsigned kWordBreak = 0x10;
inline constexpr unsigned kSingleLine = 0x20;
inline constexpr unsigned kNoClip = 0x100;
inline constexpr unsigned kCalcRect = 0x400;
inline constexpr unsigned kPathEllipsis = 0x4000;
}  // namespace text_flags

struct TextRect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

class FontImpl;

// One face at one pixel size and weight. Glyphs missing from the face are
// taken from fallback fonts that fontconfig finds for them.
class Font {
public:
    ~Font();
    const std::string& Face() const;
    int PixelSize() const;
    int Weight() const;
    // Distance between two lines (ascender - descender).
    int LineHeight() const;
    FontImpl& Impl() { return *impl_; }

private:
    friend std::shared_ptr<Font> CreateFont(const std::string&, int, int);
    explicit Font(std::unique_ptr<FontImpl> impl);
    std::unique_ptr<FontImpl> impl_;
};

// Registers font bytes (they must outlive the process's use of them) under
// the given face name, or under the family name inside the file when empty.
// False when FreeType cannot read them.
bool AddMemoryFont(const std::uint8_t* data, std::size_t size, const std::string& faceName = "");

// True for a registered face or a face installed on the system.
bool IsFontInstalled(const std::string& face);

// The language ("ja", "zh-cn", ...) preferred when a fallback font is chosen
// for a character the face lacks, so shared ideographs take that language's forms.
void SetFallbackLanguage(const std::string& language);

// A font of the face (or the nearest substitute) whose em is pixelSize
// pixels; weights of 600 and more ask for bold (made synthetically when the
// face has no bold). Never null.
std::shared_ptr<Font> CreateFont(const std::string& face, int pixelSize, int weight);

// Draws UTF-8 text as coverage, white on black (each colour byte is the
// glyph's coverage), into target within rect, or with kCalcRect only measures
// and sets rect's right and bottom to the extent of the text. Returns the
// height of the text, 0 when nothing was laid out.
int DrawText(Surface* target, std::string_view utf8, Font& font, TextRect& rect, unsigned flags);

// The lines DrawText draws the text in for a box of this width (after
// wrapping and shortening), as UTF-8.
std::vector<std::string> LayoutLines(std::string_view utf8, Font& font, int width, unsigned flags);

}  // namespace platform
