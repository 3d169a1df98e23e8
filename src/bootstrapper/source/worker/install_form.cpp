// The window's install form as the worker passes it on: the answers go to
// the agent's open install request; the free space of the chosen folder.
#include "bootstrapper/bootstrap.h"

#include <filesystem>
#include <system_error>

#include "platform/registry.h"

namespace Bootstrapper {

void Bootstrap::SetInstallDir(const std::string& folder)
{
    if (agent_) {
        agent_->SetInstallDir(folder);
    }
}

void Bootstrap::SetShortcuts(bool all)
{
    if (agent_) {
        agent_->SetShortcuts(all);
    }
}

void Bootstrap::SetAgentRunOnStartup(bool value)
{
    if (agent_) {
        agent_->SetRunOnStartup(value);
    }
}

void Bootstrap::FinalizeForm()
{
    if (agent_) {
        agent_->FinalizeForm();
    }
}

void Bootstrap::WriteRegistryString(const std::string& subkey, const std::string& name, const std::string& value)
{
    const std::string key = "Software\\Corvane Entertainment\\" + subkey;
    platform::registry::SetValue(platform::registry::Hive::CurrentUser, key, name, platform::registry::kTypeSz,
                                 value.data(), value.size());
}

std::uint64_t Bootstrap::GetAvailableDiskSpace(const InstallFormData& form) const
{
    // The nearest folder of the path that exists.
    std::filesystem::path at(form.spaceCheckPath);
    std::error_code error;
    while (!at.empty() && !std::filesystem::is_directory(at, error)) {
        if (at == at.parent_path()) {
            return 0;
        }
        at = at.parent_path();
    }
    std::uint64_t bytes = 0;
    return !at.empty() && system_.freeSpace(at.string(), &bytes) ? bytes : 0;
}

}  // namespace Bootstrapper
