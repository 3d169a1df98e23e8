#pragma once
// Off-screen drawing: premultiplied 32-bit BGRA surfaces (top-down rows) and
// the "over" blend that stands in for the system's AlphaBlend.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A rectangle of pixels; empty when width or height is not positive. Union
// is the smallest area holding both; an empty one adds nothing.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
    bool Empty() const { return width <= 0 || height <= 0; }
};
Area Union(const Area& a, const Area& b);

class Surface {
public:
    Surface() = default;
    Surface(int width, int height);

    int Width() const { return width_; }
    int Height() const { return height_; }
    std::size_t Stride() const { return static_cast<std::size_t>(width_) * 4; }
    bool Empty() const { return width_ <= 0 || height_ <= 0; }

    std::uint8_t* Pixels() { return pixels_.data(); }
    const std::uint8_t* Pixels() const { return pixels_.data(); }
    std::uint8_t* Row(int y) { return pixels_.data() + static_cast<std::size_t>(y) * Stride(); }
    const std::uint8_t* Row(int y) const { return pixels_.data() + static_cast<std::size_t>(y) * Stride(); }
    const std::vector<std::uint8_t>& Bytes() const { return pixels_; }

    // Every byte to 0 (fully transparent).
    void Clear();
    // A new size; the content becomes undefined-free zero bytes.
    void Resize(int width, int height);

    // The box of the pixels the drawing functions below wrote since
    // StartTracking (empty when none): what one widget drew.
    void StartTracking() {
        tracking_ = true;
        touched_ = {};
    }
    Area StopTracking() {
        tracking_ = false;
        return touched_;
    }
    // Drawing functions report the rectangle [x0, x1) x [y0, y1) they write.
    void Touch(int x0, int y0, int x1, int y1) {
        if (tracking_) touched_ = Union(touched_, {x0, y0, x1 - x0, y1 - y0});
    }

private:
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> pixels_;
    bool tracking_ = false;
    Area touched_;
};

// Blends the source rectangle onto the destination rectangle, stretching with
// the nearest source pixel. Per pixel: dst = src * ca / 255 + dst * (1 - srcA * ca / 255^2).
// Without per-pixel alpha the source counts as opaque. Everything outside
// either surface is clipped; empty or negative rectangles draw nothing.
void AlphaBlend(Surface& dst, int dx, int dy, int dw, int dh, const Surface& src, int sx, int sy, int sw,
                int sh, std::uint8_t constantAlpha, bool perPixelAlpha = true);

// The smallest rectangle that holds every pixel where two surfaces of the
// same size differ; false when they are equal. Surfaces of different sizes
// differ everywhere (the rectangle is all of b).
bool ChangedArea(const Surface& a, const Surface& b, Area& out);
// The same, looking only within the area (both surfaces of one size).
bool ChangedArea(const Surface& a, const Surface& b, const Area& within, Area& out);
// Copies the area of src onto the same place of dst, a surface of the same
// size; the part outside either is left out.
void CopyArea(Surface& dst, const Surface& src, const Area& area);

// A one-pixel white outline of a rectangle with rounded corners (corner
// ellipse ew x eh), drawn opaque; used for focus borders.
void DrawRoundRectOutline(Surface& dst, int x, int y, int w, int h, int ew, int eh);

// Writes the surface as an 8-bit RGBA PNG with straight (not premultiplied)
// alpha. False with a reason in error on failure.
bool WritePng(const Surface& surface, const std::string& path, std::string* error = nullptr);

}  // namespace platform
