#pragma once

#include <cstddef>

namespace vaxo {

// Path texts in caller-owned buffers; nothing here allocates.
namespace PathOps {

constexpr size_t MAX_PATH_LENGTH = 260;

// Normalises in place ("\" to "/", "//", "/./", "x/..", trailing "/").
// Returns path, or null when a ".." has nothing before it to remove (a
// leading ".." is kept when allowLeadingDotDot is set).
char* Normalize(char* path, bool allowLeadingDotDot);

// The normalised join of base and a relative path into out (at least 261
// bytes); null when the result would be too long, the path is absolute, or
// its ".." would climb into the base.
char* Combine(char* out, const char* base, const char* path);

// A name from a manifest that may become a file below an install folder:
// relative, no empty, "." or ".." component, no backslash or control byte,
// at most 260 bytes.
bool IsSafeRelativeName(const char* name, size_t length);

}  // namespace PathOps

}  // namespace vaxo
