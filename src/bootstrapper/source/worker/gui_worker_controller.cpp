// The window's controller as the worker sees it, and the factory that gives
// the controller its real worker.
#include "bootstrapper/bootstrap.h"

#include "bootstrapper/gui_controller.h"

namespace Bootstrapper {

WorkerFactory MakeInstallWorkerFactory(std::function<WorkerParts(GuiController& controller)> makeParts)
{
    // makeParts is captured by copy, so the factory stays usable after this function returns. Each
    // call builds a new Bootstrap with its own adapter and parts for the given controller.
    return [makeParts](GuiController& controller) -> std::shared_ptr<ControllerWorker> {
        return std::make_shared<Bootstrap>(MakeGuiWorkerController(controller), makeParts(controller));
    };
}

namespace {

// Adapts GuiController to the WorkerController interface, so that Bootstrap depends only on the
// interface; it forwards calls and keeps no state of its own.
class GuiWorkerController final : public WorkerController {
public:
    explicit GuiWorkerController(GuiController& controller) : controller_(controller) {}
    bool IsQuitRequested() const override { return controller_.IsQuitRequested(); }
    void SetWorkerDone() override { controller_.SetWorkerDone(); }
    void SetStayHidden() override { controller_.stayHidden = true; }
    void RequestUiState(int state) override { controller_.requestedState = state; }
    void SetZoneProgress(int zone, float fraction) override
    {
        // The interface carries the zone as a plain int, so the worker's zone numbers must match
        // the values of ProgressZone.
        controller_.SetZoneProgress(static_cast<ProgressZone>(zone), fraction);
    }
    void PostError(const std::string& code, const std::string& message, bool messageBox) override
    {
        controller_.SetError(code, message, messageBox);
    }
    void ReportRunOnStartupChoice() override { controller_.ReportRunOnStartupChoice(); }

private:
    // Not owned: the controller must outlive this adapter and therefore the worker that holds it.
    GuiController& controller_;
};

}  // namespace

std::unique_ptr<WorkerController> MakeGuiWorkerController(GuiController& controller)
{
    return std::make_unique<GuiWorkerController>(controller);
}

}  // namespace Bootstrapper
