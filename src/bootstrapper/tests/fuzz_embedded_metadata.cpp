// The per-download data of a download's certificate table, read as it
// arrives: the JSON text, its expiry and its identifiers, at a moment the
// first input byte picks. An expiry that is no number may end the run (the
// one exception the reader throws); otherwise data that has expired carries
// nothing, and data that has not is handed on whole, its Base64 form
// decoding back to the very text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "bootstrapper/bootstrap.h"

namespace {

std::string DecodeBase64(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) std::abort();
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = text[i + k] == '=' && i + 4 == text.size() && k >= 2 ? 0 : value(text[i + k]);
            if (v[k] < 0) std::abort();
        }
        const unsigned bits = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out += static_cast<char>(bits >> 16);
        if (text[i + 2] != '=') out += static_cast<char>((bits >> 8) & 0xff);
        if (text[i + 3] != '=') out += static_cast<char>(bits & 0xff);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    // Now: the start of the epoch, a present date, or either end of the range.
    const std::int64_t moments[] = {0, 1'766'000'000'000, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max()};
    const std::int64_t now = moments[data[0] % 4];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    Bootstrapper::EmbeddedMetadata record;
    try {
        record = Bootstrapper::ParseEmbeddedMetadata(text, now);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    if (record.expired) {
        if (!record.text.empty() || !record.GetString("session").empty() || !record.GetString("client_id").empty() ||
            !record.ToBase64().empty())
            std::abort();
        return 0;
    }
    if (record.text.empty()) {
        if (!record.session.empty() || !record.clientId.empty() || !record.ToBase64().empty()) std::abort();
        return 0;
    }
    if (record.text != text || DecodeBase64(record.ToBase64()) != text) std::abort();
    if (record.GetString("session") != record.session || record.GetString("client_id") != record.clientId) std::abort();
    return 0;
}
