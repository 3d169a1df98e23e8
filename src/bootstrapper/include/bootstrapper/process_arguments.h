#pragma once
// The process arguments as the option parser takes them.

#include <string>
#include <vector>

namespace Bootstrapper {

// The arguments without the program path, each normalised; an elevated
// relaunch's single packed argument ("--elevated --a=1 --b=2") is unpacked.
std::vector<std::string> GetProcessArguments();
// The same over a given vector whose entry 0 is the program path.
std::vector<std::string> GetProcessArguments(const std::vector<std::string>& argv);

// Name and value around the first "=" trimmed apart.
std::string NormalizeArgument(const std::string& argument);

// Removes blanks, line ends, tabs, form feeds, vertical tabs and double
// quotes from both ends.
std::string& TrimArgument(std::string& text);

}  // namespace Bootstrapper
