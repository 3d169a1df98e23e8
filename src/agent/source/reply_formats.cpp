/*
 * Translates between JSON bodies and the agent's C++ records, in both directions. Small typed
 * readers report whether a member was usable, and the record parsers decide which of those results
 * matter: most members are optional, while a few required ones fail the whole parse. Nested form
 * records share one helper that settles what an absent or mistyped member means. Game status and
 * install progress can also be updated in place, comparing incoming values with stored ones and
 * returning whether anything changed. The writers build their text in a rapidjson buffer and
 * replace the caller's string only at the end.
 */
#include "agent/reply_formats.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "crv/json_nesting.h"

#include "agent/operation.h"
#include "crv_json/readers.h"

#include <string_view>
#include <unordered_set>

namespace Agent {

using Bootstrapper::ReadJsonBool;
using Bootstrapper::ReadJsonDouble;
using Bootstrapper::ReadJsonInt;
using Bootstrapper::ReadJsonString;

namespace {

// Elements that take refuses are skipped rather than failing the read. With a string reader, ["a",
// 3, "b"] yields a and b, while [3] fails because nothing usable remains. An empty array succeeds
// and empties the output. On failure the output keeps its old contents, since values are gathered
// in a local vector first.
template <typename T, typename Take>
bool ReadArray(const json::Object& o, const std::string& key, std::vector<T>* out, Take take) {
    auto member = o.Find(key);
    if (!member || !member->IsArray()) return false;
    const json::Array array = member->AsArray();
    std::vector<T> values;
    for (std::size_t i = 0; i < array.Size(); ++i) {
        T value;
        if (take(array[i], &value)) values.push_back(std::move(value));
    }
    if (array.Size() != 0 && values.empty()) return false;
    *out = std::move(values);
    return true;
}

// Absence and a wrong type are treated differently. A missing member resets the record and
// succeeds when absentOk is set, but a member that is present and not an object fails in either
// case.
template <typename Record, typename Parser>
bool ReadSubRecord(const json::Object& o, const std::string& key, Record* out, Parser parse, bool absentOk) {
    auto member = o.Find(key);
    if (!member) {
        if (!absentOk) return false;
        *out = Record();
        return true;
    }
    if (!member->IsObject()) return false;
    return parse(member->AsObject(), out);
}

}  // namespace

bool ReadJsonStringArray(const json::Object& o, const std::string& key, std::vector<std::string>* out) {
    return ReadArray<std::string>(o, key, out, [](const json::UnknownElement& e, std::string* v) {
        if (!e.IsString()) return false;
        *v = e.AsString();
        return true;
    });
}

bool ReadJsonInt64(const json::Object& o, const std::string& key, std::int64_t* out) {
    // The number passes through a double, so integers are exact only up to 2^53 in magnitude.
    double value = 0;
    if (!ReadJsonDouble(o, key, value)) return false;
    *out = Bootstrapper::JsonNumberToInt64(value);
    return true;
}

bool ReadJsonDoubleArray(const json::Object& o, const std::string& key, std::vector<double>* out) {
    return ReadArray<double>(o, key, out, [](const json::UnknownElement& e, double* v) {
        if (!e.IsNumber()) return false;
        *v = e.AsNumber();
        return true;
    });
}

bool ReadJsonInt64Array(const json::Object& o, const std::string& key, std::vector<std::int64_t>* out) {
    return ReadArray<std::int64_t>(o, key, out, [](const json::UnknownElement& e, std::int64_t* v) {
        if (!e.IsNumber()) return false;
        *v = Bootstrapper::JsonNumberToInt64(e.AsNumber());
        return true;
    });
}

// Stricter than the array readers: a single non-string value fails the whole map. The output has
// been cleared by then and may hold the entries before the bad one, so callers that need the old
// contents must read into a scratch map.
bool ReadJsonStringMap(const json::Object& o, const std::string& key, std::map<std::string, std::string>* out) {
    auto member = o.Find(key);
    if (!member || !member->IsObject()) return false;
    out->clear();
    const json::Object object = member->AsObject();
    for (std::size_t i = 0; i < object.Size(); ++i) {
        const json::UnknownElement value = object.ValueAt(i);
        if (!value.IsString()) return false;
        (*out)[std::string(object.NameAt(i))] = value.AsString();
    }
    return true;
}

// The record is reset first, so nothing from an earlier reply survives. The results of the
// individual reads are ignored, which makes every member optional and the parse itself unable to
// fail.
bool ParseEulaInfo(const json::Object& o, EulaInfo* out) {
    *out = EulaInfo();
    ReadJsonString(o, "url", out->url);
    ReadJsonBool(o, "eula", out->eula);
    ReadJsonInt(o, "error", out->error);
    return true;
}

bool ParseTomeInfo(const json::Object& o, TomeInfo* out) {
    *out = TomeInfo();
    ReadJsonInt(o, "error", out->error);
    ReadJsonString(o, "tome_path", out->tome_path);
    ReadJsonString(o, "tome_dir", out->tome_dir);
    ReadJsonString(o, "tome_torrent", out->tome_torrent);
    return true;
}

bool ParseRequiredSpaceInfo(const json::Object& o, RequiredSpaceInfo* out) {
    *out = RequiredSpaceInfo();
    ReadJsonInt64(o, "size", &out->size);
    ReadJsonInt(o, "state", out->state);
    return true;
}

bool ParseGameDirInfo(const json::Object& o, GameDirInfo* out) {
    *out = GameDirInfo();
    // The only required member here. A game_dir object without required_space_info is rejected and
    // fails the install form with it, although a form with no game_dir at all is accepted.
    if (!ReadRequiredSpaceInfo(o, "required_space_info", &out->required_space_info)) return false;
    ReadJsonString(o, "default", out->default_);
    ReadJsonString(o, "dirname", out->dirname);
    ReadJsonString(o, "game_dir", out->game_dir);
    ReadJsonBool(o, "replace_install", out->replace_install);
    ReadJsonInt(o, "warning", out->warning);
    ReadJsonInt(o, "error", out->error);
    return true;
}

bool ParseLanguageInfo(const json::Object& o, LanguageInfo* out) {
    *out = LanguageInfo();
    // Required, unlike the two lists below. An empty list passes, but one whose elements are all
    // non-strings does not.
    if (!ReadJsonStringArray(o, "list", &out->list)) return false;
    ReadJsonStringArray(o, "default", &out->default_);
    ReadJsonStringArray(o, "language", &out->language);
    ReadJsonInt(o, "error", out->error);
    return true;
}

bool ParseAuthenticationKeyInfo(const json::Object& o, AuthenticationKeyInfo* out) {
    *out = AuthenticationKeyInfo();
    ReadJsonStringArray(o, "url", &out->url);
    ReadJsonString(o, "authentication_key", out->authentication_key);
    ReadJsonInt(o, "error", out->error);
    return true;
}

bool ReadEulaInfo(const json::Object& o, const std::string& key, EulaInfo* out) {
    return ReadSubRecord(o, key, out, ParseEulaInfo, true);
}
bool ReadTomeInfo(const json::Object& o, const std::string& key, TomeInfo* out) {
    return ReadSubRecord(o, key, out, ParseTomeInfo, true);
}
bool ReadGameDirInfo(const json::Object& o, const std::string& key, GameDirInfo* out) {
    return ReadSubRecord(o, key, out, ParseGameDirInfo, true);
}
bool ReadLanguageInfo(const json::Object& o, const std::string& key, LanguageInfo* out) {
    return ReadSubRecord(o, key, out, ParseLanguageInfo, true);
}
bool ReadAuthenticationKeyInfo(const json::Object& o, const std::string& key, AuthenticationKeyInfo* out) {
    return ReadSubRecord(o, key, out, ParseAuthenticationKeyInfo, true);
}
bool ReadRequiredSpaceInfo(const json::Object& o, const std::string& key, RequiredSpaceInfo* out) {
    // The one nested record that may not be absent, which is what makes ParseGameDirInfo insist on
    // it.
    return ReadSubRecord(o, key, out, ParseRequiredSpaceInfo, false);
}

// Stops at the first nested record that fails. Those before it have already been written to the
// form, so a false result leaves a mix of new and old data.
bool ParseInstallForm(const json::Object& o, InstallForm* form) {
    if (!ReadEulaInfo(o, "eula", &form->eula)) return false;
    if (!ReadTomeInfo(o, "tome_path", &form->tome_path)) return false;
    if (!ReadGameDirInfo(o, "game_dir", &form->game_dir)) return false;
    if (!ReadLanguageInfo(o, "language", &form->language)) return false;
    if (!ReadAuthenticationKeyInfo(o, "authentication_key", &form->authentication_key)) return false;
    // Cleared before the optional read, so a form that was finalized earlier does not stay so when
    // the reply omits the member.
    form->finalized = false;
    ReadJsonBool(o, "finalized", form->finalized);
    return true;
}

bool ParseGameSession(const json::Object& o, GameSession* session) {
    // Without a pid the session is rejected before anything else in it is filled in.
    if (!ReadJsonInt(o, "pid", session->pid)) return false;
    ReadJsonString(o, "launch_path", session->launch_path);
    std::string arguments;
    ReadJsonString(o, "launch_arguments", arguments);
    // The arguments arrive as one string and are appended as one element, without splitting. The
    // list is not cleared and an element is added even when the member is missing, so each call
    // lengthens it by exactly one.
    session->launch_arguments.push_back(arguments);
    return true;
}

// Looks at the first member only and returns its name and string value; {"a": "b", "c": "d"} gives
// the pair a, b. An empty object or a non-string first value fails and leaves the entry alone.
bool ParseOperationEntry(const json::Object& o, std::pair<std::string, std::string>* entry) {
    if (o.Empty()) return false;
    const json::UnknownElement first = o.ValueAt(0);
    if (!first.IsString()) return false;
    *entry = {std::string(o.NameAt(0)), first.AsString()};
    return true;
}

bool ReadProductLink(const json::Object& o, const std::string& uid, std::string* link) {
    auto member = o.Find(uid);
    if (!member || !member->IsObject()) return false;
    return ReadJsonString(member->AsObject(), "link", *link);
}

// Rebuilds the product list in reply order. Entries that do not qualify are skipped silently, so
// an empty result can mean either an empty reply or one with nothing usable.
void ReadGameList(const json::Object& o, std::vector<std::pair<std::string, std::string>>* products) {
    products->clear();
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < o.Size(); ++i) {
        const std::string_view name = o.NameAt(i);
        // A later member of the same name is hidden behind the first.
        if (!seen.insert(name).second) continue;
        const std::string uid(name);
        // The name was recorded as seen before these tests, so a first member refused here or
        // below still hides a later, well-formed one of the same name.
        if (uid == "client" || !IsSafeUid(uid)) continue;
        const json::UnknownElement value = o.ValueAt(i);
        if (!value.IsObject()) continue;
        std::string link;
        // Only links that start with a slash are kept: "/game/x" passes, "game/x" is dropped.
        if (!ReadJsonString(value.AsObject(), "link", link) || link.empty() || link[0] != '/') continue;
        products->emplace_back(uid, link);
    }
}

