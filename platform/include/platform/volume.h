#pragma once
// The kind of volume a path lies on, in the numbering of the system's drive
// types as the callers use it.

namespace platform::volume {

enum Kind : int {
    kUnknown = 1,
    kRemote = 2,
    kFixed = 3,
    kRemovable = 4,
    kRamDisk = 5,
};

// Classifies the file system that holds the path, or, when the path does not
// exist yet, the one that holds its nearest existing ancestor.
Kind GetKind(const char* path);

}  // namespace platform::volume
