// Builds one web analytics hit as a string of url parameters and posts it. SetEventType picks the
// hit type, the setters collect plain fields plus numbered dimensions and metrics, and
// SetSessionState adds client, locale, version and region. Dispatch validates what the hit type
// requires, writes header, numbered parameters and type-specific part into one body, and queues
// the request. The collect url and the hit counter are shared by the whole process, the first
// under a mutex, the second as an atomic. The define must stay ahead of pcre2.h, which needs the
// code unit width.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "analytics/sink_mp.h"

#include <pcre2.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>

#include "analytics/http.h"
#include "analytics/request_processor.h"
#include "base/text/string.h"
#include "log_sources.h"

namespace osa::analytics {
namespace {

// Goes out as the z parameter, so hits from all sinks in the process get different numbers until
// the 32-bit counter wraps.
std::atomic<std::uint32_t> g_hitCounter{1};
std::mutex g_urlMutex;
std::string g_collectUrl;

bool StartsWithIgnoreCase(const std::string& text, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  // The length test rules out a key shorter than the prefix before the two are compared.
  return text.size() >= length && Corvane::String::EqualsNoCaseN(text.c_str(), prefix, length);
}

// The index a key names under the pattern, or -1 when it does not match.
std::int64_t MatchIndex(const char* pattern, const std::string& key) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error, &offset, nullptr);
  if (!code) return -1;
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
  std::int64_t index = -1;
  // A result of at least 2 means that group 1 is set as well as the whole match; no match gives a
  // negative result and index stays -1.
  if (match && pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(key.data()), key.size(), 0, 0, match, nullptr) >= 2) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
    index = 0;
    // Entries 2 and 3 of ovector bound group 1. For "dimension12" they are 9 and 11, so index goes
    // 0, 1, 12. The limit in the loop stops a long run of digits before the 64-bit value can
    // overflow.
    for (PCRE2_SIZE i = ovector[2]; i < ovector[3] && index < 1000000000; ++i) index = index * 10 + (key[i] - '0');
    if (index >= 1000000000) index = -1;  // no such slot; a 32-bit index cannot hold it
  }
  // Null is allowed here, which covers a failed allocation above.
  pcre2_match_data_free(match);
  pcre2_code_free(code);
  return index;
}

}  // namespace

void SetMPCollectUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(g_urlMutex);
  g_collectUrl = url;
}

std::string GetMPCollectUrl() {
  // The returned copy is made while the lock is held, so a concurrent SetMPCollectUrl cannot
  // change it under the caller.
  std::lock_guard<std::mutex> lock(g_urlMutex);
  return g_collectUrl;
}

SinkMP::SinkMP(const SinkMPSettings& settings)
    : trackingId_(settings.trackingId), applicationName_(settings.applicationName), host_(settings.host) {}

void SinkMP::SetEventType(const std::string& eventType) {
  // An unknown name leaves the hit type as it was.
  if (eventType == "pageview") hitType_ = HitType::Pageview;
  else if (eventType == "event") hitType_ = HitType::Event;
  else if (eventType == "screenview") hitType_ = HitType::Screenview;
}

void SinkMP::SetStringField(const StringField& field) {
  const std::string& key = field.key;
  if (key == "pageview") page_ = field.value;
  else if (key == "title") title_ = field.value;
  else if (key == "category") category_ = field.value;
  else if (key == "action") action_ = field.value;
  else if (key == "label") label_ = field.value;
  else if (key == "screen") screenName_ = field.value;
  else if (StartsWithIgnoreCase(key, "dimension")) {
    // Escaped now because WriteHit puts out the stored writer's text as it is; the integer and
    // boolean writers need no escaping.
    const std::string value = http::UrlEscape(field.value);
    AddDimension(key, [value](std::ostream& out) { out << value; }, "dimension([1-9]+)+", "cd", dimensions_);
  } else if (key == "user_agent_override") {
    userAgentOverride_ = field.value;
  }
}

