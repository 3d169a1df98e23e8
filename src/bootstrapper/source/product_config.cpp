/*
 * Reads product settings out of a JSON document held by a parser object. Parse stores the
 * document, then GetTags and GetUpdateMethod each walk down from its root to a config object and
 * read one member with the helper functions at the top. Missing or wrongly typed data gives an
 * empty result instead of an error.
 */
#include "bootstrapper/product_config.h"

#include <optional>

namespace Bootstrapper {

// When the member is missing or is no string, out keeps its earlier value.
bool GetJsonStringMember(const json::Object& object, const std::string& key, std::string& out)
{
    const std::optional<json::UnknownElement> member = object.Find(key);
    if (!member || !member->IsString()) {
        return false;
    }
    out = member->AsString();
    return true;
}

std::vector<std::string> ReadJsonStringArray(const json::Object& object, const std::string& key)
{
    std::vector<std::string> out;
    const std::optional<json::UnknownElement> member = object.Find(key);
    if (!member || !member->IsArray()) {
        return out;
    }
    const json::Array array = member->AsArray();
    out.reserve(array.Size());
    for (std::size_t i = 0; i < array.Size(); ++i) {
        // Other kinds are left out, so ["a", 1, "b"] gives two entries and positions can shift.
        if (array[i].IsString()) {
            out.push_back(array[i].AsString());
        }
    }
    return out;
}

namespace {

class JsonProductConfigParser final : public ProductConfigParser {
public:
    std::string Parse(const std::string& document) override
    {
        // Cleared first, so a failed or empty document leaves no values of the previous one. An
        // empty document also returns an empty reason.
        document_ = json::Object();
        json::Object parsed;
        std::string why;
        if (!document.empty() && json::ParseObject(document, parsed, &why)) {
            document_ = parsed;
        }
        return why;
    }

    std::vector<std::string> GetTags() const override
    {
        json::Object config;
        if (!Walk({"platform", "win", "config"}, config)) {
            return {};
        }
        return ReadJsonStringArray(config, "tags");
    }

    std::string GetUpdateMethod() const override
    {
        json::Object config;
        std::string method;
        if (!Walk({"all", "config"}, config) || !GetJsonStringMember(config, "update_method", method)) {
            return {};
        }
        return method;
    }

private:
    // Each step must name an object; out is written only once the whole path is found.
    bool Walk(std::initializer_list<const char*> steps, json::Object& out) const
    {
        json::Object at = document_;
        for (const char* step : steps) {
            const std::optional<json::UnknownElement> member = at.Find(step);
            if (!member || !member->IsObject()) {
                return false;
            }
            at = member->AsObject();
        }
        out = at;
        return true;
    }

    json::Object document_;
};

}  // namespace

std::unique_ptr<ProductConfigParser> MakeJsonProductConfigParser()
{
    return std::make_unique<JsonProductConfigParser>();
}

}  // namespace Bootstrapper
