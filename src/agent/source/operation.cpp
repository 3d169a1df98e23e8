/*
 * Holds the common life of an agent operation and the per-product resource that keeps the
 * operations. GameResource looks operations up by type, gives each new one a policy, and polls the
 * product's status through GameMessage; the operation lists in those replies go to SyncOperations,
 * which attaches to work the agent already has. An operation's state picks the request, and
 * responseUri, taken from a reply or from that list, is the path used outside create. Looking up
 * and adding operations happens under lock_, while product data is reached through a GameData
 * handle.
 */
#include "agent/operation.h"

#include "agent/operations.h"
#include "agent/reply_formats.h"
#include "crv_json/readers.h"

namespace Agent {

// Matching is exact and case-sensitive. install and update give the same type, so both names lead
// to one operation; unknown text becomes AGENT_OP_IGNORED.
AgentOpType OperationTypeFromText(const std::string& text) {
    static const std::pair<const char*, AgentOpType> kTable[] = {
        {"install", AGENT_OP_UPDATE},       {"update", AGENT_OP_UPDATE},          {"version", AGENT_OP_VERSION},
        {"gamesession", AGENT_OP_GAMESESSION}, {"repair", AGENT_OP_REPAIR},       {"uninstall", AGENT_OP_UNINSTALL},
        {"delinstallres", AGENT_OP_DELINSTALLRES}, {"backfill", AGENT_OP_BACKFILL}, {"move", AGENT_OP_MOVE},
        {"modify", AGENT_OP_MODIFY},        {"createshortcut", AGENT_OP_CREATESHORTCUT},
    };
    for (const auto& [name, type] : kTable)
        if (text == name) return type;
    return AGENT_OP_IGNORED;
}

// Accepts 1 to 64 ASCII letters, digits, underscores, dots and hyphens. The two dot names are
// refused separately because their characters would pass the loop, and as a path component they
// mean the current or parent directory.
bool IsSafeUid(const std::string& uid) {
    if (uid.empty() || uid.size() > 64 || uid == "." || uid == "..") return false;
    for (unsigned char c : uid) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// "a b/c" becomes "a%20b%2Fc": the space is 0x20 and the slash 0x2F, each split into two hex
// digits. Bytes are read as unsigned because a negative char would make c >> 4 index before kHex.
std::string EncodePathSegment(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Returns false only when the key is missing or is not an array. Elements that are not objects or
// do not parse are skipped, and entries are appended, so what out already holds stays.
bool ReadOperationList(const json::Object& o, const std::string& key,
                       std::vector<std::pair<std::string, std::string>>* out) {
    auto member = o.Find(key);
    if (!member || !member->IsArray()) return false;
    const json::Array array = member->AsArray();
    for (std::size_t i = 0; i < array.Size(); ++i) {
        const json::UnknownElement element = array[i];
        if (!element.IsObject()) continue;
        std::pair<std::string, std::string> entry;
        if (ParseOperationEntry(element.AsObject(), &entry)) out->push_back(entry);
    }
    return true;
}

Operation::Operation(const std::string& uidText, bool create, bool exempt)
    : state(create ? OPSTATE_CREATE : OPSTATE_ATTACH), uid(uidText), cancelExempt(exempt) {}
Operation::~Operation() = default;

// The resource behind responseUri is gone, so the operation goes back to create, where RequestPath
// uses GetPath instead. Operations that must not be created a second time override this.
int Operation::OnNotFound() {
    state = OPSTATE_CREATE;
    return MSGSTATE_BEGIN;
}

void Operation::OnCancelReply(int httpStatus, const ParsedData& reply) {
    Finish();
    reportFlags = 16;
}

bool Operation::Finish() {
    SetInterval(GetIdleInterval());
    SetFinished();
    return true;
}

std::string Operation::RequestPath() { return state == OPSTATE_CREATE ? GetPath() : responseUri; }

void Operation::BuildCreateRequest(AgentRequest& request) {
    request.method = "POST";
    request.path = RequestPath();
    ParsedData builder;
    builder.SetString("uid", uid);
    builder.Write(body);
    request.body = body;
}

void Operation::BuildStatusRequest(AgentRequest& request) {
    request.method = "GET";
    request.path = RequestPath();
    request.body.clear();
}

void Operation::BuildCancelRequest(AgentRequest& request) {
    request.method = "DELETE";
    request.path = RequestPath();
    request.body.clear();
}

// InstallOperation and BackfillOperation read cancelRequested to report a cancelled status; after
// RequestStop alone they report finished.
bool Operation::Cancel() {
    cancelRequested = true;
    return RequestStop();
}

bool Operation::RequestStop() {
    if (state == OPSTATE_FINISHED) return false;
    state = OPSTATE_CANCEL;
    return true;
}

bool Operation::ShouldRetry() {
    if (!noRetry) {
        // Counting from 0, a retryLimit of 2 lets three calls return true, with n at 0, 1 and 2;
        // the fourth finds 3 and finishes the operation.
        const int n = retryCount++;
        if (n <= retryLimit) return true;
    }
    SetInterval(GetIdleInterval());
    SetFinished();
    return false;
}

const PolicyKey& Operation::GetPolicyKey() {
    if (!policyKey_.IsBuilt()) policyKey_ = PolicyKey(uid + " " + GetName());
    return policyKey_;
}

void Operation::SetInterval(std::uint32_t ms) {
    // GetOrCreateOperation assigns the handler only after construction, so a call made before that
    // does nothing.
    if (policyHandler) policyHandler->SetInterval(GetPolicyKey(), ms);
}

void Operation::TriggerNow() {
    if (policyHandler) policyHandler->TriggerNow(GetPolicyKey());
}

// A missing or refused value leaves the earlier responseUri in place. "/game/abc" is taken;
// "//host/x", or a path with a space in it, is not.
void Operation::ReadResponseUri(const ParsedData& reply) {
    std::string uri;
    if (!Bootstrapper::ReadJsonString(reply.object, "response_uri", uri)) return;
    // Only a path on the agent itself: never another host or a scheme.
    if (uri.empty() || uri[0] != '/' || (uri.size() > 1 && uri[1] == '/')) return;
    for (unsigned char c : uri)
        if (c <= 0x20 || c == 0x7F || c == '@' || c == '\\') return;
    responseUri = uri;
}

GameResource::GameResource(const std::string& uidText, PolicyHandler* handler, bool passiveMode)
    : uid(uidText), gameData(std::make_shared<GameData>(uidText)), policyHandler(handler), passive(passiveMode),
      statusPath_("/game/" + EncodePathSegment(uidText)) {
    if (passive) return;
    Corvane::Lock::RefPtr<Operation> version;
    GetOrCreateOperation(version, AGENT_OP_VERSION, true);
    // Follows GetOrCreateOperation because that call sets policyHandler and adds the policy with
    // kIdleInterval, which the operation's own interval then replaces.
    version->SetInterval(version->GetIdleInterval());
    version->TriggerNow();
    WatchStatus();
}

GameResource::~GameResource() = default;

std::string GameResource::GetStatusPath() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return statusPath_;
}

void GameResource::SetStatusPath(const std::string& path) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    statusPath_ = path;
}

// Pass takeLock as false when lock_ is already held, as GetOrCreateOperation does. out is emptied
// first, so it is null when no operation of the type exists.
void GameResource::FindOperation(Corvane::Lock::RefPtr<Operation>& out, AgentOpType type, bool takeLock) {
    std::unique_lock<std::recursive_mutex> guard(lock_, std::defer_lock);
    if (takeLock) guard.lock();
    out.Assign(nullptr);
    for (auto& op : operations_) {
        if (op->GetType() == type) {
            out = op;
            return;
        }
    }
}

// Only builds the object; GetOrCreateOperation stores it and adds its policy. create is not passed
// to a registration, which starts in create anyway, and types without a case here, such as repair,
// move and modify, become an IgnoredOperation.
void GameResource::CreateOperation(Corvane::Lock::RefPtr<Operation>& out, AgentOpType type, bool create) {
    Operation* op = nullptr;
    switch (type) {
        case AGENT_OP_UPDATE: op = new InstallOperation(uid, gameData, create); break;
        case AGENT_OP_VERSION: op = new VersionOperation(uid, create, gameData); break;
        case AGENT_OP_GAMESESSION: op = new ExecuteOperation(uid, create); break;
        case AGENT_OP_UNINSTALL: op = new UninstallOperation(uid, gameData, create); break;
        case AGENT_OP_DELINSTALLRES: op = new DeleteInstallResourceOperation(uid, create); break;
        case AGENT_OP_BACKFILL: op = new BackfillOperation(uid, gameData, create); break;
        case AGENT_OP_REGISTER: op = new RegisterOperation(uid, gameData); break;
        case AGENT_OP_CREATESHORTCUT: op = new CreateShortcutOperation(uid, create); break;
        default: op = new IgnoredOperation(uid, type); break;
    }
    out.Assign(op);
}

// The lock covers both lookup and insertion, so two callers cannot each add an operation of the
// same type. create matters only for a new one; an existing operation keeps its state.
void GameResource::GetOrCreateOperation(Corvane::Lock::RefPtr<Operation>& out, AgentOpType type, bool create) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    FindOperation(out, type, false);
    if (out) return;
    CreateOperation(out, type, create);
    out->policyHandler = policyHandler;
    operations_.push_back(out);
    Corvane::Lock::RefPtr<BaseMessage> message(new OperationMessage(out.Get()));
    Corvane::Lock::RefPtr<Policy> policy(new Policy(message.Get(), kIdleInterval));
    policyHandler->AddPolicy(out->GetPolicyKey(), policy.Get());
}

