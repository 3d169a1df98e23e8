/*
 * Reads one typed member from a rapidjson object and returns whether it was found. On false the
 * output is untouched, so callers can preset a default.
 */
#include "bootstrapper/json_read.h"

namespace Bootstrapper {

bool ReadJsonBool(const rapidjson::Value& object, const char* key, bool& out)
{
    if (!object.IsObject()) {
        return false;
    }
    auto member = object.FindMember(key);
    if (member == object.MemberEnd() || !member->value.IsBool()) {
        return false;
    }
    out = member->value.GetBool();
    return true;
}

bool ReadJsonString(const rapidjson::Value& object, const char* key, std::string& out)
{
    if (!object.IsObject()) {
        return false;
    }
    auto member = object.FindMember(key);
    if (member == object.MemberEnd() || !member->value.IsString()) {
        return false;
    }
    out.assign(member->value.GetString(), member->value.GetStringLength());
    return true;
}

bool ReadJsonObject(const rapidjson::Value& object, const char* key, rapidjson::Document& out)
{
    if (!object.IsObject()) {
        return false;
    }
    auto member = object.FindMember(key);
    if (member == object.MemberEnd()) {
        return false;
    }
    // Unlike the other readers, which return false for a wrong type, a present member that is no
    // object throws.
    if (!member->value.IsObject()) {
        throw JsonError();
    }
    // Deep copy into out's own allocator, so the result outlives the source document.
    out.CopyFrom(member->value, out.GetAllocator());
    return true;
}

}  // namespace Bootstrapper
