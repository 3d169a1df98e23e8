/*
 * Formats text like printf, with numbered arguments and UTF-16 strings added, into a fixed buffer.
 * FormatFrom does the work in three passes: it parses the whole format, fetches the arguments in
 * order of position through an ArgumentSource, and then renders each conversion in turn. A bad
 * format is found before anything is rendered and gives an empty string and 0. RenderOne writes
 * plain integers and strings itself and uses snprintf, with a rebuilt specification, for shaped
 * and floating-point ones. The entry functions all end in FormatFrom, which cuts output at the end
 * of the buffer and terminates it.
 */
#include "base/text/format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/text/utf.h"

namespace Corvane::String {

namespace {

// Tells which type an argument is fetched as. kNone must stay 0: the zeroed classes array in
// FormatFrom uses it to mark positions no conversion names.
enum ArgClass : unsigned char { kNone = 0, kInt = 1, kPointer = 2, kInt64 = 3, kDouble = 4, kPercent = 5 };

// Has to be an index inside FormatFrom's classes array, which has one slot more than
// kMaxConversions.
constexpr int kPercentPosition = 64;
constexpr int kMaxSpecLength = 64;
// Widths and precisions beyond this are refused: they would only pad past
// any buffer, and at great cost.
constexpr unsigned kMaxWidth = 100000;

struct Conversion {
  const char* start;    // the '%'
  int length;           // bytes, the '%' included
  int position;         // 64 for "%%"
  ArgClass cls;
  char type;            // the conversion byte
};

union Value {
  int i;
  const void* p;
  long long ll;
  double d;
};

// Parses the conversion at spec[0] == '%'. False on any error.
bool ParseConversionSpec(const char* spec, Conversion* out, int currentPosition) {
  unsigned number = 0;
  int position = -1;
  ArgClass cls = kInt;
  for (int i = 1;; ++i) {
    if (i >= kMaxSpecLength) return false;
    const char c = spec[i];
    if (c >= '0' && c <= '9') {
      number = number * 10 + static_cast<unsigned>(c - '0');
      // Checked at each digit, so number can't overflow however long the run is.
      if (number > kMaxWidth) return false;
      continue;
    }
    if (c == '$') {
      // Positions are written from 1 and kept from 0: %2$s gets position 1, while %0$d and %$d are
      // refused.
      if (number < 1) return false;
      position = static_cast<int>(number) - 1;
      continue;
    }
    number = 0;
    switch (c) {
      case ' ':
      case '#':
      case '+':
      case '-':
      case '.':
        continue;
      case 'l':
        if (spec[i + 1] != 'l') return false;
        cls = kInt64;
        ++i;
        continue;
      case 'I':
        if (spec[i + 1] != '6' || spec[i + 2] != '4') return false;
        cls = kInt64;
        i += 2;
        continue;
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      case 'c': case 'C': case 'D': case 'O': case 'U':
        break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        cls = kDouble;
        break;
      case 's': case 'S': case 'p': case 'P':
        cls = kPointer;
        break;
      case '%':
        cls = kPercent;
        break;
      // Also takes the terminator after a lone '%', the star for a width argument, and %n.
      default:
        return false;
    }
    if (i + 1 >= kMaxSpecLength) return false;
    out->start = spec;
    out->length = i + 1;
    out->type = c;
    out->cls = cls;
    out->position = cls == kPercent ? kPercentPosition : (position >= 0 ? position : currentPosition);
    return true;
  }
}

// A precision of -1 means none was given, which differs from 0: %.0f and %f print differently.
struct Shape {
  char flags[8];
  unsigned width = 0;
  bool hasWidth = false;
  int precision = -1;
};

// Flags, width and precision of a conversion, from the text after its last
// '$' (so "%2$-8s" has the shape of "%-8s").
Shape ShapeOf(const Conversion& conv) {
  const char* p = conv.start + 1;
  const char* end = conv.start + conv.length - 1;
  for (const char* q = p; q < end; ++q) {
    if (*q == '$') p = q + 1;
  }
  Shape s{};
  int nflags = 0;
  bool afterDot = false;
  bool inWidth = false;
  for (const char* q = p; q < end; ++q) {
    const char c = *q;
    // A length mark ends a digit run like any other byte; the parser
    // bounded each run, not what follows it.
    if (c == 'l') {
      ++q;
      inWidth = false;
      afterDot = false;
      continue;
    }
    if (c == 'I') {
      q += 2;
      inWidth = false;
      afterDot = false;
      continue;
    }
    if (c == '.') {
      afterDot = true;
      inWidth = false;
      s.precision = 0;
      continue;
    }
    if (c >= '0' && c <= '9') {
      if (afterDot) {
        s.precision = s.precision * 10 + (c - '0');
      } else if (c == '0' && !inWidth) {
        // A zero before the width is a flag, inside it a digit: %010d gives the flag 0 and width
        // 10. Repeated flags are stored once.
        if (nflags < 6 && !std::memchr(s.flags, '0', static_cast<std::size_t>(nflags))) s.flags[nflags++] = '0';
      } else {
        // A second run replaces the first, so %5-8d has width 8.
        if (!inWidth) s.width = 0;
        inWidth = true;
        s.hasWidth = true;
        s.width = s.width * 10 + static_cast<unsigned>(c - '0');
      }
      continue;
    }
    // Any other byte ends a digit run; the parser bounded each run.
    inWidth = false;
    afterDot = false;
    if (nflags < 6 && !std::memchr(s.flags, c, static_cast<std::size_t>(nflags))) s.flags[nflags++] = c;
  }
  s.flags[nflags] = 0;
  return s;
}

// Builds "%<flags><width>.<precision><length><type>" for the C library.
// The out buffer holds at least 48 bytes: 6 flags, two numbers of at most
// 6 digits, the point, "ll", the type and the terminator.
char* PutNumber(char* p, unsigned value) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) *p++ = digits[--n];
  return p;
}

