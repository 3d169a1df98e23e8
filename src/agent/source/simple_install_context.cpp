/*
 * Gathers the answers to an install form in one LocalRequestInfo guarded by lock_, and passes
 * copies of it to the core. The setters and the form handler store answers, mark them changed and
 * signal event_. WaitForUserConfiguration, run on a waiting thread, wakes on that signal and hands
 * the answers over, and also repeats the hand-over at intervals. A form that still lacks answers
 * leads to another hand-over, otherwise its data goes to the controller as a UI task. The free
 * function at the end measures disk space for the folder in that data.
 */
#include "agent/simple_install_context.h"

#include <atomic>

#include "base/file/file.h"
#include "base/log/log.h"
#include "base/text/string.h"
#include "base/time/time.h"

namespace Bootstrapper {

namespace {

constexpr ostr::log::Source kLog("BSAgentManager");

bool EqualsNoCase(const std::string& a, const std::string& b) { return Corvane::String::EqualsNoCase(a.c_str(), b.c_str()); }

std::string JoinFolder(const std::string& folder, const std::string& name) {
    // The buffer bounds the result: a joined path can have at most 1023 characters.
    char buffer[1024];
    Corvane::String::JoinPath(buffer, sizeof buffer, folder.c_str(), name.c_str());
    return buffer;
}

}  // namespace

SimpleInstallContext::SimpleInstallContext(Agent::AgentManager* core, AgentController* controller,
                                           const std::string& productUid, const std::string& instructionsPatchUrl,
                                           const std::string& instructionsProduct,
                                           const std::string& instructionsDataset,
                                           const std::string& instructionsRegion)
    : core_(core), controller_(controller), productUid_(productUid), instructionsPatchUrl_(instructionsPatchUrl),
      instructionsProduct_(instructionsProduct), instructionsDataset_(instructionsDataset),
      instructionsRegion_(instructionsRegion), answers_(std::make_shared<Agent::LocalRequestInfo>()) {
    // These are the starting answers, so SetShortcuts(true) on a new context changes nothing and
    // wakes nobody.
    answers_->tome_kind = Agent::INSTALL_TYPE_TORRENT;
    answers_->shortcut = "all";
}

SimpleInstallContext::~SimpleInstallContext() { core_ = nullptr; }

Agent::InstallType SimpleInstallContext::GetInstallType() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<Agent::InstallType>(answers_->tome_kind);
}

void SimpleInstallContext::SetInstallDir(const std::string& folder) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A folder that differs only in case counts as unchanged: the stored spelling stays and no
        // hand-over follows.
        if (EqualsNoCase(folder, answers_->game_dir)) return;
        answers_->game_dir = folder;
        answersChanged_ = true;
    }
    // Signalled after the lock is released, so the woken thread can take lock_ at once and finds
    // the flag already set.
    event_.Signal();
}

void SimpleInstallContext::SetShortcuts(bool create) {
    const std::string value = create ? "all" : "none";
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (EqualsNoCase(value, answers_->shortcut)) return;
        answers_->shortcut = value;
        answersChanged_ = true;
    }
    event_.Signal();
}

// Keeps the list free of duplicates regardless of case, and makes the first language the main one.
// It does not signal, so an added language travels with the next hand-over.
void SimpleInstallContext::AddLanguage(const std::string& language) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& l : answers_->languages)
        if (EqualsNoCase(l, language)) return;
    answers_->languages.push_back(language);
    if (answers_->language.empty()) answers_->language = language;
}

void SimpleInstallContext::SetPreAnswered() {
    std::lock_guard<std::mutex> guard(lock_);
    preAnswered_ = true;
}

// Signals even when the answers were final before, so each call leads to a hand-over.
void SimpleInstallContext::Finalize() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        answers_->finalized = true;
        userConfirmed_ = true;
        answersChanged_ = true;
    }
    event_.Signal();
}

Agent::LocalRequestInfo SimpleInstallContext::GetAnswers() {
    std::lock_guard<std::mutex> guard(lock_);
    return *answers_;
}

// Fills gaps in the answers and returns true when the core should get them again. The test is what
// the form lacks, not what changed here: if the user chose a folder but the form still has none,
// the choice is kept and the result is true.
bool SimpleInstallContext::ApplyFormDefaults(const Agent::InstallForm& form) {
    std::lock_guard<std::mutex> guard(lock_);
    bool changed = false;
    if (form.language.language.empty() && !form.language.default_.empty()) {
        changed = true;
        if (answers_->languages.empty()) {
            answers_->languages = form.language.default_;
            answers_->language = form.language.default_.front();
        }
    }
    if (form.game_dir.game_dir.empty()) {
        changed = true;
        // Joined as a path, so a default without a trailing separator still gives a folder inside it.
        if (answers_->game_dir.empty()) answers_->game_dir = JoinFolder(form.game_dir.default_, form.game_dir.dirname);
    }
    if (!form.eula.eula) {
        answers_->eula = true;
        changed = true;
    }
    // The tome alone does not set changed; it goes along with whichever hand-over comes next.
    if (!form.tome_path.tome_torrent.empty()) {
        answers_->tome_kind = Agent::INSTALL_TYPE_TORRENT;
        answers_->tome = form.tome_path.tome_torrent;
    }
    if (preAnswered_) {
        // The form carries a folder but reports an error for it, so the prepared answers no longer
        // count as confirmed. If nothing else is lacking, the false result lets OnInstallForm show
        // the form to the user.
        if (!form.game_dir.game_dir.empty() && form.game_dir.error != 0) {
            answers_->finalized = false;
            userConfirmed_ = false;
            preAnswered_ = false;
            return changed;
        }
        // A form that disagrees about finalized has not taken in the current answers, so they are
        // sent again.
        if (form.finalized != answers_->finalized) changed = true;
    }
    return changed;
}

