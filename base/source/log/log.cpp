#include "base/log/log.h"

#include <cstdio>

#include "platform/thread.h"

namespace ostr::log {

namespace {

std::atomic<bool> g_setUp{false};

thread_local char t_timestamp[27];
thread_local char t_thread[65];

}  // namespace

char LevelLetter(Level level) { return level < 6 ? "NDIWEF"[level] : '?'; }

Entry::Entry() : thread(GetThreadText()) {}

void SinkRegistry::AddSink(Sink* sink) {
  if (!sink) return;
  mutex_.Lock();
  bool present = false;
  for (const auto& s : sinks_) present = present || s.get() == sink;
  if (!present) sinks_.emplace_back(sink);
  mutex_.Unlock();
}

void SinkRegistry::Dispatch(const Entry& entry) {
  std::lock_guard<LogMutex> lock(mutex_);
  for (const auto& s : sinks_) s->Log(entry);
}

void SinkRegistry::RemoveAllSinks() {
  std::lock_guard<LogMutex> lock(mutex_);
  for (const auto& s : sinks_) {
    s->Stop();
  }
  sinks_.clear();
}

std::size_t SinkRegistry::SinkCount() {
  std::lock_guard<LogMutex> lock(mutex_);
  return sinks_.size();
}

SinkRegistry& GetSinkRegistry() {
  static SinkRegistry* registry = new SinkRegistry;
  return *registry;
}

std::string FormatTimestampAt(Corvane::Time::Time time) {
  Corvane::Time::CalendarTime c;
  Corvane::Time::ToCalendarTime(time, &c);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06d", c.year, c.month, c.day, c.hour, c.minute,
                c.second, c.nanosecond / 1000);
  text[26] = 0;
  return text;
}

const char* FormatTimestamp() {
  const std::string stamp = FormatTimestampAt(Corvane::Time::GetTime());
  std::snprintf(t_timestamp, sizeof t_timestamp, "%s", stamp.c_str());
  return t_timestamp;
}

const char* GetThreadText() {
  const platform::ThreadId id = platform::CurrentThreadId();
  if (id == 0) {
    std::snprintf(t_thread, sizeof t_thread, "{Not-any-thread}");
  } else {
    std::snprintf(t_thread, sizeof t_thread, "%x", static_cast<unsigned>(id));
  }
  return t_thread;
}

void FormatLogLine(std::ostream& out, const Entry& e) {
  out << LevelLetter(e.level) << ' ' << e.timestamp << " [" << e.source << "] {" << e.thread << "} " << e.message;
  if (!e.file.empty()) out << " (" << e.file << ':' << e.line << ')';
}

bool IsSetUp() { return g_setUp.load(std::memory_order_acquire); }
void MarkSetUp() { g_setUp.store(true, std::memory_order_release); }

void Shutdown() {
  g_setUp.store(false, std::memory_order_release);
  GetSinkRegistry().RemoveAllSinks();
  t_timestamp[0] = 0;
  t_thread[0] = 0;
}

Message::Message(const Source& source, Level level) {
  entry_.source = source.Name() ? source.Name() : "";
  entry_.timestamp = FormatTimestamp();
  entry_.level = level;
}

Message::~Message() {
  try {
    entry_.message = stream_.str();
    GetSinkRegistry().Dispatch(entry_);
  } catch (...) {
    // Nothing reaches the log site.
  }
}

}  // namespace ostr::log
