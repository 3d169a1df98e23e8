/*
 * Collects named values and serialises them as a single JSON object in insertion order. The typed
 * setters all go through Set, which keeps one entry per key, and Write picks the JSON type from
 * the alternative held in the variant.
 */
#include "agent/parsed_data.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Agent {

void ParsedData::Clear() {
    object = json::Object();
    names.clear();
    members_.clear();
}

// A repeated key is overwritten in place, so setting a, b, a leaves the order a, b and adds no
// second name.
void ParsedData::Set(const std::string& key, Value value) {
    for (auto& member : members_) {
        if (member.first == key) {
            member.second = std::move(value);
            return;
        }
    }
    names.push_back(key);
    members_.emplace_back(key, std::move(value));
}

void ParsedData::SetString(const std::string& key, const std::string& value) { Set(key, value); }
void ParsedData::SetBool(const std::string& key, bool value) { Set(key, value); }
void ParsedData::SetStringArray(const std::string& key, const std::vector<std::string>& values) { Set(key, values); }

void ParsedData::Write(std::string& out) const {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& [key, value] : members_) {
        writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        if (const auto* text = std::get_if<std::string>(&value)) {
            writer.String(text->data(), static_cast<rapidjson::SizeType>(text->size()));
        } else if (const auto* flag = std::get_if<bool>(&value)) {
            writer.Bool(*flag);
        } else {
            // Neither string nor bool leaves the string list; std::get would throw on any other
            // alternative, so a new one needs its own branch above.
            writer.StartArray();
            for (const auto& item : std::get<std::vector<std::string>>(value))
                writer.String(item.data(), static_cast<rapidjson::SizeType>(item.size()));
            writer.EndArray();
        }
    }
    writer.EndObject();
    out.assign(buffer.GetString(), buffer.GetSize());
}

}  // namespace Agent
