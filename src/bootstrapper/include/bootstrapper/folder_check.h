#pragma once
// The one rule for every folder the setup program writes into (its data,
// setup, log and agent folders, the folders it installs into): the folder and
// the way to it are the user's or root's alone.

#include <string>

namespace Bootstrapper {

// True when the program may write into the folder; otherwise false, after
// saying why in the log and on standard error (the log file may be meant to
// go into that very folder).
bool CheckOwnFolder(const std::string& folder);

}  // namespace Bootstrapper
