#pragma once
// The registry as a file-backed store: one JSON file per hive, replaced
// atomically on every change. Values keep their type tag and exact bytes.
// Key and value names compare without regard to ASCII case.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::registry {

enum class Hive { CurrentUser, LocalMachine };

enum : std::uint32_t { kTypeNone = 0, kTypeSz = 1, kTypeBinary = 3, kTypeDword = 4 };

// Status values in their Windows numbers.
enum : std::uint32_t {
    kStatusSuccess = 0,
    kStatusNotFound = 2,
    kStatusAccessDenied = 5,
    kStatusMoreData = 234,
    kStatusBadDatabase = 1009,
    kStatusBadKey = 1010,
};

// The folder that holds a hive's file. Defaults: $XDG_CONFIG_HOME (or
// ~/.config) for the user hive, /var/lib for the machine hive; the variable
// CRV_REGISTRY_ROOT moves both, and SetStoreRoot overrides it (tests).
std::string StoreFolder(Hive hive);
void SetStoreRoot(const std::string& folder);
// False, with the reason, when the hive's folder is not the user's alone
// (another user's, or writable by others, or below such a folder): such a
// hive reads as empty and refuses every change.
bool CheckStoreFolder(Hive hive, std::string* problem);

// Where the store says what it did with a hive it could not read (standard
// error until a sink is set).
using NoticeSink = std::function<void(const std::string& line)>;
void SetNoticeSink(NoticeSink sink);

// Returns a status; data receives the stored bytes.
std::uint32_t QueryValue(Hive hive, const std::string& key, const std::string& name, std::uint32_t* type,
                         std::vector<std::uint8_t>* data);
bool KeyExists(Hive hive, const std::string& key);
// Creates the key as needed. A hive file that cannot be read is kept aside
// (renamed to "<file>.unreadable") before the new hive is written; a key
// that is not an object is left alone and the change refused.
std::uint32_t SetValue(Hive hive, const std::string& key, const std::string& name, std::uint32_t type,
                       const void* data, std::size_t size);
std::uint32_t DeleteValue(Hive hive, const std::string& key, const std::string& name);

}  // namespace platform::registry
