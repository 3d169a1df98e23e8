/*
 * Holds the remaining operation kinds, each a variation on create, poll status and finish. Reply
 * handlers move state, set the poll interval and mark reportFlags; Report then turns state and
 * flags into events. Version, backfill and shortcut operations go back to create when they run
 * again after finishing, a registration starts over when new instructions arrive, and the game
 * session operation returns to create while sessions wait in its queue. Version, backfill and
 * register operations also trigger the policy under the game data's key when a result calls for a
 * fresh status.
 */
#include "agent/operations.h"
#include "agent/reply_formats.h"
#include "base/log/log.h"
#include "crv_json/readers.h"

namespace Agent {

namespace {
constexpr ostr::log::Source kMain("Main");
}

RegisterOperation::RegisterOperation(const std::string& uidText, std::shared_ptr<GameData> data)
    : Operation(uidText, true, false), gameData(std::move(data)) {}

// which 0 sets the URL and 1 the JSON text. The first call after a finished registration clears
// both along with the last result, so whichever is not set again stays empty. While a registration
// is under way, calls are ignored.
void RegisterOperation::SetInstructions(int which, const std::string& text) {
    if (state == OPSTATE_FINISHED) {
        instructionsUrl.clear();
        instructionsJson.clear();
        resultUri.clear();
        registrationStatus = 0;
        bodyRefused_ = false;
        state = OPSTATE_CREATE;
    }
    if (state != OPSTATE_CREATE) return;
    if (which == 0) instructionsUrl = text;
    if (which == 1) instructionsJson = text;
    TriggerNow();
}

int RegisterOperation::GetNextStep() {
    if (state == OPSTATE_CREATE) {
        // Instructions that are not one JSON object are never sent: the registration ends.
        std::string text;
        if (!WriteRegisterBody(text, instructionsUrl, instructionsJson, includeUid, uid)) {
            OSTR_LOG(kMain, ostr::log::kError) << "Registration instructions are not a JSON object, not sent";
            SetInterval(GetIdleInterval());
            SetFinished();
            bodyRefused_ = true;
            return MSGSTATE_REPORT;
        }
    }
    return Operation::GetNextStep();
}

void RegisterOperation::BuildCreateRequest(AgentRequest& request) {
    request.method = "POST";
    request.path = RequestPath();
    // The result is not checked because GetNextStep has already tried the same fields and ends the
    // registration if they are refused.
    WriteRegisterBody(body, instructionsUrl, instructionsJson, includeUid, uid);
    request.body = body;
}

// With a response_uri the result comes later and is polled for every 500 ms; without one this
// reply is itself read as the result.
void RegisterOperation::OnCreateReply(int httpStatus, const ParsedData& reply) {
    std::string uri;
    if (Bootstrapper::ReadJsonString(reply.object, "response_uri", uri)) {
        ReadResponseUri(reply);
        state = OPSTATE_STATUS;
        SetInterval(500);
    } else {
        OnResult(reply);
    }
    reportFlags = 2;
}

void RegisterOperation::OnStatusReply(int httpStatus, const ParsedData& reply) {
    // Starting at 1008 keeps a reply without a status out of both branches, so polling goes on
    // with no report.
    int status = 1008;
    const bool present = Bootstrapper::ReadJsonInt(reply.object, "status", status);
    if (present && status == 1008) {
        registrationStatus = 1008;
        reportFlags = 16;
    } else if (status == 1009) {
        OnResult(reply);
        SetInterval(GetIdleInterval());
        reportFlags = 2;
    }
}

void RegisterOperation::OnResult(const ParsedData& reply) {
    state = OPSTATE_FINISHED;
    if (!Bootstrapper::ReadJsonString(reply.object, "result_uri", resultUri)) return;
    {
        auto handle = gameData->Lock();
        // While valid is false, GameMessage does not announce the product as having become
        // playable.
        handle.GetStatus().valid = false;
    }
    if (policyHandler) {
        policyHandler->TriggerNow(PolicyKey("games list policy"));
        policyHandler->TriggerNow(gameData->GetKey());
    }
}

void RegisterOperation::Report(AgentEvents& events) {
    if (state == OPSTATE_FINISHED) {
        events.OnOperationStatus(uid, AGENT_OP_REGISTER, OPSTATUS_FINISHED);
        return;
    }
    if (registrationStatus == 1008) events.OnRegistrationCode(uid, 1008);
    events.OnOperationStatus(uid, AGENT_OP_REGISTER, OPSTATUS_RUNNING);
}

bool RegisterOperation::OnError(AgentEvents& events, const ParsedData& reply, int code) {
    SetFinished();
    events.OnOperationStatus(uid, AGENT_OP_REGISTER, OPSTATUS_FINISHED);
    // True stops OperationMessage from raising OnError, so listeners get the finished status and
    // no error event.
    return true;
}

VersionOperation::VersionOperation(const std::string& uidText, bool create, std::shared_ptr<GameData> data)
    : Operation(uidText, create, true), gameData(std::move(data)) {}

// An operation in create is already due to ask, so it needs no trigger. A finished one is set back
// to create; in attach or status the trigger just brings the next request forward.
void VersionOperation::Refresh() {
    if (state == OPSTATE_CREATE) return;
    if (state == OPSTATE_FINISHED) state = OPSTATE_CREATE;
    TriggerNow();
}

int VersionOperation::GetNextStep() {
    {
        auto handle = gameData->Lock();
        if (!handle.GetStatus().installed || handle.GetStatus().update_method == UPDATE_METHOD_NONE) return MSGSTATE_DONE;
    }
    // OperationMessage builds no request for the finished state, so a later run has to return to
    // create.
    if (state == OPSTATE_FINISHED) state = OPSTATE_CREATE;
    return MSGSTATE_SEND;
}

void VersionOperation::OnCreateReply(int httpStatus, const ParsedData& reply) {
    if (httpStatus != 200) return;
    state = OPSTATE_STATUS;
    SetInterval(200);
    ReadResponseUri(reply);
}

void VersionOperation::OnStatusReply(int httpStatus, const ParsedData& reply) {
    int progressState = 0;
    // Until state reaches 1004 nothing is recorded and the polling every 200 ms goes on.
    if (!Bootstrapper::ReadJsonInt(reply.object, "state", progressState) || progressState != 1004) return;
    bool playable = false;
    if (Bootstrapper::ReadJsonBool(reply.object, "playable", playable) && !playable) reportFlags |= 4;
    bool rebase = false;
    std::string localVersion;
    Bootstrapper::ReadJsonBool(reply.object, "needs_rebase", rebase);
    Bootstrapper::ReadJsonString(reply.object, "local_version", localVersion);
    bool changed = false;
    bool pollNow = false;
    {
        auto handle = gameData->Lock();
        const GameStatus& s = handle.GetStatus();
        // Worked out before UpdateGameStatus changes the status. A field missing from the reply
        // counts as false or empty here, so its absence can also cause a fetch.
        pollNow = s.playable != playable || s.local_version != localVersion || s.needs_rebase != rebase;
        changed = UpdateGameStatus(reply.object, &handle.GetStatus());
    }
    if (pollNow && policyHandler) policyHandler->TriggerNow(gameData->GetKey());
    if (changed) reportFlags |= 1;
    SetFinished();
    // Set after SetFinished so that this is the interval that stays: 3600000 ms, one hour until
    // the next check.
    SetInterval(3600000);
}

void VersionOperation::Report(AgentEvents& events) {
    if (reportFlags & 1) events.OnGameDataChanged(uid, gameData);
    if (reportFlags & 4) {
        std::string version;
        {
            auto handle = gameData->Lock();
            version = handle.GetStatus().current_version;
        }
        events.OnVersionInfo(uid, version);
    }
}

bool VersionOperation::OnError(AgentEvents& events, const ParsedData& reply, int code) {
    SetFinished();
    // 2426 counts as handled, so OperationMessage raises no error event for it.
    if (code == 2426) return true;
    SetInterval(3600000);
    return false;
}

BackfillOperation::BackfillOperation(const std::string& uidText, std::shared_ptr<GameData> data, bool create)
    : Operation(uidText, create, true), gameData(std::move(data)), progress(new InstallProgressInfo) {}

void BackfillOperation::BuildCreateRequest(AgentRequest& request) {
    request.method = "POST";
    ParsedData builder;
    // While progress holds an error, the POST goes to responseUri and lifts the pause there
    // instead of asking for a new download.
    if (progress->error != 0) {
        request.path = responseUri;
        body = "{\"paused\":false}";
    } else {
        request.path = RequestPath();
        builder.SetString("uid", uid);
        builder.SetBool("background_download", enabled);
        builder.Write(body);
    }
    request.body = body;
}

int BackfillOperation::GetNextStep() {
    {
        auto handle = gameData->Lock();
        if (!handle.GetStatus().installed) return MSGSTATE_DONE;
    }
    if (state == OPSTATE_FINISHED) state = OPSTATE_CREATE;
    return MSGSTATE_SEND;
}

void BackfillOperation::OnCreateReply(int httpStatus, const ParsedData& reply) {
    if (httpStatus == 200) {
        state = OPSTATE_STATUS;
        SetInterval(500);
    }
    ReadResponseUri(reply);
    reportFlags |= 16;
}

void BackfillOperation::OnStatusReply(int httpStatus, const ParsedData& reply) {
    // Tests the state from the previous reply, before the next line takes in the new one: a
    // download seen at 1200 is ended on the following poll.
    if (progress->state == 1200) SetFinished();
    if (UpdateInstallProgress(reply.object, progress.Get())) reportFlags |= 2;
    {
        auto handle = gameData->Lock();
        if (UpdateGameStatus(reply.object, &handle.GetStatus())) reportFlags |= 1;
    }
    if (progress->state == 1009) {
        if (policyHandler) policyHandler->TriggerNow(gameData->GetKey());
        SetFinished();
    }
    if (progress->state == 1100) state = OPSTATE_FINISHED;
}

void BackfillOperation::SetFinished() {
    // Cleared so that Report does not raise OnErrorCleared for a download that has ended.
    progress->previous_error = 0;
    state = OPSTATE_FINISHED;
    SetInterval(GetIdleInterval());
}

void BackfillOperation::Report(AgentEvents& events) {
    int status = OPSTATUS_RUNNING;
    if (state == OPSTATE_FINISHED || state == OPSTATE_CANCEL)
        status = cancelRequested ? OPSTATUS_CANCELLED : OPSTATUS_FINISHED;
    // The started and complete events sit inside this check, so a poll that changes nothing does
    // not repeat them.
    if (status != lastReportedStatus) {
        lastReportedStatus = status;
        events.OnOperationStatus(uid, AGENT_OP_BACKFILL, static_cast<OperationStatus>(status));
        if (status == OPSTATUS_RUNNING) events.OnBackgroundDownloadStarted(uid);
        if (state == OPSTATE_FINISHED) events.OnBackgroundDownloadComplete(uid);
    }
    if (state >= OPSTATE_STATUS) {
        if (reportFlags & 2) events.OnProgress(uid, progress, true);
        if (reportFlags & 1) events.OnGameDataChanged(uid, gameData);
    }
    // An error on a download that is not paused raises no event here.
    if (progress->error > 0 && progress->paused) {
        AgentErrorData data;
        data.target = uid;
        data.code = progress->error;
        events.OnError(data);
    } else if (progress->error == 0 && progress->previous_error > 0) {
        events.OnErrorCleared(uid, progress->previous_error);
    }
}

bool BackfillOperation::OnError(AgentEvents& events, const ParsedData& reply, int code) {
    SetFinished();
    lastReportedStatus = 0;
    events.OnOperationStatus(uid, AGENT_OP_BACKFILL, OPSTATUS_FINISHED);
    events.OnProgress(uid, progress, true);
    return false;
}

ExecuteOperation::ExecuteOperation(const std::string& uidText, bool create) : Operation(uidText, create, true) {}

void ExecuteOperation::SendNextSession() {
    if (queuedSessions.empty()) return;
    state = OPSTATE_CREATE;
    TriggerNow();
}

int ExecuteOperation::GetNextStep() {
    // Nothing queued to create: never build a request from an empty queue.
    if (state == OPSTATE_CREATE && queuedSessions.empty()) return MSGSTATE_DONE;
    return Operation::GetNextStep();
}

void ExecuteOperation::BuildCreateRequest(AgentRequest& request) {
    request.method = "POST";
    request.path = RequestPath();
    ParsedData builder;
    builder.SetString("uid", uid);
    // The front session stays queued until the create reply is 200, so a failed request does not
    // lose it.
    if (!queuedSessions.empty() && !queuedSessions.front()->launch_arguments.empty())
        builder.SetStringArray("launch_arguments", queuedSessions.front()->launch_arguments);
    builder.Write(body);
    request.body = body;
}

void ExecuteOperation::OnCreateReply(int httpStatus, const ParsedData& reply) {
    if (httpStatus == 200) {
        if (!queuedSessions.empty()) queuedSessions.pop_front();
        state = OPSTATE_STATUS;
        SetInterval(5000);
        // Comes after the move to status so that waiting sessions win: with two queued, the first
        // 200 reply pops one and returns to create, the second empties the queue and stays in
        // status, polled every 5000 ms.
        SendNextSession();
    }
    ReadResponseUri(reply);
    reportFlags |= 16;
}

// The list is built apart and then replaces the old one, so a session missing from the reply is
// gone. Members that are not objects, do not parse or have no positive pid are left out.
void ExecuteOperation::ReadSessions(const ParsedData& reply) {
    std::vector<Corvane::Lock::RefPtr<GameSession>> sessions;
    for (const std::string& name : reply.names) {
        auto member = reply.object.Find(name);
        if (!member || !member->IsObject()) continue;
        Corvane::Lock::RefPtr<GameSession> session(new GameSession);
        if (ParseGameSession(member->AsObject(), session.Get()) && session->pid > 0) sessions.push_back(session);
    }
    runningSessions = std::move(sessions);
}

void ExecuteOperation::OnAttachReply(int httpStatus, const ParsedData& reply) {
    if (httpStatus != 200) return;
    ReadSessions(reply);
    // With no session found the operation stays in attach, reports nothing and looks again on a
    // later run.
    if (!runningSessions.empty()) {
        state = OPSTATE_STATUS;
        SetInterval(5000);
        reportFlags |= 1;
    }
}

void ExecuteOperation::OnStatusReply(int httpStatus, const ParsedData& reply) {
    ReadSessions(reply);
    if (runningSessions.empty()) {
        reportFlags |= 16;
        state = OPSTATE_FINISHED;
    }
}

// Not found is taken to mean that no session is running, so the operation ends. The base version
// would go back to create, which here stands for launching a game.
int ExecuteOperation::OnNotFound() {
    runningSessions.clear();
    state = OPSTATE_FINISHED;
    SetInterval(GetIdleInterval());
    return MSGSTATE_REPORT;
}

void ExecuteOperation::Report(AgentEvents& events) {
    events.OnOperationStatus(uid, AGENT_OP_GAMESESSION,
                             state == OPSTATE_FINISHED ? OPSTATUS_FINISHED : OPSTATUS_RUNNING);
}

UninstallOperation::UninstallOperation(const std::string& uidText, std::shared_ptr<GameData> data, bool create)
    : Operation(uidText, create, true), path("/game/" + EncodePathSegment(uidText)), gameData(std::move(data)) {}

int UninstallOperation::GetNextStep() {
    // After a 404 the error was reported once; nothing more is sent.
    if (state == OPSTATE_NOT_FOUND) return MSGSTATE_DONE;
    return Operation::GetNextStep();
}

// Creating an uninstall is a DELETE on the product's own path, not on RequestPath, which would
// give GetPath in this state.
void UninstallOperation::BuildCreateRequest(AgentRequest& request) {
    request.method = "DELETE";
    request.path = path;
    request.body.clear();
}

void UninstallOperation::OnCreateReply(int httpStatus, const ParsedData& reply) {
    std::string uri;
    if (Bootstrapper::ReadJsonString(reply.object, "response_uri", uri)) {
        ReadResponseUri(reply);
        state = OPSTATE_STATUS;
        SetInterval(1000);
    } else if (httpStatus == 200) {
        // Without a response_uri there is nothing to poll, so a 200 ends the operation at once.
        // gameData is left alone on this path, and Report checks it before announcing the
        // uninstall.
        state = OPSTATE_FINISHED;
    }
    reportFlags |= 1;
}

void UninstallOperation::OnStatusReply(int httpStatus, const ParsedData& reply) {
    bool complete = false;
    if (!Bootstrapper::ReadJsonBool(reply.object, "uninstall_complete", complete)) return;
    if (complete) {
        state = OPSTATE_FINISHED;
        // Both the status and the requested settings go back to defaults, so a later install does
        // not inherit them. The interval is set further down, once the handle is out of scope.
        auto handle = gameData->Lock();
        handle.GetStatus() = GameStatus();
        handle.GetLocalRequestInfo() = LocalRequestInfo();
    }
    if (complete) SetInterval(GetIdleInterval());
    reportFlags = 2;
}

int UninstallOperation::OnNotFound() {
    // This state makes Report raise 2421 and GetNextStep stop, where the base version would send
    // the same DELETE again.
    state = OPSTATE_NOT_FOUND;
    auto handle = gameData->Lock();
    handle.GetStatus() = GameStatus();
    handle.GetLocalRequestInfo() = LocalRequestInfo();
    return MSGSTATE_REPORT;
}

void UninstallOperation::Report(AgentEvents& events) {
    if (state == OPSTATE_FINISHED) {
        bool installed = false;
        {
            auto handle = gameData->Lock();
            installed = handle.GetStatus().installed;
        }
        if (!installed) events.OnUninstallComplete(uid);
    } else if (state == OPSTATE_NOT_FOUND) {
        AgentErrorData data;
        data.target = uid;
        data.code = 2421;
        events.OnError(data);
    }
}

DeleteInstallResourceOperation::DeleteInstallResourceOperation(const std::string& uidText, bool create)
    : Operation(uidText, create, true), path("/install/" + EncodePathSegment(uidText)) {}

// A resource that is not there needs no deleting. The base version would return to create and send
// the same DELETE again.
int DeleteInstallResourceOperation::OnNotFound() { return MSGSTATE_DONE; }

void DeleteInstallResourceOperation::BuildCreateRequest(AgentRequest& request) {
    request.method = "DELETE";
    request.path = path;
    request.body.clear();
}

CreateShortcutOperation::CreateShortcutOperation(const std::string& uidText, bool create)
    : Operation(uidText, create, true) {}

int CreateShortcutOperation::GetNextStep() {
    // Lets one operation make a shortcut again on a later run, since no request is built for the
    // finished state.
    if (state == OPSTATE_FINISHED) state = OPSTATE_CREATE;
    return MSGSTATE_SEND;
}

void CreateShortcutOperation::BuildCreateRequest(AgentRequest& request) {
    request.method = "POST";
    request.path = RequestPath();
    ParsedData builder;
    builder.SetString("uid", uid);
    builder.SetString("title", title);
    builder.Write(body);
    request.body = body;
}

IgnoredOperation::IgnoredOperation(const std::string& uidText, AgentOpType standsFor)
    : Operation(uidText, false, true), standsFor_(standsFor) {
    // Replaces the attach state set by the base constructor, so OperationMessage has no request to
    // build for it. standsFor_ keeps the type it takes the place of.
    state = OPSTATE_FINISHED;
}

}  // namespace Agent
