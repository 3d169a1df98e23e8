#pragma once
// The named values an event is built from, and the session context that
// travels with every event.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace osa::analytics {

struct StringField {
  std::string key;
  std::string value;
};

struct IntField {
  std::string key;
  std::int32_t value = 0;
};

struct BoolField {
  std::string key;
  bool value = false;
};

// Microseconds since 1970-01-01 UTC, read from the system clock when built.
struct Timestamp {
  Timestamp();
  std::string key = "timestamp";
  std::uint64_t value = 0;
};

struct SinkOptions {
  bool enabled = true;
  bool verbose = false;
  bool logResponses = false;
};

}  // namespace osa::analytics

namespace BootstrapperAnalytics {

struct SessionState {
  bool igrMode = false;
  std::uint64_t sessionId = 0xFFFFFFFFu;
  std::string version;
  std::string locale;
  std::string region;
  std::string clientId;
  std::string userId;
};

struct CustomVariable {
  std::int32_t scope = 0;
  std::string name;
  std::int32_t slot = 0;
  std::string value;
};

struct CustomVariables {
  std::string name = "custom_variables";
  std::vector<CustomVariable> variables;
};

// The process-wide session context and the mutex that guards it and the rest
// of the analytics context (steps, state name).
std::mutex& AnalyticsMutex();
// The caller holds AnalyticsMutex().
SessionState& SessionStateLocked();
// A copy taken under the mutex.
SessionState CopySessionState();

}  // namespace BootstrapperAnalytics
