#pragma once
// The process-wide analytics instance and the manager that owns it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "analytics/records.h"
#include "analytics/request_processor.h"
#include "analytics/sink_registry.h"

namespace osa::analytics {

// Where events go and how long sending may take. The defaults come from
// AnalyticsSettings::FromEnvironment.
struct AnalyticsSettings {
  std::string biHost;                  // business-intelligence service
  std::uint16_t biPort = 3724;
  std::string webAnalyticsUrl;         // the collection URL, ".../collect"
  std::string trackingId;              // "UA-" eight digits "-" one digit
  std::string pageViewHost;            // the platform's web domain
  std::string telemetryBaseUrl;        // "https://host", no trailing "/"
  http::TransferSettings transfer;
  std::chrono::milliseconds drainLimit{3000};
  // After the user's quit the process ends within 2 s, the window's own
  // second of delay on the progress screen included.
  std::chrono::milliseconds quitDrainLimit{800};

  // Built-in values, each replaceable by a variable: CORVANE_BI_HOST,
  // CORVANE_BI_PORT, CORVANE_WEB_ANALYTICS_URL, CORVANE_TRACKING_ID,
  // CORVANE_PAGE_VIEW_HOST, CORVANE_TELEMETRY_URL, CORVANE_ANALYTICS_CA_FILE.
  static AnalyticsSettings FromEnvironment();
};

// The "AnalyticsEnabled" value of the user's "Ostrana" key: missing means on.
bool IsAnalyticsEnabled();

class Analytics {
 public:
  Analytics(RequestProcessor* processor, SinkRegistry* registry, const SinkOptions& options);
  RequestProcessor& GetRequestProcessor() const { return *processor_; }
  const SinkRegistry& GetSinkRegistry() const { return *registry_; }
  const SinkOptions& GetOptions() const { return options_; }

  // Null when there is none.
  static Analytics* Instance();

 private:
  RequestProcessor* processor_;
  SinkRegistry* registry_;
  SinkOptions options_;
};

class AnalyticsManager {
 public:
  AnalyticsManager();
  explicit AnalyticsManager(const AnalyticsSettings& settings);
  ~AnalyticsManager();
  AnalyticsManager(const AnalyticsManager&) = delete;
  AnalyticsManager& operator=(const AnalyticsManager&) = delete;

  RequestProcessor& GetRequestProcessor() const { return *processor_; }
  const AnalyticsSettings& Settings() const { return settings_; }
  // The user quit: what is still to send goes within quitDrainLimit or not at all.
  void OnQuit();

 private:
  void RegisterBISinkType();
  void RegisterMPSinkType();

  AnalyticsSettings settings_;
  std::unique_ptr<SinkRegistry> sinkTypes_;
  std::shared_ptr<SinkRegistry> biMessageSinks_;
  std::unique_ptr<AnalyticsEventProcessor> processor_;
  std::unique_ptr<Analytics> instance_;
};

// The telemetry base URL of the running manager's settings (telemetry sinks
// are made on the stack and read it from here); empty without a manager.
std::string GetTelemetryBaseUrl();

}  // namespace osa::analytics