void SinkMP::SetIntField(const IntField& field) {
  if (field.key == "value") {
    value_ = field.value;
  } else if (StartsWithIgnoreCase(field.key, "metric")) {
    const std::int32_t value = field.value;
    AddDimension(field.key, [value](std::ostream& out) { out << value; }, "metric([1-9]+)+", "cm", metrics_);
  }
}

void SinkMP::SetBoolField(const BoolField& field) {
  if (!StartsWithIgnoreCase(field.key, "dimension")) return;
  // Both are string literals, so the pointer stays valid in the stored writer.
  const char* value = field.value ? "1" : "0";
  AddDimension(field.key, [value](std::ostream& out) { out << value; }, "dimension([1-9]+)+", "cd", dimensions_);
}

void SinkMP::SetSessionState(const BootstrapperAnalytics::SessionState& state) {
  clientId_ = state.clientId;
  userLanguage_ = state.locale;
  applicationVersion_ = state.version;
  region_ = state.region;
}

void SinkMP::AddDimension(const std::string& key, ParameterWriter writer, const char* pattern, const char* prefix,
                          std::map<std::int32_t, ParameterWriter>& map) {
  const std::int64_t found = MatchIndex(pattern, key);
  if (found < 0) return;
  const auto index = static_cast<std::int32_t>(found);
  const auto existing = map.find(index);
  // The first value for an index wins. The stored entry is a function, so it is run into a local
  // stream to get text for the log; that text includes the parameter name, as in "&cd1=x".
  if (existing != map.end()) {
    std::ostringstream shown;
    existing->second(shown);
    OSTR_LOG(kAnalyticsMPLog, ostr::log::kWarning)
        << "A value is already set for dimension at index " << index
        << ", keeping existing value. existing_value=" << shown.str();
    return;
  }
  const std::string name = std::string(prefix) + std::to_string(index);
  // Wraps the value writer with its parameter name: prefix "cd", index 12 and value "x" come out
  // as "&cd12=x".
  map.emplace(index, [name, writer = std::move(writer)](std::ostream& out) {
    out << "&" << name << "=";
    writer(out);
  });
}

bool SinkMP::ValidateHeader() const {
  const char* failure = nullptr;
  if (applicationName_.empty()) failure = "[Header] missing application name";
  else if (applicationVersion_.empty()) failure = "[Header] missing application version";
  else if (protocolVersion_ != "1") {
    OSTR_LOG(kAnalyticsMPLog, ostr::log::kWarning)
        << "Pre-dispatch validation failed: [Header] protocol version invalid or unspecified. protocol_version="
        << protocolVersion_;
    return false;
  } else if (trackingId_.empty()) failure = "[Header] missing tracking id";
  else if (clientId_.empty()) failure = "[Header] missing client id";
  if (!failure) return true;
  OSTR_LOG(kAnalyticsMPLog, ostr::log::kWarning) << "Pre-dispatch validation failed: " << failure;
  return false;
}

bool SinkMP::ValidateEvent() const {
  const char* failure = nullptr;
  if (category_.empty()) failure = "[Event] missing category";
  else if (action_.empty()) failure = "[Event] missing action";
  if (!failure) return true;
  OSTR_LOG(kAnalyticsMPLog, ostr::log::kWarning) << "Pre-dispatch validation failed: " << failure;
  return false;
}

bool SinkMP::ValidatePageview() const {
  const char* failure = nullptr;
  if (host_.empty()) failure = "[Pageview] missing host";
  else if (page_.empty()) failure = "[Pageview] missing page";
  else if (region_.empty()) failure = "[Pageview] missing region";
  if (!failure) return true;
  OSTR_LOG(kAnalyticsMPLog, ostr::log::kWarning) << "Pre-dispatch validation failed: " << failure;
  return false;
}

bool SinkMP::ValidateScreenview() const {
  if (!screenName_.empty()) return true;
  OSTR_LOG(kAnalyticsMPLog, ostr::log::kWarning) << "Pre-dispatch validation failed: [Screenview] missing screen";
  return false;
}

