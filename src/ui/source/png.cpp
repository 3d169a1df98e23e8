/*
 * Decodes a PNG from a reader into a surface with four bytes per pixel, in blue, green, red, alpha
 * order and with premultiplied colour. libpng pulls its bytes through OnRead, and errors travel by
 * longjmp from OnError to the one setjmp in LoadPngIntoDib, where everything is released. For that
 * reason the surface and the row array are kept in DecodeState and not in local variables.
 */
#include "ui/png.h"

#include <csetjmp>
#include <cstring>
#include <vector>

#include <png.h>

namespace ui {

// Keeps the pointer without copying, so the buffer must outlive the reader.
CReadFromBuffer::CReadFromBuffer(const void* data, std::size_t size)
    : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}

int CReadFromBuffer::Read(void* dst, int count) {
    // The end is reported as -1, not 0. With 10 bytes left, a request for 16 returns 10 and the
    // next one returns -1.
    if (!data_ || pos_ >= size_ || count < 0) return -1;
    std::size_t n = std::min(size_ - pos_, static_cast<std::size_t>(count));
    std::memcpy(dst, data_ + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
}

namespace {

// Larger images are refused before any pixel memory is taken.
constexpr png_uint_32 kMaxSide = 16384;
// Needed besides the side limit, since 16384 by 16384 would be 268 million pixels; at four bytes
// each this caps the pixel data at 64 MiB.
constexpr unsigned long long kMaxPixels = 16ull * 1024 * 1024;

// Everything the decoder changes after setjmp lives here, behind a pointer
// that does not change, so it is well defined after a longjmp.
struct DecodeState {
    CRead* reader = nullptr;
    std::string error;
    std::unique_ptr<platform::Surface> surface;
    std::vector<png_bytep> rows;
};

void OnError(png_structp png, png_const_charp message) {
    auto* state = static_cast<DecodeState*>(png_get_error_ptr(png));
    // Copied before the jump, because libpng requires that an error handler does not return.
    state->error = message ? message : "";
    png_longjmp(png, 1);
}

void Fail(png_structp png, const char* message) { png_error(png, message); }

void OnRead(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<DecodeState*>(png_get_error_ptr(png));
    CRead* reader = static_cast<CRead*>(png_get_io_ptr(png));
    if (!reader || !state) Fail(png, "Read Error");
    while (length > 0) {
        // Read counts in int while libpng asks in size_t, hence pieces of at most 1 << 30 bytes. A
        // short read counts as failure.
        int chunk = static_cast<int>(std::min<png_size_t>(length, 1 << 30));
        int got = reader->Read(data, chunk);
        if (got != chunk) Fail(png, "Read Error");
        data += got;
        length -= static_cast<png_size_t>(got);
    }
}

}  // namespace

std::unique_ptr<platform::Surface> LoadPngIntoDib(CRead& reader, std::string* error) {
    std::uint8_t sig[8];
    if (reader.Read(sig, 8) != 8 || png_sig_cmp(sig, 0, 8) != 0) {
        if (error) *error = "not a PNG";
        return nullptr;
    }
    auto state = std::make_unique<DecodeState>();
    DecodeState* const st = state.get();
    st->reader = &reader;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, OnError, nullptr);
    if (!png) return nullptr;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return nullptr;
    }
    // These copies do not change after setjmp, so their values are defined after a longjmp.
    png_structp const pngSaved = png;
    png_infop const infoSaved = info;
    if (setjmp(png_jmpbuf(png))) {
        png_structp p = pngSaved;
        png_infop i = infoSaved;
        png_destroy_read_struct(&p, &i, nullptr);
        if (error) *error = st->error;
        return nullptr;  // the surface and row array go with the state
    }
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_set_read_fn(png, &reader, OnRead);
    // The signature was consumed by the check above, so libpng must be told not to expect it.
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);

    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    // The transformations aim at four 8-bit channels: 4-bit grey, for example, is expanded to 8
    // bits, given 0xFF as its fourth byte and widened to three colour bytes.
    if (depth == 16) png_set_strip_16(png);
    bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (colour == PNG_COLOR_TYPE_PALETTE || depth < 8 || trns) png_set_expand(png);
    if (!(colour & PNG_COLOR_MASK_ALPHA)) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_bgr(png);
    double fileGamma = 0;
    if (png_get_gAMA(png, info, &fileGamma)) png_set_gamma(png, 2.2, fileGamma);
    png_read_update_info(png, info);
    png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    int channels = png_get_channels(png, info);
    png_size_t rowBytes = png_get_rowbytes(png, info);
    // A filler byte leaves the colour type at RGB but counts as a channel, so both types are
    // accepted with four channels. A row 100 pixels wide must be 400 bytes.
    if (depth != 8 || rowBytes != static_cast<png_size_t>(channels) * width ||
        (colour != PNG_COLOR_TYPE_RGB && colour != PNG_COLOR_TYPE_RGB_ALPHA) || channels != 4)
        Fail(png, "unsupported PNG format.");
    // Multiplied in 64 bits so it cannot wrap; 4096 by 4096 just passes.
    if (width == 0 || height == 0 || static_cast<unsigned long long>(width) * height > kMaxPixels)
        Fail(png, "DIB creation failed.");
    // No longjmp may leave a catch block, so the outcome is noted first.
    bool created = true;
    try {
        st->surface = std::make_unique<platform::Surface>(static_cast<int>(width), static_cast<int>(height));
    } catch (const std::bad_alloc&) {
        created = false;
    }
    if (!created) Fail(png, "DIB creation failed.");
    bool allocated = true;
    try {
        st->rows.resize(height);
    } catch (const std::bad_alloc&) {
        allocated = false;
    }
    if (!allocated) Fail(png, "PNG loading failed : out of memory");
    // The rows point into the surface, so libpng writes the pixels straight into it.
    for (png_uint_32 y = 0; y < height; ++y) st->rows[y] = st->surface->Row(static_cast<int>(y));
    png_read_image(png, st->rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);

    platform::Surface& s = *st->surface;
    for (int y = 0; y < s.Height(); ++y) {
        std::uint8_t* p = s.Row(y);
        for (int x = 0; x < s.Width(); ++x, p += 4) {
            unsigned a = p[3];
            if (a == 255) continue;
            // Blue 200 at alpha 128 becomes 25600 / 255 = 100.
            p[0] = static_cast<std::uint8_t>(p[0] * a / 255);
            p[1] = static_cast<std::uint8_t>(p[1] * a / 255);
            p[2] = static_cast<std::uint8_t>(p[2] * a / 255);
        }
    }
    return std::move(st->surface);
}

}  // namespace ui
