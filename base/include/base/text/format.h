#pragma once
// printf-style formatting with positional arguments ("%2$s"). Every argument
// is taken with the width its conversion names; any error in the format
// gives the empty text and 0, never a partial text.
//
// Conversions: d i o u x X c C D O U (int; with "ll" or "I64" 64-bit),
// e E f F g G (double), s (UTF-8 text), S (UTF-16 text), p P (pointer, as
// upper-case hex digits of pointer width). Flags ' ' '#' '+' '-' '0', width
// and precision digits. Refused: h, L, a lone l, z, *, n, a, and any other.
#include <cstdarg>
#include <cstddef>

namespace Corvane::String {

constexpr int kMaxConversions = 64;

// Not marked as printf-like: "%I64d" and "%S" (UTF-16) are valid here.
std::size_t Format(char* destination, std::size_t size, const char* format, ...);
std::size_t FormatV(char* destination, std::size_t size, const char* format, va_list args);
std::size_t FormatEngine(char* destination, std::size_t size, const char* format, va_list args);

constexpr std::size_t kFormatBufferSize = 1024;
// Formats into a caller buffer of kFormatBufferSize bytes and returns it, so
// that the call can stand inside an argument list.
char* FormatToBuffer(char* buffer, const char* format, ...);

namespace detail {
// Where the engine takes its argument values from, in position order, each
// with the type of its conversion. The variable argument list is one source;
// tests feed typed values through another.
class ArgumentSource {
 public:
  virtual int Int() = 0;
  virtual const void* Pointer() = 0;
  virtual long long Int64() = 0;
  virtual double Double() = 0;

 protected:
  ~ArgumentSource() = default;
};
std::size_t FormatFrom(char* destination, std::size_t size, const char* format, ArgumentSource& source);
}  // namespace detail

}  // namespace Corvane::String
