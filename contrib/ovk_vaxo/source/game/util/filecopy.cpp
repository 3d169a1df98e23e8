#include "game/vaxo/filecopy.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <ovk/base/file.h>
#include <platform/file.h>

#include "game/vaxo/installpath.h"

namespace vaxo {

bool CopyFile(const char* source, const char* destination)
{
    const int in = ovk_open(source, ovk::kOpenReadOnly | ovk::kOpenBinary, ovk::kPermissionRead);
    if (in < 0)
        return false;
    // A new file in the destination's place: a planted link there is replaced, not followed.
    ovk_unlink(destination);
    const int out = ovk_open(destination, ovk::kOpenWriteOnly | ovk::kOpenCreate | ovk::kOpenExclusive | ovk::kOpenBinary,
                             ovk::kPermissionRead | ovk::kPermissionWrite);
    if (out < 0) {
        ovk_close(in);
        return false;
    }
    constexpr size_t kChunk = 65536;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
    bool ok = buffer != nullptr;
    while (buffer) {
        const long n = ovk_read(in, buffer.get(), kChunk);
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        uint32_t done = 0;
        if (!platform::file::Write(out, buffer.get(), static_cast<uint32_t>(n), -1, &done))
            ok = false;
    }
    if (ovk_close(out) != 0)
        ok = false;
    ovk_close(in);
    return ok;
}

bool RemoveTree(const char* path)
{
    ovk_DIR* dir = ovk_opendir(path);
    if (!dir)
        return false;
    bool ok = true;
    while (ovk_dirent* entry = ovk_readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        char child[kPathBufferSize];
        if (!PathOps::Combine(child, path, entry->d_name)) {
            ok = false;
            continue;
        }
        // The listing reports links as non-folders: they are unlinked, never entered.
        if (entry->d_type == 4) {
            if (!RemoveTree(child))
                ok = false;
        } else if (ovk_unlink(child) != 0) {
            ok = false;
        }
    }
    ovk_closedir(dir);
    if (ovk_rmdir(path) != 0)
        ok = false;
    return ok;
}

}  // namespace vaxo
