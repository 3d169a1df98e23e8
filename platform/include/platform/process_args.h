#pragma once
// The process's own argument vector and executable path.

#include <string>
#include <vector>

namespace platform {

// Every argument of this process as UTF-8 texts, entry 0 being the program
// path. Empty when the vector cannot be read.
std::vector<std::string> GetCommandLineArguments();

// Absolute path of the running executable; empty when it cannot be read.
std::string GetModulePath();

}  // namespace platform
