#pragma once
// A message box on the desktop: zenity's error dialog, or xmessage where
// zenity is missing, started with an argument vector (no shell is involved).

#include <string>

namespace platform {

// Shows text in an error box with caption as its title (none when empty) and
// waits until the user closes it. False when no dialog program could show
// it; the caller then has only standard error.
bool ShowMessageBox(const std::string& caption, const std::string& text);

}  // namespace platform
