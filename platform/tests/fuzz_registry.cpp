// Any bytes as a hive file: the key name, a line end, the value name, a line
// end, then the file's text. Queries read it within bounds or find nothing.
#include "platform/registry.h"
#include "fuzz_hive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>


namespace {

namespace reg = platform::registry;

const std::string& HiveFile() { return FuzzHiveFile("crv-fuzz-registry-"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto keyEnd = input.find('\n');
    if (keyEnd == std::string_view::npos) return 0;
    const std::string key(input.substr(0, keyEnd));
    input.remove_prefix(keyEnd + 1);
    const auto nameEnd = input.find('\n');
    if (nameEnd == std::string_view::npos) return 0;
    const std::string name(input.substr(0, nameEnd));
    input.remove_prefix(nameEnd + 1);
    {
        std::ofstream out(HiveFile(), std::ios::binary | std::ios::trunc);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    std::uint32_t type = 0;
    std::vector<std::uint8_t> bytes;
    const std::uint32_t status = reg::QueryValue(reg::Hive::CurrentUser, key, name, &type, &bytes);
    if (status != reg::kStatusSuccess && status != reg::kStatusNotFound) std::abort();
    reg::KeyExists(reg::Hive::CurrentUser, key);
    return 0;
}
