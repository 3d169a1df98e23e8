/*
 * Both functions classify a path by its text alone, without touching the disk, and accept either
 * slash; a null or empty path gives 0 or false.
 */
#include <cctype>
#include <cstring>

#include "file_internal.h"

namespace Corvane::File::internal {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::uint32_t RootLength(const char* path) {
    if (!path || !*path) return 0;
    const std::size_t length = std::strlen(path);
    // "C:/dir" has a root of 3, but "C:dir" has a root of 2, since it names a place relative to
    // the drive.
    if (length >= 2 && path[1] == ':') return (length >= 3 && IsSeparator(path[2])) ? 3 : 2;
    if (length >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // "//server/share/": up to and including the slash after the share.
        int slashes = 0;
        for (std::size_t i = 2; i < length; ++i) {
            if (IsSeparator(path[i]) && ++slashes == 2) return static_cast<std::uint32_t>(i + 1);
        }
        return static_cast<std::uint32_t>(length + 1);
    }
    if (IsSeparator(path[0])) return 1;
    return 0;
}

bool IsAbsolute(const char* path) {
    if (!path || !*path) return false;
    const std::size_t length = std::strlen(path);
    if (length >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return length >= 3;
    // The slash after the colon decides: "C:/a" is absolute, while "C:a" reaches the next drive
    // test and is not.
    if (length >= 4 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && IsSeparator(path[2])) {
        return true;
    }
    if (std::isalpha(static_cast<unsigned char>(path[0])) && length >= 2 && path[1] == ':') return false;
    return IsSeparator(path[0]);
}

}  // namespace Corvane::File::internal
