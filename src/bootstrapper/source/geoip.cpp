/*
 * Finds the user's region and country by asking a web service that answers in its response
 * headers. GetGeoIpLocation starts the transfer, libcurl hands the headers through HeaderThunk to
 * OnGeoIpHeader, and that fills the cache later calls are served from. A failed or cancelled
 * look-up gives region "US" with an empty country.
 */
#include "bootstrapper/geoip.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "analytics/http.h"
#include "analytics/request.h"

namespace Bootstrapper {

namespace {

// Held for the whole transfer, so callers that come meanwhile wait and then use its result instead
// of sending a second request.
std::mutex g_lock;
GeoIpCache g_cache;
// A look-up that failed is not asked again in this process: a silent host
// would cost its whole time-out each time.
bool g_failed = false;
// Steady nanoseconds from which a look-up ends (0: none); set by the quit.
std::atomic<std::int64_t> g_abortAt{0};

std::size_t HeaderThunk(char* bytes, std::size_t size, std::size_t count, void* cache)
{
    return OnGeoIpHeader(bytes, size, count, static_cast<GeoIpCache*>(cache));
}

}  // namespace

void TrimWhitespace(std::string& text)
{
    static const char kBlank[] = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(kBlank);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string RedirectServiceHost()
{
    // A variable that is set but empty counts as not set.
    const char* host = std::getenv("CRV_HELP_HOST");
    return host && *host ? host : "help.corvane.example";
}

std::size_t OnGeoIpHeader(const char* bytes, std::size_t size, std::size_t count, GeoIpCache* cache)
{
    const std::size_t n = size * count;
    // Returning 0 for a non-empty header makes libcurl end the transfer with an error, so a header
    // with a NUL byte fails the whole look-up.
    if (std::memchr(bytes, '\0', n)) {
        return 0;
    }
    std::size_t at = 0;
    while (at < n) {
        // The bytes have no terminator, so the search is bounded by what is left. Without a
        // newline the rest is one line and the loop ends.
        const char* end = static_cast<const char*>(std::memchr(bytes + at, '\n', n - at));
        const std::size_t stop = end ? static_cast<std::size_t>(end - bytes) : n;
        std::string line(bytes + at, stop - at);
        at = stop + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t colon = line.find(':');
        if (line.empty() || colon == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        TrimWhitespace(value);
        for (char& c : value) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (name == "X-Geoip-Country") {
            cache->country = value;
            // CN as the country wins in either order: it overwrites a region already read, and a
            // region header that follows is ignored because the region is no longer empty.
            if (value == "CN") {
                cache->region = "CN";
            }
        } else if (cache->region.empty() && name == "X-Geoip-Region") {
            cache->region = value == "SEA" ? "SG" : value;
        }
    }
    return count;
}

GeoIpLocation GetGeoIpLocation()
{
    std::lock_guard<std::mutex> hold(g_lock);
    // Comes before the abort check, so a region already found is still returned after the quit.
    if (!g_cache.region.empty()) {
        return {g_cache.region, g_cache.country};
    }
    if (g_failed || g_abortAt.load() != 0) {
        return {"US", ""};
    }
    const std::string url = "http://" + RedirectServiceHost() + "/geoip";
    // The request has the analytics library's connect and total time-outs,
    // and ends at the quit.
    const auto result = osa::analytics::http::CurlPerform(
        url, "GET", {}, "", 5, nullptr, 0, [](CURL* handle) {
            curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &HeaderThunk);
            curl_easy_setopt(handle, CURLOPT_HEADERDATA, &g_cache);
            osa::analytics::http::AbortTransferAt(handle, &g_abortAt);
        });
    // Headers may have filled the cache before the failure showed, so it is emptied to keep a
    // partial answer from later callers.
    if (result.resultCode != 0 || result.statusCode != 204) {
        g_cache = GeoIpCache{};
        g_failed = true;
        return {"US", ""};
    }
    return {g_cache.region, g_cache.country};
}

// Takes no lock: the running look-up holds g_lock until its transfer ends, and waiting for it
// would defeat the cancel. The value also stops later look-ups from starting, until
// ResetGeoIpCache.
void CancelGeoIpLookup()
{
    // Any time already past: the transfer's next progress call ends it.
    g_abortAt.store(1);
}

void ResetGeoIpCache()
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_cache = GeoIpCache{};
    g_failed = false;
    g_abortAt.store(0);
}

}  // namespace Bootstrapper
