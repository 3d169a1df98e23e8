/*
 * Keeps a process-wide list of resource tables and looks entries up by type and name.
 * RegisterResources appends a table, UnregisterResources drops it by the address of its array, and
 * FindResource searches the list, each under the registry's mutex. Neither entries nor their data
 * are copied, so the arrays must stay valid while registered, and the data as long as a returned
 * span is in use.
 */
#include "platform/resources.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform {
namespace {

struct Table {
    const ResourceEntry* entries;
    std::size_t count;
};

struct Registry {
    std::mutex mutex;
    std::vector<Table> tables;
};

// Constructed on first use: tables register from static initializers of
// other translation units, in no defined order.
Registry& GetRegistry()
{
    static Registry registry;
    return registry;
}

// Folds ASCII letters only, whatever the locale: "Icon" equals "ICON", other bytes must match
// exactly. The size test comes first because std::equal would read past a shorter b.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

void RegisterResources(const ResourceEntry* entries, std::size_t count)
{
    auto& registry = GetRegistry();
    std::lock_guard lock(registry.mutex);
    registry.tables.push_back({entries, count});
}

void UnregisterResources(const ResourceEntry* entries)
{
    auto& registry = GetRegistry();
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.tables, [&](const Table& t) { return t.entries == entries; });
}

std::optional<std::span<const std::uint8_t>> FindResource(std::string_view type, std::string_view name)
{
    auto& registry = GetRegistry();
    std::lock_guard lock(registry.mutex);
    // Newest table first, so a later registration overrides an earlier one for the same type and
    // name.
    for (auto table = registry.tables.rbegin(); table != registry.tables.rend(); ++table) {
        for (std::size_t i = 0; i < table->count; ++i) {
            const auto& entry = table->entries[i];
            if (EqualNoCase(entry.type, type) && EqualNoCase(entry.name, name))
                return std::span<const std::uint8_t>(entry.data, entry.size);
        }
    }
    return std::nullopt;
}

}  // namespace platform
