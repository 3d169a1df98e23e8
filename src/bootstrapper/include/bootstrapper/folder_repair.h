#pragma once
// Before the setup program writes into its folders it has the access rights
// and read-only flags of each folder and of what lies below it examined and
// repaired, logging each repair.

#include <functional>
#include <string>

#include "base/file/file.h"

namespace Bootstrapper {

// One repair run.
struct RepairContext {
    // Folder levels walked below the start; -1 without limit.
    int depth = 0;
    // Repair even where the access check passes.
    bool force = false;
    // False once any repair failed.
    bool ok = true;
    // True for a file name that is left alone.
    std::function<bool(const std::string& name)> filter;
};

// Repairs a file or a folder tree down to the depth; true when every repair
// succeeded. No filter means IsSkippedRepairEntry. Links are neither
// repaired nor followed; a link at the path itself is not repaired.
bool RepairPathPermissions(const std::string& path, int depth, bool force,
                           std::function<bool(const std::string& name)> filter = nullptr);
// One entry of the walk (its context is the RepairContext); also the walk's
// callback. Always true, so that the walk goes on.
bool RepairInstallFolder(const Corvane::File::ForEachEntry& entry);
bool RepairFolderPermissions(const std::string& path, RepairContext& context, bool* repaired);
bool RepairFilePermissions(const std::string& path, RepairContext& context);
bool RepairFileAttributes(const std::string& path, RepairContext& context);
// Log files and folder-view files: their extension is "log" or "DS_Store",
// in any letter case.
bool IsSkippedRepairEntry(const std::string& name);

}  // namespace Bootstrapper
