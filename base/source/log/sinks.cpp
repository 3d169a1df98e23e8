#include "base/log/sinks.h"

#include <cerrno>
#include <cstring>
#include <exception>

namespace ostr::log {

ThreadedSink::~ThreadedSink() {
  Stop();
  if (writer_.joinable()) std::terminate();
}

void ThreadedSink::WriterLoop(Queue* queue, ThreadedSink* sink) {
  for (;;) {
    Entry* entry = nullptr;
    if (!queue->TryPop(entry)) continue;
    if (!entry) return;
    sink->Write(*entry);
    delete entry;
  }
}

void ThreadedSink::ReplaceQueue(Queue* queue) {
  std::thread old = std::move(writer_);
  Queue* previous;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    previous = queue_;
    queue_ = queue;
  }
  if (previous) previous->Push(nullptr);
  if (old.joinable()) old.join();
  delete previous;
}

void ThreadedSink::Start() {
  auto* queue = new Queue;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    queue_ = queue;
  }
  writer_ = std::thread(&ThreadedSink::WriterLoop, queue, this);
}

void ThreadedSink::Stop() {
  if (writer_.joinable()) ReplaceQueue(nullptr);
}

void ThreadedSink::Flush() {
  if (!writer_.joinable()) return;
  auto* queue = new Queue;
  ReplaceQueue(queue);
  writer_ = std::thread(&ThreadedSink::WriterLoop, queue, this);
}

void ThreadedSink::Log(const Entry& entry) {
  std::lock_guard<std::mutex> lock(queueLock_);
  if (queue_) queue_->Push(new Entry(entry));
}

// Stopped here, while Write still belongs to this object, so that no writer
// outlives it into the base destructor.
StreamSink::~StreamSink() {
  Flush();
  Stop();
}

void StreamSink::Write(const Entry& entry) {
  // One write per line; the buffer is kept, as only one thread writes at a time.
  line_.clear();
  AppendLogLine(line_, entry);
  line_ += '\n';
  stream_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
  stream_.flush();
}

void StreamSink::Flush() {
  ThreadedSink::Flush();
  stream_.flush();
}

// A stream buffer over a C file that writes every line feed as CR LF, as a
// text-mode file does on the platform the logs are read on.
class FileSink::Buffer final : public std::streambuf {
 public:
  explicit Buffer(std::FILE* file) : file_(file) { setp(data_, data_ + sizeof data_); }
  ~Buffer() override { sync(); }

 protected:
  int_type overflow(int_type c) override {
    if (Drain() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    if (Drain() != 0) return -1;
    return std::fflush(file_) == 0 ? 0 : -1;
  }

 private:
  int Drain() {
    const char* p = pbase();
    const char* end = pptr();
    int rc = 0;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* stop = nl ? nl : end;
      if (stop > p && std::fwrite(p, 1, static_cast<std::size_t>(stop - p), file_) != static_cast<std::size_t>(stop - p))
        rc = -1;
      if (nl && std::fwrite("\r\n", 1, 2, file_) != 2) rc = -1;
      p = nl ? nl + 1 : end;
    }
    setp(data_, data_ + sizeof data_);
    return rc;
  }

  std::FILE* file_;
  char data_[4096];
};

FileSink::FileSink(const std::string& path, Mode mode) {
  // "x": fail when the file exists, never truncating another process's log.
  const char* how = mode == Mode::kCreateNew ? "wbx" : "wb";
  file_ = std::fopen(path.c_str(), how);
  if (!file_ && mode == Mode::kTruncate) file_ = std::fopen(path.c_str(), how);
  if (file_) {
    buffer_ = std::make_unique<Buffer>(file_);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
    inner_ = std::make_unique<StreamSink>(*stream_);
  } else {
    openError_ = errno != 0 ? errno : EIO;
    inner_ = std::make_unique<NullSink>();
  }
}

FileSink::~FileSink() {
  inner_->Flush();
  inner_.reset();
  stream_.reset();
  buffer_.reset();
  if (file_) std::fclose(file_);
}

void FileSink::Write(const Entry& entry) { inner_->Write(entry); }

void FileSink::Flush() { inner_->Flush(); }

}  // namespace ostr::log
