/*
 * Collects one web-analytics hit: a Logger forwards an event's values to the setters, the fields
 * keep them, and Dispatch receives the processor to queue on. The manager sets the process-wide
 * collection URL and registers a factory that builds each sink from the same settings. Timestamps
 * and custom variables are not overridden here, so the base class's empty setters swallow them.
 */
#pragma once
// The web-analytics back end: one measurement-protocol hit per event.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "analytics/sink.h"

namespace osa::analytics {

namespace http {
// Declared, not included, because a shared_ptr parameter needs no full type; this spares includers
// the libcurl header.
class Response;
}

// The manager fills this by position (tracking ID, host, application name), so reordering these
// three strings would swap values without a compile error.
struct SinkMPSettings {
  std::string trackingId;
  std::string host;
  std::string applicationName;
};

// The collection URL every hit goes to; set by the manager from its settings.
void SetMPCollectUrl(const std::string& url);
std::string GetMPCollectUrl();

class SinkMP final : public Sink {
 public:
  enum class HitType : std::int32_t { None = 0, Event = 1, Pageview = 2, Screenview = 3 };
  using ParameterWriter = std::function<void(std::ostream&)>;

  explicit SinkMP(const SinkMPSettings& settings);

  void SetOptions(const SinkOptions& options) override { options_ = options; }
  void SetEventType(const std::string& eventType) override;
  void SetIntField(const IntField& field) override;
  void SetBoolField(const BoolField& field) override;
  void SetStringField(const StringField& field) override;
  void SetSessionState(const BootstrapperAnalytics::SessionState& state) override;
  void Dispatch(RequestProcessor& processor) override;

  bool Validate() const;
  void WriteHit(std::ostream& out) const;

 private:
  bool ValidateHeader() const;
  bool ValidateEvent() const;
  bool ValidatePageview() const;
  bool ValidateScreenview() const;
  void WriteHeader(std::ostream& out) const;
  void WriteEvent(std::ostream& out) const;
  void WritePageview(std::ostream& out) const;
  void WriteScreenview(std::ostream& out) const;
  void AddDimension(const std::string& key, ParameterWriter writer, const char* pattern, const char* prefix,
                    std::map<std::int32_t, ParameterWriter>& map);
  static void LogResponse(const std::string& url, const std::shared_ptr<const http::Response>& response);

  SinkOptions options_;
  HitType hitType_ = HitType::None;
  // Header.
  std::string protocolVersion_ = "1";
  std::string trackingId_;
  std::string clientId_;
  std::string userLanguage_;
  std::string applicationName_;
  std::string applicationVersion_;
  std::string userAgentOverride_;
  // Event.
  std::string category_, action_, label_;
  std::int32_t value_ = -1;
  // Page view.
  std::string host_, page_, region_, title_;
  // Screen view.
  std::string screenName_;
  // Iteration runs from the lowest number up. The stored writers run after the setter that added
  // them has returned, so they must own the values they capture.
  std::map<std::int32_t, ParameterWriter> dimensions_;
  std::map<std::int32_t, ParameterWriter> metrics_;
};

}  // namespace osa::analytics
