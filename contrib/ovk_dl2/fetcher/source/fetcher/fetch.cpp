/*
 * Turns fetch error codes and request types into their names, and fills in the fetcher's default
 * parameters from the environment.
 */
#include "fetcher/fetch.h"

#include <cstdlib>

#include "fetcher/fetcher.h"

namespace ovk {

const char* GetFetchErrorName(uint32_t code)
{
    // Indexed by the code itself, so the order has to follow FetchError: entry 5 is
    // FETCH_ERR_NOT_FOUND. A code of 14 or more gets the fallback text.
    static const char* const names[] = {
        "FETCH_OK",
        "FETCH_CANCELED",
        "FETCH_ERR_REJECTED",
        "FETCH_ERR_UNKNOWN_ID",
        "FETCH_ERR_INVALID_ARGUMENT",
        "FETCH_ERR_NOT_FOUND",
        "FETCH_ERR_ACCESS_DENIED",
        "FETCH_ERR_SERVER",
        "FETCH_ERR_PROTOCOL",
        "FETCH_ERR_NETWORK",
        "FETCH_ERR_NAME",
        "FETCH_ERR_TOO_MANY_REQUESTS",
        "FETCH_ERR_PLATFORM_NOT_SUPPORTED",
        "FETCH_ERR_FAILURE",
    };
    return code < sizeof names / sizeof names[0] ? names[code] : "FETCH_ERR_<unknown>";
}

const char* FetchRequestTypeName(uint32_t type)
{
    switch (type) {
    case FETCH_REQ_NONE:
        return "FETCH_REQ_NONE";
    case FETCH_REQ_GET:
        return "FETCH_REQ_GET";
    case FETCH_REQ_SIZE:
        return "FETCH_REQ_SIZE";
    default:
        return nullptr;
    }
}

// The pointer from getenv is kept as it is, null when the variable is unset.
HTTPFetcherParams::HTTPFetcherParams() : statFile(std::getenv("DL2_HTTP_STAT_FILE")) {}

} // namespace ovk