// Writes only what has been answered. Empty strings and false flags are left out entirely, so the
// receiver sees no member rather than an empty or false one.
void WriteInstallFormAnswer(std::string& body, const LocalRequestInfo& a) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    auto text = [&w](const char* key, const std::string& value) {
        w.Key(key);
        w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    };
    w.StartObject();
    if (!a.game_dir.empty()) text("game_dir", a.game_dir);
    if (a.eula) {
        w.Key("eula");
        w.Bool(true);
    }
    if (!a.language.empty()) {
        w.Key("language");
        w.StartArray();
        // The chosen language goes first and the others follow without repeating it: enUS with the
        // list deDE, enUS is written as enUS, deDE. The list is not sent at all when no language
        // is chosen.
        w.String(a.language.data(), static_cast<rapidjson::SizeType>(a.language.size()));
        for (const auto& l : a.languages)
            if (l != a.language) w.String(l.data(), static_cast<rapidjson::SizeType>(l.size()));
        w.EndArray();
    }
    if (!a.selected_locale_audio.empty()) text("selected_locale_audio", a.selected_locale_audio);
    if (!a.selected_locale.empty()) text("selected_locale", a.selected_locale);
    if (!a.shortcut.empty()) text("shortcut", a.shortcut);
    if (!a.authentication_key.empty()) text("authentication_key", a.authentication_key);
    if (a.finalized) {
        w.Key("finalized");
        w.Bool(true);
    }
    // The kind selects the name under which the same text is sent. Any other kind sends neither
    // member.
    if (a.tome_kind == INSTALL_TYPE_DISK) text("tome_path", a.tome);
    if (a.tome_kind == INSTALL_TYPE_TORRENT) text("tome_torrent", a.tome);
    w.EndObject();
    body.assign(buffer.GetString(), buffer.GetSize());
}

