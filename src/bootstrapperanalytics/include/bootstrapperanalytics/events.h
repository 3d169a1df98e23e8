#pragma once
// The setup program's own analytics: the session context every event
// carries, and the builders of its events. None of them fails or throws;
// the sending happens later on the analytics worker thread.
#include <cstdint>
#include <functional>
#include <string>

#include "analytics/records.h"

namespace BootstrapperAnalytics {

enum class ErrorKind : int { Impression = 0, ClickThrough = 1, Invisible = 2 };
// "bootstrapper error-impression", "bootstrapper error-click-through",
// "bootstrapper error-invisible".
const char* ErrorKindName(ErrorKind kind);

inline constexpr const char* kVersion = "1.18.4.3100";
inline constexpr std::int32_t kBuildNumber = 3100;

// The per-user UUID text; the install flow installs its own reader (which
// makes and stores one when missing). Without one the stored value is read.
using UserUuidProvider = std::function<std::string()>;
void SetUserUuidProvider(UserUuidProvider provider);

void SetClientId(const std::string& clientId);
void InitSessionState(const std::string& locale, const std::string& region, const std::string& sessionHash,
                      bool igrMode);
void SetSessionId(const std::string& sessionHash, bool igrMode);
// Leading blanks skipped, then decimal digits; empty or blank gives all bits
// set, a letter first gives 0, overflow gives all bits set.
std::uint64_t ParseSessionHash(const std::string& sessionHash);

void ReportSessionStart(bool sendSessionGenerate, const std::string& locale, const std::string& region,
                        const std::string& sessionHash, bool igrMode, bool setupMode, const std::string& gameUid);
void ReportSessionStop();
void ReportInstallReport(const std::string& step, const std::string& page, std::int32_t retailAgentVersion,
                         std::int32_t betaAgentVersion);
void ReportSelfPatch(std::int32_t newVersion);
void ReportError(ErrorKind kind, const std::string& errorText, const std::string& additionalInfo);

// The install state machine writes the name of each state it enters.
void SetStateName(const std::string& stateName);

std::string MakeStep(const std::string& action);

// For tests: puts the context back as it is at start-up.
void ResetContextForTesting();

}  // namespace BootstrapperAnalytics
