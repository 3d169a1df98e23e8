/*
 * Holds the last known status of one product and tells its callers whether something new came in.
 * A status arrives whole through UpdateStatus or flag by flag through the setters, and the
 * returned bool says whether the stored one changed. Readers go through the handle that Lock
 * builds.
 */
#include "agent/game_data.h"

namespace Agent {

// valid takes no part, so two statuses that differ only there count as equal.
bool GameStatus::operator==(const GameStatus& o) const {
    return installed == o.installed && playable == o.playable && download_complete == o.download_complete &&
           patch_application_complete == o.patch_application_complete &&
           background_download_complete == o.background_download_complete &&
           background_download_available == o.background_download_available && needs_rebase == o.needs_rebase &&
           update_method == o.update_method && update_progress == o.update_progress &&
           install_dir == o.install_dir && reserved == o.reserved && local_version == o.local_version &&
           current_version == o.current_version && supports_multibox == o.supports_multibox &&
           selected_locale == o.selected_locale && display_locales == o.display_locales &&
           installed_locales == o.installed_locales && binaries == o.binaries && branch == o.branch &&
           last_played == o.last_played;
}

// The pointer leads into binaries and lasts no longer than its entry.
const BinaryInfo* GameStatus::GetLaunchBinary() const {
    if (!valid) return nullptr;
    auto it = binaries.find("game");
    if (it == binaries.end()) it = binaries.find("");
    return it == binaries.end() ? nullptr : &it->second;
}

GameData::GameData(const std::string& uid) : key_("game data " + uid) {}

bool GameData::UpdateStatus(const GameStatus& newStatus) {
    if (newStatus == status_) return false;
    status_ = newStatus;
    // Set after the copy, which has just overwritten the flag with the caller's.
    status_.valid = true;
    return true;
}

bool GameData::SetPlayable(bool playable) {
    if (status_.playable == playable) return false;
    status_.playable = playable;
    return true;
}

bool GameData::SetInstalled(bool installed) {
    if (status_.installed == installed) return false;
    status_.installed = installed;
    return true;
}

// Needs a GameData already owned by a shared_ptr, or shared_from_this fails.
ScopedGameDataHandle GameData::Lock() { return ScopedGameDataHandle(shared_from_this()); }

}  // namespace Agent