// Leaves out the position and writes 64-bit lengths as ll, a form standard C knows: %2$-8I64d
// becomes %-8lld. The caller's buffer has to be large enough.
void BuildSpec(char* out, std::size_t, const Shape& s, const char* length, char type) {
  char* p = out;
  *p++ = '%';
  for (const char* f = s.flags; *f; ++f) *p++ = *f;
  if (s.hasWidth) p = PutNumber(p, s.width);
  if (s.precision >= 0) {
    *p++ = '.';
    p = PutNumber(p, static_cast<unsigned>(s.precision));
  }
  while (*length) *p++ = *length++;
  *p++ = type;
  *p = 0;
}

bool IsPlain(const Shape& s) { return !s.hasWidth && s.precision < 0 && s.flags[0] == 0; }

// Copies text into out (room bytes with the terminator) and returns its full
// length, as snprintf("%s") would.
int CopyPlain(char* out, std::size_t room, const char* text) {
  if (!text) text = "(null)";
  std::size_t n = 0;
  // room must be at least 1; FormatFrom passes 2 or more.
  const std::size_t capacity = room - 1;
  while (text[n] && n < capacity) {
    out[n] = text[n];
    ++n;
  }
  out[n] = 0;
  // Adds what was not copied: hello with room 4 stores hel and returns 5, which tells FormatFrom
  // that it was cut.
  return static_cast<int>(n + std::strlen(text + n));
}

int PlainInteger(char* out, std::size_t room, unsigned long long magnitude, bool negative, unsigned base, bool upper) {
  // 64 bits take up to 22 digits in octal, or 20 and a sign in decimal, so 24 bytes also hold the
  // terminator.
  char digits[24];
  int n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    digits[n++] = set[magnitude % base];
    magnitude /= base;
  } while (magnitude);
  if (negative) digits[n++] = '-';
  char text[24];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = 0;
  return CopyPlain(out, room, text);
}

int UnitToUtf8(char16_t unit, char* out) {
  const char16_t text[2] = {unit, 0};
  std::size_t written = 0;
  // Room for a lone surrogate's three bytes and the terminator.
  if (Utf16ToUtf8(out, 4, text, 2, &written) != 0) {
    out[0] = 0;
    return 0;
  }
  return static_cast<int>(written - 1);
}

