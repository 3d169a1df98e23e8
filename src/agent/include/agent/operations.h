/*
 * Fills in the Operation skeleton for each kind of request. The base pairs a build hook with a
 * reply hook for create, attach, form, status and cancel; a class here overrides the pairs it
 * needs, and hooks left alone keep the base behaviour, which for most replies is to ignore them.
 * After a reply GetNextStep() tells the message where to go, and Report() passes the outcome to
 * AgentEvents. Operations that read or change the product's record share its GameData, which is to
 * be reached through Lock().
 */
#pragma once
// The operation classes: install and update (also of the agent itself),
// registration, version check, background download, launch, uninstall,
// deletion of install resources, shortcut, and the placeholder.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "agent/operation.h"
#include "agent/records.h"

namespace Agent {

class InstallOperation : public Operation {
public:
    InstallOperation(const std::string& uid, std::shared_ptr<GameData> gameData, bool create);
    AgentOpType GetType() override { return AGENT_OP_UPDATE; }
    const char* GetName() override { return "Update"; }
    // Evaluated on every call, so the answer can change during the operation's life: "/install"
    // while the product is not installed, "/update" once it is.
    std::string GetPath() override { return IsInstalled() ? "/update" : "/install"; }
    bool OnError(AgentEvents& events, const ParsedData& reply, int code) override;
    void OnCreateReply(int httpStatus, const ParsedData& reply) override;
    void OnAttachReply(int httpStatus, const ParsedData& reply) override;
    // Install operations are the ones that use the form step; elsewhere the base's empty form
    // hooks stay in place.
    void OnFormReply(int httpStatus, const ParsedData& reply) override;
    void OnStatusReply(int httpStatus, const ParsedData& reply) override;
    void OnCancelReply(int httpStatus, const ParsedData& reply) override;
    void BuildCreateRequest(AgentRequest& request) override;
    void BuildFormRequest(AgentRequest& request) override;
    int GetNextStep() override;
    void Report(AgentEvents& events) override;
    // The base version only stores OPSTATE_FINISHED. As state is public, end the operation through
    // this call and not by writing state, or the work of the override is skipped.
    void SetFinished() override;

    void Start();
    bool IsInstalled();
    void ReadForm(const ParsedData& reply);

    // Shared with the product's resource, so the record outlives either owner. Let go of one
    // handle before calling anything that locks the same product again.
    std::shared_ptr<GameData> gameData;
    Corvane::Lock::RefPtr<InstallForm> form;
    Corvane::Lock::RefPtr<InstallProgressInfo> progress;
    std::string instructionsPatchUrl;
    std::string instructionsProduct;
    bool pausedReported = false;
    int lastReportedStatus = 0;
    int pendingState = 0;
    // The one flag here without an initial value, so the constructor has to set it.
    bool freshInstall;
    InstallType installType = INSTALL_TYPE_TORRENT;
    bool updateStartedReported = false;
    std::string instructionsDataset;
};

// Runs the agent's own update through the install flow. It keeps the type AGENT_OP_UPDATE, so type
// alone does not tell it from a product's update; the fixed path replaces the choice between
// install and update.
class AgentUpdateOperation : public InstallOperation {
public:
    AgentUpdateOperation();
    std::string GetPath() override { return "/agent"; }
    // 300000 ms is 5 minutes, in place of the base's kIdleInterval.
    std::uint32_t GetIdleInterval() override { return 300000; }
};

class RegisterOperation : public Operation {
public:
    // Takes no create flag, unlike the install, version and background download operations, so the
    // caller cannot choose between creating and attaching here.
    RegisterOperation(const std::string& uid, std::shared_ptr<GameData> gameData);
    AgentOpType GetType() override { return AGENT_OP_REGISTER; }
    const char* GetName() override { return "Register"; }
    std::string GetPath() override { return "/register"; }
    bool OnError(AgentEvents& events, const ParsedData& reply, int code) override;
    void OnCreateReply(int httpStatus, const ParsedData& reply) override;
    void OnStatusReply(int httpStatus, const ParsedData& reply) override;
    void BuildCreateRequest(AgentRequest& request) override;
    int GetNextStep() override;
    void Report(AgentEvents& events) override;

    void SetInstructions(int which, const std::string& text);
    void OnResult(const ParsedData& reply);

    std::string instructionsUrl;
    std::string instructionsJson;
    std::string resultUri;
    bool includeUid = false;
    std::shared_ptr<GameData> gameData;
    int registrationStatus = 0;

private:
    bool bodyRefused_ = false;
};

class VersionOperation : public Operation {
public:
    VersionOperation(const std::string& uid, bool create, std::shared_ptr<GameData> gameData);
    AgentOpType GetType() override { return AGENT_OP_VERSION; }
    const char* GetName() override { return "Version"; }
    std::string GetPath() override { return "/version"; }
    bool OnError(AgentEvents& events, const ParsedData& reply, int code) override;
    void OnCreateReply(int httpStatus, const ParsedData& reply) override;
    void OnStatusReply(int httpStatus, const ParsedData& reply) override;
    int GetNextStep() override;
    void Report(AgentEvents& events) override;
    // 3600000 ms is one hour, twelve times the interval of the agent's own update.
    std::uint32_t GetIdleInterval() override { return 3600000; }
    void Refresh();

