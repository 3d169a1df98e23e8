#pragma once
// Folders the system names for all users.

#include <string>

namespace platform {

// The common application-data folder. CORVANE_PROGRAMDATA when set and not
// empty; otherwise (/var/lib for
// root, $XDG_DATA_HOME or ~/.local/share for any other user), so the program
// runs without root.
std::string GetCommonAppDataFolder();

}  // namespace platform
