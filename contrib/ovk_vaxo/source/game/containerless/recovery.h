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
// when it says every name of the build was in place, the commit is finished
// and the parked old files go; otherwise the recorded changes are undone, the
// latest first (the old build comes back whole). A name the journal does not
// list is never touched, and the marker's text is not read for it. Then
// journal and marker go. False when that could not be done: both then stay.
bool RecoverFolder(const platform::rooted::Folder& folder);
// RecoverFolder of the folder at path under its lock, unless another run
// holds the lock (it recovers itself); true without a folder.
bool RecoverIdleFolder(const std::string& path);
// Deletes ".incomp" folders below folder (everything with removeAll), never
// through a link.
void CleanFolder(const std::string& folder, bool removeAll);

}  // namespace vaxo
