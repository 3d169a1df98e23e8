/*
 * Helpers for terminated C strings and paths in buffers of fixed size. The copying functions take
 * the full buffer size, terminator included, and cut what does not fit. Searches return pointers
 * into the caller's text, so a result lives no longer than that text. Path functions accept both
 * slash kinds through IsSeparator, and JoinPath chains Copy, EnsureTrailingSeparator, Append and
 * NormalizeSeparators on one buffer. Case folding covers ASCII letters only.
 */
#include "base/text/string.h"

#include <cstring>

namespace Corvane::String {

namespace {

inline unsigned char LowerAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Stops at the first difference, at a terminator common to both, or after n bytes. Callers without
// a limit pass the largest size_t, which leaves the terminator to end the loop.
int CompareNoCaseN(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char ca = LowerAscii(static_cast<unsigned char>(a[i]));
    const unsigned char cb = LowerAscii(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

}  // namespace

// Returns the number of characters stored, without the terminator, so a cut copy gives size - 1.
std::size_t Copy(char* destination, const char* source, std::size_t size) {
  if (!destination || size == 0) return 0;
  if (!source) {
    destination[0] = 0;
    return 0;
  }
  std::size_t n = 0;
  while (n + 1 < size && source[n]) {
    destination[n] = source[n];
    ++n;
  }
  destination[n] = 0;
  return n;
}

std::size_t Append(char* destination, const char* source, std::size_t size) {
  if (!destination) return 0;
  // The search is bounded by size. A buffer without a terminator is left unchanged and reported by
  // returning size, a value that a successful append cannot give.
  const void* end = std::memchr(destination, 0, size);
  if (!end) return size;
  std::size_t length = static_cast<std::size_t>(static_cast<const char*>(end) - destination);
  if (!source) return length;
  while (length + 1 < size && *source) destination[length++] = *source++;
  destination[length] = 0;
  return length;
}

std::size_t Length(const char* text) { return text ? std::strlen(text) : 0; }

// A null pointer equals nothing here, not even another null, whereas CompareNoCase treats two
// nulls as equal.
bool Equals(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

bool EqualsN(const char* a, const char* b, std::size_t n) { return a && b && std::strncmp(a, b, n) == 0; }

bool EqualsNoCase(const char* a, const char* b) { return a && b && CompareNoCaseN(a, b, static_cast<std::size_t>(-1)) == 0; }

bool EqualsNoCaseN(const char* a, const char* b, std::size_t n) { return a && b && CompareNoCaseN(a, b, n) == 0; }

// Null sorts before any text, including the empty string.
int CompareNoCase(const char* a, const char* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return CompareNoCaseN(a, b, static_cast<std::size_t>(-1));
}

void ToLower(char* text) {
  if (!text) return;
  for (; *text; ++text) *text = static_cast<char>(LowerAscii(static_cast<unsigned char>(*text)));
}

// A match must lie wholly within the first maximumLength characters. An empty needle matches at
// the start of the text, even when the limit is 0.
const char* Find(const char* text, const char* needle, std::size_t maximumLength) {
  if (!text || !needle) return nullptr;
  if (!*needle) return text;
  if (!*text) return nullptr;
  const std::size_t needleLength = std::strlen(needle);
  if (needleLength > maximumLength) return nullptr;
  // A limit of 10 and a needle of 3 allow 8 starting positions, 0 to 7. The length check above
  // keeps the subtraction from wrapping.
  const std::size_t positions = maximumLength - needleLength + 1;
  for (std::size_t i = 0; i < positions && text[i]; ++i) {
    std::size_t k = 0;
    while (k < needleLength && text[i + k] == needle[k]) ++k;
    if (k == needleLength) return text + i;
    if (!text[i + k]) return nullptr;  // the rest of the text is shorter than the needle
  }
  return nullptr;
}

char* Find(char* text, const char* needle, std::size_t maximumLength) {
  return const_cast<char*>(Find(static_cast<const char*>(text), needle, maximumLength));
}

const char* FindChar(const char* text, char byte) {
  // strchr would match the terminator when asked for a zero byte, so that case is turned away
  // first.
  if (!text || byte == 0) return nullptr;
  return std::strchr(text, byte);
}

const char* FindAnyOf(const char* text, const char* set, std::size_t maximumLength) {
  if (!text || !set || !*text || !*set || maximumLength < 1) return nullptr;
  for (std::size_t i = 0; i < maximumLength && text[i]; ++i) {
    // The loop condition excludes a zero character, which strchr would otherwise find at the end
    // of set.
    if (std::strchr(set, text[i])) return text + i;
  }
  return nullptr;
}

// Returns a pointer into path, just after the last separator. A path that ends in a separator
// gives an empty name.
const char* GetFileName(const char* path) {
  if (!path) return "";
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (IsSeparator(*p)) name = p + 1;
  }
  return name;
}

// The result starts skip characters after the last dot's position: for "a.txt", skip 0 gives
// ".txt" and skip 1 gives "txt".
const char* GetExtension(const char* path, std::size_t skip) {
  if (!path) return "";
  const char* name = GetFileName(path);
  // Searching the file name alone keeps a dot in a directory, as in "dir.d/file", from being taken
  // for an extension. Without a dot the result points at the terminator.
  const char* dot = std::strrchr(name, '.');
  if (!dot) return name + std::strlen(name);
  // Never step past the terminator.
  const std::size_t rest = std::strlen(dot);
  return dot + (skip < rest ? skip : rest);
}

// The directory part keeps its trailing separator: "a/b/c.txt" splits into "a/b/" and "c.txt".
// Either output may be null, and each is cut to its own size.
void SplitPath(const char* path, char* directory, std::size_t directorySize, char* name, std::size_t nameSize) {
  if (!path) {
    if (directory && directorySize) directory[0] = 0;
    if (name && nameSize) name[0] = 0;
    return;
  }
  const char* file = GetFileName(path);
  if (directory && directorySize) {
    std::size_t n = static_cast<std::size_t>(file - path);
    if (n > directorySize - 1) n = directorySize - 1;
    std::memcpy(directory, path, n);
    directory[n] = 0;
  }
  if (name) Copy(name, file, nameSize);
}

void EnsureTrailingSeparator(char* path, std::size_t size, char separator) {
  if (!path) return;
  // Zero asks for the style the path already uses, taken from its first separator; a path without
  // one gets a backslash.
  if (separator == 0) {
    separator = '\\';
    for (const char* p = path; *p; ++p) {
      if (IsSeparator(*p)) {
        separator = *p;
        break;
      }
    }
  }
  // The separator and the terminator need two places.
  if (size < 2) return;
  const void* end = std::memchr(path, 0, size);
  const std::size_t length = end ? static_cast<std::size_t>(static_cast<const char*>(end) - path) : size - 1;
  if (length > 0 && path[length - 1] == separator) return;
  std::size_t at;
  // A trailing separator of the other kind is replaced instead of followed by a second one.
  if (length > 0 && IsSeparator(path[length - 1])) {
    at = length - 1 < size - 2 ? length - 1 : size - 2;
  } else {
    // In a full buffer the separator takes the place of the last character: "abc" in 4 bytes
    // becomes "ab/" when the separator is a slash.
    at = length < size - 2 ? length : size - 2;
  }
  path[at] = separator;
  path[at + 1] = 0;
}

// Removes at most one separator and returns the length measured before the removal, so "dir/"
// becomes "dir" and gives 4.
std::size_t RemoveTrailingSlash(char* path) {
  if (!path) return 0;
  const std::size_t length = std::strlen(path);
  if (length > 0 && IsSeparator(path[length - 1])) path[length - 1] = 0;
  return length;
}

// The first separator found sets the style for the rest, so "a/b\c" becomes "a/b/c". Source and
// destination may be the same buffer, as in JoinPath, because each character is read before its
// own position is written.
char* NormalizeSeparators(const char* source, char* destination, std::size_t size) {
  if (!destination || size < 1) return nullptr;
  if (!source) {
    destination[0] = 0;
    return destination;
  }
  char separator = 0;
  std::size_t i = 0;
  for (; i < size; ++i) {
    char c = source[i];
    if (IsSeparator(c)) {
      if (!separator) separator = c;
      c = separator;
    }
    destination[i] = c;
    if (c == 0) return destination;
  }
  destination[size - 1] = 0;
  return destination;
}

// Joining "a/b\" and "\c\d" gives "a/b/c/d". The name must not lie inside destination, which is
// overwritten before the name is read.
char* JoinPath(char* destination, std::size_t size, const char* directory, const char* name) {
  if (!destination || size == 0) return destination;
  Copy(destination, directory, size);
  // An empty directory gets no separator, so the result is then the name without its leading
  // separators.
  if (destination[0]) EnsureTrailingSeparator(destination, size, 0);
  if (name) {
    while (IsSeparator(*name)) ++name;
    Append(destination, name, size);
  }
  NormalizeSeparators(destination, destination, size);
  return destination;
}

namespace {
void CopyReplacing(const char* source, char* destination, std::size_t size, char from, char to) {
  if (!destination || size < 1) return;
  if (!source) {
    destination[0] = 0;
    return;
  }
  std::size_t n = 0;
  for (; n + 1 < size && source[n]; ++n) destination[n] = source[n] == from ? to : source[n];
  destination[n] = 0;
}
}  // namespace

void CopyWithForwardSlashes(const char* source, char* destination, std::size_t size) {
  CopyReplacing(source, destination, size, '\\', '/');
}

void CopyWithBackslashes(const char* source, char* destination, std::size_t size) {
  CopyReplacing(source, destination, size, '/', '\\');
}

// Looks at no more than the first n characters and accepts either slash; returns null when there
// is none.
const char* FindLastSlash(const char* text, std::size_t n) {
  if (!text) return nullptr;
  const char* last = nullptr;
  for (std::size_t i = 0; i < n && text[i]; ++i) {
    if (IsSeparator(text[i])) last = text + i;
  }
  return last;
}

const char* FindOstranaAppsPath(const char* path) {
  static constexpr char kMarker[] = "/Apps/Ostrana/";
  if (!path) return nullptr;
  for (const char* p = path; *p; ++p) {
    // The comparison ends at the path's terminator, so a short remainder is not read past its end.
    // The result points at the marker's leading slash.
    if (EqualsNoCaseN(p, kMarker, sizeof kMarker - 1)) return p;
  }
  return nullptr;
}

// Unlike the forward search, this marker has no closing slash, so it also matches at the very end
// of a path or before further letters.
const char* FindLastOstranaAppsPath(const char* path) {
  static constexpr char kMarker[] = "/Apps/Ostrana";
  constexpr std::size_t kLength = sizeof kMarker - 1;
  const std::size_t length = Length(path);
  if (length < kLength) return nullptr;
  // Starts at the last position where the marker still fits and walks down to 0. The test comes
  // before the decrement, so the unsigned index is not used after wrapping.
  for (std::size_t i = length - kLength + 1; i-- > 0;) {
    if (EqualsNoCaseN(path + i, kMarker, kLength)) return path + i;
  }
  return nullptr;
}

}  // namespace Corvane::String

namespace Corvane::Memory {

// The regions may overlap. If either pointer is null, nothing is copied and destination is
// returned as it came.
void* Move(void* destination, const void* source, std::size_t count) {
  if (!destination || !source) return destination;
  return std::memmove(destination, source, count);
}

}  // namespace Corvane::Memory
