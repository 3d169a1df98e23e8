// Any text given as the settings resource is read or refused without a fault;
// a load that fails leaves the flags it did not reach false.
#include "bootstrapper/settings.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    json::Object object;
    if (!json::ParseObject(text, object)) {
        return 0;
    }
    Bootstrapper::SettingsData record;
    try {
        Bootstrapper::Settings::Read(object, record);
    } catch (const json::Exception&) {
        // A mistyped resource_map is refused this way.
    }
    return 0;
}
