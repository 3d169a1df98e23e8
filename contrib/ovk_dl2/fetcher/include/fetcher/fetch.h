#pragma once
// What a caller hands the fetcher, and the fetcher's result codes.
#include <cstdint>

#include "net/netaddress.h"
#include "net/url.h"

namespace ovk {

enum FetchError : uint32_t {
    FETCH_OK = 0,
    FETCH_CANCELED = 1,
    FETCH_ERR_REJECTED = 2,
    FETCH_ERR_UNKNOWN_ID = 3,
    FETCH_ERR_INVALID_ARGUMENT = 4,
    FETCH_ERR_NOT_FOUND = 5,
    FETCH_ERR_ACCESS_DENIED = 6,
    FETCH_ERR_SERVER = 7,
    FETCH_ERR_PROTOCOL = 8,
    FETCH_ERR_NETWORK = 9,
    FETCH_ERR_NAME = 10,
    FETCH_ERR_TOO_MANY_REQUESTS = 11,
    FETCH_ERR_PLATFORM_NOT_SUPPORTED = 12,
    FETCH_ERR_FAILURE = 13,
};

const char* GetFetchErrorName(uint32_t code);

enum FetchRequestType : uint32_t {
    FETCH_REQ_NONE = 0,
    FETCH_REQ_GET = 1,
    FETCH_REQ_SIZE = 2,
};

// Null for a type without a name.
const char* FetchRequestTypeName(uint32_t type);

struct FetchResource {
    NetworkAddress address;
    URL url;
    uint64_t offset = 0;
    uint64_t size = ~uint64_t(0);
    uint64_t totalSize = ~uint64_t(0);
};

enum FetchRequestFlags : uint32_t {
    // The address is a proxy's: the request line carries the absolute URL.
    FETCH_FLAG_PROXY = 1,
    // The range goes into the query and caches are asked not to answer.
    FETCH_FLAG_QUERY_RANGE = 2,
    // The second cache-avoidance method of the fallback tier.
    FETCH_FLAG_TIER_TWO = 4,
};

struct FetchRequest {
    uint32_t type = FETCH_REQ_NONE;
    FetchResource resource;
    // Above 0 lets the request's host open a connection out of turn.
    int32_t priority = 0;
    uint32_t flags = 0;
    // Carried for the caller (the downloader keeps its host record here).
    void* context = nullptr;
};

} // namespace ovk
