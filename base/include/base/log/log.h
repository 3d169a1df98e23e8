#pragma once
// The application's own log: static named sources, messages streamed at the
// log site, and a process-wide registry of sinks that receive every entry.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/time/time.h"

namespace ostr::log {

// 0 noise, 1 debug, 2 info, 3 warning, 4 error, 5 fatal; printed as "NDIWEF".
using Level = std::uint32_t;
constexpr Level kNoise = 0, kDebug = 1, kInfo = 2, kWarning = 3, kError = 4, kFatal = 5;
char LevelLetter(Level level);

class Source {
 public:
  constexpr explicit Source(const char* name) : name_(name) {}
  const char* Name() const { return name_; }
  // Every source admits levels 1 to 5; no per-source level is configured.
  Level GetLevel() const { return kDebug; }
  bool LevelConfigured() const { return levelConfigured_; }

 private:
  const char* name_;
  bool levelConfigured_ = false;
};

struct Entry {
  Entry();
  std::string source;
  std::string timestamp;
  Level level = 0;
  std::string file;
  std::uint32_t line = 0;
  std::string message;
  std::string thread;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Entry& entry) = 0;
  virtual void Start() {}
  virtual void Stop() {}
  virtual void Flush() {}
  virtual void Log(const Entry& entry) { Write(entry); }
};

class Mutex {
 public:
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  virtual ~Mutex() = default;
  // For std::lock_guard.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
};

class LogMutex final : public Mutex {
 public:
  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Owns its sinks; dispatch runs every sink in registration order under one
// lock, so lines of different threads never interleave.
class SinkRegistry {
 public:
  void AddSink(Sink* sink);
  void Dispatch(const Entry& entry);
  // Stops and destroys every sink; the registry itself stays usable.
  void RemoveAllSinks();
  std::size_t SinkCount();

 private:
  LogMutex mutex_;
  std::vector<std::unique_ptr<Sink>> sinks_;
};

// The registry lives for the whole process: threads may still log while the
// program shuts down, and their lines must find a valid (if empty) registry.
SinkRegistry& GetSinkRegistry();

// This thread's buffers, refilled on each call.
const char* FormatTimestamp();
const char* GetThreadText();
// "2026-12-17 12:34:56.000042" (26 characters, UTC).
std::string FormatTimestampAt(Corvane::Time::Time time);

// One line without its end of line.
void FormatLogLine(std::ostream& out, const Entry& entry);
void AppendLogLine(std::string& out, const Entry& entry);

bool IsSetUp();
void MarkSetUp();
void Shutdown();

class Message {
 public:
  Message(const Source& source, Level level);
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  Message& operator<<(const char* text) {
    *stream_ << (text ? text : "(null)");
    return *this;
  }
  Message& operator<<(char* text) { return *this << static_cast<const char*>(text); }
  template <typename T>
  Message& operator<<(const T& value) {
    *stream_ << value;
    return *this;
  }

 private:
  Entry entry_;
  // The thread's reusable stream; a message composed while another one of
  // the same thread is still open (a value whose printing logs) gets its own.
  std::ostringstream* stream_;
  std::unique_ptr<std::ostringstream> own_;
  bool borrowed_ = false;
};

inline bool IsEnabled(const Source& source, Level level) { return source.GetLevel() <= level; }

struct Voidify {
  void operator&(Message&) {}
  void operator&(Message&&) {}
};

}  // namespace ostr::log

// OSTR_LOG(source, level) << "text" << value;
// The line is composed only when the source admits the level.
#define OSTR_LOG(source, level) \
  !::ostr::log::IsEnabled((source), (level)) ? (void)0 : ::ostr::log::Voidify() & ::ostr::log::Message((source), (level))
