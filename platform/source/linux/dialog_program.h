#pragma once
// Runs one of the desktop's dialog programs (zenity and the like) by name from
// PATH with an argument vector, never through a shell, and waits for it.

#include <string>
#include <vector>

namespace platform::linux_dialog {

struct DialogRun {
    // False when the program could not be started (not installed, say).
    bool started = false;
    // Its exit code; -1 when a signal ended it.
    int exitCode = -1;
    // What it wrote on standard output (at most 64 KiB of it).
    std::string output;
};

// argv[0] is the program's name. `input`, when given, is its standard input.
DialogRun Run(const std::vector<std::string>& argv, const std::string* input = nullptr);

}  // namespace platform::linux_dialog
