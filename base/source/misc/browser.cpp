/*
 * Checks a URL and passes it to the platform's browser launcher. OpenInBrowser accepts http and
 * https as they stand, decodes file URLs first with DecodeFileUrl, and refuses other schemes and
 * control characters.
 */
#include "base/misc/browser.h"

#include <cstring>
#include <string>

#include "base/text/string.h"
#include "platform/browser.h"

namespace Corvane::URL {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool HasControlCharacters(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) return true;
  }
  return false;
}

}  // namespace

void DecodeFileUrl(const char* url, char* out, unsigned long size) {
  if (!out || size == 0) return;
  unsigned long n = 0;
  // Stops one short of size to leave room for the terminator.
  for (const char* p = url; p && *p && n + 1 < size;) {
    if (*p != '%') {
      out[n++] = *p++;
      continue;
    }
    // An escape cut off by the end of the text stops decoding; a full one such as "%41" gives 4 <<
    // 4 | 1, the letter A.
    if (!p[1] || !p[2]) break;
    out[n++] = static_cast<char>(HexValue(p[1]) << 4 | HexValue(p[2]));
    p += 3;
  }
  out[n] = 0;
}

bool OpenInBrowser(const char* url) {
  if (!url) return false;
  if (std::strncmp(url, "file://", 7) == 0) {
    // Decoding never lengthens the text, so this size always suffices.
    std::string decoded(std::strlen(url) + 1, '\0');
    DecodeFileUrl(url, decoded.data(), decoded.size());
    // A decoded "%00" ends the text; decoded control characters are refused.
    if (HasControlCharacters(decoded.c_str())) return false;
    return platform::OpenUrl(decoded.c_str());
  }
  const bool web = String::EqualsNoCaseN(url, "http://", 7) || String::EqualsNoCaseN(url, "https://", 8);
  if (!web || HasControlCharacters(url)) return false;
  return platform::OpenUrl(url);
}

}  // namespace Corvane::URL
