/*
 * Copies a C string with its terminator into a block requested through Memory::Send, and returns
 * null for null text or when no block is given.
 */
#include <cstring>

#include "base/memory/memory.h"
#include "base/text/string.h"

namespace Corvane::String {

char* Duplicate(const char* text) {
  if (!text) return nullptr;
  const std::size_t size = std::strlen(text) + 1;
  Memory::Request request;
  request.op = Memory::Op::Allocate;
  request.size = static_cast<std::int64_t>(size);
  request.name = "String::Duplicate";
  if (!Memory::Send(request) || !request.pointer) return nullptr;
  std::memcpy(request.pointer, text, size);
  return static_cast<char*>(request.pointer);
}

}  // namespace Corvane::String
