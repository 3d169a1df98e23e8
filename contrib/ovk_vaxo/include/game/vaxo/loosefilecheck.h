#pragma once

#include <functional>
#include <string>

#include "util/vaxo/taggedmanifest.h"

namespace vaxo {

enum ReportStatus : uint32_t {
    CHECK_UNKNOWN = 0,
    CHECK_STARTED = 1,
    CHECK_OK = 2,
    CHECK_MISSING = 3,
    CHECK_MISMATCH = 4,
    CHECK_UNREADABLE = 5,
};

using LooseFileStatusCheck = std::function<ReportStatus(const char* path, const InstallEntry& entry)>;
// False stops the walk.
using LooseFileCallback = std::function<bool(const char* path, const InstallEntry& entry, ReportStatus status)>;

// Checks the entries a tag query selects under installFolder. True when every
// checked entry was CHECK_OK. A query that fails selects nothing and is false,
// so a bad selection never passes as a complete installation. Names that are
// not plain relative names below the folder are skipped and make the result false.
bool LooseFileCheck(const InstallManifest& manifest, const std::string& tags, const char* installFolder,
                    const LooseFileStatusCheck& check, const LooseFileCallback& callback);

ReportStatus CheckLooseFile(const char* path, const InstallEntry& entry);
void LogLooseFileStatus(const char* path, const InstallEntry& entry, ReportStatus status);
// Deletes files that fail their check, so that a later install fetches them again.
bool HashCheckEntry(const char* path, const InstallEntry& entry, ReportStatus status);

}  // namespace vaxo
