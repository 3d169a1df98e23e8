// Any process arguments (zero-separated, entry 0 the program path), with an
// elevated relaunch's packed argument among them, are parsed without a fault,
// and a copy of the parsed options renders exactly as the original.
#include "bootstrapper/command_line.h"
#include "bootstrapper/process_arguments.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> argv(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            argv.emplace_back();
        } else {
            argv.back() += static_cast<char>(data[i]);
        }
    }
    if (argv.size() > 64) {
        return 0;
    }
    const std::vector<std::string> arguments = Bootstrapper::GetProcessArguments(argv);
    Bootstrapper::InstallerCommandLine options;
    options.Parse(arguments);
    std::vector<std::string> rendered;
    options.GetArguments(rendered);
    Bootstrapper::InstallerCommandLine copy(options);
    std::vector<std::string> copied;
    copy.GetArguments(copied);
    if (copied != rendered) {
        std::abort();
    }
    for (std::string value : rendered) {
        Bootstrapper::EscapeArgumentValue(value);
    }
    return 0;
}
