/*
 * Gives the policy thread one set of hooks for every kind of request, with the message's own state
 * telling which step comes next. By default a message goes from BEGIN to SEND, ends as DONE on
 * success and as FAILED on a missing path, an unreachable agent or Fail(). SimpleMessage ends as
 * DONE in the first two of those failures as well and keeps a result code, while OperationMessage
 * holds the Operation it works for. An override that replaces a default also takes over setting
 * state.
 */
#pragma once
// Messages: one request to the agent each, stepped by the policy thread
// through build, send, receive, parse, check, report and done.

#include <functional>
#include <string>
#include <vector>

#include "agent/agent_events.h"
#include "agent/parsed_data.h"
#include "agent/transport.h"
#include "base/misc/refcount.h"

namespace Agent {

class AgentManagerImpl;
class Operation;

enum MessageState : int {
    MSGSTATE_BEGIN = 0,
    MSGSTATE_SEND = 1,
    MSGSTATE_RECEIVE = 2,
    MSGSTATE_PARSE = 3,
    MSGSTATE_CHECK = 4,
    MSGSTATE_REPORT = 5,
    MSGSTATE_DONE = 6,
    MSGSTATE_FAILED = 7,
};

// 1 to 3 and 2100 to 3003 in "error" of a 2xx reply.
bool IsAgentErrorCode(int code);

class BaseMessage : public Corvane::Lock::RefCounted {
public:
    virtual std::string GetPath() { return "/"; }
    virtual void BuildRequest(AgentRequest& request);
    // The reply is dropped here. An override that reads it has to move state on as well, since
    // nothing else in this hook does.
    virtual void OnSuccess(int httpStatus, const ParsedData& reply) { state = MSGSTATE_DONE; }
    virtual void OnAgentError(AgentEvents& events, const ParsedData& reply);
    virtual int GetReportKind() { return 0; }
    virtual void Rearm() { state = MSGSTATE_BEGIN; }
    virtual void Begin() { state = MSGSTATE_SEND; }
    virtual void Report(AgentEvents& events) {}
    virtual void OnNotFound() { state = MSGSTATE_FAILED; }
    virtual void Fail() { state = MSGSTATE_FAILED; }
    // No retry by default. GameMessage shows the counting form: retryCount_++ <= 0 is true on the
    // first call (0) and false on the second (1), so it allows one retry.
    virtual bool ShouldRetry() { return false; }
    virtual const char* GetText() { return text.c_str(); }
    virtual bool OnAgentUnavailable() {
        state = MSGSTATE_FAILED;
        return false;
    }
    // False for MSGSTATE_FAILED too, so a false answer does not mean that the message is still
    // running.
    virtual bool IsDone() { return state == MSGSTATE_DONE; }
    virtual void OnComplete() {}

    // A plain int, unlike the atomic Operation::state, so it must not be written on one thread
    // while another reads it.
    int state = MSGSTATE_BEGIN;
    std::string text;
};

class SimpleMessage : public BaseMessage {
public:
    SimpleMessage(const std::string& path, const std::string& method, const std::string& body,
                  std::function<void(int)> done);
    std::string GetPath() override { return path_; }
    void BuildRequest(AgentRequest& request) override;
    void OnSuccess(int httpStatus, const ParsedData& reply) override;
    void OnAgentError(AgentEvents& events, const ParsedData& reply) override;
    int GetReportKind() override { return 2; }
    // Ends the message where the base would start it again, which makes this a one-shot request.
    void Rearm() override { state = MSGSTATE_DONE; }
    void OnNotFound() override { state = MSGSTATE_DONE; }
    bool OnAgentUnavailable() override {
        state = MSGSTATE_DONE;
        return false;
    }
    void OnComplete() override;
    int result() const { return result_; }

private:
    std::string path_;
    std::string method_;
    std::string body_;
    // Holds until a reply handler stores something else. A message ended by OnNotFound() or
    // OnAgentUnavailable() before any reply therefore gives 2400 from result(), which lies in the
    // 2100 to 3003 error range and not among the successes.
    int result_ = 2400;
    std::function<void(int)> done_;
    bool completed_ = false;
};

class GameListMessage : public BaseMessage {
public:
    explicit GameListMessage(AgentManagerImpl* manager) : manager_(manager) {}
    std::string GetPath() override { return "/game"; }
    void OnSuccess(int httpStatus, const ParsedData& reply) override;
    int GetReportKind() override { return 1; }
    const std::vector<std::string>& products() const { return products_; }

private:
    std::vector<std::string> products_;
    // Not counted and not owned, so the manager has to outlive the message.
    AgentManagerImpl* manager_;
};

class OperationMessage : public BaseMessage {
public:
    explicit OperationMessage(Operation* operation);
    ~OperationMessage() override;
    std::string GetPath() override;
    void BuildRequest(AgentRequest& request) override;
    void OnSuccess(int httpStatus, const ParsedData& reply) override;
    void OnAgentError(AgentEvents& events, const ParsedData& reply) override;
    int GetReportKind() override { return 2; }
    void Begin() override;
    void Report(AgentEvents& events) override;
    void OnNotFound() override;
    bool ShouldRetry() override;
    bool OnAgentUnavailable() override;
    Operation* operation() { return operation_.Get(); }

private:
    // The counted reference keeps the operation alive for as long as its message exists;
    // operation() only lends the bare pointer.
    Corvane::Lock::RefPtr<Operation> operation_;
};

}  // namespace Agent
