#pragma once
// Files only their owner may read or write: temporaries, markers and work files
// of the content library. Paths are UTF-8.

#include <string>

namespace platform::private_file {

// Creates path exclusively (an existing file or link there is a failure) with
// mode 0600, opened write-only or read-write. Returns a descriptor usable with
// the platform file calls, or -1 with errno set.
int CreateExclusive(const char* path, bool readWrite);

// Replaces whatever is at path (a file or a link, never what a link points to)
// with a new private file; -1 with errno set on failure.
int Replace(const char* path, bool readWrite);

// Opens an existing regular file without following a link at its final name;
// -1 with errno set (ELOOP for a link) on failure.
int OpenNoFollow(const char* path, bool readWrite);

// Makes a new folder only the running user can use (mode 0700) under the
// temporary folder; false with errno set on failure.
bool CreatePrivateFolder(std::string* path);

// Removes the folders CreatePrivateFolder made, with the files in them, that
// belong to the running user and were last changed more than `ageSeconds`
// ago: what a run that ended early left behind. Links are never followed.
// Returns how many folders went.
int RemoveStalePrivateFolders(long ageSeconds);

// Copies what the open descriptor reads (from its start) into a new file at
// path, created exclusively with mode 0700; false with errno set on failure
// (a partial copy is removed).
bool CopyToPrivateExecutable(int source, const char* path);

}  // namespace platform::private_file
