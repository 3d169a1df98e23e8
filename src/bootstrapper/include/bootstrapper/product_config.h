#pragma once
// The product configuration of a content-network product, as the content
// updater reads it: the build's tags and the update method.

#include <memory>
#include <string>
#include <vector>

#include "crv_json/json.h"

namespace Bootstrapper {

class ProductConfigParser {
public:
    virtual ~ProductConfigParser() = default;
    // Empty, or why the text is not a usable document.
    virtual std::string Parse(const std::string& document) = 0;
    virtual std::vector<std::string> GetTags() const = 0;
    virtual std::string GetUpdateMethod() const = 0;
};

// Every Parse starts from an empty document, so nothing of an earlier one
// survives a text that is empty or not JSON.
std::unique_ptr<ProductConfigParser> MakeJsonProductConfigParser();

bool GetJsonStringMember(const json::Object& object, const std::string& key, std::string& out);
std::vector<std::string> ReadJsonStringArray(const json::Object& object, const std::string& key);

}  // namespace Bootstrapper
