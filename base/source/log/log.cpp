/*
 * Turns log statements into entries and passes them to the registered sinks. A Message collects
 * text in a stream while it lives, and its destructor sends the finished entry to the registry,
 * which calls each sink under a lock. Time stamps, thread names and the usual stream are kept per
 * thread to avoid building them anew. Shutdown stops and destroys the sinks.
 */
#include "base/log/log.h"

#include <cstdio>

#include "platform/thread.h"

namespace ostr::log {

namespace {

std::atomic<bool> g_setUp{false};

// Holds the 26 characters of a time stamp and the terminator.
thread_local char t_timestamp[27];
thread_local char t_thread[65];

}  // namespace

char LevelLetter(Level level) { return level < 6 ? "NDIWEF"[level] : '?'; }

Entry::Entry() : thread(GetThreadText()) {}

void SinkRegistry::AddSink(Sink* sink) {
  if (!sink) return;
  mutex_.Lock();
  bool present = false;
  // The registry owns its sinks, so holding one pointer twice would delete it twice.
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
  // All sinks are stopped before the first one is destroyed.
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
  // Never destroyed, so logging from static destructors still finds a registry.
  static SinkRegistry* registry = new SinkRegistry;
  return *registry;
}

namespace {

void PutDigits(char* p, unsigned value, int width) {
  // Fills from the right with leading zeros and drops digits beyond the width: 5 in width 2 gives
  // "05", 123 gives "23".
  for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
}

// "yyyy-mm-dd hh:mm:ss.uuuuuu" into out[27].
void WriteTimestamp(Corvane::Time::Time time, char* out) {
  Corvane::Time::CalendarTime c;
  Corvane::Time::ToCalendarTime(time, &c);
  PutDigits(out, static_cast<unsigned>(c.year), 4);
  out[4] = '-';
  PutDigits(out + 5, static_cast<unsigned>(c.month), 2);
  out[7] = '-';
  PutDigits(out + 8, static_cast<unsigned>(c.day), 2);
  out[10] = ' ';
  PutDigits(out + 11, static_cast<unsigned>(c.hour), 2);
  out[13] = ':';
  PutDigits(out + 14, static_cast<unsigned>(c.minute), 2);
  out[16] = ':';
  PutDigits(out + 17, static_cast<unsigned>(c.second), 2);
  out[19] = '.';
  PutDigits(out + 20, static_cast<unsigned>(c.nanosecond / 1000), 6);
  out[26] = 0;
}

thread_local platform::ThreadId t_threadTextOf = 0;

}  // namespace

std::string FormatTimestampAt(Corvane::Time::Time time) {
  char text[27];
  WriteTimestamp(time, text);
  return text;
}

// The pointer refers to this thread's buffer, and the next call on the thread overwrites it.
const char* FormatTimestamp() {
  WriteTimestamp(Corvane::Time::GetTime(), t_timestamp);
  return t_timestamp;
}

const char* GetThreadText() {
  const platform::ThreadId id = platform::CurrentThreadId();
  // The text check matters because the remembered id starts at 0, and because Shutdown empties the
  // text to force a rebuild.
  if (id == t_threadTextOf && t_thread[0]) return t_thread;
  if (id == 0) {
    std::snprintf(t_thread, sizeof t_thread, "{Not-any-thread}");
  } else {
    std::snprintf(t_thread, sizeof t_thread, "%x", static_cast<unsigned>(id));
  }
  t_threadTextOf = id;
  return t_thread;
}

void AppendLogLine(std::string& out, const Entry& e) {
  out += LevelLetter(e.level);
  out += ' ';
  out += e.timestamp;
  out += " [";
  out += e.source;
  out += "] {";
  out += e.thread;
  out += "} ";
  out += e.message;
  if (!e.file.empty()) {
    out += " (";
    out += e.file;
    out += ':';
    out += std::to_string(e.line);
    out += ')';
  }
}

void FormatLogLine(std::ostream& out, const Entry& e) {
  // The line is assembled first, so it reaches the stream in a single write.
  std::string line;
  AppendLogLine(line, e);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

bool IsSetUp() { return g_setUp.load(std::memory_order_acquire); }
void MarkSetUp() { g_setUp.store(true, std::memory_order_release); }

void Shutdown() {
  g_setUp.store(false, std::memory_order_release);
  GetSinkRegistry().RemoveAllSinks();
  // These are thread-local, so only the calling thread's texts are cleared.
  t_timestamp[0] = 0;
  t_thread[0] = 0;
}

namespace {
struct ThreadStream {
  std::ostringstream stream;
  bool inUse = false;
};
thread_local ThreadStream t_stream;
}  // namespace

Message::Message(const Source& source, Level level) {
  // A Message created while another is alive on this thread, as when a logged expression itself
  // logs, gets its own stream and leaves the outer text intact.
  if (!t_stream.inUse) {
    t_stream.inUse = true;
    borrowed_ = true;
    stream_ = &t_stream.stream;
    stream_->str(std::string());
    stream_->clear();
  } else {
    own_ = std::make_unique<std::ostringstream>();
    stream_ = own_.get();
  }
  entry_.source = source.Name() ? source.Name() : "";
  entry_.timestamp = FormatTimestamp();
  entry_.level = level;
}

Message::~Message() {
  try {
    entry_.message = stream_->str();
    // Released before dispatching, so that a sink which logs can borrow the stream. Clearing
    // borrowed_ keeps the last line from releasing it a second time.
    if (borrowed_) t_stream.inUse = false;
    borrowed_ = false;
    GetSinkRegistry().Dispatch(entry_);
  } catch (...) {
    // Nothing reaches the log site.
  }
  // Reached with borrowed_ still set only when taking the text threw.
  if (borrowed_) t_stream.inUse = false;
}

}  // namespace ostr::log
