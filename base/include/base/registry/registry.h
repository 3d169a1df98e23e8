#pragma once
// Per-user values under the maker's key. On failure the Windows thread error
// (platform::file::GetLastError) holds the store's status.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Corvane::Registry {

enum : std::uint32_t { kTypeSz = 1, kTypeDword = 4 };

// "Software\Corvane Entertainment\" + subkey, cut to fit the buffer.
void BuildKeyPath(const char* subkey, char* buffer, std::size_t size);
bool ReadUserValue(const char* subkey, const char* valueName, std::uint32_t* type, void* data, std::uint32_t size,
                   std::uint32_t* dataSize);
bool GetUserUUID(char* buffer, std::size_t size);
bool SetUserUUID(const char* text);
bool WriteUserUUIDValue(const std::uint16_t* data, std::uint32_t sizeInBytes);

}  // namespace Corvane::Registry

namespace Corvane::File {

// The running user may read and write the path (and enter it, for a folder).
bool CheckAccess(const char* path);
// Gives access, repairing the path's rights when needed.
bool EnsureAccess(const char* path);
bool AccessCheckPath(const char* path);
bool GrantFullAccess(const char* path);
bool ResetDacl(const char* path);

}  // namespace Corvane::File