void GameResource::WatchStatus() {
    Corvane::Lock::RefPtr<BaseMessage> message(new GameMessage(this));
    Corvane::Lock::RefPtr<Policy> policy(new Policy(message.Get(), 60000));
    policyHandler->AddPolicy(GetGameDataKey(), policy.Get());
}

// Returns true when some operation got a different URI. New ones are built with create false: the
// agent already lists them, so they attach to that URI instead of posting a create request.
bool GameResource::SyncOperations(const std::vector<std::pair<std::string, std::string>>& list) {
    if (passive) return false;
    bool changed = false;
    for (const auto& [typeText, uri] : list) {
        if (uri.empty() || uri[0] != '/') continue;
        Corvane::Lock::RefPtr<Operation> op;
        GetOrCreateOperation(op, OperationTypeFromText(typeText), false);
        if (op->responseUri != uri) {
            op->responseUri = uri;
            changed = true;
        }
    }
    return changed;
}

void GameResource::StopAll() {
    // Of the kinds CreateOperation builds, only install and register pass cancelExempt as false,
    // so the others carry on.
    ForEachOperation([](Operation& op) {
        if (!op.cancelExempt) op.RequestStop();
    });
}

void GameResource::StopBackgroundDownloads(AgentOpType startingType) {
    if (startingType != AGENT_OP_UPDATE && startingType != AGENT_OP_GAMESESSION) return;
    ForEachOperation([](Operation& op) {
        // Backfill is exempt from StopAll but is stopped here. RequestStop, unlike Cancel, leaves
        // cancelRequested as it was.
        if (op.GetType() == AGENT_OP_BACKFILL) op.RequestStop();
    });
}

