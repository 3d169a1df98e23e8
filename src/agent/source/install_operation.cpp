/*
 * Drives the install or update of one product through create, form, status, cancel and finished
 * states and turns the agent's replies into events. GetNextStep decides whether a pass sends a
 * request, reports or ends; the reply handlers then set state, progress and reportFlags, which
 * Report reads. In reportFlags, 1 is changed game data, 2 progress, 4 playable and 8 a started
 * install, while 16 matches no event and just makes the flags non-zero so that Report runs.
 * SetFinished resets what a run leaves behind, so events that need those values must be raised
 * before it.
 */
#include "agent/operations.h"
#include "agent/reply_formats.h"
#include "crv_json/readers.h"

namespace Agent {

// The last base argument, false, leaves this operation open to GameResource::StopAll. freshInstall
// records that the product was absent when the run began.
InstallOperation::InstallOperation(const std::string& uidText, std::shared_ptr<GameData> data, bool create)
    : Operation(uidText, create, false), gameData(std::move(data)), form(new InstallForm), progress(new InstallProgressInfo) {
    freshInstall = !IsInstalled();
}

bool InstallOperation::IsInstalled() {
    auto handle = gameData->Lock();
    return handle.GetStatus().installed;
}

// A finished operation goes back to create, and if the product is not installed, what the last run
// left is dropped first. From the cancel state it returns to polling status, and in the form state
// it just runs at once so that the answer can be sent.
void InstallOperation::Start() {
    cancelRequested = false;
    if (state == OPSTATE_FINISHED) {
        if (!IsInstalled()) {
            {
                auto handle = gameData->Lock();
                handle.GetLocalRequestInfo() = LocalRequestInfo();
            }
            form.Assign(new InstallForm);
            // With the URL empty, GetNextStep reports instead of sending, and Report raises
            // OnInstallPending until a new URL has been set.
            instructionsPatchUrl.clear();
            progress.Assign(new InstallProgressInfo);
            freshInstall = true;
            pausedReported = false;
        }
        state = OPSTATE_CREATE;
        TriggerNow();
    } else if (state == OPSTATE_CANCEL) {
        state = OPSTATE_STATUS;
        TriggerNow();
    } else if (state == OPSTATE_FORM) {
        TriggerNow();
    }
}

void InstallOperation::ReadForm(const ParsedData& reply) {
    auto member = reply.object.Find("form");
    if (!member || !member->IsObject()) return;
    ParseInstallForm(member->AsObject(), form.Get());
}

void InstallOperation::BuildCreateRequest(AgentRequest& request) {
    request.method = "POST";
    request.path = RequestPath();
    ParsedData builder;
    builder.SetString("uid", uid);
    // An installed product sends its uid alone. Otherwise the array goes by position: a disk
    // install of uid abc with dataset x gives disk, win, abc, x.
    if (!IsInstalled()) {
        builder.SetString("instructions_patch_url", instructionsPatchUrl);
        builder.SetString("instructions_product", instructionsProduct);
        builder.SetStringArray("instructions_dataset",
                               {installType == INSTALL_TYPE_DISK ? "disk" : "torrent", "win", uid, instructionsDataset});
    }
    builder.Write(body);
    request.body = body;
}

void InstallOperation::BuildFormRequest(AgentRequest& request) {
    request.method = "POST";
    request.path = responseUri;
    {
        auto handle = gameData->Lock();
        WriteInstallFormAnswer(body, handle.GetLocalRequestInfo());
    }
    request.body = body;
}

int InstallOperation::GetNextStep() {
    // A 200 reply to create or form parks the move to status in pendingState, so the Report for
    // that reply still sees the old state. The move is made here, at the start of the next pass.
    if (pendingState == OPSTATE_STATUS && state < OPSTATE_STATUS) {
        pendingState = 0;
        state = OPSTATE_STATUS;
    }
    switch (state) {
        case OPSTATE_CREATE:
            if (!IsInstalled() && instructionsPatchUrl.empty()) return MSGSTATE_REPORT;
            return MSGSTATE_SEND;
        case OPSTATE_STATUS:
            // The last status reply already showed the end, so no further request goes out.
            // MSGSTATE_REPORT lets Report see the same progress state and raise the completion
            // events before SetFinished sets it to 1000.
            if (progress->state == 1004 || progress->state == 1200) {
                state = OPSTATE_FINISHED;
                if (policyHandler) policyHandler->TriggerNow(gameData->GetKey());
                return MSGSTATE_REPORT;
            }
            return MSGSTATE_SEND;
        case OPSTATE_FINISHED: SetFinished(); return MSGSTATE_DONE;
        default: return MSGSTATE_SEND;
    }
}

void InstallOperation::OnCreateReply(int httpStatus, const ParsedData& reply) {
    if (httpStatus == 200) {
        pendingState = OPSTATE_STATUS;
        SetInterval(500);
    } else if (httpStatus == 201) {
        state = OPSTATE_FORM;
        ReadForm(reply);
    }
    ReadResponseUri(reply);
    reportFlags |= 16;
}

void InstallOperation::OnAttachReply(int httpStatus, const ParsedData& reply) {
    if (httpStatus == 201) {
        state = OPSTATE_FORM;
        ReadForm(reply);
    } else if (httpStatus == 200) {
        state = OPSTATE_STATUS;
        SetInterval(500);
        OnStatusReply(200, reply);
    }
    reportFlags |= 16;
}

void InstallOperation::OnFormReply(int httpStatus, const ParsedData& reply) {
    if (httpStatus == 200) {
        reportFlags |= 8;
        pendingState = OPSTATE_STATUS;
        SetInterval(500);
    } else {
        ReadForm(reply);
        SetInterval(kIdleInterval);
    }
    reportFlags |= 16;
}

void InstallOperation::OnStatusReply(int httpStatus, const ParsedData& reply) {
    if (UpdateInstallProgress(reply.object, progress.Get())) reportFlags |= 2;
    auto handle = gameData->Lock();
    bool playable = false;
    // Compared before UpdateGameStatus is handed the same status to change; afterwards the old
    // playable value could be gone.
    if (Bootstrapper::ReadJsonBool(reply.object, "playable", playable) && playable != handle.GetStatus().playable)
        reportFlags |= 4;
    if (UpdateGameStatus(reply.object, &handle.GetStatus())) reportFlags |= 1;
}

// SetFinished zeroes both fractions, so they are saved and put back, which keeps them readable
// until SetFinished next runs.
void InstallOperation::OnCancelReply(int httpStatus, const ParsedData& reply) {
    const double fraction = progress->progress;
    const double playable = progress->playable_progress;
    SetFinished();
    progress->progress = fraction;
    progress->playable_progress = playable;
    reportFlags = 1;
}

void InstallOperation::SetFinished() {
    pendingState = 0;
    state = OPSTATE_FINISHED;
    InstallProgressInfo& p = *progress.Get();
    // Leaving 1004 or 1200 here would make GetNextStep treat the next run as already complete.
    p.state = 1000;
    p.download_rate = 0;
    p.download_remaining = 0;
    p.progress = 0.0;
    p.playable_progress = 0.0;
    p.time_playable = 0;
    p.time_complete = 0;
    p.update_applied = false;
    p.critical_update = false;
    freshInstall = !IsInstalled();
    pausedReported = false;
    SetInterval(GetIdleInterval());
}

bool InstallOperation::OnError(AgentEvents& events, const ParsedData& reply, int code) {
    // Raised before SetFinished, which works out freshInstall anew. Returning false lets
    // OperationMessage go on to raise the general error event.
    events.OnUpdateStopped(uid, freshInstall);
    SetFinished();
    lastReportedStatus = 0;
    events.OnOperationStatus(uid, AGENT_OP_UPDATE, OPSTATUS_FINISHED);
    events.OnProgress(uid, progress, false);
    return false;
}

void InstallOperation::Report(AgentEvents& events) {
    if (state == OPSTATE_CREATE && instructionsPatchUrl.empty()) events.OnInstallPending(uid);
    if (state == OPSTATE_FORM) events.OnInstallForm(uid, form);
    InstallProgressInfo& p = *progress.Get();
    if (state == OPSTATE_STATUS) {
        if (reportFlags & 2) events.OnProgress(uid, progress, false);
        if (reportFlags & 1) events.OnGameDataChanged(uid, gameData);
        if (reportFlags & 4) events.OnPlayableChanged(uid);
        const bool paused = p.state == 1002 && !freshInstall;
        if (paused != pausedReported) {
            pausedReported = paused;
            if (paused) events.OnPaused(uid); else events.OnResumed(uid);
        }
        if (p.state == 1003 && !IsInstalled() && policyHandler) policyHandler->TriggerNow(gameData->GetKey());
        if (p.error != p.previous_error) {
            // Going from error 5 to 7 clears 5 and then reports 7; going from 7 to 0 only clears
            // 7.
            if (p.previous_error != 0) events.OnErrorCleared(uid, p.previous_error);
            if (p.error != 0) {
                AgentErrorData data;
                data.target = uid;
                data.code = p.error;
                data.details = p.error_details;
                // Trims white space: for a space, "disk full" and a newline, first is 1 and last
                // is 9, so nine characters are kept. Text of white space alone gives npos, on
                // which substr would throw.
                const auto first = p.error_message.find_first_not_of(" \t\r\n\f\v");
                const auto last = p.error_message.find_last_not_of(" \t\r\n\f\v");
                data.message = first == std::string::npos ? "" : p.error_message.substr(first, last - first + 1);
                data.flag = IsInstalled();
                events.OnError(data);
            }
            // Reported once per change.
            p.previous_error = p.error;
        }
    }
    if (reportFlags & 8) events.OnInstallStarted(uid);
    if (state >= OPSTATE_STATUS) {
        int status = OPSTATUS_RUNNING;
        if (p.state == 1004 || p.state == 1200) {
            state = OPSTATE_FINISHED;
            std::string version;
            {
                auto handle = gameData->Lock();
                version = handle.GetStatus().current_version;
            }
            // freshInstall must be passed on before the SetFinished call below recomputes it, or a
            // first install that has just succeeded would be announced as an update.
            events.OnUpdateComplete(uid, version, freshInstall);
            if (policyHandler) policyHandler->TriggerNow(gameData->GetKey());
        }
        if (state == OPSTATE_FINISHED || state == OPSTATE_CANCEL)
            status = cancelRequested ? OPSTATUS_CANCELLED : OPSTATUS_FINISHED;
        if (status != lastReportedStatus) {
            lastReportedStatus = status;
            events.OnOperationStatus(uid, AGENT_OP_UPDATE, static_cast<OperationStatus>(status));
        }
        if ((p.state == 1001 || p.state == 1002 || p.state == 1003 || p.state == 1005) && status == OPSTATUS_RUNNING &&
            !updateStartedReported) {
            updateStartedReported = true;
            events.OnUpdateStarted(uid, freshInstall);
        }
        if (state == OPSTATE_FINISHED || state == OPSTATE_CANCEL) SetFinished();
    }
}

// Starts in attach, where RequestPath returns responseUri, so this update is followed at a fixed
// path with no create request first.
AgentUpdateOperation::AgentUpdateOperation() : InstallOperation(kAgentUid, std::make_shared<GameData>(kAgentUid), false) {
    responseUri = "/agent";
}

}  // namespace Agent
