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
// The home folder of the process user: HOME when it is an absolute path, else
// the account database's entry for the effective uid; empty when neither
// names one. Never a shared folder such as /tmp, where anyone could make
// the folders first.
std::string HomeFolder();

// Overrides for tests; reset with ClearOverrides.
void OverrideIsAdmin(bool admin);
void OverrideDesktopUser(std::optional<Account> account);
void ClearOverrides();

}  // namespace platform::user