void SimpleInstallContext::OnInstallForm(const Corvane::Lock::RefPtr<Agent::InstallForm>& form) {
    if (ApplyFormDefaults(*form.Get())) {
        {
            // Locked only now because ApplyFormDefaults takes the same non-recursive mutex itself.
            std::lock_guard<std::mutex> guard(lock_);
            answersChanged_ = true;
        }
        event_.Signal();
        return;
    }
    AgentController::InstallFormData data;
    // A negative size becomes 0 first; cast directly, -1 would turn into the largest 64-bit value.
    data.requiredSpace = static_cast<std::uint64_t>(std::max<std::int64_t>(form->game_dir.required_space_info.size, 0));
    data.spaceInfoComplete = form->game_dir.required_space_info.state == 1009;
    data.spaceCheckPath = form->game_dir.game_dir;
    data.location = form->game_dir.game_dir;
    data.folderName = form->game_dir.dirname;
    data.formError = form->game_dir.error;
    // The task captures the controller and a copy of the data, not this context, so it does not
    // depend on the context still existing.
    AgentController* controller = controller_;
    controller->PushUiTask([controller, data] { controller->OnInstallFormRequested(data); });
}

void SimpleInstallContext::OnInstallStarted() {
    AgentController* controller = controller_;
    controller->PushUiTask([controller] { controller->SetRequestedState(kUiStateRunningInstallProgress); });
    {
        std::lock_guard<std::mutex> guard(lock_);
        installStarted_ = true;
    }
    event_.Signal();
}

void SimpleInstallContext::HandOver() {
    std::shared_ptr<Agent::LocalRequestInfo> copy;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The core gets its own copy, so later setters cannot alter it, and it is called without
        // lock_ held.
        copy = std::make_shared<Agent::LocalRequestInfo>(*answers_);
    }
    core_->SetLocalRequestInfo(productUid_, copy);
}

// Returns when the controller quits, the install has started or stop says so. A stop is asked only
// on passes without a signal or a periodic hand-over.
void SimpleInstallContext::WaitForUserConfiguration(const std::function<bool()>& stop) {
    lastHandOverNs_ = Corvane::Time::GetNanosecondCounter();
    OSTR_LOG(kLog, ostr::log::kDebug) << "Waiting for user to finish installation configuration.";
    for (;;) {
        if (controller_->QuitRequested()) return;
        const bool signalled = event_.Wait(100);
        if (signalled) {
            bool handOver = false;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (installStarted_) return;
                // Read and cleared under one lock: an answer that changes during HandOver sets the
                // flag again and is not lost.
                handOver = answersChanged_;
                answersChanged_ = false;
            }
            if (handOver) {
                HandOver();
                lastHandOverNs_ = Corvane::Time::GetNanosecondCounter();
            }
            continue;
        }
        const std::int64_t now = Corvane::Time::GetNanosecondCounter();
        if (now - lastHandOverNs_ > handOverIntervalNs_) {
            lastHandOverNs_ = now;
            {
                std::lock_guard<std::mutex> guard(lock_);
                // A confirmation the user gave is never withdrawn by the periodic hand-over.
                if (!preAnswered_ && !userConfirmed_) answers_->finalized = false;
            }
            HandOver();
            continue;
        }
        if (stop && stop()) return;
    }
}

std::uint64_t GetAvailableDiskSpace(const AgentController::InstallFormData& record) {
    // At most 259 characters, so the path and its terminator fit the 260-byte buffers below.
    std::string path = record.spaceCheckPath.substr(0, 259);
    // The install folder may not exist yet, so the search climbs to the nearest existing
    // directory. With only /data present, /data/games/new is cut to /data/games and then to /data.
    while (!path.empty() && Corvane::File::Exists(path.c_str()) != Corvane::File::kKindDirectory) {
        char directory[260];
        char name[260];
        Corvane::String::SplitPath(path.c_str(), directory, sizeof directory, name, sizeof name);
        Corvane::String::RemoveTrailingSlash(directory);
        // Stop when the text no longer gets shorter.
        if (std::string(directory).size() >= path.size()) return 0;
        path = directory;
    }
    if (path.empty()) return 0;
    char buffer[262];
    Corvane::String::Copy(buffer, path.c_str(), sizeof buffer);
    Corvane::String::EnsureTrailingSeparator(buffer, sizeof buffer, '/');
    const std::uint64_t bytes = Corvane::File::GetFreeSpace(buffer);
    return bytes > 0 ? bytes : 0;
}

}  // namespace Bootstrapper
