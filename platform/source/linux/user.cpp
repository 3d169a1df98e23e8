/*
 * Reports the effective user, its home folder and the desktop user behind an elevated process,
 * using the environment and the passwd database. IsAdmin and DesktopUser look at the overrides
 * first, which are shared under g_lock and hold until ClearOverrides.
 */
#include "platform/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform::user {

namespace {

std::mutex g_lock;
std::optional<bool> g_admin;
// Kept apart from g_desktop so that an override to "no desktop user" differs from having no
// override.
bool g_desktopOverridden = false;
std::optional<Account> g_desktop;

// The whole text must be a number: "1000" passes, "1000x" stops before the end and fails, and "-1"
// wraps to a value above the limit. The limit leaves out 0xFFFFFFFF, which is uid_t's -1.
std::optional<std::uint32_t> ParseUid(const char* text) {
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || value > 0xFFFFFFFEull) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::uint32_t EffectiveUid() { return static_cast<std::uint32_t>(::geteuid()); }

bool IsAdmin() {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_admin) return *g_admin;
    }
    return ::geteuid() == 0;
}

std::optional<Account> LookupAccount(std::uint32_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // A missing entry returns 0 with a null result, so both are checked. The strings in pw point
    // into buffer and have to be copied before it goes.
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &result) != 0 || !result) return std::nullopt;
    Account account;
    account.uid = pw.pw_uid;
    account.gid = pw.pw_gid;
    account.name = pw.pw_name ? pw.pw_name : "";
    account.home = pw.pw_dir ? pw.pw_dir : "";
    return account;
}

std::string HomeFolder() {
    // A relative or empty HOME is passed over for the passwd entry; an empty string means neither
    // gave an absolute path.
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    if (auto account = LookupAccount(EffectiveUid()); account && !account->home.empty() && account->home[0] == '/')
        return account->home;
    return {};
}

std::optional<Account> DesktopUser() {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_desktopOverridden) return g_desktop;
    }
    std::optional<std::uint32_t> uid = ParseUid(std::getenv("PKEXEC_UID"));
    if (!uid) uid = ParseUid(std::getenv("SUDO_UID"));
    // SUDO_UID is tried only if PKEXEC_UID does not parse, and root is not taken as a desktop
    // user.
    if (!uid || *uid == 0) return std::nullopt;
    return LookupAccount(*uid);
}

void OverrideIsAdmin(bool admin) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_admin = admin;
}

void OverrideDesktopUser(std::optional<Account> account) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_desktopOverridden = true;
    g_desktop = std::move(account);
}

void ClearOverrides() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_admin.reset();
    g_desktopOverridden = false;
    g_desktop.reset();
}

}  // namespace platform::user
