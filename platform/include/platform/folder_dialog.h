#pragma once
// The desktop's folder chooser (zenity, started with an argument vector; no
// shell is involved).

#include <string>

namespace platform {

// Shows a folder chooser titled title, starting in start. True with the
// chosen folder when the user picked one; false when they cancelled or no
// chooser is installed.
bool ChooseFolder(const std::string& title, const std::string& start, std::string& chosen);

}  // namespace platform
