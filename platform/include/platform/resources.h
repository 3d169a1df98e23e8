#pragma once
// Resources built into the executable: a table of (type, name, bytes), looked
// up without regard to case as the system's resource API does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform {

struct ResourceEntry {
    const char* type;
    const char* name;
    const std::uint8_t* data;
    std::size_t size;
};

// Adds a table to the process-wide set. Tables registered later win over
// earlier ones with the same type and name, so a test can override a resource.
void RegisterResources(const ResourceEntry* entries, std::size_t count);

// Removes a table added by RegisterResources (tests).
void UnregisterResources(const ResourceEntry* entries);

std::optional<std::span<const std::uint8_t>> FindResource(std::string_view type, std::string_view name);

}  // namespace platform
