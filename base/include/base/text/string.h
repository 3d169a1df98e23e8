#pragma once
// Terminated byte texts in caller-owned buffers. Sizes count bytes and
// include the terminator; a null text is answered, never a failure.
#include <cstddef>

namespace Corvane::String {

std::size_t Copy(char* destination, const char* source, std::size_t size);
std::size_t Append(char* destination, const char* source, std::size_t size);
std::size_t Length(const char* text);
bool Equals(const char* a, const char* b);
bool EqualsN(const char* a, const char* b, std::size_t n);
// Case-insensitive in the C locale, whatever the user's locale is.
bool EqualsNoCase(const char* a, const char* b);
bool EqualsNoCaseN(const char* a, const char* b, std::size_t n);
int CompareNoCase(const char* a, const char* b);
void ToLower(char* text);
char* Find(char* text, const char* needle, std::size_t maximumLength);
const char* Find(const char* text, const char* needle, std::size_t maximumLength);
const char* FindChar(const char* text, char byte);
const char* FindAnyOf(const char* text, const char* set, std::size_t maximumLength);
// A copy from the base library's allocator (free it with Memory::Free); null
// for a null text or when memory runs out.
char* Duplicate(const char* text);

// Path pieces; a separator is '/' or '\'.
const char* GetFileName(const char* path);
const char* GetExtension(const char* path, std::size_t skip);
void SplitPath(const char* path, char* directory, std::size_t directorySize, char* name, std::size_t nameSize);
void EnsureTrailingSeparator(char* path, std::size_t size, char separator);
std::size_t RemoveTrailingSlash(char* path);
char* NormalizeSeparators(const char* source, char* destination, std::size_t size);
char* JoinPath(char* destination, std::size_t size, const char* directory, const char* name);

// Separator copies; source and destination may be the same buffer.
void CopyWithForwardSlashes(const char* source, char* destination, std::size_t size);
void CopyWithBackslashes(const char* source, char* destination, std::size_t size);
// The last '/' or '\' among the first n characters.
const char* FindLastSlash(const char* text, std::size_t n);
// The platform folder marker "/Apps/Ostrana/", compared without case.
const char* FindOstranaAppsPath(const char* path);
const char* FindLastOstranaAppsPath(const char* path);

}  // namespace Corvane::String

namespace Corvane::Memory {

void* Move(void* destination, const void* source, std::size_t count);

}  // namespace Corvane::Memory
