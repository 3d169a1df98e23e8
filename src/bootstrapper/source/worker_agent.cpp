// The install flow's agent over the agent client's host-side manager.
#include "bootstrapper/worker_agent.h"

#include "agent/host_agent_manager.h"
#include "agent/simple_install_context.h"
#include "bootstrapper/app_command_line.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/error_codes.h"
#include "bootstrapper/settings.h"

namespace Bootstrapper {

namespace {

// Joins the install worker to the agent client's manager in both directions. RealWorkerAgent
// carries the worker's calls to one AgentManager and adds the controller where a call takes one.
// SetupAgentHost is the host handed to that manager: it builds the client's launch arguments and
// turns error codes into exceptions. The host reads its shared Locator at the time of each call,
// so locale, region and folders set after construction still count.
constexpr char kClientUid[] = "ostrana";

// A thin adapter with no state beyond the controller and the manager. Calls that need the
// manager's core or its install context do nothing while that pointer is null.
class RealWorkerAgent final : public WorkerAgent {
public:
    // Takes over both arguments. The manager receives the controller by reference in single calls,
    // so this object has to keep it alive.
    RealWorkerAgent(std::shared_ptr<AgentHost> host, std::unique_ptr<AgentController> controller)
        : controller_(std::move(controller)), manager_(std::move(host))
    {
    }

    void StartAgent(int transport, const std::string& sessionHash) override
    {
        manager_.StartAgent(transport, sessionHash);
    }
    std::string GetAgentUserSid() const override { return manager_.GetAgentUserId(); }
    void UpdateAgent() override { manager_.UpdateAgent(*controller_); }
    bool WaitForClientReady() override { return manager_.WaitForClientReady(*controller_); }
    bool IsClientUpdateActive() override { return manager_.IsClientUpdateActive(); }
    bool IsClientGameSessionActive() override { return manager_.IsClientGameSessionActive(); }
    std::string GetClientBranch() override { return manager_.GetClientBranch(); }
    // Goes past the manager to its core. With no core the branch is dropped without an error, so a
    // caller that must be sure can read it back with GetClientBranch.
    void SetClientBranch(const std::string& branch) override
    {
        if (Agent::AgentManager* core = manager_.GetCore()) {
            core->ChangeBranch(kClientUid, branch);
        }
    }
    void UpdateClient() override { manager_.UpdateClient(*controller_); }
    void RegisterClient(const std::string& folder) override { manager_.RegisterClient(*controller_, folder); }
    void SendClientPatchInstructions(const std::string& productCode) override
    {
        manager_.SendClientPatchInstructions(*controller_, productCode);
    }
    void InstallClient(const std::string& patchUrl, const std::string& productCode, const std::string& locale,
                       const std::string& region, bool platformFolderLocated,
                       const std::string& installFolder) override
    {
        manager_.InstallClient(*controller_, patchUrl, productCode, locale, region, platformFolderLocated,
                               installFolder);
    }
    void LaunchClientToInstallGame() override { manager_.LaunchClientToInstallGame(); }
    void LaunchClientForGame() override { manager_.LaunchClientForGame(); }
    // The state is read at the moment of the call and passed straight to ResetError, so callers
    // need not know it.
    void ResetAgentError() override { manager_.ResetError(manager_.GetAgentState()); }

