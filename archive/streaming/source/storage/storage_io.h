#pragma once
// Small helpers of the storage code: error records with a category, whole
// reads of 64-bit counts, little-endian fields, a case-blind prefix test.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/file/file.h"
#include "base/text/string.h"

namespace Corvane::Storage {

// Pushes a file error record: the formatted text, the code and the category.
void RecordError(std::uint32_t code, int category, const char* format, ...) __attribute__((format(printf, 3, 4)));
// True when some error record pushed after the one at depth `sinceDepth`
// carries the category.
bool HasErrorCategorySince(std::int32_t sinceDepth, int category);
std::int32_t CurrentErrorDepth();

bool ReadExact(File::StreamRecord* stream, void* buffer, std::uint64_t offset, std::uint64_t count);
bool WriteExact(File::StreamRecord* stream, const void* buffer, std::uint64_t offset, std::uint64_t count);

inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && String::EqualsNoCaseN(text.data(), prefix.data(), prefix.size());
}

inline void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutU64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline std::uint64_t GetU64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace Corvane::Storage
