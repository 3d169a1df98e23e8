#pragma once
// Opening a web address or a file URL with the desktop's default handler.

namespace platform {

// Starts the desktop's URL opener with the URL as its single argument (no
// shell is involved). True when the opener was started and did not report a
// failure within a few seconds; a handler that keeps running counts as started.
bool OpenUrl(const char* url);

}  // namespace platform
