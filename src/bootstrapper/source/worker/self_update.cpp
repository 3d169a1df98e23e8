// The states that bring files from the content network: the setup
// program itself and the update agent.
#include "bootstrapper/bootstrap.h"

#include "base/file/file.h"
#include "base/text/string.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/gui_controller.h"
#include "bootstrapper/log.h"

namespace Bootstrapper {

// Brings first the setup program and then the agent up to date, as two states that follow each
// other. UpdateBootstrapper downloads a newer setup program if that is allowed, and restarts into
// the one in the product's setup folder when its file version is above kProgramBuild. ExtractAgent
// downloads the agent when it is missing or, in setup mode, older than the remote one. Both end by
// naming the next state or by TriggerRestart, and return right after the latter so that nothing
// overwrites it.
void Bootstrap::UpdateBootstrapper()
{
    if (selfUpdateAllowed_) {
        CreateSelfUpdateTelemetry();
        selfUpdateAttempted_ = true;
        LogMain(LOG_DEBUG, "Checking for bootstrapper updates.");
        // The callback ignores the reported progress and holds the zone at 0; only the download
        // below moves it.
        selfUpdateProduct_->FetchRemoteVersionInfo([this](float) { SetZone(ZONE_REPLACESETUP, 0.0f); });
        if (selfUpdateProduct_->GetInstalledVersion() < selfUpdateProduct_->GetRemoteBuildNumber()) {
            // The update would write into the folder this program runs from, so it is skipped and
            // the flow goes on with the agent.
            if (Corvane::String::EqualsNoCase(locator_->runningFolder.c_str(),
                                              locator_->GetProductSetupFolder().c_str())) {
                LogMain(LOG_WARNING,
                        "We need to patch but are running from the patching location. Continuing without patching.");
                nextState_ = STATE_EXTRACT_AGENT;
                return;
            }
            const bool downloaded =
                selfUpdateProduct_->Download([this](float f) { SetZone(ZONE_REPLACESETUP, f); });
            // The file decides what was installed: read it again.
            locator_->setupVersion = -1;
            // A download that returns false does not stop the flow: it is logged, and the check
            // below still looks at whatever file is in place.
            if (downloaded) {
                const FileVersion version = system_.fileVersion(locator_->GetSetupExecutablePath());
                if (analytics_) {
                    analytics_->ReportSelfPatch(version.parts[3]);
                }
            } else {
                LogMain(LOG_WARNING, "The setup program could not be updated.");
            }
        } else {
            LogMain(LOG_INFO, "We are currently up to date.");
        }
    }
    // Hand over only to a setup program that is there and newer, and never
    // to this one itself.
    const bool runningThere = Corvane::String::EqualsNoCase(locator_->runningFolder.c_str(),
                                                            locator_->GetProductSetupFolder().c_str());
    // Only setup mode hands over. The folder test keeps the program from starting itself again and
    // again.
    if (IsSetupMode() && !runningThere) {
        const std::int32_t there = locator_->GetSetupVersion();
        // Has to be strictly newer: if this is build 100, a file of build 100 is passed over and
        // one of build 101 is started. With equality allowed, two copies of one build could keep
        // handing over to each other.
        if (there > kProgramBuild) {
            TriggerRestart(RESTART_RUN_SETUP);
            return;
        }
        // A newer build was announced (and perhaps placed), but the file
        // there does not say so: whoever reads the log learns why this
        // program carries on.
        if (selfUpdateProduct_ && selfUpdateProduct_->GetRemoteBuildNumber() > kProgramBuild) {
            const std::string path = locator_->GetSetupExecutablePath();
            std::string why = "its version cannot be read";
            // A positive number means the version was read. Otherwise the file test tells a
            // missing file from one whose version cannot be read.
            if (there > 0) {
                why = "it is build " + std::to_string(there) + ", not newer than this one";
            } else if (Corvane::File::Exists(path.c_str()) == Corvane::File::kKindNone) {
                why = "it is not there";
            }
            LogMain(LOG_WARNING, "Not handing over to the setup program '" + path + "': " + why);
        }
    }
    nextState_ = STATE_EXTRACT_AGENT;
}

void Bootstrap::ExtractAgent()
{
    bool missing = true;
    // The agent counts as present only if its executable has a readable version and a versioned
    // executable above 0 is found as well; one without the other leads to a download.
    if (system_.fileVersion(locator_->agentExecutablePath).Read() && locator_->FindHighestExecutableVersion(-1) > 0) {
        missing = false;
    }
    bool download = missing;
    CreateAgentTelemetry();
    if (missing) {
        LogMain(LOG_INFO, "Agent is missing. Will download Agent.");
    } else if (!IsSetupMode()) {
        // Outside setup mode the installed agent is taken as it is, without asking for the remote
        // version.
        agentExtracted_ = true;
    } else {
        agentProduct_->FetchRemoteVersionInfo([](float) {});
        if (agentProduct_->GetInstalledVersion() < agentProduct_->GetRemoteBuildNumber()) {
            LogMain(LOG_INFO, "The installed agent is older than the one remotely available. Will download Agent.");
            download = true;
        } else {
            LogMain(LOG_INFO, "Agent is currently up to date.");
            agentExtracted_ = true;
        }
    }
    if (download) {
        // An agent that was missing gets here without a fetch. After the version comparison above
        // the number is already known and is not fetched twice.
        if (agentProduct_->GetRemoteBuildNumber() == 0) {
            agentProduct_->FetchRemoteVersionInfo([this](float) { SetZone(ZONE_INSTALLAGENT, 0.0f); });
        }
        agentExtracted_ = agentProduct_->Download([this](float f) { SetZone(ZONE_INSTALLAGENT, f); });
        if (agentExtracted_) {
            InitCrashReporting(locator_->agentFolder, kProgramBuild);
        }
        agentUpdateWanted_ = true;
        agentDownloaded_ = true;
    }
    // The removal is tried on every run and also succeeds when there is nothing to remove. If it
    // fails, elevation is requested once: an administrator or an already elevated process carries
    // on to STATE_START_AGENT instead of restarting in a loop.
    if (!system_.removeAgentDebuggerOverride() && !IsAdmin() && !GetInstallerCommandLine().elevated) {
        LogMain(LOG_INFO, "Elevation required: Restarting to fix Image File Execution options.");
        TriggerRestart(RESTART_ELEVATE);
        return;
    }
    nextState_ = STATE_START_AGENT;
}

}  // namespace Bootstrapper
