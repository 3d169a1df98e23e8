/*
 * Eight threads write 300 numbered lines each through one shared log source into a file in a fresh
 * temporary folder. Once they have joined and the log is shut down, the file is read back and
 * parsed line by line. A torn, lost or reordered line breaks the fixed layout, the total or the
 * per-thread numbering.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/log/sinks.h"

namespace L = ostr::log;
namespace fs = boost::filesystem;

TEST(LogThreads, LinesOfManyThreadsNeverInterleave) {
  const fs::path folder = fs::temp_directory_path() / fs::unique_path("logthreads-%%%%-%%%%");
  fs::create_directories(folder);
  ASSERT_TRUE(L::InitializeFileLog(folder.string(), "ostrana-setup.log"));
  const std::string path = L::GetLogFilePath();
  constexpr int kThreads = 8, kLines = 300;
  const L::Source main("Main");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &main] {
      for (int i = 0; i < kLines; ++i) OSTR_LOG(main, L::kInfo) << "t" << t << " n" << i << " " << std::string(40, 'x');
    });
  }
  for (auto& th : threads) th.join();
  L::Shutdown();

  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Missing keys start at 0, so the first line seen from a thread must carry n0.
  std::map<int, int> next;
  std::map<int, std::string> threadOf;
  std::size_t start = 0, lines = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    start = end + 2;
    ++lines;
    // I yyyy-mm-dd hh:mm:ss.uuuuuu [Main] {tid} tN nI xxxx
    ASSERT_GT(line.size(), 30u);
    ASSERT_EQ(line.substr(0, 2), "I ") << line;
    // The level takes 2 characters, the date and time with their spaces 27, so the source starts
    // at column 29 and the thread id at 29 + 8 = 37.
    ASSERT_EQ(line.substr(29, 8), "[Main] {") << line;
    const std::size_t close = line.find("} t", 37);
    ASSERT_NE(close, std::string::npos) << line;
    int t = -1, i = -1;
    // Skipping the 3 characters of the closing mark leaves text such as "4 n17 xxx" to be read as
    // number, letter, number.
    std::istringstream fields(line.substr(close + 3));
    char n;
    fields >> t >> n >> i;
    ASSERT_EQ(n, 'n');
    ASSERT_EQ(i, next[t]) << "order of thread " << t;
    ++next[t];
    // The logged id must stay the same for all lines of one thread.
    const std::string tid = line.substr(37, close - 37);
    if (threadOf.count(t)) {
      ASSERT_EQ(threadOf[t], tid);
    }
    threadOf[t] = tid;
    ASSERT_EQ(line.substr(line.size() - 40), std::string(40, 'x'));
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
  fs::remove_all(folder);
}
