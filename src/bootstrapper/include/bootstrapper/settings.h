#pragma once
// The settings built into the program (resource SETTINGS.JSON of type JSON):
// which game this copy belongs to and how it behaves.

#include "crv_json/json.h"

#include <string>
#include <unordered_map>

namespace Bootstrapper {

struct SettingsData {
    std::string DefaultLocale;
    std::string DefaultRegion;
    std::string BaseSetupName;
    std::string ProductUid;
    std::string ClientProductCode;
    std::string ProductCode;
    bool HasLocaleSpecificUid = false;
    bool hasInterstitialScreen = false;
    bool IsTarselTool = false;
    bool IsLauncher = false;
    bool loaded = false;
    std::unordered_map<std::string, std::string> resource_map;

    bool operator==(const SettingsData&) const = default;
};

// The process-wide record; loads it first when it is not loaded yet, so a
// failed load is retried on every access (one retry at a time). The record
// returned never changes afterwards: a retry with another outcome returns
// another record.
SettingsData& GetSettings();

class Settings {
public:
    static Settings& Instance();

    static void Initialize(SettingsData& record);
    // False when a required member is missing; throws json::Exception
    // ("Bad cast") when resource_map is not an object of strings.
    static bool Read(const json::Object& object, SettingsData& record);
    static bool ReadRequiredString(const json::Object& object, const char* key, std::string& out, bool& ok);

    std::string GetProductCode() const;

private:
    Settings() = default;
};

}  // namespace Bootstrapper
