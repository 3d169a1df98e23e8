#include "game/vaxo/installpath.h"

#include <cstring>

namespace vaxo {

Error CombineInstallPath(char* out, const char* installFolder, const char* name, size_t nameLength)
{
    if (!installFolder || !PathOps::IsSafeRelativeName(name, nameLength))
        return E_INVALID_PATH;
    char relative[kPathBufferSize];
    std::memcpy(relative, name, nameLength);
    relative[nameLength] = '\0';
    char root[kPathBufferSize];
    const size_t baseLength = std::strlen(installFolder);
    if (baseLength > PathOps::MAX_PATH_LENGTH)
        return E_INVALID_PATH;
    std::memcpy(root, installFolder, baseLength + 1);
    if (!PathOps::Normalize(root, true) || !PathOps::Combine(out, installFolder, relative))
        return E_INVALID_PATH;
    // Strictly below the folder: its text, a separator (unless it is "/" or empty), then more.
    const size_t rootLength = std::strlen(root);
    const bool bare = rootLength == 0 || (rootLength == 1 && root[0] == '/');
    const size_t prefix = bare ? rootLength : rootLength + 1;
    if (std::strlen(out) <= prefix || std::strncmp(out, root, rootLength) != 0 || (!bare && out[rootLength] != '/'))
        return E_INVALID_PATH;
    return E_SUCCESS;
}

}  // namespace vaxo