// A non-empty URL takes precedence and the instruction JSON is then not even parsed. Failure is
// possible only on the JSON path, and it leaves the body unchanged.
bool WriteRegisterBody(std::string& body, const std::string& instructionsUrl, const std::string& instructionsJson,
                       bool includeUid, const std::string& uid) {
    rapidjson::Document document;
    auto& allocator = document.GetAllocator();
    if (!instructionsUrl.empty()) {
        document.SetObject();
        // Passing the allocator makes rapidjson copy the string into the document instead of
        // keeping a pointer to it.
        document.AddMember("instructions_url", rapidjson::Value(instructionsUrl.c_str(), allocator), allocator);
    } else {
        bool ok = false;
        // Populate lets the parser feed the document as a SAX handler and takes over the finished
        // root when the generator returns true. It returns the document and not the outcome, so
        // the result is carried out through ok.
        auto generate = [&](rapidjson::Document& target) {
            ok = crv::ParseJsonNested<rapidjson::kParseDefaultFlags>(instructionsJson.data(), instructionsJson.size(),
                                                                    target, nullptr);
            return ok;
        };
        document.Populate(generate);
        // Well-formed JSON such as an array is refused too, because members can only be added to
        // an object.
        if (!ok || !document.IsObject()) return false;
    }
    if (includeUid) {
        // AddMember appends without looking for an existing name, so an old uid has to go first.
        // Given {"uid": "a"} and the uid b, the body then carries just b.
        document.RemoveMember("uid");
        document.AddMember("uid", rapidjson::Value(uid.c_str(), allocator), allocator);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    document.Accept(w);
    body.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

// Unlike the form records, this one is not reset first, so a reply carrying only some members is
// laid over what the record already holds.
bool ParseBinaryInfo(const json::Object& o, BinaryInfo* out) {
    ReadJsonString(o, "relative_path", out->relative_path);
    ReadJsonString(o, "relative_path_64", out->relative_path_64);
    ReadJsonStringArray(o, "launch_arguments", &out->launch_arguments);
    return true;
}

// Merges into the map: names in the reply are created or updated, and other entries stay. A value
// that is not an object ends the read with false, keeping the entries handled before it.
bool ReadBinaries(const json::Object& o, const std::string& key, std::map<std::string, BinaryInfo>* out) {
    auto member = o.Find(key);
    if (!member || !member->IsObject()) return false;
    const json::Object object = member->AsObject();
    for (std::size_t i = 0; i < object.Size(); ++i) {
        const json::UnknownElement value = object.ValueAt(i);
        if (!value.IsObject()) return false;
        ParseBinaryInfo(value.AsObject(), &(*out)[std::string(object.NameAt(i))]);
    }
    return true;
}

bool ParseSharedContainerInfo(const json::Object& o, SharedContainerInfo* out) {
    ReadJsonString(o, "subpath", out->subpath);
    ReadJsonStringArray(o, "uids", &out->uids);
    return true;
}

bool ReadSharedContainerInfo(const json::Object& o, const std::string& key, SharedContainerInfo* out) {
    auto member = o.Find(key);
    // Absence resets the record, whereas a present object is read over the existing values.
    if (!member) {
        *out = SharedContainerInfo();
        return true;
    }
    if (!member->IsObject()) return false;
    return ParseSharedContainerInfo(member->AsObject(), out);
}

namespace {

// The members read straight into a status, in reading order.
template <typename Visit>
void VisitStatusMembers(GameStatus* s, Visit visit) {
    // Both the full parse and the change-tracking update walk this list, so a member added here is
    // picked up by both. Its type needs a matching ReadMember overload below.
    visit("install_dir", s->install_dir);
    visit("local_version", s->local_version);
    visit("current_version", s->current_version);
    visit("selected_locale", s->selected_locale);
    visit("supports_multibox", s->supports_multibox);
    visit("display_locales", s->display_locales);
    visit("installed_locales", s->installed_locales);
    visit("playable", s->playable);
    visit("needs_rebase", s->needs_rebase);
    visit("last_played", s->last_played);
    visit("background_download_available", s->background_download_available);
    visit("background_download_complete", s->background_download_complete);
    visit("update_progress", s->update_progress);
    visit("download_complete", s->download_complete);
    visit("patch_application_complete", s->patch_application_complete);
    visit("branch", s->branch);
}

// These overloads let the field's type choose the reader at compile time, so the visitors need no
// type switch.
bool ReadMember(const json::Object& o, const char* key, std::string* v) { return ReadJsonString(o, key, *v); }
bool ReadMember(const json::Object& o, const char* key, bool* v) { return ReadJsonBool(o, key, *v); }
bool ReadMember(const json::Object& o, const char* key, double* v) { return ReadJsonDouble(o, key, *v); }
bool ReadMember(const json::Object& o, const char* key, int* v) { return ReadJsonInt(o, key, *v); }
bool ReadMember(const json::Object& o, const char* key, std::int64_t* v) { return ReadJsonInt64(o, key, v); }
bool ReadMember(const json::Object& o, const char* key, std::vector<std::string>* v) {
    return ReadJsonStringArray(o, key, v);
}
bool ReadMember(const json::Object& o, const char* key, std::vector<double>* v) {
    return ReadJsonDoubleArray(o, key, v);
}
bool ReadMember(const json::Object& o, const char* key, std::vector<std::int64_t>* v) {
    return ReadJsonInt64Array(o, key, v);
}
bool ReadMember(const json::Object& o, const char* key, std::map<std::string, std::string>* v) {
    return ReadJsonStringMap(o, key, v);
}

// Unrecognised text becomes UPDATE_METHOD_NONE, which the two callers treat differently:
// ParseGameStatus keeps the old method, while UpdateGameStatus stores it.
int UpdateMethodFromText(const std::string& text) {
    if (text == "patch on demand") return UPDATE_METHOD_PATCH_ON_DEMAND;
    if (text == "client update") return UPDATE_METHOD_CLIENT_UPDATE;
    return UPDATE_METHOD_NONE;
}

// Reads a member into a scratch value and takes it when it differs.
struct ChangeTracker {
    // Held by reference, so the reply must outlive the tracker.
    const json::Object& reply;
    bool changed = false;
    template <typename T>
    void operator()(const char* key, T& field) {
        // Reading into a scratch value protects the field from a reader that fails halfway, as the
        // string map can, and provides something to compare with.
        T scratch{};
        if (ReadMember(reply, key, &scratch) && !(scratch == field)) {
            field = std::move(scratch);
            changed = true;
        }
    }
};

}  // namespace

// Fills the status from whatever the reply contains and returns true in every case; missing
// members are not an error.
bool ParseGameStatus(const json::Object& reply, GameStatus* status) {
    VisitStatusMembers(status, [&reply](const char* key, auto& field) { ReadMember(reply, key, &field); });
    std::string method;
    if (ReadJsonString(reply, "update_method", method)) {
        const int value = UpdateMethodFromText(method);
        if (value != UPDATE_METHOD_NONE) status->update_method = value;
    }
    ReadBinaries(reply, "binaries", &status->binaries);
    BinaryInfo own;
    ReadJsonString(reply, "binary_launch_path", own.relative_path);
    ReadJsonString(reply, "binary_launch_path64", own.relative_path_64);
    ReadJsonStringArray(reply, "launch_arguments", &own.launch_arguments);
    // The empty name stands for the binary described at the top level of the reply. It is replaced
    // on each parse, even when none of its members were given.
    status->binaries[""] = own;
    ReadSharedContainerInfo(reply, "shared_container_info", &status->shared_container_info);
    return true;
}

// Returns whether a stored value changed, not whether the reply was valid.
bool UpdateGameStatus(const json::Object& reply, GameStatus* status) {
    ChangeTracker tracker{reply};
    // The visitor parameter is taken by value. Without std::ref the copy would record the changes
    // and the flag read below would stay false.
    VisitStatusMembers(status, std::ref(tracker));
    bool changed = tracker.changed;
    std::string method;
    if (ReadJsonString(reply, "update_method", method)) changed |= AssignIfChanged(status->update_method, UpdateMethodFromText(method));
    std::map<std::string, BinaryInfo> binaries;
    bool given = ReadBinaries(reply, "binaries", &binaries);
    BinaryInfo own;
    // The non-short-circuiting |= makes sure all of these reads run, even once given is true.
    given |= ReadJsonString(reply, "binary_launch_path", own.relative_path);
    given |= ReadJsonString(reply, "binary_launch_path64", own.relative_path_64);
    given |= ReadJsonStringArray(reply, "launch_arguments", &own.launch_arguments);
    // The new map replaces the stored one as a whole, so binaries the reply does not name are
    // dropped. A reply with only binary_launch_path leaves just the empty-named entry. With none
    // of these members, the stored map is kept.
    if (given) {
        binaries[""] = own;
        changed |= AssignIfChanged(status->binaries, binaries);
    }
    return changed;
}

bool UpdateInstallProgress(const json::Object& reply, InstallProgressInfo* p) {
    // Saved before the new error is read. If error goes from 0 to 5, previous_error is 0 after
    // that update and 5 after the next. This copy does not count as a change in the result.
    p->previous_error = p->error;
    ChangeTracker t{reply};
    t("state", p->state);
    t("error", p->error);
    t("error_details", p->error_details);
    t("progress", p->progress);
    t("playable_progress", p->playable_progress);
    t("time_playable", p->time_playable);
    t("time_complete", p->time_complete);
    t("download_rate", p->download_rate);
    t("download_remaining", p->download_remaining);
    t("error_message", p->error_message);
    t("thresholds", p->thresholds);
    t("paused", p->paused);
    t("update_applied", p->update_applied);
    t("critical_update", p->critical_update);
    t("size", p->size);
    t("download_total", p->download_total);
    t("download_current", p->download_current);
    t("update_total", p->update_total);
    t("update_current", p->update_current);
    return t.changed;
}

}  // namespace Agent
