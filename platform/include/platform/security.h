#pragma once
// File access checks and repair. Nothing here acts through a link, and
// nothing makes a file or folder writable by anyone but its owner.

#include <cstdint>
#include <string>

namespace platform::security {

// The running user may read and write the path, and enter it when it is a
// folder; false for a link.
bool CheckAccess(const char* path);
// Gives the owner read and write (and entry to folders, execution to files
// that had it), removes group and other write, and when elevated hands the
// path to the desktop user. A link at the path, and a file with more than one
// name (a hard link), are refused.
bool GrantAccess(const char* path);
// Owner-only rights for the process user: the path becomes the process
// user's, with no rights for group or others. A link is refused.
bool ResetToOwnerOnly(const char* path);

// True when a folder the program keeps its data in is the user's alone: the
// folder (when it exists) is a real folder, not a link, owned by the process
// user (or by root, or, when elevated, by the desktop user) and writable by
// nobody else; every folder on the way to it, as far as they exist, is owned
// so too and writable by nobody else unless it is sticky (as /tmp is), and
// every link on the way is owned so too. A group with no member but the
// owner counts as nobody else. Otherwise false, with the reason.
bool IsPrivateFolder(const std::string& path, std::string* problem);

}  // namespace platform::security
