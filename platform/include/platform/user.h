#pragma once
// Who runs the process, and who the desktop user is when it runs elevated.
// Both answers can be overridden, since the tests run as root.

#include <cstdint>
#include <optional>
#include <string>

namespace platform::user {

struct Account {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string name;
    std::string home;
};

// True when the process runs with administrator rights (effective uid 0).
bool IsAdmin();
// The user an elevated process was started for (PKEXEC_UID, else SUDO_UID);
// none when that is missing, zero or unknown to the system.
std::optional<Account> DesktopUser();
std::optional<Account> LookupAccount(std::uint32_t uid);
std::uint32_t EffectiveUid();

// Overrides for tests; reset with ClearOverrides.
void OverrideIsAdmin(bool admin);
void OverrideDesktopUser(std::optional<Account> account);
void ClearOverrides();

}  // namespace platform::user
