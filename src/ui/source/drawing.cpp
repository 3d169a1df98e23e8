/*
 * Draws bitmaps, text, outlines and focus rings onto a canvas, and serves the fonts, images and
 * raw resources needed for that. Text and outlines take one route: clip the box to the canvas,
 * clear a shared scratch bitmap, draw white coverage into it, tint that to premultiplied colour
 * and blend it onto the target. The scratch bitmap and the font cache sit behind one recursive
 * lock, the image cache behind its own mutex. Fonts and images are handed out as plain pointers
 * that stay valid because neither cache drops an entry. Small helpers at the end translate keys
 * and modifiers.
 */
#include "ui/drawing.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/resources.h"
#include "platform/window.h"
#include "ui/png.h"

namespace ui {

Bitmap::Bitmap(int width, int height) : surface_(width, height) {}
Bitmap::~Bitmap() = default;

void Bitmap::DrawAt(Canvas& dst, int x, int y, std::uint8_t alpha) {
    platform::AlphaBlend(dst, x, y, Width(), Height(), surface_, 0, 0, Width(), Height(), alpha, true);
}

// DrawScaled and, through it, Draw end here; both pass the whole surface as the source, so just
// the destination size differs.
void Bitmap::DrawPart(Canvas& dst, int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh,
                      std::uint8_t alpha) {
    platform::AlphaBlend(dst, dx, dy, dw, dh, surface_, sx, sy, sw, sh, alpha, true);
}

void Bitmap::DrawScaled(Canvas& dst, int x, int y, int w, int h, std::uint8_t alpha) {
    DrawPart(dst, x, y, w, h, 0, 0, Width(), Height(), alpha);
}

void Bitmap::Draw(Canvas& dst, int x, int y, std::uint8_t alpha) { DrawScaled(dst, x, y, Width(), Height(), alpha); }

// Entries of layout are positional: 0 single line, 1 centre, 2 vertical centre, 3 path ellipsis. A
// short vector leaves the rest off and entries past the fourth are ignored, so {true, true} adds
// the first two flags to base.
unsigned GetTextLayoutFlags(const std::vector<bool>& layout, unsigned base) {
    static const unsigned kFlags[] = {platform::text_flags::kSingleLine, platform::text_flags::kCenter,
                                      platform::text_flags::kVCenter, platform::text_flags::kPathEllipsis};
    unsigned flags = base;
    for (std::size_t i = 0; i < 4 && i < layout.size(); ++i)
        if (layout[i]) flags |= kFlags[i];
    return flags;
}

void DrawBitmap(Canvas& dst, ImageHandle image, float dx, float dy, float dw, float dh, float sx, float sy, float sw,
                float sh, std::uint8_t alpha) {
    // GetImage returns null for a missing or undecodable image, so such a picture is left out
    // without an error.
    if (!image) return;
    platform::AlphaBlend(dst, ToInt(dx), ToInt(dy), ToInt(dw), ToInt(dh), *image, ToInt(sx), ToInt(sy), ToInt(sw),
                         ToInt(sh), alpha, true);
}

void DrawBitmapAt(Canvas& dst, ImageHandle image, float x, float y, float w, float h) {
    // Source and destination share one size, so nothing is stretched; a picture larger than w by h
    // shows its top left part.
    DrawBitmap(dst, image, x, y, w, h, 0, 0, w, h, 255);
}

namespace {

// The font cache and the one scratch bitmap are shared by every caller.
std::recursive_mutex& DrawingLock() {
    // Allocated once and never freed, so it is still usable while static objects are destroyed at
    // exit. Being recursive, it lets a thread that already holds it enter another function that
    // takes it.
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}

std::map<std::string, std::shared_ptr<platform::Font>>& FontCache() {
    static auto* cache = new std::map<std::string, std::shared_ptr<platform::Font>>;
    return *cache;
}

// One scratch bitmap for every text and border.
std::unique_ptr<Bitmap>& Scratch() {
    static std::unique_ptr<Bitmap> scratch;
    return scratch;
}

Bitmap& EnsureScratchBitmap(int w, int h) {
    auto& s = Scratch();
    // A request that exceeds either side replaces the bitmap with one of exactly the requested
    // size: holding 200 by 50 and asking for 100 by 60 leaves 100 by 60. That invalidates earlier
    // references, and a bitmap that is kept still has its old pixels, so callers hold DrawingLock
    // and run ClearArea first.
    if (!s || s->Width() < w || s->Height() < h) s = std::make_unique<Bitmap>(w, h);
    return *s;
}

// Coverage (text drawn white on black) to premultiplied colour with the
// coverage as alpha; only the area that is blended afterwards.
void TintScratchBitmap(Bitmap& scratch, int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Canvas& s = scratch.Surface();
    for (int y = 0; y < h && y < s.Height(); ++y) {
        std::uint8_t* p = s.Row(y);
        for (int x = 0; x < w && x < s.Width(); ++x, p += 4) {
            // White on black gives equal colour bytes, so the first one serves as coverage. A
            // channel times coverage, shifted by 8, cannot exceed the coverage, which keeps the
            // pixel valid as premultiplied: red 200 at coverage 128 gives 25600 >> 8 = 100 with
            // alpha 128.
            unsigned cov = p[0];
            p[0] = static_cast<std::uint8_t>((b * cov) >> 8);
            p[1] = static_cast<std::uint8_t>((g * cov) >> 8);
            p[2] = static_cast<std::uint8_t>((r * cov) >> 8);
            p[3] = static_cast<std::uint8_t>(cov);
        }
    }
}

void ClearArea(Bitmap& scratch, int w, int h) {
    Canvas& s = scratch.Surface();
    // The width is not clamped to the surface here, so w must fit it; calling EnsureScratchBitmap
    // with the same w first ensures that.
    for (int y = 0; y < h && y < s.Height(); ++y) std::fill(s.Row(y), s.Row(y) + static_cast<std::size_t>(w) * 4, 0);
}

}  // namespace

FontHandle GetCachedFont(const std::string& face, int weight, float size) {
    std::lock_guard<std::recursive_mutex> guard(DrawingLock());
    // The sign is dropped, so -16 and 16 share one cache entry. The limit below is a negated test
    // so that NaN, for which <= is false, also ends at 1024.
    size = std::fabs(size);
    // Larger sizes fill no window and their glyphs cost memory.
    if (!(size <= 1024.0f)) size = 1024.0f;
    char key[1024];
    // The size enters the key with six decimals, before ToInt is applied, so 16.2 and 16.4 are
    // separate entries.
    std::snprintf(key, sizeof key, "%s-%f-%s-%i", face.c_str(), static_cast<double>(size), "normal", weight);
    auto& cache = FontCache();
    auto it = cache.find(key);
    if (it != cache.end()) return it->second.get();
    auto font = platform::CreateFont(face, ToInt(size), weight);
    // Taken before the move below empties font. The cache keeps ownership and the caller just
    // borrows the pointer.
    FontHandle handle = font.get();
    // Whatever CreateFont returned is stored, so an empty result is remembered too and not tried
    // again.
    cache.emplace(key, std::move(font));
    return handle;
}

namespace {

// The part of a box that lies on the canvas; false when none does.
bool VisiblePart(const Canvas& dst, long long x, long long y, long long w, long long h, int& vx, int& vy, int& vw,
                 int& vh) {
    // The sums are made in long long so that a position plus a size near the int limits cannot
    // overflow. With x = -20, w = 100 and a canvas 800 wide, x0 is 0 and x1 is 80, so vx = 0 and
    // vw = 80. On false the outputs are left untouched.
    long long x0 = std::max(x, 0LL), y0 = std::max(y, 0LL);
    long long x1 = std::min(x + w, static_cast<long long>(dst.Width()));
    long long y1 = std::min(y + h, static_cast<long long>(dst.Height()));
    if (x0 >= x1 || y0 >= y1) return false;
    vx = static_cast<int>(x0);
    vy = static_cast<int>(y0);
    vw = static_cast<int>(x1 - x0);
    vh = static_cast<int>(y1 - y0);
    return true;
}

}  // namespace

// Draws the text, then optionally an icon after it and an outline round it. When the text box lies
// wholly off the canvas just the text step is skipped; the icon and the outline are still handled,
// each from its own position.
void DrawTextAlpha(Canvas& dst, const std::string& text, FontHandle font, const Colour& colour, const Rect& rect,
                   const std::vector<bool>& layout, ImageHandle icon, const Rect& iconBox,
                   const Colour* borderColour) {
    int w = ToInt(rect.w), h = ToInt(rect.h);
    if (w <= 0 || h <= 0 || !font) return;
    std::lock_guard<std::recursive_mutex> guard(DrawingLock());
    const int rx = ToInt(rect.x), ry = ToInt(rect.y);
    std::uint8_t alpha = ColourByte(colour.a);
    // The text is laid out in the whole box but only the part of the box on
    // the canvas is drawn, so the scratch bitmap stays as small as the window.
    int vx, vy, vw, vh;
    if (VisiblePart(dst, rx, ry, w, h, vx, vy, vw, vh)) {
        Bitmap& scratch = EnsureScratchBitmap(vw, vh);
        ClearArea(scratch, vw, vh);
        // Shifts the full box into scratch coordinates, so centring and ellipsis come out as if
        // nothing were clipped: a box at x = -20 with w = 100 has vx = 0 and runs from -20 to 80
        // here.
        platform::TextRect box{rx - vx, ry - vy, rx - vx + w, ry - vy + h};
        platform::DrawText(&scratch.Surface(), text, *font, box, GetTextLayoutFlags(layout, kDrawBaseFlags));
        TintScratchBitmap(scratch, vw, vh, ColourByte(colour.r), ColourByte(colour.g), ColourByte(colour.b));
        // The pixels carry coverage as their alpha; the alpha of the colour itself is applied to
        // the whole blend here, which is why TintScratchBitmap leaves it out.
        scratch.DrawPart(dst, vx, vy, vw, vh, 0, 0, vw, vh, alpha);
    }
    if (!icon && !borderColour) return;

    platform::TextRect extent{0, 0, w, h};
    // With a null canvas nothing is drawn; the size the text needs is written back into extent.
    platform::DrawText(nullptr, text, *font, extent, GetTextLayoutFlags(layout, kMeasureBaseFlags));
    float right = static_cast<float>(extent.right);
    long long extentW = extent.right - extent.left, extentH = extent.bottom - extent.top;
    if (icon) {
        bool centred = layout.size() > 1 && layout[1];
        // For centred text the right edge is (text width + box width) / 2: text 100 wide in a box
        // of 300 runs from 100 to 200, and (100 + 300) / 2 = 200. iconBox.x is the gap after that
        // edge.
        float x = rect.x + iconBox.x + (centred ? (right + rect.w) / 2 : right);
        float y = rect.y + iconBox.y;
        DrawBitmap(dst, icon, x, y, iconBox.w, iconBox.h, 0, 0, iconBox.w, iconBox.h, alpha);
        extentW += ToInt(iconBox.w);
        extentH = std::max(extentH, static_cast<long long>(ToInt(iconBox.h)));
    }
    if (borderColour) {
        // The outline leaves 6 pixels at each side and 2 above and below: an extent of 100 by 20
        // at (50, 40) gives 112 by 24 at (44, 38).
        long long bw = extentW + 12, bh = extentH + 4;
        long long bx = static_cast<long long>(rx) - 6, by = static_cast<long long>(ry) - 2;
        if (bw <= 0 || bh <= 0 || !VisiblePart(dst, bx, by, bw, bh, vx, vy, vw, vh)) return;
        // The text has been blended already, so its pixels may be overwritten and the bitmap
        // itself may be replaced.
        Bitmap& border = EnsureScratchBitmap(vw, vh);
        ClearArea(border, vw, vh);
        platform::DrawRoundRectOutline(border.Surface(), static_cast<int>(bx - vx), static_cast<int>(by - vy),
                                       static_cast<int>(bw), static_cast<int>(bh), 4, 4);
        TintScratchBitmap(border, vw, vh, ColourByte(borderColour->r), ColourByte(borderColour->g),
                          ColourByte(borderColour->b));
        border.DrawPart(dst, vx, vy, vw, vh, 0, 0, vw, vh, ColourByte(borderColour->a));
    }
}

// The ring sits 3 pixels outside the box and is built from two nested outlines: a 100 by 30 box at
// (10, 10) gives 106 by 36 at (7, 7), then 104 by 34 at (8, 8).
void DrawFocusRing(Canvas& dst, const Rect& box, const Colour& colour) {
    std::lock_guard<std::recursive_mutex> guard(DrawingLock());
    const long long x = ToInt(box.x) - 3, y = ToInt(box.y) - 3, w = ToInt(box.w) + 6, h = ToInt(box.h) + 6;
    int vx, vy, vw, vh;
    // A side of 4 or less is refused, which keeps the inner outline, 2 smaller, at least 3 pixels
    // wide and high.
    if (w <= 4 || h <= 4 || !VisiblePart(dst, x, y, w, h, vx, vy, vw, vh)) return;
    Bitmap& ring = EnsureScratchBitmap(vw, vh);
    ClearArea(ring, vw, vh);
    const int ox = static_cast<int>(x - vx), oy = static_cast<int>(y - vy);
    platform::DrawRoundRectOutline(ring.Surface(), ox, oy, static_cast<int>(w), static_cast<int>(h), 10, 10);
    platform::DrawRoundRectOutline(ring.Surface(), ox + 1, oy + 1, static_cast<int>(w) - 2, static_cast<int>(h) - 2, 8, 8);
    TintScratchBitmap(ring, vw, vh, ColourByte(colour.r), ColourByte(colour.g), ColourByte(colour.b));
    ring.DrawPart(dst, vx, vy, vw, vh, 0, 0, vw, vh, ColourByte(colour.a));
}

void DrawText(Canvas& dst, const std::string& text, const std::string& face, int weight, float size,
              const Colour& colour, const Rect& rect, const std::vector<bool>& layout) {
    // GetCachedFont has released the lock again before DrawTextAlpha takes it; the handle stays
    // good in between because cached fonts are not removed.
    DrawTextAlpha(dst, text, GetCachedFont(face, weight, size), colour, rect, layout, nullptr, Rect{}, nullptr);
}

// width and height are both input and output: they give the box to lay the text out in and come
// back as the measured size, so a caller must set them first.
void MeasureText(const std::string& text, const std::string& face, int weight, float size,
                 const std::vector<bool>& layout, float& width, float& height) {
    platform::TextRect r{0, 0, ToInt(width), ToInt(height)};
    platform::DrawText(nullptr, text, *GetCachedFont(face, weight, size), r,
                       GetTextLayoutFlags(layout, kMeasureBaseFlags));
    width = static_cast<float>(r.right - r.left);
    height = static_cast<float>(r.bottom - r.top);
}

namespace {

struct ImageCache {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<platform::Surface>> images;
};

ImageCache& Images() {
    static auto* cache = new ImageCache;
    return *cache;
}

}  // namespace

ImageHandle GetImage(const std::string& name) {
    ImageCache& cache = Images();
    // Held through loading and decoding, so two threads asking for the same name decode it once.
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.images.find(name);
    if (it != cache.images.end()) return it->second.get();
    std::size_t size = 0;
    const std::uint8_t* bytes = LoadResourceBytes(name, "PNG", size);
    // A missing resource is not cached and is looked up again next time, while a failed decode is
    // stored as null below and not retried.
    if (!bytes) return nullptr;
    CReadFromBuffer reader(bytes, size);
    auto image = LoadPngIntoDib(reader);
    ImageHandle handle = image.get();
    cache.images.emplace(name, std::move(image));
    return handle;
}

// Hands out a borrowed pointer, which the callers read but do not free. size is set to 0 when
// nothing is found.
const std::uint8_t* LoadResourceBytes(const std::string& name, const std::string& type, std::size_t& size) {
    auto found = platform::FindResource(type, name);
    if (!found) {
        size = 0;
        return nullptr;
    }
    size = found->size();
    return found->data();
}

std::string LoadJsonResource(const std::string& name) {
    std::size_t size = 0;
    const std::uint8_t* bytes = LoadResourceBytes(name + ".json", "JSON", size);
    if (!bytes) return {};
    // Built from pointer and length, so the resource needs no terminating zero.
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

bool HasInterstitialScreen() {
    std::size_t size = 0;
    // The same resource name that LoadScreen builds from "interstitial".
    return LoadResourceBytes("screen.interstitial.json", "JSON", size) != nullptr;
}

void RegisterEmbeddedFonts() {
    // Each font file is registered under the face name the screens use.
    static const struct {
        const char* resource;
        const char* face;
    } kFonts[] = {
        {"NotoSans-Bold-Minimal.ttf", "Noto Sans"},
        {"NotoSans-Regular-Minimal.ttf", "Noto Sans"},
        {"ObjectSans-Bold-Minimal.ttf", "Object Sans"},
    };
    static std::once_flag once;
    // Calls after the first do nothing. The two Noto Sans files share one face name, which leaves
    // the weight to tell them apart, and an absent font resource is skipped.
    std::call_once(once, [] {
        for (const auto& f : kFonts) {
            std::size_t size = 0;
            const std::uint8_t* bytes = LoadResourceBytes(f.resource, "FONT", size);
            if (bytes) platform::AddMemoryFont(bytes, size, f.face);
        }
    });
}

bool IsFontInstalled(const std::string& face) { return platform::IsFontInstalled(face); }

// Codes run from 0 to 7 and -1 marks a key without one, so 0 is a real key (Escape) and must not
// be tested as false.
int TranslateVirtualKey(int virtualKey) {
    switch (virtualKey) {
        case platform::vk::kEscape: return 0;
        case platform::vk::kTab: return 1;
        case platform::vk::kReturn: return 2;
        case platform::vk::kSpace: return 3;
        case platform::vk::kUp: return 4;
        case platform::vk::kLeft: return 5;
        case platform::vk::kDown: return 6;
        case platform::vk::kRight: return 7;
        default: return -1;
    }
}

// Either Windows key sets the value 8, and since bits are combined with OR, holding both still
// gives 8. Shift with Control gives 1 | 2 = 3.
int GetKeyModifiers() {
    static const struct {
        int key, bit;
    } kModifiers[] = {{platform::vk::kShift, 1},
                      {platform::vk::kControl, 2},
                      {platform::vk::kMenu, 4},
                      {platform::vk::kLWin, 8},
                      {platform::vk::kRWin, 8}};
    int mods = 0;
    for (const auto& m : kModifiers)
        if (platform::IsKeyDown(m.key)) mods |= m.bit;
    return mods;
}

}  // namespace ui
