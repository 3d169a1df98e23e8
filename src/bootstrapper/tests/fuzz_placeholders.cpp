// Any message text filled from any details (the text, then name and value
// pairs, all zero-separated) terminates and stays within its strings.
#include "bootstrapper/error_codes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            parts.emplace_back();
        } else {
            parts.back() += static_cast<char>(data[i]);
        }
    }
    Bootstrapper::ErrorDetails details;
    for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
        details[parts[i]] = parts[i + 1];
    }
    Bootstrapper::FillPlaceholders(parts[0], details);
    return 0;
}
