/*
 * Builds chains of error records, newest first, and keeps one chain for each thread.
 * PushErrorRecord puts a new error on top of the message so far, swaps it into the head so that
 * the caller's pointer stays good, and drops the oldest record when the chain is full.
 * GetThreadError makes the thread's state on first use, through a thread-local slot that is also
 * given the function that frees the state with its chain.
 */
#include "base/error/error_record.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "base/memory/memory.h"
#include "base/text/format.h"
#include "base/thread/tls.h"

namespace Corvane::Debug {

namespace {

char* CopyText(const char* text, std::size_t length) {
  auto* copy = static_cast<char*>(Memory::Allocate(length + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

ErrorRecord* NewRecord() {
  void* block = Memory::Allocate(sizeof(ErrorRecord));
  return block ? new (block) ErrorRecord : nullptr;
}

void FreeOne(ErrorRecord* r) {
  Memory::DefaultFree(r->message);
  Memory::DefaultFree(r->text);
  r->~ErrorRecord();
  Memory::DefaultFree(r);
}

}  // namespace

// Returns the head to keep, or null when memory runs out; the old chain is then unchanged and
// still belongs to the caller.
ErrorRecord* PushErrorRecord(ErrorRecord* head, std::int32_t code, const char* text, std::uint32_t flag) {
  if (!text) text = "";
  const std::int32_t depth = head ? head->depth + 1 : 0;
  const char* previous = head && head->message ? head->message : "";
  const std::size_t textLength = std::strlen(text);
  // The 101 bytes leave room for the fixed text, two numbers and the terminator. Each message
  // contains the earlier ones, so the cap below stops the growth.
  std::size_t size = std::strlen(previous) + textLength + 101;
  if (size > kMaxErrorMessage) size = kMaxErrorMessage;

  char local[2048];
  char* buffer = size <= sizeof local ? local : static_cast<char*>(Memory::Allocate(size));
  if (!buffer) return nullptr;
  const std::size_t messageLength = String::Format(buffer, size, "[%d] err=%d text=%s\n%s", depth, code, text, previous);

  ErrorRecord* record = NewRecord();
  char* message = CopyText(buffer, messageLength);
  char* textCopy = CopyText(text, textLength);
  if (buffer != local) Memory::DefaultFree(buffer);
  if (!record || !message || !textCopy) {
    Memory::DefaultFree(message);
    Memory::DefaultFree(textCopy);
    if (record) Memory::DefaultFree(record);
    return nullptr;
  }
  record->depth = depth;
  record->message = message;
  record->text = textCopy;
  record->code = code;
  record->flag = flag;
  if (!head) return record;

  // The head keeps its address: it takes the new contents, and the new
  // record takes the old head's place behind it.
  std::swap(head->depth, record->depth);
  std::swap(head->message, record->message);
  std::swap(head->text, record->text);
  std::swap(head->code, record->code);
  std::swap(head->flag, record->flag);
  record->next = head->next;
  head->next = record;

  // Depth counts from 0, so with a limit of 3 the fourth push has depth 3 and drops the oldest
  // record. Depth goes on rising after that, and each push removes one.
  if (head->depth >= kMaxErrorRecords) {
    ErrorRecord* beforeLast = head;
    while (beforeLast->next && beforeLast->next->next) beforeLast = beforeLast->next;
    if (beforeLast->next) {
      FreeOne(beforeLast->next);
      beforeLast->next = nullptr;
    }
  }
  return head;
}

void FreeErrorRecords(ErrorRecord* head) {
  while (head) {
    ErrorRecord* next = head->next;
    FreeOne(head);
    head = next;
  }
}

}  // namespace Corvane::Debug

namespace Corvane::File {

ThreadError* CreateThreadError() { return new (std::nothrow) ThreadError; }

void DestroyThreadError(ThreadError* state) {
  if (!state) return;
  Debug::FreeErrorRecords(state->records);
  delete state;
}

namespace {
ThreadLocalStorage::Slot g_errorSlot;
void* MakeThreadError() { return CreateThreadError(); }
void DropThreadError(void* p) { DestroyThreadError(static_cast<ThreadError*>(p)); }
}  // namespace

ThreadError* GetThreadError() {
  return static_cast<ThreadError*>(ThreadLocalStorage::GetOrCreate(&g_errorSlot, &MakeThreadError, &DropThreadError));
}

}  // namespace Corvane::File
