#pragma once
// The install worker's agent: the agent client's host-side manager, with the
// setup program as its host (locator values, the desktop application's
// launch arguments, the flow's exceptions) and the window's controller.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/host.h"
#include "bootstrapper/geoip.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/worker_seams.h"

namespace Bootstrapper {

class GuiController;

// The setup program as the agent client's host.
class SetupAgentHost final : public AgentHost {
public:
    using QuitFlag = std::function<bool()>;
    using GeoIpSource = std::function<GeoIpLocation()>;
    SetupAgentHost(std::shared_ptr<Locator> locator, QuitFlag quit, GeoIpSource geoIp = &GetGeoIpLocation);

    std::string GetProcessPath() override { return locator_->processPath; }
    std::string GetSetupPath() override { return locator_->setupPath; }
    std::string GetLocale() override { return locator_->installLocale; }
    std::string GetRegion() override { return locator_->GetRegion(); }
    std::string GetProductUid() override { return locator_->GetProductUid(); }
    std::string GetPatchUrl(const std::string& productCode) override { return locator_->GetPatchUrl(productCode); }
    std::vector<std::string> BuildClientLaunchArguments(bool toInstallGame, bool installedThisRun,
                                                        bool runOnStartup) override;
    [[noreturn]] void ThrowAgentError(int agentCode, const Agent::ErrorDetails& details) override;
    [[noreturn]] void ThrowBootstrapperError(int code) override;
    bool QuitRequested() override { return quit_ && quit_(); }

private:
    std::shared_ptr<Locator> locator_;
    QuitFlag quit_;
    GeoIpSource geoIp_;
};

// The window's controller as the agent client sees it.
std::unique_ptr<AgentController> MakeGuiAgentController(GuiController& controller);

// The real agent of the install flow; the controller lives as long as it.
std::unique_ptr<WorkerAgent> MakeWorkerAgent(std::shared_ptr<AgentHost> host,
                                             std::unique_ptr<AgentController> controller);

}  // namespace Bootstrapper
