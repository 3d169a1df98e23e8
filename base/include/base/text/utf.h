#pragma once
// Conversions between the UTF-8 texts used inside the system and the UTF-16
// copies handed to and taken from the platform.
#include <cstddef>
#include <cstdint>

namespace Corvane::String {

// 0 when the terminator was written; 1 when the buffer ran out (the buffer is
// then not terminated). Lenient: continuation bytes are not checked.
int Utf8ToUtf16(char16_t* destination, std::size_t size, const char* source);

// 0 when the terminator was written; 1 when there was no room for it or for
// a one-byte character; 2, 3 or 4 when a character of that many bytes did not
// fit; -1 when the source length ran out before a terminator, or a high
// surrogate is the last unit within it. *written receives the bytes written.
int Utf16ToUtf8(char* destination, std::size_t size, const char16_t* source, std::ptrdiff_t sourceLength,
                std::size_t* written);
int Utf16ToUtf8Terminated(char* destination, std::size_t size, const char16_t* source);

// Texts in the system's narrow code page, which is UTF-8 here: copied with
// every invalid byte replaced by U+FFFD, always terminated when size > 0.
void AnsiToUtf8(char* destination, std::size_t size, const char* source);

// A temporary UTF-16 copy of a UTF-8 text, on the stack when it is short.
class WideFromUtf8 {
 public:
  static constexpr std::uint32_t kInlineUnits = 300;

  explicit WideFromUtf8(const char* text);
  ~WideFromUtf8();
  WideFromUtf8(const WideFromUtf8&) = delete;
  WideFromUtf8& operator=(const WideFromUtf8&) = delete;

  void Reserve(std::uint32_t count);
  const char16_t* c_str() const { return data; }

  std::uint32_t count = 0;
  char16_t* data = inlineUnits;
  char16_t inlineUnits[kInlineUnits];
};

}  // namespace Corvane::String
