// Outside bytes as the geo-IP reply's header lines, handed on in pieces as
// libcurl does: each piece is taken whole or refused, and a region or country
// taken is upper case with no blank at either end.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "bootstrapper/geoip.h"

namespace {

bool Clean(const std::string& text) {
    for (char c : text) {
        if (std::islower(static_cast<unsigned char>(c))) return false;
    }
    static const char kBlank[] = " \t\n\v\f\r";
    return text.empty() || (std::string(kBlank).find(text.front()) == std::string::npos &&
                            std::string(kBlank).find(text.back()) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte cuts the rest into pieces, one header callback each.
    const std::size_t piece = 1 + data[0] % 97;
    Bootstrapper::GeoIpCache cache;
    for (std::size_t at = 1; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        const std::size_t taken =
            Bootstrapper::OnGeoIpHeader(reinterpret_cast<const char*>(data + at), 1, n, &cache);
        if (taken != 0 && taken != n) __builtin_trap();
    }
    if (!Clean(cache.region) || !Clean(cache.country)) __builtin_trap();
    return 0;
}
