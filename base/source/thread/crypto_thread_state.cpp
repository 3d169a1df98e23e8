/*
 * Has OPENSSL_thread_stop called for a thread through the destructor of a thread-local slot, which
 * each thread arms by storing a value.
 */
#include "base/thread/crypto_thread_state.h"

#include <openssl/crypto.h>

#include "base/thread/tls.h"

namespace Corvane::Thread {

namespace {

ThreadLocalStorage::Slot g_slot;

void Release(void*) { OPENSSL_thread_stop(); }

}  // namespace

void ReleaseCryptoStateAtThreadEnd() {
  // Only its address is used, so threads can share it.
  static char marker;
  if (ThreadLocalStorage::EnsureSlot(&g_slot, &Release) && !ThreadLocalStorage::GetValue(&g_slot)) {
    ThreadLocalStorage::SetValue(&g_slot, &marker);
  }
}

}  // namespace Corvane::Thread
