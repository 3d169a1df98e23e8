#include "platform/process_args.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <filesystem>

namespace platform {

std::vector<std::string> GetCommandLineArguments()
{
    // The kernel keeps the vector as NUL-terminated texts; reading it here
    // spares every caller from threading argv through main.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return args;
}

std::string GetModulePath()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

}  // namespace platform
