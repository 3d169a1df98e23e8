/*
 * Converts between UTF-8 and UTF-16 and repairs malformed UTF-8, with sizes counted in units of
 * the destination. Utf8ToUtf16 trusts the lead byte for the sequence length and does not check
 * continuation bytes, while AnsiToUtf8 tests each sequence with ValidSequence. Both UTF converters
 * report a buffer that is too small through their return code and may then leave it without a
 * terminator. WideFromUtf8 wraps Utf8ToUtf16 with storage that is inline for short text and on the
 * heap otherwise.
 */
#include "base/text/utf.h"

#include <cstring>

namespace Corvane::String {

namespace {

// Indexed by sequence length: the sum of the marker bits left in once the raw bytes are shifted
// together. For two bytes that is (0xC0 << 6) + 0x80 = 0x3080, so C3 A9 gives 0x3169 - 0x3080 =
// 0xE9. The six-byte entry relies on 32-bit wraparound.
constexpr std::uint32_t kOffsets[7] = {0, 0, 0x3080u, 0xE2080u, 0x3C82080u, 0xFA082080u, 0x82082080u};

inline int SequenceLength(unsigned char lead) {
  // A stray continuation byte counts as a sequence of one and is converted to the unit of the same
  // value.
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  return 6;
}

}  // namespace

// Returns 0 once the terminator is written, and 1 for a null argument or when the output does not
// fit.
int Utf8ToUtf16(char16_t* destination, std::size_t size, const char* source) {
  if (!destination || !source) return 1;
  const auto* p = reinterpret_cast<const unsigned char*>(source);
  std::size_t out = 0;
  for (;;) {
    // Runs of ASCII take the short path; the terminator ends a run.
    while (out < size && *p && *p < 0x80) destination[out++] = *p++;
    const unsigned char lead = *p;
    // Two- and three-byte sequences, the bulk of non-Latin text, directly.
    if (lead >= 0xC0 && lead < 0xF0 && out < size) {
      if (lead < 0xE0) {
        // If the terminator cuts the sequence short, control falls through to the general path
        // below, which handles the replacement.
        if (p[1]) {
          destination[out++] = static_cast<char16_t>(((static_cast<std::uint32_t>(lead) << 6) + p[1]) - kOffsets[2]);
          p += 2;
          continue;
        }
      } else if (p[1] && p[2]) {
        destination[out++] = static_cast<char16_t>(
            ((static_cast<std::uint32_t>(lead) << 12) + (static_cast<std::uint32_t>(p[1]) << 6) + p[2]) - kOffsets[3]);
        p += 3;
        continue;
      }
    }
    if (lead == 0) {
      if (out >= size) return 1;
      destination[out] = 0;
      return 0;
    }
    const int length = SequenceLength(lead);
    std::uint32_t code = 0;
    int taken = 0;
    for (; taken < length; ++taken) {
      // A sequence cut short by the terminator becomes U+FFFD; the
      // terminator itself is never consumed.
      if (p[taken] == 0) break;
      code = (code << 6) + p[taken];
    }
    p += taken;
    if (taken < length) {
      code = 0xFFFD;
    } else {
      code -= kOffsets[length];
    }
    if (code <= 0xFFFF) {
      if (out >= size) return 1;
      destination[out++] = static_cast<char16_t>(code);
    } else if (code <= 0x10FFFF) {
      if (out + 2 > size) return 1;
      // A surrogate pair carries 20 bits: U+1F600 leaves 0xF600, which splits into D83D and DE00.
      code -= 0x10000;
      destination[out++] = static_cast<char16_t>(0xD800 + (code >> 10));
      destination[out++] = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      // Five- and six-byte forms can encode values beyond U+10FFFF, which UTF-16 cannot express;
      // each becomes one replacement character.
      if (out >= size) return 1;
      destination[out++] = 0xFFFD;
    }
  }
}

// Returns 0 when the source terminator was reached and copied, -1 when sourceLength ran out first,
// and otherwise the byte count of the character that did not fit. A null argument also gives 1. A
// negative sourceLength means the source is read up to its terminator.
int Utf16ToUtf8(char* destination, std::size_t size, const char16_t* source, std::ptrdiff_t sourceLength,
                std::size_t* written) {
  std::size_t out = 0;
  // Every exit goes through here, so written holds the bytes stored so far even on failure; on
  // success it includes the terminator.
  auto finish = [&](int result) {
    if (written) *written = out;
    return result;
  };
  if (!source || (!destination && size > 0)) return finish(1);
  const bool bounded = sourceLength >= 0;
  const std::size_t limit = bounded ? static_cast<std::size_t>(sourceLength) : 0;
  std::size_t i = 0;
  for (;;) {
    if (bounded && i >= limit) return finish(-1);
    // Runs of ASCII take the short path.
    while ((!bounded || i < limit) && source[i] && source[i] < 0x80 && out < size) destination[out++] = static_cast<char>(source[i++]);
    // The ASCII run may have used up the source, so the limit is tested again before the next unit
    // is read.
    if (bounded && i >= limit) return finish(-1);
    std::uint32_t code = source[i];
    if (code == 0) {
      if (out + 1 > size) return finish(1);
      destination[out++] = 0;
      return finish(0);
    }
    std::size_t units = 1;
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high surrogate at the end of bounded input is not consumed, since its partner may have
      // been cut off.
      if (bounded && i + 1 >= limit) return finish(-1);
      const std::uint32_t low = source[i + 1];
      // A surrogate without a partner keeps its own value and is written as three bytes.
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        units = 2;
      }
    }
    int bytes = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    // Checked before the first byte is stored, so no character is left half written.
    if (out + static_cast<std::size_t>(bytes) > size) return finish(bytes);
    switch (bytes) {
      case 1:
        destination[out++] = static_cast<char>(code);
        break;
      case 2:
        destination[out++] = static_cast<char>(0xC0 | (code >> 6));
        destination[out++] = static_cast<char>(0x80 | (code & 0x3F));
        break;
      case 3:
        // U+20AC is split into 4, 6 and 6 bits and becomes E2 82 AC.
        destination[out++] = static_cast<char>(0xE0 | (code >> 12));
        destination[out++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        destination[out++] = static_cast<char>(0x80 | (code & 0x3F));
        break;
      default:
        destination[out++] = static_cast<char>(0xF0 | (code >> 18));
        destination[out++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        destination[out++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        destination[out++] = static_cast<char>(0x80 | (code & 0x3F));
        break;
    }
    i += units;
  }
}

int Utf16ToUtf8Terminated(char* destination, std::size_t size, const char16_t* source) {
  return Utf16ToUtf8(destination, size, source, -1, nullptr);
}

namespace {

// Length of the well-formed UTF-8 sequence at p, or 0 when it is not one.
std::size_t ValidSequence(const unsigned char* p) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    // Values below U+10000 would be overlong in four bytes; the next check rejects those above
    // U+10FFFF.
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

// No code page is involved: well-formed UTF-8 is copied as it is, and a byte that starts no valid
// sequence becomes U+FFFD. Output stops before the first character that does not fit and is
// terminated.
void AnsiToUtf8(char* destination, std::size_t size, const char* source) {
  if (!destination || size == 0) return;
  std::size_t out = 0;
  if (source) {
    const auto* p = reinterpret_cast<const unsigned char*>(source);
    static constexpr char kReplacement[3] = {'\xEF', '\xBF', '\xBD'};
    while (*p) {
      // cont() stops at the terminator, so no sequence reads past it.
      const std::size_t n = ValidSequence(p);
      const char* bytes = n ? reinterpret_cast<const char*>(p) : kReplacement;
      const std::size_t count = n ? n : 3;
      // The extra 1 reserves the terminator. With size 4, "a" followed by a bad byte gives just
      // "a", because the replacement would need 5.
      if (out + count + 1 > size) break;
      std::memcpy(destination + out, bytes, count);
      out += count;
      // After a bad byte, checking resumes at the very next one, so a broken sequence may give
      // several replacements.
      p += n ? n : 1;
    }
  }
  destination[out] = 0;
}

WideFromUtf8::WideFromUtf8(const char* text) {
  // Valid UTF-8 yields at most one UTF-16 unit per byte, so length + 1 units hold the text and its
  // terminator.
  const std::size_t length = text ? std::strlen(text) : 0;
  Reserve(static_cast<std::uint32_t>(length + 1));
  if (text) {
    Utf8ToUtf16(data, count, text);
  } else {
    data[0] = 0;
  }
}

WideFromUtf8::~WideFromUtf8() {
  if (data != inlineUnits) delete[] data;
}

// Old contents are discarded, not carried over. On entry, data must already point at inlineUnits
// or at an array from new[], since anything other than inlineUnits is deleted.
void WideFromUtf8::Reserve(std::uint32_t units) {
  if (data != inlineUnits) delete[] data;
  count = units;
  data = units <= kInlineUnits ? inlineUnits : new char16_t[units];
}

}  // namespace Corvane::String