// Bit 1 in changes makes the update operation run at the end; bit 2 on its own does not. A new
// expansionLevel is therefore just stored, while a new game_dir, with 3, is stored and acted on.
// Values equal to the stored ones set no bits.
void GameResource::ApplyInstallSettings(const ParsedData& settings) {
    int changes = 0;
    {
        auto handle = gameData->Lock();
        LocalRequestInfo& info = handle.GetLocalRequestInfo();
        const json::Object& o = settings.object;
        std::string text;
        bool flag = false;
        int number = 0;
        auto textField = [&](const char* key, std::string& field, int bits) {
            if (Bootstrapper::ReadJsonString(o, key, text) && AssignIfChanged(field, text)) changes |= bits;
        };
        textField("game_dir", info.game_dir, 3);
        if (Bootstrapper::ReadJsonBool(o, "eula", flag) && AssignIfChanged(info.eula, flag)) changes |= 1;
        if (Bootstrapper::ReadJsonInt(o, "expansionLevel", number) && AssignIfChanged(info.expansion_level, number))
            changes |= 2;
        textField("authentication_key", info.authentication_key, 1);
        textField("primary_language", info.language, 3);
        if (Bootstrapper::ReadJsonString(o, "add_language", text)) {
            bool present = false;
            for (const auto& l : info.languages) present |= l == text;
            if (!present) {
                info.languages.push_back(text);
                changes |= 3;
            }
        }
        // Handled after add_language, so a language named in both ends up absent, with changes at
        // 3.
        if (Bootstrapper::ReadJsonString(o, "remove_language", text)) {
            const auto before = info.languages.size();
            std::erase(info.languages, text);
            if (info.languages.size() != before) changes |= 3;
        }
        textField("selected_locale", info.selected_locale, 3);
        textField("selected_locale_audio", info.selected_locale_audio, 3);
        textField("shortcut", info.shortcut, 3);
        if (Bootstrapper::ReadJsonString(o, "tome_path", text)) {
            // Each result gets its own variable because || would stop at the first true and leave
            // tome_kind out of date. tome_path wins if both keys are sent.
            const bool tomeChanged = AssignIfChanged(info.tome, text);
            const bool kindChanged = AssignIfChanged(info.tome_kind, static_cast<int>(INSTALL_TYPE_DISK));
            if (tomeChanged || kindChanged) changes |= 3;
        } else if (Bootstrapper::ReadJsonString(o, "tome_torrent", text)) {
            const bool tomeChanged = AssignIfChanged(info.tome, text);
            const bool kindChanged = AssignIfChanged(info.tome_kind, static_cast<int>(INSTALL_TYPE_TORRENT));
            if (tomeChanged || kindChanged) changes |= 3;
        }
        if (Bootstrapper::ReadJsonBool(o, "finalized", flag) && AssignIfChanged(info.finalized, flag)) changes |= 3;
        // Lets a request that changed nothing still trigger the update operation.
        if (changes == 0 && Bootstrapper::ReadJsonBool(o, "force_interrupt", flag)) changes |= 1;
    }
    if (changes & 1) {
        Corvane::Lock::RefPtr<Operation> op;
        GetOrCreateOperation(op, AGENT_OP_UPDATE, true);
        op->TriggerNow();
    }
}

