#include "platform/message_box.h"

#include "dialog_program.h"

#include <vector>

namespace platform {

bool ShowMessageBox(const std::string& caption, const std::string& text) {
    // The text as it is: no markup, which a message with "<" or "&" would break.
    std::vector<std::string> zenity = {"zenity", "--error", "--no-markup"};
    if (!caption.empty()) zenity.push_back("--title=" + caption);
    zenity.push_back("--text=" + text);
    const linux_dialog::DialogRun shown = linux_dialog::Run(zenity);
    // 0: closed with OK, 1: closed otherwise; 255: zenity could not show it.
    if (shown.started && (shown.exitCode == 0 || shown.exitCode == 1)) return true;
    // The text through standard input: as an argument it could read as an option.
    std::vector<std::string> xmessage = {"xmessage", "-center"};
    if (!caption.empty()) xmessage.insert(xmessage.end(), {"-title", caption});
    xmessage.insert(xmessage.end(), {"-file", "-"});
    const linux_dialog::DialogRun fallback = linux_dialog::Run(xmessage, &text);
    return fallback.started && fallback.exitCode == 0;
}

}  // namespace platform
