#pragma once

#include <cstdint>

#include "game/vaxo/error.h"

namespace vaxo {

// Resolves the key names of encrypted blocks.
class IKeyService {
public:
    virtual ~IKeyService() = default;
    // Copies up to bufferSize key bytes; returns the key's length, 0 when unknown.
    virtual uint32_t GetKey(const uint8_t* name, uint32_t nameSize, uint8_t* buffer, uint32_t bufferSize,
                            uint32_t keyContext) = 0;
    virtual Error Query(uint32_t, uint32_t, uint32_t, uint32_t) { return E_UNSUPPORTED_QUERY_TYPE; }
};

}  // namespace vaxo
