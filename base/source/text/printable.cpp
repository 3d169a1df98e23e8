/*
 * Shortens and escapes text for display without cutting inside a UTF-8 character. ShortenMiddle
 * counts characters and leaves control bytes alone, while Printable counts bytes and passes the
 * pieces it keeps through AppendEscaped. Both find their cuts with StartsCharacter and mark the
 * gap with three dots.
 */
#include "base/text/printable.h"

#include <cstdio>
#include <vector>

namespace Corvane::String {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a character.
bool StartsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

void AppendEscaped(std::string& out, std::string_view text)
{
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                // Holds four characters, such as \x1b, and the terminator.
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\x%02x", byte);
                out += escape;
            } else {
                out += c;
            }
        }
    }
}

}  // namespace

std::string ShortenMiddle(std::string_view text, std::size_t head, std::size_t tail)
{
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (StartsCharacter(text[i])) {
            starts.push_back(i);
        }
    }
    // The dots count as three characters: with head and tail 4, 11 characters come back whole and
    // 12 shrink to 11.
    if (starts.size() <= head + tail + 3) {
        return std::string(text);
    }
    return std::string(text.substr(0, starts[head])) + "..." + std::string(text.substr(starts[starts.size() - tail]));
}

std::string Printable(std::string_view text, std::size_t longest)
{
    std::string out;
    if (text.size() <= longest) {
        AppendEscaped(out, text);
        return out;
    }
    // Cut at character starts, so the kept pieces stay whole UTF-8.
    std::size_t head = longest * 3 / 4;
    while (head > 0 && !StartsCharacter(text[head])) {
        --head;
    }
    // For 20 bytes and a longest of 10, head starts at 7 and tail at 17. Head then moves back and
    // tail forward, so the kept bytes never exceed longest before escaping.
    std::size_t tail = text.size() - (longest - longest * 3 / 4);
    while (tail < text.size() && !StartsCharacter(text[tail])) {
        ++tail;
    }
    AppendEscaped(out, text.substr(0, head));
    out += "...";
    AppendEscaped(out, text.substr(tail));
    out += " (" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace Corvane::String
