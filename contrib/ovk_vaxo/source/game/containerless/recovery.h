#pragma once
// What a run finds of earlier runs in its install folder before it plans
// anything: the changes an interrupted run recorded, finished or undone, and
// leftover ".incomp" folders.
#include <string>

namespace platform::rooted {
class Folder;
}

namespace vaxo {

inline constexpr const char* MARKER_NAME = "cleanup.marker";

// Brings the folder back to one build from the journal an earlier run left:
// with "Cleanup" as the whole marker (the commit had begun, every new file was
// complete) the commit is finished and the parked old files go; otherwise the
// recorded changes are undone, the latest first. A name the journal does not
// list is never touched. Then journal and marker go. False when that could
// not be done: both then stay.
bool RecoverFolder(const platform::rooted::Folder& folder);
// Deletes ".incomp" folders below folder (everything with removeAll), never
// through a link.
void CleanFolder(const std::string& folder, bool removeAll);

}  // namespace vaxo
