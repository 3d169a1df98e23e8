#pragma once

#include <cstddef>

#include "game/vaxo/error.h"
#include "game/vaxo/pathops.h"

namespace vaxo {

// Room for a joined path and its terminator.
inline constexpr size_t kPathBufferSize = PathOps::MAX_PATH_LENGTH + 1;

// Joins the install folder and a name from a manifest into out (kPathBufferSize
// bytes). E_INVALID_PATH for a name that is not a plain relative name or whose
// join does not lie strictly below the folder.
Error CombineInstallPath(char* out, const char* installFolder, const char* name, size_t nameLength);

}  // namespace vaxo
