/*
 * Works on in-memory pictures of four bytes a pixel, premultiplied BGRA: it finds where two of
 * them differ, copies a rectangle across, blends with scaling, draws a rounded outline and saves a
 * PNG. Rectangles are half-open and are cut to the surfaces before a row is addressed, so callers
 * may pass ones that hang over an edge. The blend and the outline call Touch with the destination
 * pixels they are about to write. The rectangle ChangedArea gives can go straight to CopyArea,
 * which then makes the first surface match the second there.
 */
#include "platform/draw.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <png.h>

namespace platform {

Surface::Surface(int width, int height) { Resize(width, height); }

void Surface::Clear() { std::fill(pixels_.begin(), pixels_.end(), std::uint8_t{0}); }

// Drops the old picture even when the size stays the same: every byte becomes zero, which is
// transparent black. Negative sizes count as zero, and the product is taken in size_t so that it
// cannot overflow int.
void Surface::Resize(int width, int height) {
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    pixels_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4, 0);
}

// An empty area is left out entirely, so its position cannot stretch the result. {0, 0, 4, 4} with
// {6, 2, 2, 5} gives {0, 0, 8, 7}, gap included.
Area Union(const Area& a, const Area& b) {
    if (a.Empty()) return b;
    if (b.Empty()) return a;
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

namespace {

// The part of the area on a surface of that size.
bool Clip(const Area& area, int width, int height, int& x0, int& y0, int& x1, int& y1) {
    x0 = std::max(area.x, 0);
    y0 = std::max(area.y, 0);
    x1 = static_cast<int>(std::min(static_cast<long long>(area.x) + area.width, static_cast<long long>(width)));
    y1 = static_cast<int>(std::min(static_cast<long long>(area.y) + area.height, static_cast<long long>(height)));
    return x0 < x1 && y0 < y1;
}

}  // namespace

// With different sizes there is no pixel-by-pixel match, so all of b counts as changed, and the
// answer is false only when both are empty.
bool ChangedArea(const Surface& a, const Surface& b, Area& out) {
    if (a.Width() != b.Width() || a.Height() != b.Height()) {
        out = {0, 0, b.Width(), b.Height()};
        return !b.Empty() || !a.Empty();
    }
    return ChangedArea(a, b, {0, 0, b.Width(), b.Height()}, out);
}

// False also comes back for different sizes or when nothing of `within` is on the surface, and
// `out` is then left as it was.
bool ChangedArea(const Surface& a, const Surface& b, const Area& within, Area& out) {
    int x0, y0, x1, y1;
    if (a.Width() != b.Width() || a.Height() != b.Height() || !Clip(within, b.Width(), b.Height(), x0, y0, x1, y1))
        return false;
    const std::size_t span = static_cast<std::size_t>(x1 - x0) * 4;
    // Start values that any differing pixel replaces: left beyond the last column, right before
    // the first.
    int top = -1, bottom = -1, left = x1, right = -1;
    for (int y = y0; y < y1; ++y) {
        const std::uint8_t* ra = a.Row(y) + static_cast<std::size_t>(x0) * 4;
        const std::uint8_t* rb = b.Row(y) + static_cast<std::size_t>(x0) * 4;
        if (std::memcmp(ra, rb, span) == 0) continue;
        if (top < 0) top = y;
        bottom = y;
        // Neither this scan nor the one from the right needs a bound, because memcmp has just
        // shown that the row holds a differing pixel.
        int first = 0;
        while (std::memcmp(ra + first * 4, rb + first * 4, 4) == 0) ++first;
        int last = x1 - x0 - 1;
        while (std::memcmp(ra + last * 4, rb + last * 4, 4) == 0) --last;
        left = std::min(left, x0 + first);
        right = std::max(right, x0 + last);
    }
    if (top < 0) return false;
    // Both ends are inclusive, hence the + 1: changes in columns 3 to 7 and rows 2 to 4 give {3,
    // 2, 5, 3}.
    out = {left, top, right - left + 1, bottom - top + 1};
    return true;
}

void CopyArea(Surface& dst, const Surface& src, const Area& area) {
    int x0, y0, x1, y1;
    if (!Clip(area, std::min(dst.Width(), src.Width()), std::min(dst.Height(), src.Height()), x0, y0, x1, y1)) return;
    const std::size_t span = static_cast<std::size_t>(x1 - x0) * 4;
    for (int y = y0; y < y1; ++y)
        std::memcpy(dst.Row(y) + static_cast<std::size_t>(x0) * 4, src.Row(y) + static_cast<std::size_t>(x0) * 4, span);
}

namespace {

// Divides by 255 without a division, rounding down, for products of two bytes: 255 * 255 gives
// 255, and 128 * 127 = 16256 gives 63.
inline std::uint8_t Div255(unsigned v) { return static_cast<std::uint8_t>((v + 1 + (v >> 8)) >> 8); }

}  // namespace

// Source-over blend for premultiplied colors, with `ca` as an extra opacity for the whole picture.
// Without perPixelAlpha the source's alpha byte is ignored and each pixel counts as opaque.
void AlphaBlend(Surface& dst, int dx, int dy, int dw, int dh, const Surface& src, int sx, int sy, int sw,
                int sh, std::uint8_t ca, bool perPixelAlpha) {
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0 || dst.Empty() || src.Empty() || ca == 0) return;
    // Wide arithmetic: coordinates near the int limits must not overflow.
    const long long DX = dx, DY = dy, DW = dw, DH = dh, SX = sx, SY = sy, SW = sw, SH = sh;
    // Destination rows and columns that lie on both surfaces.
    long long x0 = std::max(DX, 0LL), x1 = std::min(DX + DW, static_cast<long long>(dst.Width()));
    long long y0 = std::max(DY, 0LL), y1 = std::min(DY + DH, static_cast<long long>(dst.Height()));
    if (x0 >= x1 || y0 >= y1) return;
    dst.Touch(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1));
    const bool unscaled = sw == dw && sh == dh;
    for (long long y = y0; y < y1; ++y) {
        // Nearest source row, measured from the unclipped DY so that cutting the top off does not
        // shift the picture. Two rows stretched to four are read as 0, 0, 1, 1. Rows outside the
        // source leave the destination alone.
        long long syy = unscaled ? SY + (y - DY) : SY + (y - DY) * SH / DH;
        if (syy < 0 || syy >= src.Height()) continue;
        const std::uint8_t* srow = src.Row(static_cast<int>(syy));
        std::uint8_t* drow = dst.Row(static_cast<int>(y));
        for (long long x = x0; x < x1; ++x) {
            long long sxx = unscaled ? SX + (x - DX) : SX + (x - DX) * SW / DW;
            if (sxx < 0 || sxx >= src.Width()) continue;
            const std::uint8_t* s = srow + sxx * 4;
            std::uint8_t* d = drow + x * 4;
            unsigned sa = perPixelAlpha ? s[3] : 255;
            if (ca == 255) {
                if (sa == 255) {
                    std::memcpy(d, s, 3);
                    d[3] = 255;
                    continue;
                }
                // Only a pixel of four zeros can be skipped: one with zero alpha but some color
                // still adds that color to the destination.
                if (sa == 0 && perPixelAlpha && (s[0] | s[1] | s[2]) == 0) continue;
                unsigned inv = 255 - sa;
                d[0] = static_cast<std::uint8_t>(std::min(255u, 0u + s[0] + Div255(d[0] * inv)));
                d[1] = static_cast<std::uint8_t>(std::min(255u, 0u + s[1] + Div255(d[1] * inv)));
                d[2] = static_cast<std::uint8_t>(std::min(255u, 0u + s[2] + Div255(d[2] * inv)));
                d[3] = static_cast<std::uint8_t>(std::min(255u, 0u + sa + Div255(d[3] * inv)));
            } else {
                // Color and alpha are both scaled by `ca`, keeping the source premultiplied. An
                // opaque 200 at ca 128 over 100 gives 100 + 49 = 149.
                unsigned a = Div255(sa * ca);
                unsigned inv = 255 - a;
                for (int c = 0; c < 3; ++c)
                    d[c] = static_cast<std::uint8_t>(std::min(255u, 0u + Div255(s[c] * ca) + Div255(d[c] * inv)));
                d[3] = static_cast<std::uint8_t>(std::min(255u, 0u + a + Div255(d[3] * inv)));
            }
        }
    }
}

