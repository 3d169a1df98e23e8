// The window's controller seen by the agent client: the quit and busy flags,
// zone progress, the UI task queue and the install form.
#include "bootstrapper/gui_controller.h"
#include "bootstrapper/worker_agent.h"

namespace Bootstrapper {

namespace {

// Passes the agent client's calls on to the GuiController and keeps no state of its own. It holds
// only a reference, so the controller must outlive it.
class GuiAgentController final : public AgentController {
public:
    explicit GuiAgentController(GuiController& controller) : controller_(controller) {}
    bool QuitRequested() override { return controller_.IsQuitRequested(); }
    void SetAgentBusy(bool busy) override { controller_.agentBusy.store(busy); }
    void SetZoneProgress(int zone, float progress) override
    {
        // The number is cast unchecked; GuiController::SetZoneProgress drops zones outside its
        // range and clamps the fraction.
        controller_.SetZoneProgress(static_cast<ProgressZone>(zone), progress);
    }
    void PushUiTask(std::function<void()> task) override { controller_.PostUiTask(std::move(task)); }
    void SetRequestedState(int state) override { controller_.requestedState.store(state); }
    void OnInstallFormRequested(const InstallFormData& form) override
    {
        // Qualified to name the namespace's own type, which the controller accepts. The form is
        // copied field by field, so a field added to it must be added here too.
        Bootstrapper::InstallFormData data;
        data.requiredSpace = form.requiredSpace;
        data.spaceInfoComplete = form.spaceInfoComplete;
        data.spaceCheckPath = form.spaceCheckPath;
        data.location = form.location;
        data.folderName = form.folderName;
        data.formError = form.formError;
        controller_.OnInstallFormRequested(data);
    }

private:
    GuiController& controller_;
};

}  // namespace

// The caller owns the adapter and must release it before the controller goes away.
std::unique_ptr<AgentController> MakeGuiAgentController(GuiController& controller)
{
    return std::make_unique<GuiAgentController>(controller);
}

}  // namespace Bootstrapper
