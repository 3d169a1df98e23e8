#pragma once
// The desktop's folder chooser: zenity, or kdialog where zenity is missing,
// each started with an argument vector (no shell is involved).

#include <string>

namespace platform {

enum class FolderChoice {
    kChosen,
    kCancelled,
    // No chooser program could be started.
    kNoChooser,
};

// Shows a folder chooser titled title, starting in start, whose OK button
// says okLabel where the chooser lets it be set (empty texts: its own). The
// chosen folder in chosen on kChosen.
FolderChoice ChooseFolder(const std::string& title, const std::string& okLabel, const std::string& start,
                          std::string& chosen);

}  // namespace platform
