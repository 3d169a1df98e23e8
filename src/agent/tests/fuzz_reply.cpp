// Outside bytes as an agent reply: every reader of the client (status,
// progress, install form, games list, sessions, error details, response
// URIs) takes any body without a crash, and the written answer is always one
// JSON object.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "agent/operation.h"
#include "agent/reply_formats.h"
#include "crv_json/json.h"
#include "crv_json/readers.h"

// ParseObject is the gate: every reader below works on a parsed object, so input that is not a
// JSON object returns early and counts as refused, not as a failure. The status is read twice from
// the same object, since UpdateGameStatus works on a record that ParseGameStatus has already
// filled.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    json::Object o;
    if (!json::ParseObject(body, o)) return 0;
    Agent::GameStatus status;
    Agent::ParseGameStatus(o, &status);
    Agent::UpdateGameStatus(o, &status);
    Agent::InstallProgressInfo* progress = new Agent::InstallProgressInfo;
    // The reference taken here keeps the object alive across the reader, and the matching Release
    // gives it up again. The form and the sessions below follow the same pattern.
    progress->AddRef();
    Agent::UpdateInstallProgress(o, progress);
    progress->Release();
    Agent::InstallForm* form = new Agent::InstallForm;
    form->AddRef();
    Agent::ParseInstallForm(o, form);
    form->Release();
    std::vector<std::pair<std::string, std::string>> ops;
    Agent::ReadOperationList(o, "operations", &ops);
    // Each member name of the input serves as the link name, so the lookup always asks for a name
    // that is present, whatever type its value has.
    for (std::size_t i = 0; i < o.Size(); ++i) {
        std::string link;
        Agent::ReadProductLink(o, std::string(o.NameAt(i)), &link);
    }
    std::vector<std::pair<std::string, std::string>> products;
    Agent::ReadGameList(o, &products);
    for (std::size_t i = 0; i < o.Size(); ++i) {
        const json::UnknownElement value = o.ValueAt(i);
        // AsObject needs an object, so members of other types are skipped before a session is
        // created.
        if (!value.IsObject()) continue;
        Agent::GameSession* session = new Agent::GameSession;
        session->AddRef();
        Agent::ParseGameSession(value.AsObject(), session);
        session->Release();
    }
    std::map<std::string, std::string> details;
    Agent::ReadJsonStringMap(o, "error_details", &details);
    std::string uri;
    Bootstrapper::ReadJsonString(o, "response_uri", uri);
    Agent::LocalRequestInfo answers;
    // The folder and the languages come from the input, so outside text reaches the writer. A
    // quote in game_dir, for instance, must come out escaped or the parse below fails.
    Bootstrapper::ReadJsonString(o, "game_dir", answers.game_dir);
    Agent::ReadJsonStringArray(o, "language", &answers.languages);
    std::string out;
    Agent::WriteInstallFormAnswer(out, answers);
    rapidjson::Document check;
    check.Parse(out.c_str(), out.size());
    if (check.HasParseError() || !check.IsObject()) __builtin_trap();
    return 0;
}