    // Tells whether SetInstallDir and SetShortcuts will have an effect; both silently ignore their
    // value while there is no context.
    bool HasInstallContext() const override { return manager_.GetInstallContext() != nullptr; }
    void SetInstallDir(const std::string& folder) override
    {
        if (SimpleInstallContext* context = manager_.GetInstallContext()) {
            context->SetInstallDir(folder);
        }
    }
    void SetShortcuts(bool all) override
    {
        if (SimpleInstallContext* context = manager_.GetInstallContext()) {
            context->SetShortcuts(all);
        }
    }
    void SetRunOnStartup(bool value) override { manager_.SetRunOnStartup(value); }
    void FinalizeForm() override { manager_.FinalizeForm(); }

private:
    // Declared first: the manager, which uses it until it has shut down, goes first.
    std::unique_ptr<AgentController> controller_;
    // Mutable so that the const overrides, GetAgentUserSid and HasInstallContext, can call manager
    // methods that need not be const.
    mutable AgentManager manager_;
};

}  // namespace

// The geoIp source may be empty; the launch arguments then carry no detected region or country.
SetupAgentHost::SetupAgentHost(std::shared_ptr<Locator> locator, QuitFlag quit, GeoIpSource geoIp)
    : locator_(std::move(locator)), quit_(std::move(quit)), geoIp_(std::move(geoIp))
{
}

// Collects the options in one AppCommandLine, merges the user's extra arguments and then lists
// them. Unless IsTarselTool is set, toInstallGame chooses between the install options and the game
// path; installedThisRun adds the first-run settings in either case.
std::vector<std::string> SetupAgentHost::BuildClientLaunchArguments(bool toInstallGame, bool installedThisRun,
                                                                    bool runOnStartup)
{
    const InstallerCommandLine& options = GetInstallerCommandLine();
    const SettingsData& settings = GetSettings();
    const std::string region = locator_->GetRegion();
    AppCommandLine line;
    if (!settings.IsTarselTool) {
        if (toInstallGame) {
            line.SetBoolArgument(line.installArg, true);
            line.SetStringArgument(line.gameArg, settings.ProductCode);
            line.SetStringArgument(line.installlocaleArg, locator_->installLocale);
            if (!region.empty()) {
                line.SetStringArgument(line.installregionArg, region);
            }
            line.SetBoolArgument(line.torrentinstallArg, true);
        } else {
            // The first folder that is set wins: the gamepath option, then processFolder, then
            // runningFolder.
            std::string folder = options.gamepath;
            if (folder.empty()) {
                folder = locator_->processFolder.empty() ? locator_->runningFolder : locator_->processFolder;
            }
            line.SetStringArgument(line.gamepathArg, EscapeArgumentValue(folder));
            line.SetStringArgument(line.gameArg, settings.ProductCode);
        }
    }
    // Sent only when this run installed the client. The startup choice is passed as an explicit
    // "false" too, so the client can tell a refusal from an option that was not given.
    if (installedThisRun) {
        line.SetStringArgument(line.setlanguageArg, locator_->installLocale);
        line.SetStringArgument(line.runonstartupArg, runOnStartup ? "true" : "false");
        if (!region.empty()) {
            line.SetStringArgument(line.setregionArg, region);
        }
    }
    // The location source is called only for an install start, so a plain game start never waits
    // for it. Region and country are tested separately, and either can be sent without the other.
    if (toInstallGame && geoIp_) {
        const GeoIpLocation detected = geoIp_();
        if (!detected.region.empty()) {
            line.SetStringArgument(line.detectedRegionArg, detected.region);
        }
        if (!detected.country.empty()) {
            line.SetStringArgument(line.detectedCountryArg, detected.country);
        }
    }
    // Has to come after the options above and before GetArguments, so that the extra arguments
    // join the same set and are listed with it.
    line.Parse(options.GetExtraArguments());
    std::vector<std::string> arguments;
    line.GetArguments(arguments);
    // Appended to the finished list by hand, as a plain "name=value" entry instead of an option of
    // AppCommandLine. It goes along only when the client is started to install a game.
    if (toInstallGame && !locator_->perDownloadData.empty()) {
        std::string data = locator_->perDownloadData;
        arguments.push_back("Client.ExternalMetadata=" + EscapeArgumentValue(data));
    }
    return arguments;
}

// Does not return: the exception unwinds through whatever code called the host.
void SetupAgentHost::ThrowAgentError(int agentCode, const Agent::ErrorDetails& details)
{
    throw AgentException(agentCode, details);
}

// Raises the code with empty details. Inside a state handler, MainLoop catches this type and gives
// it to HandleException.
void SetupAgentHost::ThrowBootstrapperError(int code)
{
    throw BootstrapperException(code, {});
}

std::unique_ptr<WorkerAgent> MakeWorkerAgent(std::shared_ptr<AgentHost> host,
                                             std::unique_ptr<AgentController> controller)
{
    return std::make_unique<RealWorkerAgent>(std::move(host), std::move(controller));
}

}  // namespace Bootstrapper
