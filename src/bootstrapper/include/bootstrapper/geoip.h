#pragma once
// Where the user is, by one request to the redirect service's geo-IP
// endpoint; the answer of the first successful look-up is kept for the
// process, and so is a failure.

#include <cstddef>
#include <string>

namespace Bootstrapper {

struct GeoIpLocation {
    std::string region;
    std::string country;
};

struct GeoIpCache {
    std::string region;
    std::string country;
};

// {"US", ""} when the request fails or the reply is not 204, and from then on
// without asking again.
GeoIpLocation GetGeoIpLocation();
// The user quit: a look-up in progress ends at once, and no other is made.
void CancelGeoIpLookup();
// The header callback: count when the bytes were taken, 0 to abort.
std::size_t OnGeoIpHeader(const char* bytes, std::size_t size, std::size_t count, GeoIpCache* cache);
void TrimWhitespace(std::string& text);
// The host of the platform's redirect service (help pages and geo-IP).
std::string RedirectServiceHost();
// Forgets the kept answer, failure and quit (tests).
void ResetGeoIpCache();

}  // namespace Bootstrapper
