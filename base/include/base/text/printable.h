#pragma once
// Texts from outside (a peer's reply, a command line) made fit to show: cut
// in their middle, and escaped so that one value stays on one log line.
#include <cstddef>
#include <string>
#include <string_view>

namespace Corvane::String {

// The first `head` and last `tail` characters of a UTF-8 text around "...";
// the text itself when it is not longer than head + tail + 3 characters.
std::string ShortenMiddle(std::string_view text, std::size_t head, std::size_t tail);

// The longest value a log line shows whole, in bytes.
inline constexpr std::size_t kLongestLoggedValue = 512;

// Line feed, carriage return, tab and NUL as \n, \r, \t and \0, every other
// control byte (a terminal escape among them) as \xNN; a value longer than
// `longest` bytes keeps its start and end around "..." and says how long it was.
std::string Printable(std::string_view text, std::size_t longest = kLongestLoggedValue);

}  // namespace Corvane::String