// Draws in opaque white. `ew` and `eh` are the full width and height of the corner ellipse, so
// half of each is the radius, held to half the side.
void DrawRoundRectOutline(Surface& dst, int x, int y, int w, int h, int ew, int eh) {
    if (w <= 0 || h <= 0) return;
    auto plot = [&](long long px, long long py) {
        if (px < 0 || py < 0 || px >= dst.Width() || py >= dst.Height()) return;
        dst.Touch(static_cast<int>(px), static_cast<int>(py), static_cast<int>(px) + 1, static_cast<int>(py) + 1);
        std::memset(dst.Row(static_cast<int>(py)) + static_cast<std::size_t>(px) * 4, 255, 4);
    };
    int rx = std::min(ew / 2, w / 2), ry = std::min(eh / 2, h / 2);
    // The outline stays inside the rectangle, as a pen of width one does.
    long long left = x, right = left + w - 1, top = y, bottom = top + h - 1;
    // Only the rows and columns on the surface are walked.
    for (long long px = std::max(left + rx, -1LL); px <= std::min(right - rx, 1LL + dst.Width()); ++px) {
        plot(px, top);
        plot(px, bottom);
    }
    for (long long py = std::max(top + ry, -1LL); py <= std::min(bottom - ry, 1LL + dst.Height()); ++py) {
        plot(left, py);
        plot(right, py);
    }
    // Small corners: step diagonally between the straight runs.
    for (int i = 1; i < std::max(rx, ry); ++i) {
        // With both radii 3 this plots offsets (1, 2) and (2, 1), mirrored into the four corners;
        // the straight runs already cover (0, 3) and (3, 0).
        int cx = std::min(i, rx), cy = std::min(std::max(rx, ry) - i, ry);
        plot(left + rx - cx, top + ry - cy);
        plot(right - rx + cx, top + ry - cy);
        plot(left + rx - cx, bottom - ry + cy);
        plot(right - rx + cx, bottom - ry + cy);
    }
}