    std::shared_ptr<GameData> gameData;
};

class BackfillOperation : public Operation {
public:
    BackfillOperation(const std::string& uid, std::shared_ptr<GameData> gameData, bool create);
    AgentOpType GetType() override { return AGENT_OP_BACKFILL; }
    const char* GetName() override { return "backfill"; }
    std::string GetPath() override { return "/backfill"; }
    bool OnError(AgentEvents& events, const ParsedData& reply, int code) override;
    void OnCreateReply(int httpStatus, const ParsedData& reply) override;
    void OnStatusReply(int httpStatus, const ParsedData& reply) override;
    void BuildCreateRequest(AgentRequest& request) override;
    int GetNextStep() override;
    void Report(AgentEvents& events) override;
    // Replaces the base's plain state change, so finishing must go through this call here too.
    void SetFinished() override;

    std::shared_ptr<GameData> gameData;
    Corvane::Lock::RefPtr<InstallProgressInfo> progress;
    bool enabled = true;
    int lastReportedStatus = 0;
};

// One operation serves several launches of a product: sessions wait in one list and run in
// another, where the other operations describe a single request. It holds no GameData, so it has
// no direct way to the product's record.
class ExecuteOperation : public Operation {
public:
    ExecuteOperation(const std::string& uid, bool create);
    AgentOpType GetType() override { return AGENT_OP_GAMESESSION; }
    const char* GetName() override { return "Execute"; }
    std::string GetPath() override { return "/gamesession"; }
    int OnNotFound() override;
    void OnCreateReply(int httpStatus, const ParsedData& reply) override;
    void OnAttachReply(int httpStatus, const ParsedData& reply) override;
    void OnStatusReply(int httpStatus, const ParsedData& reply) override;
    void BuildCreateRequest(AgentRequest& request) override;
    int GetNextStep() override;
    void Report(AgentEvents& events) override;

    void SendNextSession();
    void ReadSessions(const ParsedData& reply);

    // Neither this list nor the queue has a lock of its own, and only state is atomic, so access
    // from a second thread needs a lock from outside.
    std::vector<Corvane::Lock::RefPtr<GameSession>> runningSessions;
    // A deque lets the oldest entry be taken from the front cheaply. The entries are counted
    // references, so moving one to runningSessions does not copy the session.
    std::deque<Corvane::Lock::RefPtr<GameSession>> queuedSessions;
};

class UninstallOperation : public Operation {
public:
    UninstallOperation(const std::string& uid, std::shared_ptr<GameData> gameData, bool create);
    AgentOpType GetType() override { return AGENT_OP_UNINSTALL; }
    const char* GetName() override { return "Uninstall"; }
    // The same path that GameListMessage uses, so the request built for it has to make the
    // difference.
    std::string GetPath() override { return "/game"; }
    int OnNotFound() override;
    void OnCreateReply(int httpStatus, const ParsedData& reply) override;
    void OnStatusReply(int httpStatus, const ParsedData& reply) override;
    void BuildCreateRequest(AgentRequest& request) override;
    int GetNextStep() override;
    void Report(AgentEvents& events) override;

    // Separate from GetPath(), which stays "/game" whatever is stored here.
    std::string path;
    std::shared_ptr<GameData> gameData;
    bool notFound = false;
};

class DeleteInstallResourceOperation : public Operation {
public:
    DeleteInstallResourceOperation(const std::string& uid, bool create);
    AgentOpType GetType() override { return AGENT_OP_DELINSTALLRES; }
    const char* GetName() override { return "delinstallres"; }
    // Also the path of an InstallOperation whose product is not installed yet; the two differ in
    // type and in the request they build.
    std::string GetPath() override { return "/install"; }
    int OnNotFound() override;
    void BuildCreateRequest(AgentRequest& request) override;
    // Empty, so this operation tells the listener nothing through Report().
    void Report(AgentEvents& events) override {}

    std::string path;
};

class CreateShortcutOperation : public Operation {
public:
    CreateShortcutOperation(const std::string& uid, bool create);
    AgentOpType GetType() override { return AGENT_OP_CREATESHORTCUT; }
    const char* GetName() override { return "CreateShortcut"; }
    std::string GetPath() override { return "/createshortcut"; }
    void BuildCreateRequest(AgentRequest& request) override;
    // The create reply hook stays the base's empty one, so the reply leaves no trace in the
    // operation and the step after it is decided here.
    int GetNextStep() override;
    void Report(AgentEvents& events) override {}

    std::string title;
};

// Takes the place of an operation the client does not carry out. It answers with the type it
// stands for and not AGENT_OP_IGNORED, so code that compares types sees that type as present.
class IgnoredOperation : public Operation {
public:
    IgnoredOperation(const std::string& uid, AgentOpType standsFor);
    AgentOpType GetType() override { return standsFor_; }
    const char* GetName() override { return "Ignored"; }
    std::string GetPath() override { return ""; }
    // DONE whatever the state is, where the base would return MSGSTATE_SEND until the operation is
    // finished.
    int GetNextStep() override { return MSGSTATE_DONE; }
    void Report(AgentEvents& events) override {}

private:
    AgentOpType standsFor_;
};

}  // namespace Agent
