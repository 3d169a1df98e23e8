#pragma once

namespace Corvane::URL {

// Opens an http, https or file URL in the user's default browser. A file URL
// is percent-decoded first. Anything else, and any URL holding control
// characters, is refused: the opener would otherwise run or open it as a
// program or file.
bool OpenInBrowser(const char* url);

// The percent-decoding applied to file URLs: "%XY" becomes the byte 0xXY
// (non-hex digits count as 0); a '%' with fewer than two characters after it
// ends the text.
void DecodeFileUrl(const char* url, char* out, unsigned long size);

}  // namespace Corvane::URL
