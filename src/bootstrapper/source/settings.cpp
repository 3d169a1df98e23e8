#include "bootstrapper/settings.h"

#include "bootstrapper/json_read.h"
#include "bootstrapper/log.h"
#include "platform/resources.h"

#include <mutex>

namespace Bootstrapper {

SettingsData& GetSettings()
{
    static SettingsData record;
    static std::mutex loadMutex;
    std::lock_guard lock(loadMutex);
    if (!record.loaded) {
        Settings::Initialize(record);
    }
    return record;
}

Settings& Settings::Instance()
{
    static Settings* facade = new Settings;
    return *facade;
}

void Settings::Initialize(SettingsData& record)
{
    LogMain(LOG_INFO, "Initializing settings");
    std::string text;
    if (auto resource = platform::FindResource("JSON", "SETTINGS.JSON")) {
        text.assign(reinterpret_cast<const char*>(resource->data()), resource->size());
    }
    bool ok = false;
    try {
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        if (!document.HasParseError() && document.IsObject()) {
            ok = Read(document, record);
        }
    } catch (const std::exception&) {
        ok = false;
    }
    if (ok) {
        record.loaded = true;
        LogMain(LOG_INFO, "Successfully initialized settings");
    } else {
        LogMain(LOG_ERROR, "Failed to parse settings");
    }
}

bool Settings::ReadRequiredString(const rapidjson::Value& object, const char* key, std::string& out, bool& ok)
{
    if (!ReadJsonString(object, key, out)) {
        LogMain(LOG_INFO, std::string("Missing Setting: ") + key);
        ok = false;
    }
    return true;
}

bool Settings::Read(const rapidjson::Value& object, SettingsData& record)
{
    ReadJsonBool(object, "HasLocaleSpecificUid", record.HasLocaleSpecificUid);
    ReadJsonBool(object, "IsTarselTool", record.IsTarselTool);
    ReadJsonBool(object, "IsLauncher", record.IsLauncher);
    ReadJsonString(object, "DefaultLocale", record.DefaultLocale);
    ReadJsonString(object, "DefaultRegion", record.DefaultRegion);

    bool ok = true;
    ReadRequiredString(object, "BaseSetupName", record.BaseSetupName, ok);
    ReadRequiredString(object, "ProductUid", record.ProductUid, ok);
    ReadRequiredString(object, "ClientProductCode", record.ClientProductCode, ok);
    ReadRequiredString(object, "ProductCode", record.ProductCode, ok);

    rapidjson::Document map;
    if (ReadJsonObject(object, "resource_map", map)) {
        // Indexed: comparing member iterators is ambiguous under C++20 rules.
        const auto members = map.MemberBegin();
        for (rapidjson::SizeType i = 0; i < map.MemberCount(); ++i) {
            const auto& member = members[i];
            if (!member.value.IsString()) {
                throw JsonError();
            }
            record.resource_map[std::string(member.name.GetString(), member.name.GetStringLength())] =
                std::string(member.value.GetString(), member.value.GetStringLength());
        }
    }
    record.hasInterstitialScreen = platform::FindResource("JSON", "screen.interstitial.json").has_value();
    return ok;
}

std::string Settings::GetProductCode() const
{
    return GetSettings().ProductCode;
}

}  // namespace Bootstrapper
