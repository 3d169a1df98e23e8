#pragma once
// Folders the system names for all users.

#include <string>

namespace platform {

// The common application-data folder. CORVANE_PROGRAMDATA when set and not
// empty; otherwise /var/lib for root, and for any other user $XDG_DATA_HOME
// or .local/share in the user's home folder, so the program runs without
// root. Empty when the user has no home folder.
std::string GetCommonAppDataFolder();

}  // namespace platform
