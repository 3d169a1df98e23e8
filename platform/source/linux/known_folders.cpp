#include "platform/known_folders.h"

#include <cstdlib>
#include <string_view>

#include <unistd.h>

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
    if (geteuid() == 0) {
        return "/var/lib";
    }
    if (auto data = Env("XDG_DATA_HOME"); !data.empty() && data.front() == '/') {
        return std::string(data);
    }
    if (auto home = Env("HOME"); !home.empty()) {
        return std::string(home) + "/.local/share";
    }
    return "/tmp";
}

}  // namespace platform
