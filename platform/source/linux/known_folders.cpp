/*
 * Chooses the base folder for application data from an environment override, then a fixed path for
 * root, then the per-user data folder. The folder is neither created nor checked.
 */
#include "platform/known_folders.h"

#include "platform/user.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace platform {
namespace {

std::string_view Env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

}  // namespace

std::string GetCommonAppDataFolder()
{
    if (auto configured = Env("CORVANE_PROGRAMDATA"); !configured.empty()) {
        return std::string(configured);
    }
    if (::geteuid() == 0)
        return "/var/lib";
    // A relative value is ignored and the home-based default applies.
    if (auto xdg = Env("XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/')
        return std::string(xdg);
    const std::string home = user::HomeFolder();
    return home.empty() ? std::string() : home + "/.local/share";
}

}  // namespace platform
