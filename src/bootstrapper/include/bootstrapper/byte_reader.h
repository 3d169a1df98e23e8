#pragma once
// Bounded reads of little-endian tables embedded in the program. Every read
// answers "none" instead of reading outside the bytes it was given.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace Bootstrapper {

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes)
    {
        // A text starting at p is terminated iff some zero byte lies at or
        // behind p, i.e. p <= the last zero byte: one check per text.
        for (std::size_t i = bytes_.size(); i > 0; --i) {
            if (bytes_[i - 1] == 0) {
                lastZero_ = i - 1;
                hasZero_ = true;
                break;
            }
        }
    }

    std::size_t size() const { return bytes_.size(); }
    const std::uint8_t* data() const { return bytes_.data(); }

    bool Has(std::uint64_t offset, std::uint64_t length) const
    {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }

    std::optional<std::uint16_t> U16(std::uint64_t offset) const
    {
        if (!Has(offset, 2)) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(bytes_[offset] | (bytes_[offset + 1] << 8));
    }

    std::optional<std::uint32_t> U32(std::uint64_t offset) const
    {
        if (!Has(offset, 4)) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(bytes_[offset]) | (static_cast<std::uint32_t>(bytes_[offset + 1]) << 8) |
               (static_cast<std::uint32_t>(bytes_[offset + 2]) << 16) |
               (static_cast<std::uint32_t>(bytes_[offset + 3]) << 24);
    }

    bool IsTerminatedText(std::uint64_t offset) const { return hasZero_ && offset <= lastZero_; }

    // The zero-terminated text at offset, without its terminator.
    std::optional<std::string_view> Text(std::uint64_t offset) const
    {
        if (!IsTerminatedText(offset)) {
            return std::nullopt;
        }
        const char* start = reinterpret_cast<const char*>(bytes_.data() + offset);
        return std::string_view(start, std::strlen(start));
    }

    // Fixed-size text field: up to the first zero byte within length.
    std::optional<std::string_view> Field(std::uint64_t offset, std::size_t length) const
    {
        if (!Has(offset, length)) {
            return std::nullopt;
        }
        const char* start = reinterpret_cast<const char*>(bytes_.data() + offset);
        const void* zero = std::memchr(start, 0, length);
        return std::string_view(start, zero ? static_cast<const char*>(zero) - start : length);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t lastZero_ = 0;
    bool hasZero_ = false;
};

}  // namespace Bootstrapper
