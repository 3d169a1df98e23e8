/*
 * Reads numbers from record text without ever reporting failure. Leading blanks and a sign are
 * accepted, reading stops at the first character that does not fit, and text with no number gives
 * 0. Values out of range become the type's limit or an infinity.
 */
#include "vaxo/value_conversion.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

namespace vaxo {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

template <typename T>
T ToInteger(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated as a negative number, whose range is the larger one.
  constexpr T kMin = std::numeric_limits<T>::min();
  T value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const T digit = static_cast<T>(text[i] - '0');
    if (saturated) continue;
    // Checks before multiplying, so nothing overflows. For 32 bits at -214748364, digit 8 has the
    // bound -214748364 and passes, giving -2147483648; digit 9 has the bound -214748363 and
    // saturates.
    if (value < (kMin + digit) / 10) {
      saturated = true;
      continue;
    }
    value = static_cast<T>(value * 10 - digit);
  }
  if (saturated) return negative ? kMin : std::numeric_limits<T>::max();
  if (negative) return value;
  // kMin has no positive counterpart, so "2147483648" gives the 32-bit maximum.
  return value == kMin ? std::numeric_limits<T>::max() : static_cast<T>(-value);
}

locale_t CLocale() {
  // Created once and kept for the life of the process; with it the decimal mark is a point
  // whatever setlocale chose.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::int32_t ToInt32(const std::string& text) { return ToInteger<std::int32_t>(text); }

std::int64_t ToInt64(const std::string& text) { return ToInteger<std::int64_t>(text); }

float ToFloat(const std::string& text) {
  const double value = strtod_l(text.c_str(), nullptr, CLocale());
  // Narrowing a double beyond the float range is undefined; IEEE rounding
  // would give an infinity.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

}  // namespace vaxo