// Writes a UTF-16 text as UTF-8 at most `room` bytes (cut at a character),
// honouring width, precision (bytes) and '-'. Returns the bytes the whole
// conversion needs, like snprintf.
int RenderWide(char* out, std::size_t room, const char16_t* text, const Shape& s) {
  static const char16_t kNull[] = u"(null)";
  if (!text) text = kNull;
  // Without a precision the limit is the largest size_t, so it never applies.
  const std::size_t limit = s.precision >= 0 ? static_cast<std::size_t>(s.precision) : static_cast<std::size_t>(-1);
  // Length of the text to show, in UTF-8 bytes.
  std::size_t length = 0;
  for (std::size_t i = 0; text[i];) {
    char buf[4];
    std::size_t units = 1;
    std::uint32_t c = text[i];
    int bytes;
    if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      units = 2;
      bytes = 4;
    } else {
      bytes = UnitToUtf8(static_cast<char16_t>(c), buf);
    }
    // The precision counts bytes but keeps characters whole: with limit 4, a 2-byte and a 3-byte
    // character stop at length 2.
    if (length + static_cast<std::size_t>(bytes) > limit) break;
    length += static_cast<std::size_t>(bytes);
    i += units;
  }
  const bool left = std::strchr(s.flags, '-') != nullptr;
  const std::size_t pad = s.width > length ? s.width - length : 0;
  const std::size_t capacity = room > 0 ? room - 1 : 0;
  std::size_t at = 0;       // bytes the conversion needs
  std::size_t written = 0;  // bytes stored; stops at the first that does not fit
  bool full = false;
  // Once a piece does not fit, full holds back later, shorter ones too, so the output has no gap.
  // at still counts them for the return value.
  auto put = [&](const char* bytes, std::size_t n) {
    if (!full && written + n <= capacity) {
      std::memcpy(out + written, bytes, n);
      written += n;
    } else {
      full = true;
    }
    at += n;
  };
  if (!left)
    for (std::size_t k = 0; k < pad; ++k) put(" ", 1);
  std::size_t shown = 0;
  for (std::size_t i = 0; text[i] && shown < length;) {
    char16_t pair[3] = {text[i], 0, 0};
    std::size_t units = 1;
    if (text[i] >= 0xD800 && text[i] <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      pair[1] = text[i + 1];
      units = 2;
    }
    char buf[8];
    std::size_t n = 0;
    Utf16ToUtf8(buf, sizeof buf, pair, 3, &n);
    n = n > 0 ? n - 1 : 0;  // without the terminator
    put(buf, n);
    shown += n;
    i += units;
  }
  if (left)
    for (std::size_t k = 0; k < pad; ++k) put(" ", 1);
  // Cut before a character that does not fit whole, never inside it.
  if (room > 0) out[written] = 0;
  return static_cast<int>(at);
}

