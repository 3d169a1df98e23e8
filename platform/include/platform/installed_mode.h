#pragma once
// The mode of a file placed in an install folder: readable by everyone,
// writable by its owner, and executable for programs. Set explicitly, so that
// neither the umask nor the private mode of a temporary decides it.

namespace platform::installed_mode {

// 0755 for an executable, 0644 otherwise. False with errno set on failure.
bool Set(int descriptor, bool executable);
bool SetPath(const char* path, bool executable);

}  // namespace platform::installed_mode
