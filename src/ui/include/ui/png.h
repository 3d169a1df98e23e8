#pragma once
// Decoding of PNG images into premultiplied 32-bit top-down bitmaps.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/draw.h"

namespace ui {

class CRead {
public:
    virtual ~CRead() = default;
    // Bytes copied, or -1 at the end or when closed.
    virtual int Read(void* dst, int count) = 0;
    virtual void Close() = 0;
};

// Reads from bytes it does not own.
class CReadFromBuffer : public CRead {
public:
    CReadFromBuffer(const void* data, std::size_t size);
    int Read(void* dst, int count) override;
    void Close() override { data_ = nullptr; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

class CPngLoadError : public std::runtime_error {
public:
    explicit CPngLoadError(const std::string& message) : std::runtime_error(message) {}
};

// Null when the data is not a PNG or cannot be decoded; never throws.
// error, when given, receives the reason.
std::unique_ptr<platform::Surface> LoadPngIntoDib(CRead& reader, std::string* error = nullptr);

}  // namespace ui