GameMessage::GameMessage(GameResource* resource) : resource_(resource) {}
GameMessage::~GameMessage() = default;

void GameMessage::OnSuccess(int httpStatus, const ParsedData& reply) {
    reportFlags_ = 0;
    // The reply is parsed into a throwaway GameData, so the resource's own data is touched only in
    // the locked block below.
    auto scratch = std::make_shared<GameData>("_TEMPORARY_");
    GameStatus status;
    {
        auto handle = scratch->Lock();
        handle.SetInstalled(true);
        ParseGameStatus(reply.object, &handle.GetStatus());
        status = handle.GetStatus();
    }
    bool startVersion = false;
    {
        auto handle = resource_->gameData->Lock();
        std::vector<std::pair<std::string, std::string>> list;
        ReadOperationList(reply.object, "operations", &list);
        const bool newlyInstalled = handle.SetInstalled(true);
        bool becamePlayable = false;
        // Must come before UpdateStatus takes in the new status, or there would be no old playable
        // value to compare with. While the held status is not valid, no change to playable is
        // announced.
        if (handle.GetStatus().valid) becamePlayable = handle.SetPlayable(status.playable) && status.playable;
        handle.UpdateStatus(status);
        if (becamePlayable) reportFlags_ |= 2;
        // SyncOperations stands first so that short-circuiting cannot skip it.
        if (resource_->SyncOperations(list) || newlyInstalled || becamePlayable) reportFlags_ |= 1;
        startVersion = newlyInstalled && handle.GetStatus().update_method != UPDATE_METHOD_NONE;
    }
    // Made after the data lock is left: the version operation takes the resource lock.
    if (startVersion) {
        Corvane::Lock::RefPtr<Operation> op;
        resource_->GetOrCreateOperation(op, AGENT_OP_VERSION, true);
        op->TriggerNow();
    }
    // OnProductReady follows the first answer for the product, whether it was found or not.
    if (resource_->firstStatusPending) {
        reportFlags_ |= 16;
        resource_->firstStatusPending = false;
    }
    state = reportFlags_ ? MSGSTATE_REPORT : MSGSTATE_DONE;
}

// Not found is a definite answer too, hence a default status marked valid. wasInstalled is read
// before that reset, so OnUninstallComplete follows only if the product had been installed.
void GameMessage::OnNotFound() {
    reportFlags_ = 0;
    bool wasInstalled = false;
    {
        auto handle = resource_->gameData->Lock();
        wasInstalled = handle.GetStatus().installed;
        handle.GetStatus() = GameStatus();
        handle.GetStatus().valid = true;
    }
    if (resource_->firstStatusPending) {
        reportFlags_ |= 16;
        resource_->firstStatusPending = false;
    }
    if (wasInstalled) reportFlags_ |= 8;
    state = reportFlags_ ? MSGSTATE_REPORT : MSGSTATE_DONE;
}

void GameMessage::Report(AgentEvents& events) {
    if (reportFlags_ & 1) events.OnGameDataChanged(resource_->uid, resource_->gameData);
    if (reportFlags_ & 2) events.OnPlayableChanged(resource_->uid);
    if (reportFlags_ & 8) events.OnUninstallComplete(resource_->uid);
    if (reportFlags_ & 16) events.OnProductReady(resource_->uid);
}

}  // namespace Agent
