/*
 * Carries single exchanges with the agent: a message builds a request, takes in the reply and sets
 * its own state to say whether a report follows. A SimpleMessage holds one fixed request and a
 * completion callback, a GameListMessage refreshes the product list and the status paths, and an
 * OperationMessage is a thin adapter that hands each step to an Operation according to that
 * operation's state. The operation's handlers answer through reportFlags.
 */
#include "agent/messages.h"

#include "agent/agent_manager_impl.h"
#include "agent/operation.h"
#include "agent/reply_formats.h"
#include "crv_json/readers.h"

namespace Agent {

// Both ranges include their ends: 2100 and 3003 count, 2099 and 3004 do not.
bool IsAgentErrorCode(int code) { return (code >= 1 && code <= 3) || (code >= 2100 && code <= 3003); }

void BaseMessage::BuildRequest(AgentRequest& request) {
    request.method = "GET";
    request.path = GetPath();
    request.body.clear();
}

void BaseMessage::OnAgentError(AgentEvents& events, const ParsedData& reply) {
    int code = 0;
    if (!Bootstrapper::ReadJsonInt(reply.object, "error", code)) return;
    AgentErrorData data;
    data.code = code;
    ReadJsonStringMap(reply.object, "error_details", &data.details);
    events.OnError(data);
}

SimpleMessage::SimpleMessage(const std::string& path, const std::string& method, const std::string& body,
                             std::function<void(int)> done)
    : path_(path), method_(method), body_(body), done_(std::move(done)) {}

void SimpleMessage::BuildRequest(AgentRequest& request) {
    request.method = method_;
    request.path = path_;
    request.body = body_;
}

void SimpleMessage::OnSuccess(int httpStatus, const ParsedData& reply) {
    result_ = 0;
    state = MSGSTATE_DONE;
}

// The code is kept in result_ for OnComplete to pass to the callback; the base call then raises
// the event.
void SimpleMessage::OnAgentError(AgentEvents& events, const ParsedData& reply) {
    Bootstrapper::ReadJsonInt(reply.object, "error", result_);
    BaseMessage::OnAgentError(events, reply);
}

void SimpleMessage::OnComplete() {
    if (completed_) return;
    // Set before the callback runs, so a second call, even one made from inside it, does nothing.
    completed_ = true;
    if (done_) done_(result_);
}

void GameListMessage::OnSuccess(int httpStatus, const ParsedData& reply) {
    // The list is rebuilt from each reply, so a product missing from it drops out of products_;
    // its resource is not touched here.
    products_.clear();
    std::vector<std::pair<std::string, std::string>> list;
    ReadGameList(reply.object, &list);
    for (const auto& [uid, link] : list) {
        products_.push_back(uid);
        Corvane::Lock::RefPtr<GameResource> resource;
        manager_->GetGameResource(resource, uid);
        if (resource->GetStatusPath() != link) resource->SetStatusPath(link);
    }
    state = MSGSTATE_REPORT;
}

OperationMessage::OperationMessage(Operation* operation) : operation_(operation) {}
OperationMessage::~OperationMessage() = default;

std::string OperationMessage::GetPath() { return operation_->RequestPath(); }

void OperationMessage::BuildRequest(AgentRequest& request) {
    switch (operation_->state) {
        case OPSTATE_CREATE: operation_->BuildCreateRequest(request); break;
        case OPSTATE_ATTACH: operation_->BuildAttachRequest(request); break;
        case OPSTATE_FORM: operation_->BuildFormRequest(request); break;
        case OPSTATE_STATUS: operation_->BuildStatusRequest(request); break;
        case OPSTATE_CANCEL: operation_->BuildCancelRequest(request); break;
        default: break;
    }
}

void OperationMessage::OnSuccess(int httpStatus, const ParsedData& reply) {
    Operation& op = *operation_.Get();
    // Cleared first because handlers such as OnStatusReply add bits with |=; a flag left from the
    // last reply would cause a report with nothing new in it.
    op.reportFlags = 0;
    switch (op.state) {
        case OPSTATE_CREATE: op.OnCreateReply(httpStatus, reply); break;
        case OPSTATE_ATTACH: op.OnAttachReply(httpStatus, reply); break;
        case OPSTATE_FORM: op.OnFormReply(httpStatus, reply); break;
        case OPSTATE_STATUS: op.OnStatusReply(httpStatus, reply); break;
        case OPSTATE_CANCEL: op.OnCancelReply(httpStatus, reply); break;
        default: break;
    }
    state = op.reportFlags != 0 ? MSGSTATE_REPORT : MSGSTATE_DONE;
}

void OperationMessage::OnAgentError(AgentEvents& events, const ParsedData& reply) {
    Operation& op = *operation_.Get();
    int code = 0;
    if (!Bootstrapper::ReadJsonInt(reply.object, "error", code)) return;
    // True means the operation dealt with the error itself: no general event follows and
    // SetFinished is not called here. VersionOperation does so for 2426.
    if (op.OnError(events, reply, code)) return;
    AgentErrorData data;
    data.target = op.uid;
    data.code = code;
    ReadJsonStringMap(reply.object, "error_details", &data.details);
    // Only 2600 passes the agent's own text on, trimmed, as an extra entry in details.
    if (code == 2600) {
        std::string message;
        Bootstrapper::ReadJsonString(reply.object, "error_message", message);
        const auto first = message.find_first_not_of(" \t\r\n\f\v");
        const auto last = message.find_last_not_of(" \t\r\n\f\v");
        data.details["error_message"] = first == std::string::npos ? "" : message.substr(first, last - first + 1);
    }
    events.OnError(data);
    op.SetFinished();
}

void OperationMessage::Begin() { state = operation_->GetNextStep(); }
void OperationMessage::Report(AgentEvents& events) { operation_->Report(events); }
// The operation picks the next step: the base class returns to create and begins again, while
// UninstallOperation reports.
void OperationMessage::OnNotFound() { state = operation_->OnNotFound(); }
bool OperationMessage::ShouldRetry() { return operation_->ShouldRetry(); }

bool OperationMessage::OnAgentUnavailable() {
    state = MSGSTATE_DONE;
    return operation_->Finish();
}

}  // namespace Agent
