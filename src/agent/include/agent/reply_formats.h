#pragma once
// Readers of the agent's replies into the client's records, and writers of
// the request bodies built from records. None of them throws for a missing
// or mistyped member.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/records.h"
#include "crv_json/json.h"

namespace Agent {

bool ReadJsonStringArray(const json::Object& o, const std::string& key, std::vector<std::string>* out);
bool ReadJsonInt64(const json::Object& o, const std::string& key, std::int64_t* out);
bool ReadJsonDoubleArray(const json::Object& o, const std::string& key, std::vector<double>* out);
bool ReadJsonInt64Array(const json::Object& o, const std::string& key, std::vector<std::int64_t>* out);
bool ReadJsonStringMap(const json::Object& o, const std::string& key, std::map<std::string, std::string>* out);

bool ParseEulaInfo(const json::Object& o, EulaInfo* out);
bool ParseTomeInfo(const json::Object& o, TomeInfo* out);
bool ParseGameDirInfo(const json::Object& o, GameDirInfo* out);
bool ParseRequiredSpaceInfo(const json::Object& o, RequiredSpaceInfo* out);
bool ParseLanguageInfo(const json::Object& o, LanguageInfo* out);
bool ParseAuthenticationKeyInfo(const json::Object& o, AuthenticationKeyInfo* out);
bool ReadEulaInfo(const json::Object& o, const std::string& key, EulaInfo* out);
bool ReadTomeInfo(const json::Object& o, const std::string& key, TomeInfo* out);
bool ReadGameDirInfo(const json::Object& o, const std::string& key, GameDirInfo* out);
bool ReadLanguageInfo(const json::Object& o, const std::string& key, LanguageInfo* out);
bool ReadAuthenticationKeyInfo(const json::Object& o, const std::string& key, AuthenticationKeyInfo* out);
bool ReadRequiredSpaceInfo(const json::Object& o, const std::string& key, RequiredSpaceInfo* out);

bool ParseInstallForm(const json::Object& o, InstallForm* form);
bool ParseGameSession(const json::Object& o, GameSession* session);
bool ParseOperationEntry(const json::Object& o, std::pair<std::string, std::string>* entry);
bool ReadProductLink(const json::Object& o, const std::string& uid, std::string* link);
// The products of a games list with their links, in order: the first member of
// each name, "client" skipped, and only plain uids with links on the agent.
void ReadGameList(const json::Object& o, std::vector<std::pair<std::string, std::string>>* products);

void WriteInstallFormAnswer(std::string& body, const LocalRequestInfo& answers);
// False when the held instructions are not one JSON object; body is then untouched.
bool WriteRegisterBody(std::string& body, const std::string& instructionsUrl, const std::string& instructionsJson,
                       bool includeUid, const std::string& uid);

bool ParseBinaryInfo(const json::Object& o, BinaryInfo* out);
bool ReadBinaries(const json::Object& o, const std::string& key, std::map<std::string, BinaryInfo>* out);
bool ParseSharedContainerInfo(const json::Object& o, SharedContainerInfo* out);
bool ReadSharedContainerInfo(const json::Object& o, const std::string& key, SharedContainerInfo* out);
bool ParseGameStatus(const json::Object& reply, GameStatus* status);
bool UpdateGameStatus(const json::Object& reply, GameStatus* status);
bool UpdateInstallProgress(const json::Object& reply, InstallProgressInfo* progress);

template <typename T>
bool AssignIfChanged(T& field, const T& value) {
    if (field == value) return false;
    field = value;
    return true;
}

}  // namespace Agent
