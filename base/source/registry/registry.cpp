/*
 * Reads and writes per-user settings below one fixed registry key, chiefly the user's UUID, and
 * gives access to files through the platform's security calls. Text is UTF-8 for callers and
 * UTF-16LE in the registry, with Convert between the two. Registry failures are left in the
 * platform's last-error value, so callers should read it before making other platform calls.
 * EnsureAccess builds on the small access wrappers and may change a path's permissions even when
 * it fails.
 */
#include "base/registry/registry.h"

#include <iconv.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/registry.h"
#include "platform/security.h"

namespace Corvane::Registry {

namespace reg = platform::registry;

namespace {

// Ends in a backslash, so that a subkey can be appended directly.
constexpr const char kKeyRoot[] = "Software\\Corvane Entertainment\\";
constexpr const char kErrorSubkey[] = "Corvane Error";
constexpr const char kUuidName[] = "UserUUID";

// A path longer than 259 characters is cut by BuildKeyPath; a null subkey gives the root itself.
std::string KeyPath(const char* subkey) {
    char buffer[260];
    BuildKeyPath(subkey, buffer, sizeof buffer);
    return buffer;
}

// Converts between UTF-8 and UTF-16LE; false on invalid input.
bool Convert(const char* to, const char* from, const char* in, std::size_t inSize, std::string* out) {
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // Room for one single iconv call: UTF-8 to UTF-16LE at most doubles the bytes, and the way
    // back grows them by half at most.
    out->assign(inSize * 2 + 16, '\0');
    char* src = const_cast<char*>(in);
    std::size_t srcLeft = inSize;
    char* dst = out->data();
    std::size_t dstLeft = out->size();
    std::size_t rc = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    ::iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1)) return false;
    // Cuts the buffer to the bytes written. On failure this is not reached and out keeps its
    // padding, so callers must not use it then.
    out->resize(out->size() - dstLeft);
    return true;
}

}  // namespace

void BuildKeyPath(const char* subkey, char* buffer, std::size_t size) {
    if (!buffer || size == 0) return;
    std::snprintf(buffer, size, "%s%s", kKeyRoot, subkey ? subkey : "");
}

// On failure *dataSize is 0, except when the value is too large for the buffer. A value of 38
// bytes read with size 20 returns false with 38 in *dataSize and data untouched, so the caller can
// retry with enough room.
bool ReadUserValue(const char* subkey, const char* valueName, std::uint32_t* type, void* data, std::uint32_t size,
                   std::uint32_t* dataSize) {
    if (dataSize) *dataSize = 0;
    if (type) *type = kTypeDword;
    std::string key = KeyPath(subkey);
    if (!reg::KeyExists(reg::Hive::CurrentUser, key)) {
        platform::file::SetLastError(reg::kStatusNotFound);
        return false;
    }
    std::uint32_t storedType = 0;
    std::vector<std::uint8_t> bytes;
    std::uint32_t status = reg::QueryValue(reg::Hive::CurrentUser, key, valueName ? valueName : "", &storedType, &bytes);
    if (status == reg::kStatusSuccess && bytes.size() > size) status = reg::kStatusMoreData;
    if (status != reg::kStatusSuccess) {
        if (status == reg::kStatusMoreData && dataSize) *dataSize = static_cast<std::uint32_t>(bytes.size());
        platform::file::SetLastError(status);
        return false;
    }
    if (data && !bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    if (type) *type = storedType;
    if (dataSize) *dataSize = static_cast<std::uint32_t>(bytes.size());
    return true;
}

// A null buffer or zero size turns the call into a test whether the value can be read.
bool GetUserUUID(char* buffer, std::size_t size) {
    std::vector<std::uint8_t> data(8192);
    std::uint32_t type = 0, got = 0;
    if (!ReadUserValue(kErrorSubkey, kUuidName, &type, data.data(), static_cast<std::uint32_t>(data.size()), &got)) {
        return false;
    }
    if (!buffer || size == 0) return true;
    if (type == kTypeSz) {
        // The stored text ends at the stored size, with or without a terminator.
        std::size_t bytes = got & ~1u;
        // Works in whole UTF-16 units, so an odd last byte is ignored, and strips trailing zero
        // units. Six bytes holding A, B and a terminator give 3 units, then 2.
        std::size_t units = bytes / 2;
        while (units > 0 && data[2 * (units - 1)] == 0 && data[2 * (units - 1) + 1] == 0) --units;
        std::string text;
        // A failed conversion leaves unusable content in text, so it is cleared and the caller
        // gets an empty string.
        if (!Convert("UTF-8", "UTF-16LE", reinterpret_cast<const char*>(data.data()), units * 2, &text)) text.clear();
        std::snprintf(buffer, size, "%s", text.c_str());
    } else if (type == kTypeDword && got >= 4) {
        // Built byte by byte, lowest first, so the result does not depend on the host's byte
        // order: 01 02 00 00 gives 513.
        std::uint32_t value = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
                              (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
        std::snprintf(buffer, size, "%u", value);
    }
    return true;
}

// Stores each unit low byte first, whatever the host's order: 0x0041 becomes 41 00. No terminator
// is added; GetUserUUID reads text with or without one.
bool WriteUserUUIDValue(const std::uint16_t* data, std::uint32_t sizeInBytes) {
    std::vector<std::uint8_t> bytes(sizeInBytes);
    for (std::uint32_t unit = 0; unit < sizeInBytes / 2; ++unit) {
        bytes[2 * unit] = static_cast<std::uint8_t>(data[unit] & 0xFF);
        bytes[2 * unit + 1] = static_cast<std::uint8_t>(data[unit] >> 8);
    }
    std::uint32_t status =
        reg::SetValue(reg::Hive::CurrentUser, KeyPath(kErrorSubkey), kUuidName, kTypeSz, bytes.data(), bytes.size());
    if (status != reg::kStatusSuccess) {
        platform::file::SetLastError(status);
        return false;
    }
    return true;
}

bool SetUserUUID(const char* text) {
    if (!text) return false;
    std::string wide;
    // strlen leaves the terminator out, so the value is stored without it. Invalid UTF-8 stops
    // here, before the registry is touched.
    if (!Convert("UTF-16LE", "UTF-8", text, std::strlen(text), &wide)) {
        platform::file::SetLastError(87);
        return false;
    }
    std::vector<std::uint16_t> units(wide.size() / 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(wide[2 * i]) |
                                              (static_cast<std::uint8_t>(wide[2 * i + 1]) << 8));
    }
    return WriteUserUUIDValue(units.data(), static_cast<std::uint32_t>(wide.size()));
}

}  // namespace Corvane::Registry

namespace Corvane::File {

bool AccessCheckPath(const char* path) { return platform::security::CheckAccess(path); }
bool CheckAccess(const char* path) { return AccessCheckPath(path); }
bool GrantFullAccess(const char* path) { return platform::security::GrantAccess(path); }
bool ResetDacl(const char* path) { return platform::security::ResetToOwnerOnly(path); }

// Tries to grant access, then resets the permissions and tries once more. A grant counts only if
// the access check confirms it.
bool EnsureAccess(const char* path) {
    if (GrantFullAccess(path) && AccessCheckPath(path)) return true;
    ResetDacl(path);
    if (GrantFullAccess(path) && AccessCheckPath(path)) return true;
    // The second grant did not help, so its traces are reset too, and the access check alone
    // decides the result.
    ResetDacl(path);
    return AccessCheckPath(path);
}

}  // namespace Corvane::File
