#include "platform/folder_dialog.h"

#include "dialog_program.h"

#include <vector>

namespace platform {

namespace {

// zenity's exit code when it cannot show the dialog asked for: 3.44 refuses
// an OK label on its file chooser this way, before it shows anything.
constexpr int kZenityRefused = 255;

std::vector<std::string> ZenityArguments(const std::string& title, const std::string& okLabel,
                                         const std::string& start) {
    std::vector<std::string> args = {"zenity", "--file-selection", "--directory"};
    if (!title.empty()) args.push_back("--title=" + title);
    if (!start.empty()) args.push_back("--filename=" + start);
    if (!okLabel.empty()) args.push_back("--ok-label=" + okLabel);
    return args;
}

std::vector<std::string> KdialogArguments(const std::string& title, const std::string& start) {
    std::vector<std::string> args = {"kdialog"};
    if (!title.empty()) args.insert(args.end(), {"--title", title});
    args.push_back("--getexistingdirectory");
    // Only an absolute start: anything else could read as an option.
    if (!start.empty() && start[0] == '/') args.push_back(start);
    return args;
}

// One line naming a folder.
bool ReadFolder(std::string text, std::string& chosen) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty() || text.size() >= 65536 || text.find('\n') != std::string::npos) return false;
    chosen = text;
    return true;
}

}  // namespace

FolderChoice ChooseFolder(const std::string& title, const std::string& okLabel, const std::string& start,
                          std::string& chosen) {
    linux_dialog::DialogRun run = linux_dialog::Run(ZenityArguments(title, okLabel, start));
    if (run.started && run.exitCode == kZenityRefused && !okLabel.empty())
        run = linux_dialog::Run(ZenityArguments(title, "", start));
    if (!run.started || run.exitCode == kZenityRefused) run = linux_dialog::Run(KdialogArguments(title, start));
    if (!run.started) return FolderChoice::kNoChooser;
    if (run.exitCode != 0) return FolderChoice::kCancelled;
    return ReadFolder(run.output, chosen) ? FolderChoice::kChosen : FolderChoice::kCancelled;
}

}  // namespace platform
