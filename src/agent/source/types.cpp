/*
 * Matches exactly two uids, comparing case, so "Client" is not one.
 */
#include "agent/types.h"

namespace Agent {

bool IsPlatformAppUid(const std::string& uid) { return uid == "ostrana" || uid == "client"; }

}  // namespace Agent
