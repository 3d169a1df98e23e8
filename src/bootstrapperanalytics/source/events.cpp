/*
 * Keeps the session context under one mutex and turns report calls into analytics events. A report
 * takes a copy of the session state, fills a logger between Begin and Finish, and dispatches it by
 * letting its scope end. Reports that mark a step then store it, and ReportError later sends it as
 * the place of the failure. ReportSessionStart belongs first, because it stores the setup mode,
 * locale and game uid that later reports read back. AnalyticsMutex() is a plain std::mutex, so
 * helpers that lock it, such as MakeStep, must be called without it held.
 */
#include "bootstrapperanalytics/events.h"

#include <cctype>
#include <mutex>

#include "analytics/logger.h"
#include "base/log/log.h"
#include "base/registry/registry.h"

namespace BootstrapperAnalytics {
namespace {

constexpr ostr::log::Source kMainLog{"Main"};

// The rest of the context; the session state itself lives with the
// analytics core. All of it is guarded by AnalyticsMutex().
struct Context {
  bool setupMode = false;
  // Kept from the session start so that the stop event can repeat it.
  std::string gameUid = "Unknown";
  // Written after the step's own events are dispatched; errors reported before the first step
  // carry "Unknown".
  std::string lastStep = "Unknown";
  std::string stateName;
};

// Takes no lock itself: the caller must hold AnalyticsMutex() for as long as it uses the returned
// reference.
Context& ContextLocked() {
  static Context context;
  return context;
}

std::mutex g_providerMutex;
UserUuidProvider g_userUuidProvider;

// Asks the installed provider first and falls back to the registry; a failed registry read gives
// an empty string.
std::string UserUuid() {
  UserUuidProvider provider;
  {
    std::lock_guard<std::mutex> lock(g_providerMutex);
    // Copied so that the provider runs with the lock released; it may be slow, or call
    // SetUserUuidProvider itself, without a deadlock.
    provider = g_userUuidProvider;
  }
  if (provider) return provider();
  char buffer[64] = {};
  if (!Corvane::Registry::GetUserUUID(buffer, sizeof buffer)) return std::string();
  return buffer;
}

CustomVariables MakeCustomVariables() {
  CustomVariables variables;
  variables.variables.push_back({3, "BootstrapperVersion", 2, kVersion});
  return variables;
}

// A logger for one sink type and event type; the caller adds the event's
// fields, then Finish adds what every event carries. The logger dispatches
// when it goes out of scope.
osa::analytics::Logger& Begin(osa::analytics::Logger& logger, const char* sinkType, const char* eventType) {
  return logger.SetSinkType(sinkType).SetEventType(eventType);
}

void Finish(osa::analytics::Logger& logger, const SessionState& state) {
  logger.SetSessionState(state).SetTimestamp(osa::analytics::Timestamp()).SetCustomVariables(MakeCustomVariables());
}

using osa::analytics::BoolField;
using osa::analytics::IntField;
using osa::analytics::StringField;

// Sends the session event, preceded by a page view in setup mode only. The separate scopes fix
// that order, since each logger dispatches at its closing brace. The step "setup-start" becomes
// the page "/setup-start/".
void SendSessionEvent(bool igrMode, bool setupMode, const std::string& step, const std::string& gameUid,
                      const std::string& locale) {
  const std::string uuid = UserUuid();
  const SessionState state = CopySessionState();
  if (setupMode) {
    osa::analytics::Logger logger;
    Begin(logger, "GA", "pageview").SetStringField({"pageview", "/" + step + "/"});
    Finish(logger, state);
  }
  {
    osa::analytics::Logger logger;
    Begin(logger, "BI", "BootstrapperSession")
        .SetStringField({"step", step})
        .SetStringField({"uuid", uuid})
        .SetStringField({"game_uid", gameUid})
        .SetStringField({"game_locale", locale})
        .SetIntField({"bootstrapper_version", kBuildNumber})
        .SetBoolField({"is_bootstrapper_setup", setupMode})
        .SetBoolField({"is_igr_mode", igrMode});
    Finish(logger, state);
  }
  std::lock_guard<std::mutex> lock(AnalyticsMutex());
  ContextLocked().lastStep = step;
}

}  // namespace

const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Impression:
      return "bootstrapper error-impression";
    case ErrorKind::ClickThrough:
      return "bootstrapper error-click-through";
    case ErrorKind::Invisible:
      return "bootstrapper error-invisible";
  }
  // Reached only when an integer outside the three enumerators was cast to ErrorKind.
  return "";
}

