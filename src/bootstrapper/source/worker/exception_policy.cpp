// What the install flow does with an exception a state raised: go on in
// another state or end the run; and the hand-over to the controller.
#include "bootstrapper/bootstrap.h"

#include <memory>

#include "bootstrapper/log.h"
#include "worker/worker_errors.h"

namespace Bootstrapper {

namespace {

// Ends the run with x: a copy, since x may be the converted exception that
// lives only inside the policy.
[[noreturn]] void EndWith(const BootstrapperException& x)
{
    // Throwing a copy through the base type would slice an AgentException and lose its agent code,
    // so the derived type is tested first.
    if (const auto* agent = dynamic_cast<const AgentException*>(&x)) {
        throw AgentException(*agent);
    }
    throw BootstrapperException(x);
}

}  // namespace

// Either returns with nextState_ set to a recovery state or throws to end the run. The checks go
// from general to specific: disk space, exception count, conversion, code 92, then the state that
// failed.
void Bootstrap::HandleException(const BootstrapperException& e)
{
    LogMain(LOG_ERROR, "Handling exception in state " + StateNameText(currentState_) + ": " + Describe(e));
    // A volume whose free space cannot be read counts as full.
    std::uint64_t freeBytes = 0;
    if (!system_.freeSpace(locator_->platformFolder, &freeBytes)) {
        freeBytes = 0;
    }
    // Tested before the exception itself, so on a nearly full volume any failure is reported as
    // 12, whatever its own code.
    if (freeBytes < kMinimumFreeSpace) {
        Raise(12);
    }
    // The count is raised before the comparison: with a limit of N, N - 1 exceptions can be
    // handled and the Nth ends the run with its unconverted code.
    if (++exceptionCount_ >= kMaximumExceptionCount) {
        if (analytics_) {
            analytics_->ReportError(2, "Exceeded maximum exception count", MakeBootstrapperErrorCode(e.GetCode()));
        }
        EndWith(e);
    }
    Converted c = ConvertException(e);
    if (c.converted && c.exception->GetCode() != e.GetCode()) {
        LogMain(LOG_WARNING, "Exception converted to: " + Describe(*c.exception));
    }
    const BootstrapperException& x = c.converted ? *c.exception : e;
    // Code 92, which also stands for agent codes 1 and 2 after conversion, is handled alike in
    // every state: extract the agent if that has not been done, otherwise try a self-update.
    if (x.GetCode() == 92) {
        if (!agentExtracted_) {
            nextState_ = STATE_EXTRACT_AGENT;
        } else {
            FallBackToSelfUpdate(x);
        }
        return;
    }
    switch (currentState_) {
    case STATE_UPDATE_BOOTSTRAPPER:
    case STATE_EXTRACT_AGENT:
        return FallBackToSelfUpdate(x);
    case STATE_UPDATE_AGENT:
        return OnAgentUpdateFailed(x);
    case STATE_CHECK_CLIENT:
        if (!agentExtracted_) {
            nextState_ = STATE_EXTRACT_AGENT;
            return;
        }
        return FallBackToSelfUpdate(x);
    case STATE_UPDATE_CLIENT:
        return OnClientUpdateFailed(x);
    case STATE_LAUNCH_CLIENT:
        return OnClientLaunchFailed(x);
    case STATE_CHECK_UNREGISTERED_CLIENT:
        // The counter is tested before it is raised, so failures one to four go back to
        // CheckClient and the fifth ends the run, unless the overall exception limit is reached
        // earlier.
        if (unregisteredCheckRetries_ > 3) {
            EndWith(x);
        }
        ++unregisteredCheckRetries_;
        nextState_ = STATE_CHECK_CLIENT;
        return;
    default:
        EndWith(x);
    }
}

// Maps agent codes to the program's own: 2250 becomes 74, 3 becomes 17 and 2 becomes 92, while 900
// stays unconverted. Without a conversion c.exception is null, so callers must test converted
// first. Some codes throw from here and skip recovery altogether.
Bootstrap::Converted Bootstrap::ConvertException(const BootstrapperException& e)
{
    Converted c;
    auto make = [&](int code, ErrorDetails details) {
        c.converted = true;
        // The result is a plain BootstrapperException, so the agent code is gone from it unless
        // the details carry it.
        c.exception = std::make_unique<BootstrapperException>(code, std::move(details));
    };
    if (e.GetCode() == kAgentErrorCode) {
        const int agentCode = e.GetAgentCode();
        if (agentCode >= 800 && agentCode <= 810) {
            EndWith(e);
        }
        if (agentCode == 2602) {
            throw BootstrapperException(13, e.GetDetails());
        }
        if (agentCode >= 2200 && agentCode <= 2299) {
            make(74, {});
        } else if (agentCode == 3) {
            make(17, {});
        } else if (agentCode == 1 || agentCode == 2) {
            make(92, {});
        }
    } else if (e.GetCode() == 75 && !IsSetupMode()) {
        make(77, e.GetDetails());
    }
    return c;
}

void Bootstrap::FallBackToSelfUpdate(const BootstrapperException& x)
{
    // The last recovery step: once a self-update was attempted, or for code 37, the run ends. This
    // only allows the attempt and does not mark it as made.
    if (!selfUpdateAttempted_ && x.GetCode() != 37) {
        selfUpdateAllowed_ = true;
        nextState_ = STATE_UPDATE_BOOTSTRAPPER;
        return;
    }
    EndWith(x);
}

void Bootstrap::OnAgentUpdateFailed(const BootstrapperException& x)
{
    // The first failure is tolerated and the flow goes on with the agent as it is. Later calls,
    // which also come from OnClientOperationFailed, extract the agent and finally fall back to a
    // self-update.
    if (agentUpdateFailed_) {
        if (!agentExtracted_) {
            nextState_ = STATE_EXTRACT_AGENT;
            return;
        }
        return FallBackToSelfUpdate(x);
    }
    LogMain(LOG_WARNING, "Failed to update agent. Continuing on.");
    agentUpdateFailed_ = true;
    nextState_ = STATE_CHECK_CLIENT;
}

void Bootstrap::OnClientOperationFailed(const BootstrapperException& x)
{
    // Setting the flag is what makes UpdateAgent act, since it skips the update otherwise. This
    // step is available only if no agent update was wanted before.
    if (!agentUpdateWanted_) {
        agentUpdateWanted_ = true;
        nextState_ = STATE_UPDATE_AGENT;
        agent_->ResetAgentError();
        return;
    }
    if (agentUpdateFailed_) {
        return OnAgentUpdateFailed(x);
    }
    FallBackToSelfUpdate(x);
}

void Bootstrap::OnClientUpdateFailed(const BootstrapperException& x)
{
    // After a first failed update the launch is still tried, as an installed client may start
    // without it; only a second failure moves on to repairing the agent.
    if (clientUpdateFailed_) {
        return OnClientOperationFailed(x);
    }
    clientUpdateFailed_ = true;
    nextState_ = STATE_LAUNCH_CLIENT;
}

void Bootstrap::OnClientLaunchFailed(const BootstrapperException& x)
{
    // Checked before any retry, and raised as 37, the code for which FallBackToSelfUpdate refuses
    // a self-update.
    if (!system_.isSecondaryLogonAvailable()) {
        Raise(37);
    }
    if (!clientUpdated_) {
        nextState_ = STATE_UPDATE_CLIENT;
        return;
    }
    OnClientOperationFailed(x);
}

void Bootstrap::PostExceptionToController(const BootstrapperException& e)
{
    LogMain(LOG_ERROR, "Posting exception to controller: " + Describe(e));
    // Without a controller the error is only logged.
    if (controller_) {
        controller_->PostError(MakeErrorCode(e), DescribeErrorForScreen(e), e.GetShowMessageBox());
    }
}

// Each case ends by throwing, so none needs a break; a new case that returned normally would fall
// into the next. The text is kept only for the file, directory and default cases.
void Bootstrap::ThrowUpdateError(ProductError code, const std::string& text)
{
    switch (code) {
    case ProductError::Network:
    case ProductError::Sync:
        Raise(41);
    case ProductError::Cdn:
        Raise(40);
    case ProductError::Update:
    case ProductError::Config:
        Raise(74);
    case ProductError::File:
        Raise(52, {{"file", text}});
    case ProductError::Directory:
        Raise(50, {{"directory", text}});
    case ProductError::DirectoryAccess:
        Raise(15, {{"directory", text}});
    case ProductError::DiskFull:
        Raise(12);
    default:
        Raise(2000, {{"message", text}});
    }
}

}  // namespace Bootstrapper
