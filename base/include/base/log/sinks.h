#pragma once
// Concrete log sinks, log-file naming, set-up and clean-up.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/queue/queue.h"

namespace ostr::log {

class NullSink final : public Sink {
 public:
  void Write(const Entry&) override {}
};

// Idle until Start; while a writer thread runs, Log only queues a copy of
// the entry and the writer alone writes.
class ThreadedSink : public Sink {
 public:
  ~ThreadedSink() override;
  void Start() override;
  void Stop() override;
  void Flush() override;
  void Log(const Entry& entry) override;

 protected:
  ThreadedSink() = default;

 private:
  using Queue = Corvane::Util::BlockingQueue<Entry*>;
  static void WriterLoop(Queue* queue, ThreadedSink* sink);
  void ReplaceQueue(Queue* queue);

  // Guards the queue pointer against a push racing its replacement, which
  // would otherwise push into a queue that is about to be deleted.
  std::mutex queueLock_;
  Queue* queue_ = nullptr;
  std::thread writer_;
};

// Writes each line, an end of line and a flush onto a stream it does not own.
class StreamSink final : public ThreadedSink {
 public:
  explicit StreamSink(std::ostream& stream) : stream_(stream) {}
  ~StreamSink() override;
  void Write(const Entry& entry) override;
  void Flush() override;

 private:
  std::ostream& stream_;
  std::string line_;
};

// A log file: lines end in CR LF, every line is flushed, and other processes
// may read the file meanwhile.
class FileSink final : public Sink {
 public:
  enum class Mode { kTruncate, kCreateNew };
  explicit FileSink(const std::string& path, Mode mode = Mode::kTruncate);
  ~FileSink() override;
  void Write(const Entry& entry) override;
  void Flush() override;
  bool IsOpen() const { return file_ != nullptr; }
  // errno of the failed open, 0 when open.
  int OpenError() const { return openError_; }

 private:
  class Buffer;
  std::FILE* file_ = nullptr;
  int openError_ = 0;
  std::unique_ptr<std::streambuf> buffer_;
  std::unique_ptr<std::ostream> stream_;
  std::unique_ptr<Sink> inner_;
};

// "dir/name.log" -> "dir/name-20261217T123456.log" (UTC, the last point counts).
std::string MakeLogFileName(const std::string& path);
std::string MakeLogFileName(const std::string& path, Corvane::Time::Time now);

// Opens the log file in folder and registers its sink. The file name gets the
// time stamp; when a file of that name exists already (a restarted copy in the
// same second), "-2", "-3" ... is added so that no log is ever truncated.
// False, with one line on standard error, when no file could be opened; the
// program goes on and its lines are dropped.
bool InitializeFileLog(const std::string& folder, const std::string& fileName);
// The path of the file that InitializeFileLog opened; empty when none.
std::string GetLogFilePath();

// Deletes ".log" files of the folder whose names begin with one of the
// prefixes (any case) when older than 14 days, then all but the newest 15 of
// each prefix. False when the folder cannot be listed; never throws.
bool RemoveOldLogFiles(const std::string& folder, const std::vector<std::string>& prefixes);
bool RemoveOldLogFiles(const std::string& folder, const std::vector<std::string>& prefixes,
                       std::int64_t nowSince1970In100ns);

}  // namespace ostr::log
