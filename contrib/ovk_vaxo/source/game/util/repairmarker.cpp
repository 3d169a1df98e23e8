#include "game/vaxo/repairmarker.h"

#include <cstdio>

#include <ovk/base/file.h>
#include <platform/file.h>
#include <platform/private_file.h>

#include "game/vaxo/installpath.h"

namespace vaxo {

std::string GetRepairMarkerPath(const char* storageFolder)
{
    char path[kPathBufferSize];
    if (!storageFolder || !PathOps::Combine(path, storageFolder, "data/KELDRepair.mrk"))
        return {};
    return path;
}

bool WriteRepairMarker(const char* storageFolder, int32_t value)
{
    if (!storageFolder || !*storageFolder)
        return false;
    const std::string path = GetRepairMarkerPath(storageFolder);
    if (path.empty())
        return false;
    // A planted file or link at the marker's name is replaced, never written through.
    const int fd = platform::private_file::Replace(path.c_str(), false);
    if (fd < 0)
        return false;
    char text[50];
    const int n = std::snprintf(text, sizeof(text), "%d", static_cast<int>(value));
    uint32_t done = 0;
    platform::file::Write(fd, text, static_cast<uint32_t>(n), -1, &done);
    ovk_close(fd);
    return true;
}

}  // namespace vaxo
