#include "platform/known_folders.h"

#include "platform/process.h"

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
    return process::CommonAppDataPath();
}

}  // namespace platform
