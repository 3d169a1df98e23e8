/*
 * Repairs access rights and the read-only attribute from one path downwards. RepairPathPermissions
 * prepares a RepairContext and hands the root to RepairInstallFolder, which treats one entry and
 * passes itself to ForEachFile for the contents of a folder. That one context travels through the
 * whole walk, carrying the remaining depth and the overall result. Symbolic links are not
 * followed.
 */
#include "bootstrapper/folder_repair.h"

#include <filesystem>
#include <system_error>

#include "base/registry/registry.h"
#include "base/text/string.h"
#include "bootstrapper/log.h"

namespace Bootstrapper {

namespace {

namespace fs = std::filesystem;

// The access repair shared by folders and files; `what` is "folder" or "file".
bool RepairAccess(const std::string& path, RepairContext& context, const char* what)
{
    // False here means that nothing needed repair. A failure returns false as well, but also
    // clears context.ok, and that is how callers tell them apart.
    if (!context.force && Corvane::File::CheckAccess(path.c_str())) {
        return false;
    }
    // The access is checked again after the change, so success is logged only when the path really
    // became accessible.
    if (Corvane::File::EnsureAccess(path.c_str()) && Corvane::File::CheckAccess(path.c_str())) {
        LogMain(LOG_INFO, std::string("Successfully repaired the ") + what + " permissions of '" + path + "'");
        return true;
    }
    LogMain(LOG_ERROR, std::string("Failed to fix the ") + what + " permissions of '" + path + "'");
    context.ok = false;
    return false;
}

}  // namespace

bool IsSkippedRepairEntry(const std::string& name)
{
    const char* extension = Corvane::String::GetExtension(name.c_str(), 1);
    return Corvane::String::EqualsNoCase(extension, "DS_Store") || Corvane::String::EqualsNoCase(extension, "log");
}

bool RepairFolderPermissions(const std::string& path, RepairContext& context, bool* repaired)
{
    *repaired = RepairAccess(path, context, "folder");
    // The outcome is in *repaired and context.ok, not in the return value.
    return true;
}

bool RepairFilePermissions(const std::string& path, RepairContext& context)
{
    RepairAccess(path, context, "file");
    return true;
}

bool RepairFileAttributes(const std::string& path, RepairContext& context)
{
    Corvane::File::FileInfo info;
    // Missing file info is only logged; context.ok is cleared only when the attribute was found
    // set and could not be removed.
    if (!Corvane::File::GetFileInfo(path.c_str(), &info)) {
        LogMain(LOG_ERROR, "Failed to get the file info of '" + path + "'");
        return true;
    }
    if (info.attributes & Corvane::File::kAttributeReadOnly) {
        if (Corvane::File::ClearAttributes(path.c_str())) {
            LogMain(LOG_INFO, "Successfully set the file attributes of '" + path + "'");
        } else {
            LogMain(LOG_ERROR, "Failed to set the file attributes of '" + path + "'");
            context.ok = false;
        }
    }
    return true;
}

// Returns true on every path, so failures reach RepairPathPermissions through context.ok alone.
bool RepairInstallFolder(const Corvane::File::ForEachEntry& entry)
{
    auto& context = *static_cast<RepairContext*>(entry.context);
    std::string path = entry.directory ? entry.directory : "";
    const std::string name = entry.name ? entry.name : "";
    if (!name.empty()) {
        // "a" and "b" become "a/b", and "a/" and "b" the same. The root comes with an empty name,
        // so its path is used as given, less one trailing separator; a lone "/" is kept.
        path = path.empty() || path.back() == '/' || path.back() == '\\' ? path + name : path + "/" + name;
    }
    if (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) {
        path.pop_back();
    }
    if (!entry.isDirectory && context.filter && context.filter(name)) {
        return true;
    }
    std::error_code error;
    // Examines the link itself and not its target; otherwise a link in the tree would have things
    // outside it changed.
    const fs::file_status status = fs::symlink_status(path, error);
    if (error || fs::is_symlink(status)) {
        return true;
    }
    if (!entry.isDirectory) {
        if (fs::is_regular_file(status)) {
            RepairFilePermissions(path, context);
            RepairFileAttributes(path, context);
        }
        return true;
    }
    if (!fs::is_directory(status)) {
        return true;
    }
    bool repaired = false;
    RepairFolderPermissions(path, context, &repaired);
    // Depth 0 stops, a positive depth counts levels and a negative one has no limit. From depth 2,
    // the root's entries are visited with 1 and theirs with 0, where folders are still repaired
    // but entered only if the repair changed them.
    if (context.depth != 0 || repaired) {
        const int depth = context.depth;
        // A folder that had to be repaired has everything below it examined.
        context.depth = repaired || depth < 0 ? -1 : depth - 1;
        Corvane::File::ForEachFile(path.c_str(), &context, &RepairInstallFolder, 0);
        // Siblings share this context, so the depth must be put back before the next one is
        // visited.
        context.depth = depth;
    }
    return true;
}

// True means that no repair failed, not that the path exists. A root that is a link is refused.
// Without a filter of the caller's, IsSkippedRepairEntry decides which files are left out.
bool RepairPathPermissions(const std::string& path, int depth, bool force,
                           std::function<bool(const std::string& name)> filter)
{
    RepairContext context;
    context.depth = depth;
    context.force = force;
    context.filter = filter ? std::move(filter) : &IsSkippedRepairEntry;
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (!error && fs::is_symlink(status)) {
        LogMain(LOG_ERROR, "Failed to fix the folder permissions of '" + path + "'");
        return false;
    }
    const Corvane::File::ForEachEntry entry{path.c_str(), "", &context, !error && fs::is_directory(status)};
    RepairInstallFolder(entry);
    return context.ok;
}

}  // namespace Bootstrapper
