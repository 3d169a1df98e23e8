#pragma once
// A chain of error records: each push formats "[depth] err=code text=...\n"
// in front of all older messages, so the newest record tells the recent story.
#include <cstdint>

namespace Corvane::Debug {

struct ErrorRecord {
  ErrorRecord* next = nullptr;  // the next older record
  std::int32_t depth = 0;
  char* message = nullptr;
  char* text = nullptr;
  std::int32_t code = 0;
  std::uint32_t flag = 0;
};

constexpr int kMaxErrorRecords = 16;
constexpr int kMaxErrorMessage = 4096;  // bytes, the terminator included

// Returns the head: the given one, which keeps its address, or a new record.
// Null when memory ran out (the given head is then unchanged).
ErrorRecord* PushErrorRecord(ErrorRecord* head, std::int32_t code, const char* text, std::uint32_t flag);
void FreeErrorRecords(ErrorRecord* head);

}  // namespace Corvane::Debug

namespace Corvane::File {

// The calling thread's error state of the file API.
struct ThreadError {
  std::uint32_t lastError = 0;
  std::uint32_t systemError = 0;
  Debug::ErrorRecord* records = nullptr;
};

ThreadError* CreateThreadError();
void DestroyThreadError(ThreadError* state);
// This thread's state, made on first use and destroyed when the thread ends.
ThreadError* GetThreadError();

}  // namespace Corvane::File
