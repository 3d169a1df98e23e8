#pragma once
// Operations: the requests the client makes about one product, each run by
// an operation message under its own policy, and the product's resource that
// holds them with the product's data and status poll.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_events.h"
#include "agent/game_data.h"
#include "agent/messages.h"
#include "agent/parsed_data.h"
#include "agent/policy.h"
#include "agent/policy_key.h"
#include "agent/transport.h"
#include "base/misc/refcount.h"

namespace Agent {

enum OperationState : int {
    OPSTATE_CREATE = 0,
    OPSTATE_ATTACH = 1,
    OPSTATE_FORM = 2,
    OPSTATE_STATUS = 3,
    OPSTATE_FINISHED = 5,
    OPSTATE_NOT_FOUND = 6,
    OPSTATE_CANCEL = 7,
};

inline constexpr std::uint32_t kIdleInterval = 0xFFFFFFFFu;

AgentOpType OperationTypeFromText(const std::string& text);
// Product uids the client accepts from the agent and puts into paths.
bool IsSafeUid(const std::string& uid);
// A path segment with everything outside the unreserved set percent-encoded.
std::string EncodePathSegment(const std::string& text);
bool ReadOperationList(const json::Object& o, const std::string& key,
                       std::vector<std::pair<std::string, std::string>>* out);

class Operation : public Corvane::Lock::RefCounted {
public:
    Operation(const std::string& uid, bool create, bool cancelExempt);
    ~Operation() override;

    virtual AgentOpType GetType() { return AGENT_OP_IGNORED; }
    virtual const char* GetName() = 0;
    virtual std::string GetPath() = 0;
    virtual int OnNotFound();
    virtual bool OnError(AgentEvents& events, const ParsedData& reply, int code) { return false; }
    virtual void OnCreateReply(int httpStatus, const ParsedData& reply) {}
    virtual void OnAttachReply(int httpStatus, const ParsedData& reply) {}
    virtual void OnFormReply(int httpStatus, const ParsedData& reply) {}
    virtual void OnStatusReply(int httpStatus, const ParsedData& reply) {}
    virtual void OnCancelReply(int httpStatus, const ParsedData& reply);
    virtual bool Finish();
    virtual void BuildCreateRequest(AgentRequest& request);
    virtual void BuildAttachRequest(AgentRequest& request) { BuildStatusRequest(request); }
    virtual void BuildFormRequest(AgentRequest& request) {}
    virtual void BuildStatusRequest(AgentRequest& request);
    virtual void BuildCancelRequest(AgentRequest& request);
    virtual int GetNextStep() { return state == OPSTATE_FINISHED ? MSGSTATE_DONE : MSGSTATE_SEND; }
    virtual void Report(AgentEvents& events) = 0;
    virtual bool Cancel();
    virtual bool RequestStop();
    virtual bool ShouldRetry();
    virtual void SetFinished() { state = OPSTATE_FINISHED; }
    virtual std::uint32_t GetIdleInterval() { return kIdleInterval; }

    // The path of a request in the current state.
    std::string RequestPath();
    const PolicyKey& GetPolicyKey();
    void SetInterval(std::uint32_t ms);
    void TriggerNow();
    // Takes "response_uri" when it is a local path.
    void ReadResponseUri(const ParsedData& reply);

    std::string responseUri;
    // Read by the host's thread while the policy thread moves it.
    std::atomic<int> state;
    std::string uid;
    std::string body;
    std::uint32_t reportFlags = 0;
    bool cancelExempt;
    bool cancelRequested = false;
    int retryCount = 0;
    int retryLimit = 1;
    bool noRetry = false;
    Corvane::Lock::RefPtr<PolicyHandler> policyHandler;

private:
    PolicyKey policyKey_;
};

class GameResource : public Corvane::Lock::RefCounted {
public:
    GameResource(const std::string& uid, PolicyHandler* policyHandler, bool passive);
    ~GameResource() override;

    void GetOrCreateOperation(Corvane::Lock::RefPtr<Operation>& out, AgentOpType type, bool create);
    void FindOperation(Corvane::Lock::RefPtr<Operation>& out, AgentOpType type, bool takeLock);
    void CreateOperation(Corvane::Lock::RefPtr<Operation>& out, AgentOpType type, bool create);
    const PolicyKey& GetGameDataKey() { return gameData->GetKey(); }
    void WatchStatus();
    bool SyncOperations(const std::vector<std::pair<std::string, std::string>>& list);
    void StopAll();
    void StopBackgroundDownloads(AgentOpType startingType);
    void ApplyInstallSettings(const ParsedData& settings);
    // Runs f on every operation, under the resource lock.
    template <typename F>
    void ForEachOperation(F f) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        for (auto& op : operations_) f(*op.Get());
    }

    std::string GetStatusPath();
    void SetStatusPath(const std::string& path);

    const std::string uid;
    bool firstStatusPending = true;
    std::shared_ptr<GameData> gameData;
    Corvane::Lock::RefPtr<PolicyHandler> policyHandler;
    const bool passive;

private:
    std::recursive_mutex lock_;
    std::string statusPath_;
    std::vector<Corvane::Lock::RefPtr<Operation>> operations_;
};

// The periodic status poll of one product.
class GameMessage : public BaseMessage {
public:
    explicit GameMessage(GameResource* resource);
    ~GameMessage() override;
    std::string GetPath() override { return resource_->GetStatusPath(); }
    void OnSuccess(int httpStatus, const ParsedData& reply) override;
    int GetReportKind() override { return 2; }
    void Report(AgentEvents& events) override;
    void OnNotFound() override;
    bool ShouldRetry() override { return retryCount_++ <= 0; }

private:
    Corvane::Lock::RefPtr<GameResource> resource_;
    int retryCount_ = 0;
    std::uint32_t reportFlags_ = 0;
};

}  // namespace Agent
