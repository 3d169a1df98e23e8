// Malformed UTF-8 and UTF-16 through the converters: no read past the
// terminator or the given length, no write past the buffer, and valid text
// survives the round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text/utf.h"

namespace S = Corvane::String;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t outSize = data[0];
  const std::uint8_t mode = data[1];
  data += 2;
  size -= 2;

  // UTF-8 in, as a terminated text in an allocation of its exact length.
  std::vector<char> text(data, data + size);
  text.push_back(0);
  std::vector<char16_t> wide(outSize == 0 ? 1 : outSize);
  S::Utf8ToUtf16(wide.data(), outSize, text.data());

  // UTF-16 in, with a length or up to a terminator.
  std::vector<char16_t> units(size / 2 + 1);
  std::memcpy(units.data(), data, size / 2 * 2);
  const bool bounded = mode & 1;
  if (bounded) units.pop_back();  // no terminator guaranteed within the length
  std::vector<char> narrow(outSize == 0 ? 1 : outSize);
  std::size_t written = 0;
  const int r = S::Utf16ToUtf8(narrow.data(), outSize, units.data(),
                               bounded ? static_cast<std::ptrdiff_t>(units.size()) : -1, &written);
  if (written > outSize) std::abort();
  if (r == 0 && (written == 0 || narrow[written - 1] != 0)) std::abort();

  // Validated copy, then the round trip through UTF-16 and back.
  std::vector<char> valid(outSize == 0 ? 1 : outSize);
  S::AnsiToUtf8(valid.data(), outSize, text.data());
  if (outSize > 0) {
    const std::size_t len = std::strlen(valid.data());
    if (len >= outSize) std::abort();
    std::vector<char16_t> trip(len + 1);
    if (S::Utf8ToUtf16(trip.data(), trip.size(), valid.data()) != 0) std::abort();
    std::vector<char> back(len + 1);
    if (S::Utf16ToUtf8Terminated(back.data(), back.size(), trip.data()) != 0) std::abort();
    if (std::memcmp(back.data(), valid.data(), len + 1) != 0) std::abort();
  }
  S::WideFromUtf8 holder(text.data());
  (void)holder.c_str();
  return 0;
}
