// Restarts of the setup program: its new command line, the signature checks
// of what is started, and the start itself.
#include "bootstrapper/bootstrap.h"

#include <sstream>

#include "bootstrapper/command_line.h"
#include "bootstrapper/log.h"
#include "bootstrapper/settings.h"
#include "worker/worker_errors.h"

namespace Bootstrapper {

// Turns a restart request into a new process in two steps. TriggerRestart stores the reason and
// names STATE_TRIGGER_RESTART, so the state machine runs Restart once the current handler has
// returned. Restart lets RestartArguments choose the executable and the command line, and Respawn
// then checks the signature and launches. A successful start leads to STATE_EXITING, while a
// failed one leaves through Raise as an exception that MainLoop hands to HandleException.
std::ostream& RestartReasonName(std::ostream& stream, std::int32_t reason)
{
    switch (reason) {
    case RESTART_RUN_SETUP:
        return stream << "RESTART_RUN_SETUP";
    case RESTART_RUN_ORIGINAL:
        return stream << "RESTART_RUN_ORIGINAL";
    case RESTART_ELEVATE:
        return stream << "RESTART_ELEVATE";
    default:
        return stream << "Unknown";
    }
}

// Only records the request. The calling handler has to return without naming another state,
// because a later write to nextState_ would cancel the restart.
void Bootstrap::TriggerRestart(std::int32_t reason)
{
    std::ostringstream name;
    RestartReasonName(name, reason);
    LogMain(LOG_DEBUG, "Restart triggered with reason: " + name.str());
    restartReason_ = reason;
    nextState_ = STATE_TRIGGER_RESTART;
}

std::vector<std::string> Bootstrap::RestartArguments(std::int32_t reason, std::string* executable, bool* elevate)
{
    const auto& own = GetInstallerCommandLine();
    // The changes go into a copy, so own still shows what this process was started with when the
    // elevation check below reads it.
    InstallerCommandLine options(own);
    options.SetIntArgument(options.cmdverArg, kCommandLineVersion);
    if (!sessionHash_.empty()) {
        options.SetStringArgument(options.sessionArg, sessionHash_);
    }
    if (!perDownloadData_.empty()) {
        options.SetStringArgument(options.metadataArg, perDownloadData_);
    }
    options.SetStringArgument(options.modeArg, IsSetupMode() ? "setup" : "launcher");
    if (!own.installpath.empty()) {
        options.SetStringArgument(options.installpathArg, own.installpath);
    }
    if (!locator_->installLocale.empty()) {
        options.SetStringArgument(options.localeArg, locator_->installLocale);
    }
    if (!locator_->startRegion.empty()) {
        options.SetStringArgument(options.regionArg, locator_->startRegion);
    }
    *elevate = false;
    executable->clear();
    switch (reason) {
    case RESTART_RUN_SETUP:
        *executable = locator_->GetSetupExecutablePath();
        // A processPath that is already known wins over setupPath, so the path of the first
        // program is passed on unchanged. RESTART_RUN_ORIGINAL picks its executable by the same
        // rule.
        options.SetStringArgument(options.processpathArg,
                                  locator_->processPath.empty() ? locator_->setupPath : locator_->processPath);
        break;
    case RESTART_ELEVATE:
        // A process already marked as elevated does not ask again, which keeps a failed elevation
        // from restarting forever. Without an elevated start this case ends in Raise: 35 or 36
        // when a secondary logon is available, 37 when it is not.
        if (!own.elevated && system_.isElevationAvailable()) {
            options.SetBoolArgument(options.elevatedArg, true);
            if (controller_) {
                controller_->SetStayHidden();
            }
            *executable = locator_->setupPath;
            *elevate = true;
        } else if (system_.isSecondaryLogonAvailable()) {
            Raise(GetSettings().IsTarselTool ? 36 : 35);
        } else {
            Raise(37);
        }
        break;
    case RESTART_RUN_ORIGINAL:
        *executable = locator_->processPath.empty() ? locator_->setupPath : locator_->processPath;
        break;
    default:
        break;
    }
    std::vector<std::string> arguments;
    options.GetArguments(arguments);
    return arguments;
}

void Bootstrap::Restart()
{
    std::string executable;
    bool elevate = false;
    const std::vector<std::string> arguments = RestartArguments(restartReason_, &executable, &elevate);
    int errorCode = 0;
    if (Respawn(executable, arguments, elevate, &errorCode)) {
        // MainLoop accepts STATE_EXITING from any handler, so the empty list of next states in
        // this handler's table row still holds.
        nextState_ = STATE_EXITING;
        return;
    }
    // A refused signature arrives here as 17. A launch that failed for another reason leaves 0 and
    // falls through to the choice between 37 and 91.
    if (errorCode != 0) {
        Raise(errorCode);
    }
    Raise(elevate && !system_.isSecondaryLogonAvailable() ? 37 : 91);
}

// Returns true only when the new process was started. On false, errorCode is 17 for a refused
// signature and otherwise untouched, so the caller must set it to 0 first.
bool Bootstrap::Respawn(const std::string& executable, const std::vector<std::string>& arguments, bool elevate,
                        int* errorCode)
{
    auto refuse = [&](const Corvane::Process::SignatureResult& signature) {
        LogMain(LOG_ERROR, "Corvane code signature check failed on '" + executable +
                               "', not launching. Error=" + std::to_string(signature.status) +
                               " OS err details1=" + std::to_string(signature.trustResult) +
                               " OS err details2=" + std::to_string(signature.systemError));
        *errorCode = 17;
        return false;
    };
    const Corvane::Process::SignatureResult signature = system_.verifySignature(executable);
    if (signature.status != Corvane::Process::SignatureResult::kTrusted) {
        return refuse(signature);
    }
    std::ostringstream line;
    line << "Respawning bootstrapper: path=" << executable << " elevate=" << (elevate ? 1 : 0) << " arguments=";
    // The per-download data goes to the log by its length only.
    std::vector<std::string> logged = arguments;
    const std::string metadataPrefix = "--metadata=";
    for (std::string& argument : logged) {
        // Changes only the copy for the log: "--metadata=abcd" is written as "--metadata=<4
        // bytes>", while launch gets the full arguments. The prefix has to match the text that the
        // metadata option produces.
        if (argument.compare(0, metadataPrefix.size(), metadataPrefix) == 0) {
            argument = metadataPrefix + "<" + std::to_string(argument.size() - metadataPrefix.size()) + " bytes>";
        }
    }
    FormatTextList(line, logged);
    LogMain(LOG_INFO, line.str());
    // The start checks again what it runs: a file changed since the check
    // above is refused there, and that is the same signature error.
    Corvane::Process::SignatureResult second;
    // Starts as trusted because launch writes it only when it refuses the file. Any other launch
    // failure then is not mistaken for a signature error below.
    second.status = Corvane::Process::SignatureResult::kTrusted;
    if (system_.launch(executable, arguments, elevate, &second)) {
        return true;
    }
    if (second.status != Corvane::Process::SignatureResult::kTrusted) {
        return refuse(second);
    }
    return false;
}

}  // namespace Bootstrapper
