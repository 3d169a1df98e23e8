/*
 * Opens a log file with a time-stamped name, connects it to the logging system and clears out old
 * log files. Opening tries numbered names until a new file can be created, then starts the sink
 * and hands it to the registry. Cleanup sorts the files of a folder into groups by name prefix and
 * removes those that are too old or too many. The path of the current log is shared state under
 * its own lock.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "base/crash/crash.h"
#include "base/log/sinks.h"
#include "base/text/string.h"

namespace ostr::log {

namespace {

const Source kMain("Main");

std::mutex g_pathLock;
std::string g_path;

// 14 days in 100 ns units.
constexpr std::int64_t kMaxAge = 12096000000000LL;
// Applies to files still within the age limit; older ones go regardless of their number.
constexpr std::size_t kKeepPerPrefix = 15;
// Unix epoch in the base clock's terms, 100 ns units since 2000-01-01.
constexpr std::int64_t kUnixEpochSince2000In100ns = -946684800LL * 10000000LL;

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  // The size test comes first, as the subtraction would otherwise point before the text.
  return text.size() >= n && Corvane::String::EqualsNoCase(text.c_str() + text.size() - n, suffix);
}

std::string JoinFolder(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  return (last == '/' || last == '\\') ? folder + name : folder + "/" + name;
}

std::string WithCounter(const std::string& path, int n) {
  if (n <= 1) return path;
  const std::string counter = "-" + std::to_string(n);
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.find_last_of("/\\");
  // A dot inside a folder name is no extension: "a.d/log" with 2 becomes "a.d/log-2", while
  // "a.d/x.log" becomes "a.d/x-2.log".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + counter;
  return path.substr(0, dot) + counter + path.substr(dot);
}

}  // namespace

std::string MakeLogFileName(const std::string& path, Corvane::Time::Time now) {
  Corvane::Time::CalendarTime c;
  Corvane::Time::ToCalendarTime(now, &c);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return path + "-" + stamp;
  return path.substr(0, dot) + "-" + stamp + path.substr(dot);
}

std::string MakeLogFileName(const std::string& path) { return MakeLogFileName(path, Corvane::Time::GetTime()); }

bool InitializeFileLog(const std::string& folder, const std::string& fileName) {
  MarkSetUp();
  const std::string full = MakeLogFileName(JoinFolder(folder, fileName));
  FileSink* sink = nullptr;
  std::string opened;
  int error = 0;
  // Two starts within the same second produce the same stamp, so the counter separates them. The
  // first try uses the plain name.
  for (int n = 1; n <= 100; ++n) {
    const std::string candidate = WithCounter(full, n);
    auto* attempt = new FileSink(candidate, FileSink::Mode::kCreateNew);
    if (attempt->IsOpen()) {
      sink = attempt;
      opened = candidate;
      break;
    }
    error = attempt->OpenError();
    delete attempt;
    // Only an existing file is worth another name; other errors end the search.
    if (error != EEXIST) break;
  }
  if (!sink) {
    std::fprintf(stderr, "Log file could not be opened: %s (%s)\n", full.c_str(), std::strerror(error));
    sink = new FileSink(full, FileSink::Mode::kCreateNew);  // drops every entry
  }
  {
    std::lock_guard<std::mutex> lock(g_pathLock);
    // Left empty when no file was opened, which GetLogFilePath then returns.
    g_path = opened;
  }
  // The crash reporter sends the log with an error report.
  if (!opened.empty()) Corvane::Debug::AddAttachment(opened.c_str());
  // The sink must be started before it is registered, since a threaded sink drops entries while it
  // has no queue. AddSink takes over ownership.
  sink->Start();
  GetSinkRegistry().AddSink(sink);
  return !opened.empty();
}

std::string GetLogFilePath() {
  std::lock_guard<std::mutex> lock(g_pathLock);
  return g_path;
}

bool RemoveOldLogFiles(const std::string& folder, const std::vector<std::string>& prefixes,
                       std::int64_t nowSince1970In100ns) {
  namespace fs = boost::filesystem;
  const std::int64_t limit = nowSince1970In100ns - kMaxAge;
  using Item = std::pair<std::int64_t, std::string>;
  std::vector<Item> remove;
  std::vector<std::vector<Item>> groups(prefixes.size());

  boost::system::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    if (!EndsWithNoCase(name, ".log")) continue;
    std::size_t group = prefixes.size();
    // The first matching prefix wins, so with "App" listed before "AppNet", a file "AppNet-1.log"
    // counts towards "App".
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      if (Corvane::String::EqualsNoCaseN(name.c_str(), prefixes[i].c_str(), prefixes[i].size())) {
        group = i;
        break;
      }
    }
    if (group == prefixes.size()) continue;
    boost::system::error_code timeError;
    const std::time_t written = fs::last_write_time(it->path(), timeError);
    // A file whose time cannot be read is kept, and the walk goes on.
    if (timeError) continue;
    const std::int64_t t = static_cast<std::int64_t>(written) * 10000000LL;
    // A file exactly 14 days old is not yet too old.
    if (t < limit) {
      remove.emplace_back(t, name);
    } else {
      groups[group].emplace_back(t, name);
    }
  }
  for (auto& g : groups) {
    if (g.size() <= kKeepPerPrefix) continue;
    std::sort(g.begin(), g.end());
    // Sorting put the oldest first, so a group of 18 loses its first 3. The size check above keeps
    // the subtraction within the group.
    remove.insert(remove.end(), g.begin(), g.end() - static_cast<std::ptrdiff_t>(kKeepPerPrefix));
  }
  // Deleting waits until the walk is over, so the folder does not change under the iterator. A
  // failed removal is ignored and the result is still true.
  for (const Item& item : remove) {
    OSTR_LOG(kMain, kDebug) << "Removing old/extra log file: " << item.second;
    boost::system::error_code removeError;
    fs::remove(fs::path(folder) / item.second, removeError);
  }
  return true;
}

bool RemoveOldLogFiles(const std::string& folder, const std::vector<std::string>& prefixes) {
  // The clock counts nanoseconds from 2000, hence the division by 100. The constant is negative,
  // so subtracting it adds the 30 years back to 1970.
  const std::int64_t now = Corvane::Time::GetTime() / 100 - kUnixEpochSince2000In100ns;
  return RemoveOldLogFiles(folder, prefixes, now);
}

}  // namespace ostr::log