// Formats one conversion into out (room bytes including the terminator);
// the result is what snprintf gives.
int RenderOne(char* out, std::size_t room, const Conversion& conv, const Value& v) {
  // Comes before the shape is read, so %5% writes a single percent sign without padding.
  if (conv.cls == kPercent) return std::snprintf(out, room, "%%");
  const Shape shape = ShapeOf(conv);
  char spec[kMaxSpecLength + 16];
  // The common conversions without flags, width or precision skip the C
  // library's format parsing.
  if (IsPlain(shape)) {
    switch (conv.type) {
      case 's':
        return CopyPlain(out, room, static_cast<const char*>(v.p));
      case 'd': case 'i': case 'D': {
        const long long value = conv.cls == kInt64 ? v.ll : v.i;
        // Negating as unsigned also works for the lowest long long, whose positive value has no
        // signed form. For -5 it gives 5.
        const unsigned long long magnitude =
            value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
        return PlainInteger(out, room, magnitude, value < 0, 10, false);
      }
      case 'u': case 'U': case 'x': case 'X': case 'o': case 'O': {
        // Through unsigned int, a 32-bit -1 prints as 4294967295 and isn't widened to 64 bits of
        // ones.
        const unsigned long long value = conv.cls == kInt64 ? static_cast<unsigned long long>(v.ll)
                                                            : static_cast<unsigned int>(v.i);
        const unsigned base = (conv.type == 'x' || conv.type == 'X') ? 16 : (conv.type == 'o' || conv.type == 'O') ? 8 : 10;
        return PlainInteger(out, room, value, false, base, conv.type == 'X');
      }
      default:
        break;
    }
  }
  char type = conv.type;
  // D, O and U mean the same as their lower-case forms, which are the ones standard C knows.
  switch (type) {
    case 'D': type = 'd'; break;
    case 'O': type = 'o'; break;
    case 'U': type = 'u'; break;
    default: break;
  }
  switch (type) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      if (conv.cls == kInt64) {
        BuildSpec(spec, sizeof spec, shape, "ll", type);
        return std::snprintf(out, room, spec, v.ll);
      }
      BuildSpec(spec, sizeof spec, shape, "", type);
      return std::snprintf(out, room, spec, v.i);
    case 'c': {
      const int c = conv.cls == kInt64 ? static_cast<int>(v.ll) : v.i;
      BuildSpec(spec, sizeof spec, shape, "", 'c');
      return std::snprintf(out, room, spec, c);
    }
    // The UTF-16 unit becomes up to three bytes of UTF-8 and is printed as text, so width and
    // precision count bytes.
    case 'C': {
      char text[8];
      UnitToUtf8(static_cast<char16_t>(conv.cls == kInt64 ? v.ll : v.i), text);
      BuildSpec(spec, sizeof spec, shape, "", 's');
      return std::snprintf(out, room, spec, text);
    }
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      BuildSpec(spec, sizeof spec, shape, "", type);
      return std::snprintf(out, room, spec, v.d);
    case 's':
      BuildSpec(spec, sizeof spec, shape, "", 's');
      return std::snprintf(out, room, spec, static_cast<const char*>(v.p));
    case 'S':
      return RenderWide(out, room, static_cast<const char16_t*>(v.p), shape);
    case 'p':
    case 'P': {
      // Upper-case hex digits of pointer width, as the program's reports expect.
      char digits[2 * sizeof(void*) + 1];
      std::uintptr_t bits = reinterpret_cast<std::uintptr_t>(v.p);
      // Filled from the end, four bits for each digit, so leading zeros remain: 16 digits with
      // 8-byte pointers.
      for (int i = 2 * static_cast<int>(sizeof(void*)) - 1; i >= 0; --i, bits >>= 4) digits[i] = "0123456789ABCDEF"[bits & 15];
      digits[2 * sizeof(void*)] = 0;
      if (IsPlain(shape)) return CopyPlain(out, room, digits);
      Shape padded = shape;
      // As text, a precision would cut digits off, and the 0 flag is undefined for s in C, so both
      // are dropped. The memmove carries the terminator along.
      padded.precision = -1;
      char* zero = std::strchr(padded.flags, '0');
      if (zero) std::memmove(zero, zero + 1, std::strlen(zero));
      BuildSpec(spec, sizeof spec, padded, "", 's');
      return std::snprintf(out, room, spec, digits);
    }
    default:
      return -1;
  }
}

}  // namespace

namespace {
// Works on its own copy, so the caller's va_list isn't moved on, and ends it when destroyed. Each
// call takes the next argument, so the types have to be asked for in the order they were passed.
class VaSource final : public detail::ArgumentSource {
 public:
  explicit VaSource(va_list args) { va_copy(args_, args); }
  ~VaSource() { va_end(args_); }
  int Int() override { return va_arg(args_, int); }
  const void* Pointer() override { return va_arg(args_, const void*); }
  long long Int64() override { return va_arg(args_, long long); }
  double Double() override { return va_arg(args_, double); }

 private:
  va_list args_;
};
}  // namespace

std::size_t FormatEngine(char* destination, std::size_t size, const char* format, va_list args) {
  VaSource source(args);
  return detail::FormatFrom(destination, size, format, source);
}

