/*
 * Builds the analytics core from environment settings, publishes it process-wide and takes it down
 * again. The manager owns the processor and both registries; Analytics holds only raw pointers to
 * them, which a Logger reaches through Instance(). Construction publishes the instance and then
 * registers the "BI" and "GA" factories. Destruction unpublishes first, so that later lookups find
 * null before the owned objects go.
 */
#include "analytics/analytics.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/sink_bi.h"
#include "analytics/sink_mp.h"
#include "base/registry/registry.h"
#include "log_sources.h"

namespace osa::analytics {
namespace {

// Does not own the instance: the manager's unique_ptr does, and it clears this pointer before
// freeing the object.
std::atomic<Analytics*> g_instance{nullptr};
std::mutex g_telemetryUrlMutex;
std::string g_telemetryBaseUrl;

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return value && *value ? value : fallback;
}

}  // namespace

AnalyticsSettings AnalyticsSettings::FromEnvironment() {
  // The services' real hosts belong to the deployment; the built-in names
  // lead nowhere, so an unconfigured build sends nothing anyone receives.
  AnalyticsSettings settings;
  settings.biHost = Env("CORVANE_BI_HOST", "bi.corvane.invalid");
  const std::string port = Env("CORVANE_BI_PORT", "3724");
  const long number = std::strtol(port.c_str(), nullptr, 10);
  // Out-of-range or non-numeric text falls back to 3724: "70000" and "abc" both do, while "8080"
  // is taken as it is.
  settings.biPort = number > 0 && number < 65536 ? static_cast<std::uint16_t>(number) : 3724;
  settings.webAnalyticsUrl = Env("CORVANE_WEB_ANALYTICS_URL", "http://collect.corvane.invalid/collect");
  settings.trackingId = Env("CORVANE_TRACKING_ID", "UA-00000000-1");
  settings.pageViewHost = Env("CORVANE_PAGE_VIEW_HOST", "corvane.invalid");
  settings.telemetryBaseUrl = Env("CORVANE_TELEMETRY_URL", "https://telemetry.corvane.invalid");
  settings.transfer.caFile = Env("CORVANE_ANALYTICS_CA_FILE", "");
  return settings;
}

bool IsAnalyticsEnabled() {
  std::uint32_t type = 0, size = 0;
  std::uint8_t buffer[256] = {};
  if (!Corvane::Registry::ReadUserValue("Ostrana", "AnalyticsEnabled", &type, buffer, sizeof buffer, &size)) {
    return true;
  }
  // Both loops below are bounded by size, so it must not exceed the buffer even if a longer value
  // is reported.
  if (size > sizeof buffer) size = sizeof buffer;
  if (type == Corvane::Registry::kTypeDword) {
    std::uint32_t value = 0;
    // Assembles the number from the lowest byte up whatever the machine's byte order: 01 00 00 00
    // gives 1. A value shorter than four bytes leaves the upper ones zero.
    for (std::uint32_t i = 0; i < 4 && i < size; ++i) value |= static_cast<std::uint32_t>(buffer[i]) << (8 * i);
    return value != 0;
  }
  if (type == Corvane::Registry::kTypeSz) {
    // Stored as UTF-16; only ASCII can take part in a number.
    std::string text;
    for (std::uint32_t i = 0; i + 1 < size; i += 2) {
      const unsigned unit = buffer[i] | (buffer[i + 1] << 8);
      if (unit == 0) break;
      text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    // Base 0 accepts decimal, "0x" hex and leading-zero octal. Parsing stops at the first
    // character that does not fit, so "1?" is on, while "true" and empty text read as 0 and are
    // off.
    return std::strtol(text.c_str(), nullptr, 0) != 0;
  }
  // A value of another type turns analytics off, unlike a missing one.
  return false;
}

Analytics::Analytics(RequestProcessor* processor, SinkRegistry* registry, const SinkOptions& options)
    : processor_(processor), registry_(registry), options_(options) {}

// The acquire load makes the fully built object visible to the calling thread. The pointer must
// not be kept beyond the manager's lifetime.
Analytics* Analytics::Instance() { return g_instance.load(std::memory_order_acquire); }

AnalyticsManager::AnalyticsManager() : AnalyticsManager(AnalyticsSettings::FromEnvironment()) {}

AnalyticsManager::AnalyticsManager(const AnalyticsSettings& settings) : settings_(settings) {
  const bool enabled = IsAnalyticsEnabled();
  http::SetTransferSettings(settings_.transfer);
  sinkTypes_ = std::make_unique<SinkRegistry>();
  biMessageSinks_ = std::make_shared<SinkRegistry>();
  processor_ = std::make_unique<AnalyticsEventProcessor>(settings_.drainLimit);
  instance_ = std::make_unique<Analytics>(processor_.get(), sinkTypes_.get(), SinkOptions{enabled, false, false});
  Analytics* expected = nullptr;
  // Only one manager may exist at a time: the exchange succeeds only while the pointer is null,
  // and a second manager ends the process.
  if (!g_instance.compare_exchange_strong(expected, instance_.get())) {
    OSTR_LOG(kAnalyticsLog, ostr::log::kFatal) << "An Analytics instance already exists";
    std::abort();
  }
  {
    std::lock_guard<std::mutex> lock(g_telemetryUrlMutex);
    g_telemetryBaseUrl = settings_.telemetryBaseUrl;
  }
  RegisterBISinkType();
  RegisterMPSinkType();
}

AnalyticsManager::~AnalyticsManager() {
  g_instance.store(nullptr, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(g_telemetryUrlMutex);
    g_telemetryBaseUrl.clear();
  }
  instance_.reset();
  // Destroying the processor can block for up to about the drain limit while the worker finishes
  // queued tasks. The registries are released only after that.
  processor_.reset();
  biMessageSinks_.reset();
  sinkTypes_.reset();
}

void AnalyticsManager::OnQuit() { processor_->EndWithin(settings_.quitDrainLimit); }

void AnalyticsManager::RegisterBISinkType() {
  RegisterBIMessageSinks(MakeBISubmitUrl(settings_.biHost, settings_.biPort), *biMessageSinks_);
  // The factory captures a shared_ptr rather than the manager, so each sink keeps the message
  // registry alive by itself.
  std::shared_ptr<SinkRegistry> messageSinks = biMessageSinks_;
  sinkTypes_->Register("BI", [messageSinks] { return std::make_shared<SinkBI>(messageSinks); });
}

void AnalyticsManager::RegisterMPSinkType() {
  SetMPCollectUrl(settings_.webAnalyticsUrl);
  const SinkMPSettings mp{settings_.trackingId, settings_.pageViewHost, "/APP/bootstrapper"};
  sinkTypes_->Register("GA", [mp] { return std::make_shared<SinkMP>(mp); });
}

std::string GetTelemetryBaseUrl() {
  std::lock_guard<std::mutex> lock(g_telemetryUrlMutex);
  // Returns a copy made under the lock, so the manager's destructor can clear the original without
  // affecting the caller.
  return g_telemetryBaseUrl;
}

}  // namespace osa::analytics
