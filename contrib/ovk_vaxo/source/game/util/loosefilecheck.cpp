#include "game/vaxo/loosefilecheck.h"

#include <cstring>

#include <ovk/base/file.h>

#include "game/vaxo/bitarray.h"
#include "game/vaxo/keyring.h"
#include "util/log.h"
#include "game/vaxo/installpath.h"

namespace vaxo {

namespace {
const char* const kCategory = "repair";
}

bool LooseFileCheck(const InstallManifest& manifest, const std::string& tags, const char* installFolder,
                    const LooseFileStatusCheck& check, const LooseFileCallback& callback)
{
    std::vector<uint8_t> selected;
    if (!manifest.QueryEntries(selected, tags))
        return false;
    bool result = true;
    const auto& entries = manifest.Entries();
    const size_t folderLength = std::strlen(installFolder);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i / 8 >= selected.size() || !GetBit(selected.data(), i))
            continue;
        const InstallEntry& entry = entries[i];
        const size_t needed = folderLength + entry.name.size() + 1;
        if (needed >= PathOps::MAX_PATH_LENGTH) {
            // Left out of the walk; the other entries go on.
            VAXO_LOGA(LOG_ERROR, kCategory, "path limit exceeded - %d", static_cast<unsigned long>(needed));
            continue;
        }
        char path[kPathBufferSize];
        if (CombineInstallPath(path, installFolder, entry.name.data(), entry.name.size()) != E_SUCCESS) {
            // A name that is not a plain relative name below the folder is never joined.
            VAXO_LOG(LOG_ERROR, kCategory, "failed to create the pathname");
            continue;
        }
        callback(path, entry, CHECK_STARTED);
        const ReportStatus status = check(path, entry);
        if (status != CHECK_OK) {
            result = false;
            LogLooseFileStatus(path, entry, status);
        }
        if (!callback(path, entry, status))
            break;
    }
    return result;
}

ReportStatus CheckLooseFile(const char* path, const InstallEntry& entry)
{
    ovk_stat_t st{};
    if (ovk_stat(path, &st) != 0)
        return CHECK_MISSING;
    uint8_t digest[16];
    if (MD5Util::GetFileMD5(digest, path, 65536, nullptr) != 0)
        return CHECK_UNREADABLE;
    return Key(digest, 16) == entry.CKey ? CHECK_OK : CHECK_MISMATCH;
}

void LogLooseFileStatus(const char* path, const InstallEntry& entry, ReportStatus status)
{
    const unsigned long long size = entry.CSize;
    switch (status) {
    case CHECK_OK:
        return;
    case CHECK_UNKNOWN:
        VAXO_LOGA(LOG_ERROR, kCategory, "'UNKNOWN' error checking: %s - ckey: %s - size: %d", path, entry.CKey, size);
        return;
    case CHECK_MISSING:
        VAXO_LOGA(LOG_ERROR, kCategory, "File is missing: %s", path);
        return;
    case CHECK_MISMATCH:
        VAXO_LOGA(LOG_ERROR, kCategory, "Verification failed for: %s - ckey: %s - size: %d", path, entry.CKey, size);
        return;
    case CHECK_UNREADABLE:
        VAXO_LOGA(LOG_ERROR, kCategory, "Failed to open file: %s", path);
        return;
    default:
        VAXO_LOGA(LOG_ERROR, kCategory, "Status (%d) returned while checking: %s - ckey: %s - size: %d",
                  static_cast<unsigned>(status), path, entry.CKey, size);
    }
}

bool HashCheckEntry(const char* path, const InstallEntry& entry, ReportStatus status)
{
    if (status == CHECK_STARTED)
        VAXO_LOGA(LOG_NOISE, kCategory, "Hash checking entry: %s - ckey: %s - size: %d", path, entry.CKey,
                  static_cast<unsigned long long>(entry.CSize));
    else if (status == CHECK_MISMATCH)
        ovk_unlink(path);
    return true;
}

}  // namespace vaxo