bool WritePng(const Surface& surface, const std::string& path, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    // Checked before fopen, whose "wb" mode would empty an existing file.
    if (surface.Empty()) return fail("empty surface");
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) return fail("cannot open the file");
    // Straight RGBA rows, converted from premultiplied BGRA.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(surface.Width()) * surface.Height() * 4);
    for (int y = 0; y < surface.Height(); ++y) {
        const std::uint8_t* s = surface.Row(y);
        std::uint8_t* d = rgba.data() + static_cast<std::size_t>(y) * surface.Stride();
        for (int x = 0; x < surface.Width(); ++x, s += 4, d += 4) {
            unsigned a = s[3];
            // Undoes the premultiplication, rounding to nearest: 64 at alpha 128 becomes 128. Zero
            // alpha has no color to recover and would divide by zero, and a color above its alpha
            // is held at 255.
            auto un = [a](unsigned c) {
                return static_cast<std::uint8_t>(a == 0 ? 0 : std::min(255u, (c * 255 + a / 2) / a));
            };
            d[0] = un(s[2]);
            d[1] = un(s[1]);
            d[2] = un(s[0]);
            d[3] = static_cast<std::uint8_t>(a);
        }
    }
    png_image image;
    // libpng's simplified API needs the structure zeroed, with the version set, before use.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(surface.Width());
    image.height = static_cast<png_uint_32>(surface.Height());
    image.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_stdio(&image, file.get(), 0, rgba.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        if (error) *error = message;
        return false;
    }
    return true;
}

}  // namespace platform