// An empty provider brings back the registry reading.
void SetUserUuidProvider(UserUuidProvider provider) {
  std::lock_guard<std::mutex> lock(g_providerMutex);
  g_userUuidProvider = std::move(provider);
}

void SetClientId(const std::string& clientId) {
  // Resolved before the lock is taken, because UserUuid may run a provider that needs the same
  // mutex.
  const std::string value = clientId.empty() ? UserUuid() : clientId;
  std::lock_guard<std::mutex> lock(AnalyticsMutex());
  SessionStateLocked().clientId = value;
}

// Digits are read up to the first other character, so "  42x" gives 42. UINT64_MAX is ambiguous:
// it stands for blank text and overflow, but also for that very number written out.
std::uint64_t ParseSessionHash(const std::string& sessionHash) {
  std::size_t i = 0;
  while (i < sessionHash.size() && std::isspace(static_cast<unsigned char>(sessionHash[i]))) ++i;
  if (i == sessionHash.size()) return UINT64_MAX;
  std::uint64_t value = 0;
  for (; i < sessionHash.size() && sessionHash[i] >= '0' && sessionHash[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(sessionHash[i] - '0');
    // Tests before multiplying, so value never wraps. With 1844674407370955161 read so far, a next
    // digit of 5 still fits and gives exactly UINT64_MAX, while for 6 the limit drops to
    // 1844674407370955160 and the loop gives up.
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

void SetSessionId(const std::string& sessionHash, bool igrMode) {
  const std::uint64_t id = ParseSessionHash(sessionHash);
  std::lock_guard<std::mutex> lock(AnalyticsMutex());
  // Id and mode change under one lock, so a reader holding it never sees the new id with the old
  // mode.
  SessionStateLocked().sessionId = id;
  SessionStateLocked().igrMode = igrMode;
}

// Leaves the client id alone, so SetClientId may be called before or after it.
void InitSessionState(const std::string& locale, const std::string& region, const std::string& sessionHash,
                      bool igrMode) {
  const std::string uuid = UserUuid();
  {
    std::lock_guard<std::mutex> lock(AnalyticsMutex());
    SessionState& state = SessionStateLocked();
    state.version = kVersion;
    state.locale = locale;
    state.region = region;
    state.userId = uuid;
  }
  // Called after the block above has released the mutex, because SetSessionId locks it again.
  SetSessionId(sessionHash, igrMode);
}

// Prefixes the action with the stored mode: "start" gives "setup-start" in setup mode and
// "launcher-start" otherwise.
std::string MakeStep(const std::string& action) {
  bool setupMode = false;
  {
    std::lock_guard<std::mutex> lock(AnalyticsMutex());
    setupMode = ContextLocked().setupMode;
  }
  return std::string(setupMode ? "setup" : "launcher") + "-" + action;
}

void ReportSessionStart(bool sendSessionGenerate, const std::string& locale, const std::string& region,
                        const std::string& sessionHash, bool igrMode, bool setupMode, const std::string& gameUid) {
  InitSessionState(locale, region, sessionHash, igrMode);
  {
    std::lock_guard<std::mutex> lock(AnalyticsMutex());
    ContextLocked().gameUid = gameUid;
    // Must be stored before MakeStep runs below, or the start step would get the prefix of the
    // previous mode.
    ContextLocked().setupMode = setupMode;
  }
  if (sendSessionGenerate) {
    const std::string uuid = UserUuid();
    const SessionState state = CopySessionState();
    osa::analytics::Logger logger;
    Begin(logger, "BI", "SessionGenerate").SetStringField({"uuid", uuid});
    Finish(logger, state);
  }
  SendSessionEvent(igrMode, setupMode, MakeStep("start"), gameUid, locale);
}

// Takes its values from the context rather than from parameters. Without an earlier start it would
// report "launcher-stop" with the game uid "Unknown".
void ReportSessionStop() {
  bool igrMode = false, setupMode = false;
  std::string gameUid, locale;
  {
    std::lock_guard<std::mutex> lock(AnalyticsMutex());
    igrMode = SessionStateLocked().igrMode;
    locale = SessionStateLocked().locale;
    setupMode = ContextLocked().setupMode;
    gameUid = ContextLocked().gameUid;
  }
  SendSessionEvent(igrMode, setupMode, MakeStep("stop"), gameUid, locale);
}

// The step is sent as given, without the prefix MakeStep adds. The page comes without outer
// slashes: "install/landing" is sent as "/install/landing/". Here the page view follows the
// report, the reverse of SendSessionEvent.
void ReportInstallReport(const std::string& step, const std::string& page, std::int32_t retailAgentVersion,
                         std::int32_t betaAgentVersion) {
  bool setupMode = false;
  {
    std::lock_guard<std::mutex> lock(AnalyticsMutex());
    setupMode = ContextLocked().setupMode;
  }
  const SessionState state = CopySessionState();
  {
    osa::analytics::Logger logger;
    Begin(logger, "BI", "BootstrapperInstallReport")
        .SetStringField({"step", step})
        .SetIntField({"retail_agent_version", retailAgentVersion})
        .SetIntField({"beta_agent_version", betaAgentVersion})
        .SetBoolField({"is_bootstapper_setup", setupMode});
    Finish(logger, state);
  }
  {
    osa::analytics::Logger logger;
    Begin(logger, "GA", "pageview").SetStringField({"pageview", "/" + page + "/"});
    Finish(logger, state);
  }
  std::lock_guard<std::mutex> lock(AnalyticsMutex());
  ContextLocked().lastStep = step;
}

void ReportSelfPatch(std::int32_t newVersion) {
  const SessionState state = CopySessionState();
  {
    osa::analytics::Logger logger;
    Begin(logger, "BI", "BootstrapperSelfPatch")
        .SetIntField({"old_version", kBuildNumber})
        .SetIntField({"new_version", newVersion});
    Finish(logger, state);
  }
  std::lock_guard<std::mutex> lock(AnalyticsMutex());
  // Errors reported after this carry "selfupdate" until another step is stored.
  ContextLocked().lastStep = "selfupdate";
}

void ReportError(ErrorKind kind, const std::string& errorText, const std::string& additionalInfo) {
  OSTR_LOG(kMainLog, ostr::log::kError) << "Reporting error string: " << errorText
                                         << " additionalInfo: " << additionalInfo;
  // An empty text is still logged above, but no event is sent for it.
  if (errorText.empty()) return;
  // Held throughout, so the error never sees half a state name.
  std::lock_guard<std::mutex> lock(AnalyticsMutex());
  // Read directly because the lock is already held. The loggers below also dispatch under it, so
  // nothing on their dispatch path may lock AnalyticsMutex().
  const SessionState state = SessionStateLocked();
  const Context& context = ContextLocked();
  {
    osa::analytics::Logger logger;
    Begin(logger, "BI", "BootstrapperError")
        .SetStringField({"step", context.lastStep})
        .SetStringField({"error_type", ErrorKindName(kind)})
        .SetStringField({"error_message", errorText})
        .SetStringField({"context", additionalInfo})
        .SetIntField({"bootstrapper_version", kBuildNumber})
        .SetStringField({"bootstrapper_state", context.stateName});
    Finish(logger, state);
  }
  // Only errors of this kind add a "GA" event; the other two end with the "BI" event above.
  if (kind == ErrorKind::Impression) {
    osa::analytics::Logger logger;
    Begin(logger, "GA", "event")
        .SetStringField({"category", "App_Error"})
        .SetStringField({"action", "error-impression"})
        .SetStringField({"label", errorText});
    Finish(logger, state);
  }
}

void SetStateName(const std::string& stateName) {
  std::lock_guard<std::mutex> lock(AnalyticsMutex());
  ContextLocked().stateName = stateName;
}

// Does not touch the uuid provider, which tests have to clear themselves.
void ResetContextForTesting() {
  std::lock_guard<std::mutex> lock(AnalyticsMutex());
  SessionStateLocked() = SessionState();
  ContextLocked() = Context();
}

}  // namespace BootstrapperAnalytics
