#pragma once
// The cryptography library keeps an error queue per thread and frees it when
// the system ends the thread. Our threads report their end before that, so a
// process can reach its exit, and the library its own clean-up, while the
// thread is still on its way out: the queue is then never freed. Callers on
// threads that use the library (directly or through an HTTP client) ask for
// it to go with the thread's other values, before the end is reported.

namespace Corvane::Thread {

// Idempotent per thread; safe on any thread.
void ReleaseCryptoStateAtThreadEnd();

}  // namespace Corvane::Thread
