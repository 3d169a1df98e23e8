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

struct FetchRequest {
    uint32_t type = FETCH_REQ_NONE;
    FetchResource resource;
    uint32_t priority = 0;
    uint32_t methods = 0;
    void* context = nullptr;
};

} // namespace ovk
