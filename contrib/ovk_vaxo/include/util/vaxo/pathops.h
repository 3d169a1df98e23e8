#pragma once

#include <cstddef>

#include "game/vaxo/error.h"

namespace vaxo {

// Path texts in caller-owned buffers of PathOps::BUFFER_SIZE bytes.
namespace PathOps {

inline constexpr size_t MAX_LENGTH = 260;
inline constexpr size_t BUFFER_SIZE = MAX_LENGTH + 1;

// Normalises path in place ("\" to "/", "." and ".." resolved, repeated and
// trailing "/" dropped). Null when ".." would climb above the first component
// (a leading ".." stays when allowLeadingDotDot is set).
char* Normalize(char* path, bool allowLeadingDotDot);

// out = normalised base + "/" + path; the relative part can never remove
// components of the base. Null for an absolute path, a climb out of the base or
// a result longer than MAX_LENGTH.
char* Combine(char* out, const char* base, const char* path);

// E_SUCCESS when name (from a manifest) is a plain relative name: not empty, not
// absolute, no empty, "." or ".." component, no backslash, NUL or control
// character, at most MAX_LENGTH bytes. E_INVALID_PATH otherwise.
Error CheckRelativeName(const char* name, size_t length);

// Joins the install folder and a manifest name into out, refusing (E_INVALID_PATH)
// any name that fails CheckRelativeName or does not end up strictly below base.
Error CombineInstallPath(char* out, const char* base, const char* name, size_t nameLength);

}  // namespace PathOps

}  // namespace vaxo
