#pragma once
// A parsed reply (the object and its top-level member names in order), which
// also serves as a request body under construction.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "crv_json/json.h"

namespace Agent {

class ParsedData {
public:
    json::Object object;
    std::vector<std::string> names;

    void Clear();
    // Body building: each name once, in the order first set.
    void SetString(const std::string& key, const std::string& value);
    void SetBool(const std::string& key, bool value);
    void SetStringArray(const std::string& key, const std::vector<std::string>& values);
    // The body as JSON text, written by the JSON library's writer.
    void Write(std::string& out) const;

private:
    using Value = std::variant<std::string, bool, std::vector<std::string>>;
    void Set(const std::string& key, Value value);
    std::vector<std::pair<std::string, Value>> members_;
};

}  // namespace Agent
