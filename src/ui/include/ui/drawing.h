#pragma once
// The small drawing layer under the widgets: 32-bit bitmaps, alpha-blended
// images, coloured and alpha-blended text with an optional icon and border,
// measuring, the font and image caches, the embedded resources and the key
// tables.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/draw.h"
#include "platform/font.h"

namespace ui {

// A window bitmap or a drawing target: premultiplied BGRA, top-down.
using Canvas = platform::Surface;
// An image of the image cache; null when there is none.
using ImageHandle = const platform::Surface*;
// A font of the font cache.
using FontHandle = platform::Font*;

// A coordinate as an int, truncated; NaN gives 0 and values beyond the range
// are clamped (their conversion has no defined result).
inline int ToInt(float v) {
    if (!(v == v)) return 0;
    if (v >= 1e9f) return 1000000000;
    if (v <= -1e9f) return -1000000000;
    return static_cast<int>(v);
}

struct Colour {
    float r = 0, g = 0, b = 0, a = 0;
};

struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
};

// A colour channel 0..1 as a byte, truncated; values outside the range are
// clamped (a float outside int's range has no defined conversion).
inline std::uint8_t ColourByte(float v) {
    float f = v * 255.0f;
    if (!(f > 0.0f)) return 0;
    if (f >= 255.0f) return 255;
    return static_cast<std::uint8_t>(f);
}

class Bitmap {
public:
    Bitmap(int width, int height);
    virtual ~Bitmap();
    // Whole bitmap at (x, y) in its own size.
    virtual void DrawAt(Canvas& dst, int x, int y, std::uint8_t alpha);
    // Source rectangle stretched into the destination rectangle.
    virtual void DrawPart(Canvas& dst, int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh,
                          std::uint8_t alpha);
    virtual void DrawScaled(Canvas& dst, int x, int y, int w, int h, std::uint8_t alpha);
    virtual void Draw(Canvas& dst, int x, int y, std::uint8_t alpha);

    void Clear() { surface_.Clear(); }
    int Width() const { return surface_.Width(); }
    int Height() const { return surface_.Height(); }
    Canvas& Surface() { return surface_; }

private:
    Canvas surface_;
};

// Layout flags of a widget's layout list: [0] single line, [1] centred,
// [2] centred vertically, [3] path ellipsis.
inline constexpr unsigned kDrawBaseFlags = 0x110;     // word break, no clip
inline constexpr unsigned kMeasureBaseFlags = 0x410;  // calc rect, word break
unsigned GetTextLayoutFlags(const std::vector<bool>& layout, unsigned base);

void DrawBitmap(Canvas& dst, ImageHandle image, float dx, float dy, float dw, float dh, float sx, float sy, float sw,
                float sh, std::uint8_t alpha);
// The image's top-left w x h pixels, unscaled, at full alpha.
void DrawBitmapAt(Canvas& dst, ImageHandle image, float x, float y, float w, float h);

FontHandle GetCachedFont(const std::string& face, int weight, float size);

// A two-pixel rounded ring just outside the box: what marks the widget that
// has the keyboard focus, whatever its images look like.
void DrawFocusRing(Canvas& dst, const Rect& box, const Colour& colour);

void DrawTextAlpha(Canvas& dst, const std::string& text, FontHandle font, const Colour& colour, const Rect& rect,
                   const std::vector<bool>& layout, ImageHandle icon, const Rect& iconBox,
                   const Colour* borderColour);
void DrawText(Canvas& dst, const std::string& text, const std::string& face, int weight, float size,
              const Colour& colour, const Rect& rect, const std::vector<bool>& layout);
// In: the available box; out: the size the text needs.
void MeasureText(const std::string& text, const std::string& face, int weight, float size,
                 const std::vector<bool>& layout, float& width, float& height);

// The decoded image of a PNG resource; a missing resource gives null and is
// looked up again next time, an undecodable one is remembered as null.
ImageHandle GetImage(const std::string& name);
// The bytes of the JSON resource name + ".json"; empty when there is none.
std::string LoadJsonResource(const std::string& name);
// The bytes of a resource; null with size 0 when there is none.
const std::uint8_t* LoadResourceBytes(const std::string& name, const std::string& type, std::size_t& size);
bool HasInterstitialScreen();
void RegisterEmbeddedFonts();
bool IsFontInstalled(const std::string& face);

// Widget key codes and modifier bits from the system's key codes.
int TranslateVirtualKey(int virtualKey);
int GetKeyModifiers();

}  // namespace ui
