// The shipped program's install worker parts.
#include "bootstrapper/worker_parts.h"

#include "bootstrapper/gui_controller.h"
#include "bootstrapper/log.h"
#include "bootstrapper/worker_agent.h"

namespace Bootstrapper {

namespace {

// Stands where a content updater is missing from this build: every transfer
// fails as an update error, so nothing counts as installed or current.
class MissingProduct final : public WorkerProduct {
public:
    explicit MissingProduct(std::string code) : code_(std::move(code)) {}
    void FetchRemoteVersionInfo(const Progress&) override { Fail(); }
    bool Download(const Progress&) override { Fail(); }
    void CancelAll() override {}
    int GetInstalledVersion() const override { return 0; }
    int GetRemoteBuildNumber() const override { return 0; }

private:
    [[noreturn]] void Fail() const
    {
        LogMain(LOG_ERROR, "No content updater for product " + code_ + " in this build");
        Bootstrap::ThrowUpdateError(ProductError::Update, code_);
    }
    std::string code_;
};

}  // namespace

WorkerParts MakeWorkerParts(GuiController& controller)
{
    WorkerParts parts;
    parts.locator = std::make_shared<Locator>();
    auto host = std::make_shared<SetupAgentHost>(parts.locator, [&controller] { return controller.IsQuitRequested(); });
    parts.agent = MakeWorkerAgent(host, MakeGuiAgentController(controller));
    parts.analytics = MakeSetupAnalytics();
    parts.selfUpdateProduct = std::make_unique<MissingProduct>("bts");
    parts.agentProduct = std::make_unique<MissingProduct>("agent");
    return parts;
}

}  // namespace Bootstrapper
