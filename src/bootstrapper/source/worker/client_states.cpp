// The states that work through the update agent: its start and update, and
// the desktop application's check, registration, install, update and launch.
#include "bootstrapper/bootstrap.h"

#include <cctype>

#include "bootstrapper/command_line.h"
#include "bootstrapper/gui_controller.h"
#include "bootstrapper/log.h"
#include "bootstrapper/settings.h"
#include "worker/worker_errors.h"

namespace Bootstrapper {

void Bootstrap::StartAgent()
{
    agent_->StartAgent(GetInstallerCommandLine().transport, sessionHash_);
    // The agent's owner is checked before an update is asked of it: CheckAgent leads to
    // UpdateAgent only if the owner is accepted.
    nextState_ = STATE_CHECK_AGENT;
}

void Bootstrap::UpdateAgent()
{
    // Once per run, and only when wanted (setup mode, or after a download).
    if (agentUpdateWanted_ && !agentUpdateDone_) {
        // The flag is set before the call, so an update that throws still counts as this run's one
        // attempt and is not repeated when the flow passes through here again.
        agentUpdateDone_ = true;
        agent_->UpdateAgent();
    }
    nextState_ = STATE_CHECK_CLIENT;
}

void Bootstrap::CheckAgent()
{
    nextState_ = STATE_UPDATE_AGENT;
    const std::string agentUser = agent_->GetAgentUserSid();
    const std::string ownUser = system_.currentUserSid();
    // An empty agent SID is not taken as a mismatch, so the run goes on to the agent update; only
    // a known, different user stops it.
    if (!agentUser.empty() && agentUser != ownUser) {
        LogMain(LOG_WARNING, "Agent is running as another user. We can't safely perform work with agent. Shutting down...");
        nextState_ = STATE_EXITING;
        // With a located platform folder the run just exits; without one it raises 10.
        if (!locator_->platformFolderLocated) {
            Raise(10);
        }
    }
}

void Bootstrap::CheckClient()
{
    // When the client is ready, an update already under way comes first, then an active game
    // session, and only then the updateInstalledClient_ choice. A session therefore goes to launch
    // even if an update was wanted.
    if (agent_->WaitForClientReady()) {
        if (agent_->IsClientUpdateActive()) {
            LogMain(LOG_DEBUG, "An update is in progress. Transitioning to update state to track the update.");
            nextState_ = STATE_UPDATE_CLIENT;
        } else if (agent_->IsClientGameSessionActive()) {
            nextState_ = STATE_LAUNCH_CLIENT;
        } else {
            nextState_ = updateInstalledClient_ ? STATE_UPDATE_CLIENT : STATE_LAUNCH_CLIENT;
        }
        return;
    }
    // The first pass without a ready client tries CheckUnregisteredClient, which returns here; if
    // the client is still not ready, the second pass installs it.
    nextState_ = unregisteredClientChecked_ ? STATE_INSTALL_CLIENT : STATE_CHECK_UNREGISTERED_CLIENT;
}

void Bootstrap::UpdateClient()
{
    if (!clientUpdated_) {
        if (!GetInstallerCommandLine().installpath.empty() && !agent_->GetClientBranch().empty()) {
            LogMain(LOG_INFO, "Beta branch detected on client, setting to retail branch");
            agent_->SetClientBranch("");
        }
        // Set before the request, so a failed update counts as done too. OnClientLaunchFailed
        // reads this flag and does not send the flow back here for a second update.
        clientUpdated_ = true;
        agent_->UpdateClient();
    } else {
        LogMain(LOG_DEBUG, "Already updated client. Skipping update");
    }
    nextState_ = STATE_LAUNCH_CLIENT;
}

void Bootstrap::CheckUnregisteredClient()
{
    const auto& options = GetInstallerCommandLine();
    if (IsSetupMode()) {
        agent_->SendClientPatchInstructions(GetSettings().ClientProductCode);
    } else {
        // A located platform folder decides first, with clientdir taking precedence over the
        // derived folder. If no folder results, the agent gets the same patch instructions as in
        // setup mode.
        std::string folder;
        if (locator_->platformFolderLocated) {
            folder = options.clientdir.empty() ? AppendOstranaFolder(locator_->platformFolder) : options.clientdir;
        } else if (GetSettings().IsTarselTool) {
            folder = locator_->processFolder.empty() ? locator_->runningFolder : locator_->processFolder;
        }
        if (!folder.empty()) {
            agent_->RegisterClient(folder);
        } else {
            agent_->SendClientPatchInstructions(GetSettings().ClientProductCode);
        }
    }
    // Reached only when the agent call did not throw. After a throw the flag stays false, so
    // CheckClient comes back here while HandleException still allows retries.
    unregisteredClientChecked_ = true;
    nextState_ = STATE_CHECK_CLIENT;
}

void Bootstrap::InstallClient()
{
    std::string region = locator_->GetRegion();
    for (char& c : region) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF, which a signed char can hold.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string folder = GetInstallerCommandLine().installpath;
    // A located platform folder overrides the installpath option.
    if (locator_->platformFolderLocated) {
        folder = AppendOstranaFolder(locator_->platformFolder);
    }
    agent_->InstallClient(locator_->GetPatchUrl("patch"), GetSettings().ClientProductCode, locator_->installLocale,
                          region, locator_->platformFolderLocated, folder);
    nextState_ = STATE_UPDATE_CLIENT;
}

void Bootstrap::LaunchClient()
{
    SetZone(ZONE_DONE, 0.0f);
    if (IsSetupMode()) {
        agent_->LaunchClientToInstallGame();
    } else {
        agent_->LaunchClientForGame();
    }
    // Reached only if the launch call returned; after a throw the progress stays at 0 and
    // OnClientLaunchFailed picks the next state.
    SetZone(ZONE_DONE, 1.0f);
    if (controller_) {
        controller_->ReportRunOnStartupChoice();
    }
    nextState_ = STATE_EXITING;
}

}  // namespace Bootstrapper