// Returns the bytes stored, not the length that would be needed, so a cut result can't be told
// from the value as with snprintf. source is asked once for each position, from the lowest up.
std::size_t detail::FormatFrom(char* destination, std::size_t size, const char* format, ArgumentSource& source) {
  if (!destination || size == 0) return 0;
  if (!format) {
    destination[0] = 0;
    return 0;
  }
  Conversion conversions[kMaxConversions];
  ArgClass classes[kMaxConversions + 1] = {};
  classes[kPercentPosition] = kPercent;
  Value values[kMaxConversions];
  int conversionCount = 0;
  int current = 0;
  int used = 0;

  auto fail = [&]() -> std::size_t {
    destination[0] = 0;
    return 0;
  };

  for (const char* p = format; *p;) {
    if (*p != '%') {
      ++p;
      continue;
    }
    if (conversionCount >= kMaxConversions) return fail();
    Conversion& conv = conversions[conversionCount];
    if (!ParseConversionSpec(p, &conv, current)) return fail();
    if (conv.cls != kPercent) {
      // A position written in the format can be far larger than the arrays.
      if (conv.position >= kMaxConversions) return fail();
      ArgClass& slot = classes[conv.position];
      // An argument can be used twice but has one type: %1$d %1$x is accepted, %1$d %1$s is
      // refused, because a single va_arg call fetches it.
      if (slot != kNone && slot != conv.cls) return fail();
      slot = conv.cls;
      // An unnumbered conversion takes the argument after the last one used: in %2$d %1$d %d the
      // third conversion reads the second argument again.
      current = conv.position + 1;
      if (current > used) used = current;
    }
    ++conversionCount;
    p += conv.length;
  }

  for (int i = 0; i < used; ++i) {
    switch (classes[i]) {
      case kInt: values[i].i = source.Int(); break;
      case kPointer: values[i].p = source.Pointer(); break;
      case kInt64: values[i].ll = source.Int64(); break;
      case kDouble: values[i].d = source.Double(); break;
      // %2$d alone leaves the first argument without a type, and va_arg can't step over it without
      // one.
      default: return fail();  // a gap in the numbering
    }
  }

  std::size_t out = 0;
  const std::size_t last = size - 1;
  int next = 0;
  const Value none{};
  for (const char* p = format; *p && out < last;) {
    if (*p != '%') {
      destination[out++] = *p++;
      continue;
    }
    // Both loops step through the format alike, so the records come up in the order they were
    // parsed.
    const Conversion& conv = conversions[next++];
    const Value& v = conv.cls == kPercent ? none : values[conv.position];
    const int n = RenderOne(destination + out, size - out, conv, v);
    // A negative result adds nothing, and the text goes on after the conversion.
    if (n > 0) {
      const std::size_t room = last - out;
      if (static_cast<std::size_t>(n) <= room) {
        out += static_cast<std::size_t>(n);
      } else {
        // Cut at the end of the buffer; the rest of the format is dropped.
        out += strnlen(destination + out, room);
        break;
      }
    }
    p += conv.length;
  }
  destination[out] = 0;
  return out;
}

// A null or zero-sized buffer is left alone, and a null format gives an empty text.
std::size_t FormatV(char* destination, std::size_t size, const char* format, va_list args) {
  if (!destination || size == 0) return 0;
  if (!format) {
    destination[0] = 0;
    return 0;
  }
  const std::size_t n = FormatEngine(destination, size, format, args);
  destination[size - 1] = 0;
  return n;
}

std::size_t Format(char* destination, std::size_t size, const char* format, ...) {
  if (!destination || size == 0) return 0;
  if (!format) {
    destination[0] = 0;
    return 0;
  }
  va_list args;
  va_start(args, format);
  const std::size_t n = FormatV(destination, size, format, args);
  va_end(args);
  return n;
}

}  // namespace Corvane::String

namespace Corvane::String {

// The buffer must hold kFormatBufferSize bytes, since its size isn't passed. It is returned so
// that a call can stand as an argument; a null buffer comes back as null.
char* FormatToBuffer(char* buffer, const char* format, ...) {
  if (!buffer) return buffer;
  va_list args;
  va_start(args, format);
  FormatV(buffer, kFormatBufferSize, format, args);
  va_end(args);
  return buffer;
}

}  // namespace Corvane::String
