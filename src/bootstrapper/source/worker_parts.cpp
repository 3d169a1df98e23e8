// The shipped program's install worker parts.
#include "bootstrapper/worker_parts.h"

#include "bootstrapper/gui_controller.h"
#include "bootstrapper/vaxo_product.h"
#include "bootstrapper/worker_agent.h"

namespace Bootstrapper {

namespace {

// A product error ends the operation that reported it, as the flow's exception.
void RaiseProductError(ProductError code, const std::string& text)
{
    Bootstrap::ThrowUpdateError(code, text);
}

}  // namespace

WorkerParts MakeWorkerParts(GuiController& controller)
{
    WorkerParts parts;
    parts.locator = std::make_shared<Locator>();
    auto host = std::make_shared<SetupAgentHost>(parts.locator, [&controller] { return controller.IsQuitRequested(); });
    parts.agent = MakeWorkerAgent(host, MakeGuiAgentController(controller));
    parts.analytics = MakeSetupAnalytics();
    std::shared_ptr<Locator> locator = parts.locator;
    parts.selfUpdateProduct =
        MakeVaxoProduct(std::function([locator] { return SelfUpdateProductParameters(*locator); }), &RaiseProductError);
    parts.agentProduct =
        MakeVaxoProduct(std::function([locator] { return AgentProductParameters(*locator); }), &RaiseProductError);
    return parts;
}

}  // namespace Bootstrapper
