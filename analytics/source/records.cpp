/*
 * Supplies the current time in microseconds for time stamps, and one process-wide session state
 * that AnalyticsMutex guards.
 */
#include "analytics/records.h"

#include <chrono>

namespace osa::analytics {

Timestamp::Timestamp()
    : value(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count())) {}

}  // namespace osa::analytics

namespace BootstrapperAnalytics {

std::mutex& AnalyticsMutex() {
  static std::mutex mutex;
  return mutex;
}

// The caller must hold AnalyticsMutex for as long as it uses the reference.
SessionState& SessionStateLocked() {
  static SessionState state;
  return state;
}

SessionState CopySessionState() {
  std::lock_guard<std::mutex> lock(AnalyticsMutex());
  return SessionStateLocked();
}

}  // namespace BootstrapperAnalytics