bool SinkMP::Validate() const {
  // The header rules apply to every hit type, so they are tested first; a check that fails logs
  // its own reason.
  if (!ValidateHeader()) return false;
  switch (hitType_) {
    case HitType::Event:
      return ValidateEvent();
    case HitType::Pageview:
      return ValidatePageview();
    case HitType::Screenview:
      return ValidateScreenview();
    case HitType::None:
      break;
  }
  return false;
}

// Every value that comes from outside the program is encoded, so an "&" or
// "=" in it can never add or replace a parameter.
void SinkMP::WriteHeader(std::ostream& out) const {
  // Each call uses up a counter value, so this must run once per hit.
  out << "v=" << protocolVersion_ << "&tid=" << http::UrlEscape(trackingId_) << "&cid=" << http::UrlEscape(clientId_)
      << "&z=" << g_hitCounter.fetch_add(1) << "&an=" << http::UrlEscape(applicationName_)
      << "&av=" << http::UrlEscape(applicationVersion_) << "&ul=" << http::UrlEscape(userLanguage_);
  if (!userAgentOverride_.empty()) out << "&ua=" << http::UrlEscape(userAgentOverride_);
}

void SinkMP::WriteEvent(std::ostream& out) const {
  out << "&t=event&ec=" << http::UrlEscape(category_) << "&ea=" << http::UrlEscape(action_);
  if (!label_.empty()) out << "&el=" << http::UrlEscape(label_);
  // Here -1 stands for no value, so an event value of 0 is sent but one of -1 is not.
  if (value_ != -1) out << "&ev=" << value_;
}

void SinkMP::WritePageview(std::ostream& out) const {
  // Region and host form one host name: "us" and "example.test" give "us.example.test".
  out << "&t=pageview&dh=" << http::UrlEscape(region_) << "." << http::UrlEscape(host_)
      << "&dp=" << http::UrlEscape(page_);
  if (!title_.empty()) out << "&dt=" << http::UrlEscape(title_);
}

// Plain cd is the screen name, while a custom dimension carries a number, as in cd1.
void SinkMP::WriteScreenview(std::ostream& out) const { out << "&t=screenview&cd=" << http::UrlEscape(screenName_); }

void SinkMP::WriteHit(std::ostream& out) const {
  WriteHeader(out);
  // The maps are ordered by index, so dimensions go out in ascending order, and so do the metrics
  // after them.
  for (const auto& [index, writer] : dimensions_) writer(out);
  for (const auto& [index, writer] : metrics_) writer(out);
  switch (hitType_) {
    case HitType::Event:
      WriteEvent(out);
      break;
    case HitType::Pageview:
      WritePageview(out);
      break;
    case HitType::Screenview:
      WriteScreenview(out);
      break;
    case HitType::None:
      break;
  }
}

void SinkMP::LogResponse(const std::string& url, const std::shared_ptr<const http::Response>& response) {
  OSTR_LOG(kAnalyticsMPLog, ostr::log::kDebug) << "Analytics response received. result_code="
                                                << response->GetStatusCode() << ", url=" << url;
}

void SinkMP::Dispatch(RequestProcessor& processor) {
  if (!options_.enabled) return;
  // Tested before Validate, whose refusal of this type has no log line of its own.
  if (hitType_ == HitType::None) {
    OSTR_LOG(kAnalyticsMPLog, ostr::log::kWarning)
        << "Pre-dispatch validation failed: no protocol has not been specified.";
    return;
  }
  if (!Validate()) return;
  // One copy serves both the request and the log, so they agree even if the url is changed
  // meanwhile.
  const std::string url = GetMPCollectUrl();
  std::shared_ptr<http::Request> request = processor.CreateRequest(url, http::Method::Post);
  if (!options_.verbose) request->Prepare();
  std::ostringstream hit;
  WriteHit(hit);
  const std::string body = hit.str();
  request->SetBody(body.data(), body.size(), std::string());
  http::ResponseCallback callback;
  if (options_.logResponses) {
    // Captures the url and not the sink, which may be gone when the response comes.
    callback = [url](const std::shared_ptr<const http::Response>& response) { LogResponse(url, response); };
  }
  processor.Post([request, callback] { request->Send(callback); });
}

}  // namespace osa::analytics
