/*
 * Holds the client's picture of the agent as plain data with in-class defaults, so a freshly made
 * record can be read before any reply arrives. The records derived from RefCounted are meant to be
 * shared through counted references, where a change made by one holder is seen by the others. The
 * remaining structs are values, either nested in a larger record, as the form parts are in
 * InstallForm, or copied whole, as the answers to the form are.
 */
#pragma once
// The records the client keeps about products, progress, install forms and
// game sessions, filled from the agent's replies.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/types.h"
#include "base/misc/refcount.h"

namespace Agent {

struct BinaryInfo {
    std::string relative_path;
    std::string relative_path_64;
    std::vector<std::string> launch_arguments;
    // Memberwise, so a std::map of these, such as GameStatus::binaries, can itself be compared,
    // and a field added here takes part without further change.
    bool operator==(const BinaryInfo&) const = default;
};

// Has no operator==, so it cannot go through AssignIfChanged as it stands.
struct SharedContainerInfo {
    std::string subpath;
    std::vector<std::string> uids;
};

enum UpdateMethod : int {
    UPDATE_METHOD_PATCH_ON_DEMAND = 0,
    UPDATE_METHOD_CLIENT_UPDATE = 1,
    UPDATE_METHOD_NONE = 2,
};

struct GameStatus {
    bool installed = false;
    bool playable = false;
    bool download_complete = false;
    bool patch_application_complete = false;
    bool background_download_complete = false;
    bool background_download_available = false;
    bool needs_rebase = false;
    // An int, so a number outside UpdateMethod can be held too. It starts at 2 (none) because 0
    // already means patch on demand.
    int update_method = UPDATE_METHOD_NONE;
    double update_progress = 0.0;
    std::string install_dir;
    std::int32_t reserved = 0;
    std::string local_version = "0.0.0.0";
    std::string current_version = "0.0.0.0";
    bool supports_multibox = false;
    std::string selected_locale;
    std::vector<std::string> display_locales;
    std::vector<std::string> installed_locales;
    std::map<std::string, BinaryInfo> binaries;
    std::string branch;
    std::int64_t last_played = 0;
    SharedContainerInfo shared_container_info;
    bool valid = false;

    // Every field but shared_container_info and valid.
    bool operator==(const GameStatus& other) const;
    // Null while no status was stored; else "game", else the entry under "".
    const BinaryInfo* GetLaunchBinary() const;
};

class InstallProgressInfo : public Corvane::Lock::RefCounted {
public:
    int state = 0;
    int error = 0;
    ErrorDetails error_details;
    double progress = 0.0;
    double playable_progress = 0.0;
    int time_playable = 0;
    int time_complete = 0;
    int download_rate = 0;
    // 64 bits wide, since an int ends at 2147483647.
    std::int64_t download_remaining = 0;
    std::string error_message;
    std::vector<double> thresholds;
    bool paused = false;
    bool update_applied = false;
    bool critical_update = false;
    std::int64_t size = 0;
    std::vector<std::int64_t> download_total;
    std::vector<std::int64_t> download_current;
    std::vector<std::int64_t> update_total;
    std::vector<std::int64_t> update_current;
    int previous_error = 0;
};

struct EulaInfo {
    std::string url;
    bool eula = false;
    int error = 0;
};

struct TomeInfo {
    std::string tome_path;
    std::string tome_dir;
    std::string tome_torrent;
    int error = 0;
};

struct RequiredSpaceInfo {
    std::int64_t size = 0;
    int state = 0;
};

struct GameDirInfo {
    int error = 0;
    int warning = 0;
    // The underscore is needed because default is a C++ keyword.
    std::string default_;  // the member "default"
    std::string dirname;
    RequiredSpaceInfo required_space_info;
    bool replace_install = false;
    std::string game_dir;
};

struct LanguageInfo {
    std::vector<std::string> default_;  // the member "default"
    std::vector<std::string> list;
    std::vector<std::string> language;
    int error = 0;
};

struct AuthenticationKeyInfo {
    std::vector<std::string> url;
    std::string authentication_key;
    int error = 0;
};

// There is no error for the form as a whole: each of the five parts carries its own, so one part
// can fail while the others hold usable values.
class InstallForm : public Corvane::Lock::RefCounted {
public:
    GameDirInfo game_dir;
    AuthenticationKeyInfo authentication_key;
    TomeInfo tome_path;
    LanguageInfo language;
    EulaInfo eula;
    bool finalized = false;
};

class GameSession : public Corvane::Lock::RefCounted {
public:
    int pid = 0;
    bool run64bit = false;
    std::string launch_path;
    std::vector<std::string> launch_arguments;
};

// The pending answers to the install form.
struct LocalRequestInfo {
    std::string game_dir;
    int expansion_level = 0;
    std::string language;
    std::string selected_locale_audio;
    std::string selected_locale;
    std::string shortcut;
    std::vector<std::string> languages;
    std::string authentication_key;
    bool eula = false;
    bool finalized = false;
    // Holds an InstallType value as an int; the default is 0, torrent.
    int tome_kind = INSTALL_TYPE_TORRENT;
    std::string tome;
};

}  // namespace Agent
