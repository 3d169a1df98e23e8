#pragma once
// What the host-side agent manager needs of the setup program: the worker's
// view of the window controller, and the locator, launch arguments and
// exceptions of the install flow. The install flow implements both; the
// agent client does not depend on the libraries above it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/types.h"

namespace Bootstrapper {

// Progress zones of the controller used here.
enum AgentProgressZone : int {
    AGENT_ZONE_UPDATEAGENT = 4,
    AGENT_ZONE_UPDATECLIENT = 5,
    AGENT_ZONE_INSTALLCLIENT_WEB = 10,
    AGENT_ZONE_UPDATECLIENT_WEB = 11,
};

inline constexpr int kUiStateRunningInstallProgress = 5;

class AgentController {
public:
    // The install-form record the user interface shows.
    struct InstallFormData {
        std::uint64_t requiredSpace = 0;
        bool spaceInfoComplete = false;
        std::string spaceCheckPath;
        std::string location;
        std::string folderName;
        std::int32_t formError = 0;
    };

    virtual ~AgentController() = default;
    virtual bool QuitRequested() = 0;
    virtual void SetAgentBusy(bool busy) = 0;
    virtual void SetZoneProgress(int zone, float progress) = 0;
    // Pushes a task onto the UI task queue; it runs on the UI thread.
    virtual void PushUiTask(std::function<void()> task) = 0;
    // Called from UI tasks.
    virtual void SetRequestedState(int state) = 0;
    virtual void OnInstallFormRequested(const InstallFormData& form) = 0;
};

class AgentHost {
public:
    virtual ~AgentHost() = default;
    // The locator's "processpath", empty when not given.
    virtual std::string GetProcessPath() = 0;
    // The setup program's own executable path.
    virtual std::string GetSetupPath() = 0;
    virtual std::string GetLocale() = 0;
    virtual std::string GetRegion() = 0;
    virtual std::string GetProductUid() = 0;
    // The locator's patch URL for a product code ("patch" for the platform application).
    virtual std::string GetPatchUrl(const std::string& productCode) = 0;
    // The desktop application's arguments as the install flow's application
    // command line renders them (pass-through arguments and, to install, the
    // per-download data argument included).
    virtual std::vector<std::string> BuildClientLaunchArguments(bool toInstallGame, bool installedThisRun,
                                                                bool runOnStartup) = 0;
    // Both must throw the install flow's exceptions.
    [[noreturn]] virtual void ThrowAgentError(int agentCode, const Agent::ErrorDetails& details) = 0;
    [[noreturn]] virtual void ThrowBootstrapperError(int code) = 0;
    // Quit requested by the user (watched by the launch through the agent).
    virtual bool QuitRequested() = 0;
};

}  // namespace Bootstrapper
