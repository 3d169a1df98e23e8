#pragma once
// Small shared types of the update-agent client: operation kinds and
// statuses, the error record of OnError and the counted-reference alias.

#include <cstdint>
#include <map>
#include <string>

#include "base/misc/refcount.h"

namespace Agent {

// A counted reference to a record handed to listeners; they may keep it.
template <typename T>
using Scoped = Corvane::Lock::RefPtr<T>;

enum AgentOpType : int {
    AGENT_OP_IGNORED = 0,
    AGENT_OP_UPDATE = 1,
    AGENT_OP_VERSION = 2,
    AGENT_OP_GAMESESSION = 3,
    AGENT_OP_REPAIR = 4,
    AGENT_OP_UNINSTALL = 5,
    AGENT_OP_DELINSTALLRES = 6,
    AGENT_OP_BACKFILL = 7,
    AGENT_OP_MOVE = 8,
    AGENT_OP_MODIFY = 9,
    AGENT_OP_REGISTER = 10,
    AGENT_OP_CREATESHORTCUT = 11,
};

enum OperationStatus : int {
    OPSTATUS_FINISHED = 0,
    OPSTATUS_RUNNING = 1,
    OPSTATUS_CANCELLED = 2,
};

// 0 torrent, 1 disk.
enum InstallType : int {
    INSTALL_TYPE_TORRENT = 0,
    INSTALL_TYPE_DISK = 1,
};

using ErrorDetails = std::map<std::string, std::string>;

struct AgentErrorData {
    std::string target = "__system__";
    std::int32_t code = 0;
    ErrorDetails details;
    std::string message;
    bool flag = true;
};

inline constexpr const char kPlatformAppUid[] = "ostrana";
inline constexpr const char kAgentUid[] = "corvane_update_agent";

// "ostrana" or "client", exact case.
bool IsPlatformAppUid(const std::string& uid);

}  // namespace Agent
