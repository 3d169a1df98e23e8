#pragma once
// Typed reading of JSON members: a member of another type counts as absent,
// except where an object is required and something else stands.

#include <rapidjson/document.h>

#include <stdexcept>
#include <string>

namespace Bootstrapper {

// The failure of a typed read that cannot be ignored; its text is "Bad cast".
class JsonError : public std::runtime_error {
public:
    JsonError() : std::runtime_error("Bad cast") {}
};

bool ReadJsonBool(const rapidjson::Value& object, const char* key, bool& out);
bool ReadJsonString(const rapidjson::Value& object, const char* key, std::string& out);
// False when absent; throws JsonError when present but not an object.
bool ReadJsonObject(const rapidjson::Value& object, const char* key, rapidjson::Document& out);

}  // namespace Bootstrapper
