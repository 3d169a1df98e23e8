#pragma once
// Work measured in a child process, so the growth of the peak resident size
// it reports belongs to that work alone, and text-like content made piece by
// piece, so a large file's bytes are never all held at once.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <crv_testing/process_stats.h>

namespace archive_test {

// Under the sanitizers their own memory fills the resident size, so it says
// nothing about what the code keeps.
inline constexpr bool kPeakIsMeaningful = !crv_testing::kSanitizerMemoryInPeak;

// A counter of /proc/self/status, in KiB (-1 when missing).
inline long StatusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// Runs work() in a child and returns its result (failed when the child gave
// none). The high-water mark starts at what the child shares with its parent:
// work measures its growth from StatusKiB("VmRSS:") taken at its start.
template <typename Result, typename Work>
Result InChild(Work work, Result failed)
{
    static_assert(std::is_trivially_copyable_v<Result>);
    int fds[2];
    if (pipe(fds) != 0) return failed;
    const pid_t pid = fork();
    if (pid < 0) return failed;
    if (pid == 0) {
        close(fds[0]);
        // An exception (bad_alloc under a limit) ends the child without a
        // result; it must never run on as a copy of the test program.
        try {
            const Result r = work();
            _exit(write(fds[1], &r, sizeof r) == sizeof r ? 0 : 1);
        } catch (...) {
            _exit(2);
        }
    }
    close(fds[1]);
    Result r = failed;
    if (read(fds[0], &r, sizeof r) != sizeof r) r = failed;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return r;
}

// Piece i of a text-like content: words with a random byte now and then, so
// zlib has work to do and sectors stay well below their size.
inline void TextPiece(std::uint32_t i, std::size_t size, std::vector<std::uint8_t>* out)
{
    static const char* words[] = {"archive ", "sector ", "table ", "hash ", "block ", "zlib ", "stream ", "file "};
    std::mt19937 rng(i + 1);
    out->clear();
    while (out->size() < size) {
        for (const char* p = words[rng() % 8]; *p && out->size() < size; ++p) out->push_back(static_cast<std::uint8_t>(*p));
        if (rng() % 16 == 0 && out->size() < size) out->push_back(static_cast<std::uint8_t>(rng()));
    }
}

}  // namespace archive_test
