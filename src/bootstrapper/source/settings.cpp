/*
 * Loads the bootstrapper's settings from an embedded JSON resource the first time they are asked
 * for. GetSettings takes a lock, has Settings::Initialize parse the resource into a new record,
 * and keeps each distinct record. Settings itself is a thin front whose GetProductCode goes back
 * to GetSettings. Until a load succeeds, each call tries again.
 */
#include "bootstrapper/settings.h"

#include "crv_json/readers.h"
#include "bootstrapper/log.h"
#include "platform/resources.h"

#include <memory>
#include <mutex>
#include <vector>

namespace Bootstrapper {

SettingsData& GetSettings()
{
    // A record handed out is never written again, since threads read it
    // without a lock. A retry after a failed load fills a fresh record and
    // hands that out only when it differs; the records handed out before
    // stay alive (one per distinct outcome, so they do not pile up).
    static std::mutex loadMutex;
    // Each record sits behind its own pointer, so references handed out stay valid when the vector
    // grows. The first entry is a default record, so back() has something to return.
    static std::vector<std::unique_ptr<SettingsData>> records = [] {
        std::vector<std::unique_ptr<SettingsData>> initial;
        initial.push_back(std::make_unique<SettingsData>());
        return initial;
    }();
    std::lock_guard lock(loadMutex);
    SettingsData& current = *records.back();
    if (current.loaded) {
        return current;
    }
    auto fresh = std::make_unique<SettingsData>();
    Settings::Initialize(*fresh);
    for (auto& record : records) {
        if (*record == *fresh) {
            return *record;
        }
    }
    records.push_back(std::move(fresh));
    return *records.back();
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
        // The length is passed along because the resource bytes need not end in a zero.
        text.assign(reinterpret_cast<const char*>(resource->data()), resource->size());
    }
    bool ok = false;
    // Read can throw on a resource_map value that is no string; that counts as a failed load, and
    // what was read before it stays in the record.
    try {
        json::Object document;
        if (json::ParseObject(text, document)) {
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

// Failure goes into ok, which is only ever cleared, so one flag serves several calls and each
// missing name is logged in a single pass.
bool Settings::ReadRequiredString(const json::Object& object, const char* key, std::string& out, bool& ok)
{
    if (!ReadJsonString(object, key, out)) {
        LogMain(LOG_INFO, std::string("Missing Setting: ") + key);
        ok = false;
    }
    return true;
}

bool Settings::Read(const json::Object& object, SettingsData& record)
{
    // The results of these five reads are ignored: a missing optional setting does not fail the
    // load.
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

    json::Object map;
    if (ReadJsonObject(object, "resource_map", map)) {
        for (std::size_t i = 0; i < map.Size(); ++i) {
            // AsString throws "Bad cast" for any other kind of value.
            record.resource_map[std::string(map.NameAt(i))] = map.ValueAt(i).AsString();
        }
    }
    // Comes from the presence of a resource and not from the settings text.
    record.hasInterstitialScreen = platform::FindResource("JSON", "screen.interstitial.json").has_value();
    return ok;
}

std::string Settings::GetProductCode() const
{
    return GetSettings().ProductCode;
}

}  // namespace Bootstrapper
